#pragma once
// Waiting on the UI thread: runs the Qt event loop (and so the UI side of
// the hand-over) until something has happened.

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <thread>

#include "support/patience.h"

namespace ptest {

// Runs the event loop until `done()` holds; false when it still did not
// after `ms` milliseconds. `done` is checked before the first turn.
template <typename Pred>
bool PumpUntil(Pred done, int ms = kPatienceMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Leaves the processor to the workers being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While alive, checks `ready()` every 10 ms from the event loop (a nested
// one too, such as a menu's or a dialog's) and runs `act()` once it holds:
// for acting on a window that a call still running opens on its own time.
class WhenReady {
 public:
  WhenReady(std::function<bool()> ready, std::function<void()> act) {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this, ready = std::move(ready), act = std::move(act)] {
      if (!ready()) return;
      FTimer.stop();
      act();
    });
    FTimer.start();
  }

 private:
  QTimer FTimer;
};

}  // namespace ptest
