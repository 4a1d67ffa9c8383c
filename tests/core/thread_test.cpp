/*
 * Checks how TThread workers hand work to the UI thread through Synchronize. A hand-over waits in
 * the queue until the UI thread pumps events, including inside a modal box, and runs there one at
 * a time. A stop request or Shutdown drops waiting and later hand-overs. Workers delete themselves
 * after Execute, while a TThreadRef keeps answering from shared state. Exceptions crossing back,
 * priority, waking a sleeping worker and joining ended threads are covered too.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/thread.h"
#include "support/pump.h"

namespace {

using ptest::kPatienceMs;
using ptest::PumpUntil;
using ptest::WaitUntil;

// Written on both worker and UI threads, hence atomics; served counts hand-over bodies that ran,
// dropped the Synchronize calls that returned false.
struct Shared {
  std::atomic<int> served{0};
  std::atomic<int> results{0};  // hand-overs that reported "done"
  std::atomic<int> dropped{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> onUiThread{false};
  std::atomic<int> caught{0};
  std::atomic<int> tid{0};
};

// Hands over `count` times with `sleepMs` between, then ends.
class Worker final : public TThread {
 public:
  Worker(Shared* s, int count, int sleepMs, bool throwing = false)
      : s(s), count(count), sleepMs(sleepMs), throwing(throwing) {}
  ~Worker() override { s->destroyed++; }

 protected:
  void Execute() override {
    // Asked for inside Execute, so the object deletes itself once Execute returns; the tests see
    // that through destroyed.
    SetFreeOnTerminate(true);
    s->tid = static_cast<int>(::syscall(SYS_gettid));
    for (int i = 0; i < count && !Terminated(); ++i) {
      try {
        // Blocks until the body has run on the UI thread (true) or was dropped (false); an
        // exception from the body comes back out of this call, so the loop goes on.
        bool ok = Synchronize([this] {
          s->served++;
          s->onUiThread = handover::IsUiThread();
          if (throwing) throw std::runtime_error("boom");
        });
        (ok ? s->results : s->dropped)++;
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "boom") s->caught++;
      }
      if (sleepMs) Sleep(sleepMs);
    }
  }

 private:
  Shared* s;
  int count, sleepMs;
  bool throwing;
};

class Threads : public ::testing::Test {
 protected:
  void SetUp() override { handover::Install(); }
  void TearDown() override {
    // Every worker of a test must have ended before the next one starts.
    PumpUntil([] { return TThread::LiveCount() == 0; });
    EXPECT_EQ(TThread::LiveCount(), 0);
  }
};

}  // namespace

TEST_F(Threads, HandOverRunsOnTheUiThreadAndTheWorkerFreesItself) {
  Shared s;
  TThreadRef ref = TThread::New<Worker>(&s, 3, 0);
  ASSERT_TRUE(PumpUntil([&] { return s.destroyed == 1; }));
  EXPECT_EQ(s.served, 3);
  EXPECT_EQ(ref.Served(), 3);
  EXPECT_EQ(s.results, 3);
  EXPECT_TRUE(s.onUiThread);
  // The ref outlives the freed worker: Finished and Served are still answered, while Assigned
  // reports that no object is left.
  EXPECT_TRUE(ref.Finished());
  EXPECT_FALSE(ref.Assigned());
}

TEST_F(Threads, NothingIsServedOutsideTheEventLoop) {
  Shared s;
  TThreadRef ref = TThread::New<Worker>(&s, 1, 0);
  // Waits, without running the event loop, until the hand-over has arrived.
  WaitUntil([] { return handover::PendingCount() != 0; }, kPatienceMs, 1);
  ASSERT_EQ(handover::PendingCount(), 1);
  EXPECT_EQ(s.served, 0) << "a hand-over waits for the UI thread to fetch events";
  EXPECT_EQ(ref.Served(), 0);
  PumpUntil([&] { return s.destroyed == 1; });
  EXPECT_EQ(s.served, 1);
  EXPECT_EQ(ref.Served(), 1);
}

TEST_F(Threads, StopTwiceAndStopAnEndedWorkerAreHarmless) {
  Shared s;
  // 1000 hand-overs with 1 ms pauses keep the worker busy well past both stop requests.
  TThreadRef ref = TThread::New<Worker>(&s, 1000, 1);
  PumpUntil([&] { return s.served >= 2; });
  ref.Terminate();
  ref.Terminate();
  ASSERT_TRUE(PumpUntil([&] { return s.destroyed == 1; }));
  int served = s.served;
  ref.Terminate();  // the worker has freed itself: only the shared state is touched
  EXPECT_TRUE(ref.Terminated());
  handover::ServePending();
  EXPECT_EQ(handover::PendingCount(), 0);
  EXPECT_EQ(s.served, served);
  EXPECT_EQ(ref.Served(), served);
}

TEST_F(Threads, APendingHandOverOfAStoppedWorkerIsDroppedAndTheWorkerReleased) {
  Shared s;
  TThreadRef ref = TThread::New<Worker>(&s, 5, 0);
  WaitUntil([] { return handover::PendingCount() != 0; }, kPatienceMs, 1);
  ASSERT_EQ(handover::PendingCount(), 1);
  ref.Terminate();  // before the UI thread starts the waiting hand-over
  ASSERT_TRUE(PumpUntil([&] { return s.destroyed == 1; }));
  EXPECT_EQ(s.served, 0);
  EXPECT_EQ(ref.Served(), 0) << "a dropped hand-over is not counted";
  // The one waiting hand-over reports false, and the Terminated check in the loop then ends the
  // worker without another.
  EXPECT_EQ(s.dropped, 1);
}

TEST_F(Threads, HandOversAreServedWhileAModalMessageBoxIsOpen) {
  Shared s;
  QMessageBox box(QMessageBox::Information, "t", "modal");
  int servedWhileOpen = -1;
  // Made from inside the modal loop, so every hand-over can only be served by the message box's
  // own event loop.
  QTimer::singleShot(0, [&] { TThread::New<Worker>(&s, 3, 0); });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (s.destroyed == 1) {
      servedWhileOpen = s.served;
      box.done(0);
    }
  });
  poll.start(5);
  // Closes the box after the patience time, so a failure shows as a wrong count instead of a hang.
  QTimer::singleShot(kPatienceMs, &box, [&] { box.done(0); });
  box.exec();
  EXPECT_EQ(servedWhileOpen, 3);
}

TEST_F(Threads, AnExceptionOnTheUiThreadIsRaisedAgainInTheWorker) {
  Shared s;
  TThread::New<Worker>(&s, 2, 0, /*throwing=*/true);
  ASSERT_TRUE(PumpUntil([&] { return s.destroyed == 1; }));
  EXPECT_EQ(s.served, 2);
  // Each body threw on the UI thread, was raised again in the worker and caught there, and the
  // loop went on: 2 served, 2 caught.
  EXPECT_EQ(s.caught, 2);
}

namespace {
class Inline final : public TThread {
 public:
  bool ran = false;
  void RunHere() {
    // Called on the UI thread, the body runs directly; nothing is pumped before the check, so a
    // queued hand-over would leave ran false.
    Synchronize([this] { ran = true; });
  }

 protected:
  void Execute() override { SetFreeOnTerminate(true); }
};
}  // namespace

TEST_F(Threads, AHandOverCalledOnTheUiThreadRunsAtOnce) {
  // Constructed, never started: only its hand-over is used.
  Inline t;
  t.RunHere();
  EXPECT_TRUE(t.ran);
}

TEST_F(Threads, ShutdownDropsEveryWaitingHandOverAndAllLaterOnes) {
  Shared s;
  for (int i = 0; i < 4; ++i) TThread::New<Worker>(&s, 3, 0);
  WaitUntil([] { return handover::PendingCount() >= 4; }, kPatienceMs, 1);
  ASSERT_EQ(handover::PendingCount(), 4);
  handover::Shutdown();
  ASSERT_TRUE(TThread::WaitForAll(kPatienceMs)) << "every worker was released";
  EXPECT_EQ(s.served, 0);
  // Four workers with three hand-overs each: the four waiting ones are dropped by Shutdown and
  // every later call is dropped at once, so 4 × 3 = 12.
  EXPECT_EQ(s.dropped, 12);
  EXPECT_EQ(s.destroyed, 4);
}

namespace {
class Idle final : public TThread {
 public:
  Idle(std::atomic<int>* nice, TThreadPriority p) : nice(nice) { SetPriority(p); }

 protected:
  void Execute() override {
    SetFreeOnTerminate(true);
    // Wait for the UI thread's change (if any) to land, then read it back.
    Sleep(50);
    errno = 0;
    *nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  }
  std::atomic<int>* nice;
};
}  // namespace

TEST_F(Threads, LowestPriorityRaisesTheNiceValueByTen) {
  errno = 0;
  int base = ::getpriority(PRIO_PROCESS, 0);
  std::atomic<int> normal{-100}, lowest{-100};
  TThread::New<Idle>(&normal, TThreadPriority::tpNormal);
  TThread::New<Idle>(&lowest, TThreadPriority::tpLowest);
  ASSERT_TRUE(TThread::WaitForAll(kPatienceMs));
  EXPECT_EQ(normal, base);
  // The nice value is capped at 19: base 0 gives 10, base 12 gives 19.
  EXPECT_EQ(lowest, std::min(base + 10, 19));
}

TEST_F(Threads, SixtyWorkersAreServedOneAtATime) {
  Shared s;
  std::atomic<int> inside{0}, overlap{0};
  class Busy final : public TThread {
   public:
    Busy(Shared* s, std::atomic<int>* in, std::atomic<int>* ov) : s(s), in(in), ov(ov) {}

   protected:
    void Execute() override {
      SetFreeOnTerminate(true);
      for (int i = 0; i < 3; ++i) {
        Synchronize([this] {
          // inside counts bodies running at this moment; any value above 1 means two hand-overs
          // overlapped, recorded in overlap.
          if (++*in > 1) ++*ov;
          s->served++;
          --*in;
        });
        Sleep(2);
      }
    }
    Shared* s;
    std::atomic<int>*in, *ov;
  };
  for (int i = 0; i < 60; ++i) TThread::New<Busy>(&s, &inside, &overlap);
  ASSERT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
  EXPECT_EQ(s.served, 180);
  EXPECT_EQ(overlap, 0);
}

namespace {
// System threads of this process, as the kernel lists them.
int SystemThreads() {
  // Each entry of /proc/self/task is one kernel thread of this process.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}
// The same once the process has made a thread: a runtime may start a helper
// thread of its own along with the first one (ThreadSanitizer does).
int SystemThreadsAtRest() {
  std::thread([] {}).join();
  return SystemThreads();
}
}  // namespace

TEST_F(Threads, AStopRequestEndsASleepingWorkerAtOnceWithoutAnotherHandOver) {
  Shared s;
  const int before = SystemThreadsAtRest();
  // A pause far longer than the wait below: only a pause that the stop
  // request ends lets the worker go in time.
  TThreadRef ref = TThread::New<Worker>(&s, 1000, 4 * kPatienceMs);
  ASSERT_TRUE(PumpUntil([&] { return s.served == 1; }));
  EXPECT_EQ(SystemThreads(), before + 1);
  ref.Terminate();
  EXPECT_TRUE(PumpUntil([&] { return s.destroyed == 1; })) << "still asleep";
  ASSERT_TRUE(TThread::WaitForAll(kPatienceMs));
  EXPECT_EQ(SystemThreads(), before) << "the ended worker's thread is joined";
  // Pumps 50 ms with a condition that never holds, giving any stray hand-over a chance to be
  // served.
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(s.served, 1) << "no hand-over after the stop request";
  // The stop came during the pause, so the loop ended on Terminated without a further Synchronize
  // to drop.
  EXPECT_EQ(s.dropped, 0);
}

TEST_F(Threads, EveryEndedWorkerIsJoinedAndCounted) {
  Shared s;
  const int before = SystemThreadsAtRest();
  const long started = TThread::StartedCount();
  for (int i = 0; i < 20; ++i) TThread::New<Worker>(&s, 1, 0);
  // The count has already risen by the time New returns, before any worker has run.
  EXPECT_EQ(TThread::StartedCount(), started + 20);
  ASSERT_TRUE(PumpUntil([&] { return s.destroyed == 20; }));
  ASSERT_TRUE(TThread::WaitForAll(kPatienceMs));
  // Back at the resting count: all 20 ended threads were joined.
  EXPECT_EQ(SystemThreads(), before);
  EXPECT_EQ(s.served, 20);
}

TEST_F(Threads, AStopRequestDropsAWaitingHandOverAtOnce) {
  Shared s;
  TThreadRef ref = TThread::New<Worker>(&s, 5, 0);
  WaitUntil([] { return handover::PendingCount() != 0; }, kPatienceMs, 1);
  ASSERT_EQ(handover::PendingCount(), 1);
  ref.Terminate();
  // The UI thread serves nothing here: the worker leaves the queue itself.
  WaitUntil([&] { return s.destroyed != 0; }, kPatienceMs, 1);
  EXPECT_EQ(s.destroyed, 1);
  EXPECT_EQ(handover::PendingCount(), 0);
  EXPECT_EQ(s.served, 0);
  EXPECT_EQ(s.dropped, 1);
}
