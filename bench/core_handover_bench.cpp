// Round trip of one hand-over, and sixty workers handing over at once while
// the UI thread is busy. Prints figures; asserts nothing.
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Latencies {
  std::mutex m;
  std::vector<double> us;
  void Add(double v) {
    std::lock_guard lock(m);
    us.push_back(v);
  }
};

class Bouncer final : public TThread {
 public:
  Bouncer(int count, int sleepMs, Latencies* lat) : count(count), sleepMs(sleepMs), lat(lat) {}

 protected:
  void Execute() override {
    SetFreeOnTerminate(true);
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      Synchronize([] {});
      lat->Add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (sleepMs) Sleep(sleepMs);
    }
  }
  int count, sleepMs;
  Latencies* lat;
};

void Report(const char* what, std::vector<double>& v, double wallMs) {
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
  std::printf("%-44s n=%zu  median %.1f us  p99 %.1f us  max %.1f us  wall %.0f ms\n", what, v.size(), pct(0.5),
              pct(0.99), v.back(), wallMs);
}

// Pumps the event loop until every worker has ended; `busyMs` of work every
// 10 ms stands for a UI thread that is loading pictures.
double Pump(int busyMs) {
  auto t0 = Clock::now();
  auto nextBusy = t0;
  while (TThread::LiveCount() > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (busyMs && Clock::now() >= nextBusy) {
      auto until = Clock::now() + std::chrono::milliseconds(busyMs);
      while (Clock::now() < until) {
      }
      nextBusy = Clock::now() + std::chrono::milliseconds(10);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  handover::Install();

  Latencies one;
  TThread::New<Bouncer>(20000, 0, &one);
  double wall = Pump(0);
  Report("one worker, idle UI thread: round trip", one.us, wall);

  Latencies many;
  for (int i = 0; i < 60; ++i) TThread::New<Bouncer>(50, 5, &many);
  wall = Pump(3);
  Report("60 workers, UI thread busy 3 ms in 13: wait", many.us, wall);

  handover::Shutdown();
  return 0;
}
