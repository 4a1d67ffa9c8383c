#pragma once
// Waiting for something that happens on its own time (another thread,
// another process, the server): the test polls for the condition itself and
// gives up only after a deadline long enough that it is reached only when
// something is really wrong, on however slow or busy a machine.

#include <chrono>
#include <thread>

namespace ptest {

// How long, in milliseconds, a test waits for something before calling it a
// fault.
constexpr int kPatienceMs = 30000;

// Checks `done` every few milliseconds, on this thread, until it holds;
// false when it still did not after `ms` milliseconds. `done` is checked
// before the first pause.
template <typename Pred>
bool WaitUntil(Pred done, int ms = kPatienceMs, int everyMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  return true;
}

}  // namespace ptest
