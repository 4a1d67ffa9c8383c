#pragma once
// What the window benchmarks share: milliseconds, CPU time and resident
// memory of this process, running the event loop for a while, and closing
// the main window as the program does.
#include <sys/resource.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/main.h"
#include "core/thread.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `ms` milliseconds, idle when there is nothing to do.
inline void Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Resident memory of this process, in kB.
inline long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Closes the main window as the program does, and waits for its workers.
inline void CloseWindow() {
  fmMAIN->StopWorkers();
  delete fmMAIN;
  fmMAIN = nullptr;
  TThread::WaitForAll(2000);
}

}  // namespace bench
