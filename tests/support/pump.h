#pragma once
// Waiting on the UI thread: runs the Qt event loop (and so the UI side of
// the hand-over) until something has happened.

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace ptest {

// Runs the event loop until `done()` holds; false when it still did not
// after `ms` milliseconds. `done` is checked before the first turn.
template <typename Pred>
bool PumpUntil(Pred done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Leaves the processor to the workers being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ptest
