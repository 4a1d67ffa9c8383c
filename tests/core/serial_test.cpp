// The serial job queue the data sets run their engines on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/serial.h"
#include "support/patience.h"

namespace {

// A job that holds the worker until the test opens it.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> entered{false};
  void Pass() {
    entered = true;
    std::unique_lock<std::mutex> guard(lock);
    opened.wait(guard, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    opened.notify_all();
  }
};

TEST(SerialWorker, RunsJobsInOrderOnOneThreadAndHandsBackErrors) {
  const int before = TSerialWorker::LiveCount();
  std::vector<int> order;  // written by the worker only, read after the last Wait
  std::thread::id first, last;
  {
    TSerialWorker worker;
    EXPECT_EQ(TSerialWorker::LiveCount(), before + 1);
    std::vector<TSerialWorker::TTicketPtr> tickets;
    for (int i = 0; i < 20; ++i)
      tickets.push_back(worker.Post([&, i] {
        if (i == 0) first = std::this_thread::get_id();
        if (i == 19) last = std::this_thread::get_id();
        order.push_back(i);
      }));
    auto failing = worker.Post([] { throw std::runtime_error("disk gone"); });
    for (auto& t : tickets) t->Wait();
    try {
      failing->Wait();
      ADD_FAILURE() << "the job's error was not handed back";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "disk gone");
    }
    EXPECT_TRUE(failing->Error() != nullptr);
    // A job after a failed one still runs.
    std::atomic<bool> ran{false};
    worker.Post([&] { ran = true; })->Wait();
    EXPECT_TRUE(ran);
  }
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(first, last);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(TSerialWorker::LiveCount(), before);
}

TEST(SerialWorker, CallbackComesOnceWhenDoneAndNeverAfterForget) {
  TSerialWorker worker;
  Gate gate;
  std::atomic<int> called{0};
  auto held = worker.Post([&] { gate.Pass(); });
  held->OnDone([&] { ++called; });
  auto forgotten = worker.Post([] {});
  forgotten->OnDone([&] { called += 100; });
  forgotten->Forget();
  ASSERT_TRUE(ptest::WaitUntil([&] { return gate.entered.load(); }));
  EXPECT_FALSE(held->Done());
  EXPECT_EQ(called.load(), 0);
  gate.Open();
  forgotten->Wait();
  EXPECT_TRUE(held->Done());
  EXPECT_EQ(called.load(), 1);
  // Asked for after the end: at once, on the caller's thread.
  held->OnDone([&] { called += 10; });
  EXPECT_EQ(called.load(), 11);
}

TEST(SerialWorker, OwnerDoesNotWaitForAJobThatHangs) {
  const int before = TSerialWorker::LiveCount();
  auto gate = std::make_shared<Gate>();
  auto after = std::make_shared<std::atomic<bool>>(false);
  TSerialWorker::TTicketPtr queued;
  {
    TSerialWorker worker;
    worker.SetLinger(0);
    worker.Post([gate] { gate->Pass(); });
    queued = worker.Post([after] { *after = true; });
    ASSERT_TRUE(ptest::WaitUntil([&] { return gate->entered.load(); }));
  }  // returns although the job still hangs
  EXPECT_FALSE(queued->Done());
  // When the hung job returns, the queued one still runs, and the thread ends.
  gate->Open();
  queued->Wait();
  EXPECT_TRUE(after->load());
  EXPECT_TRUE(ptest::WaitUntil([&] { return TSerialWorker::LiveCount() == before; }));
}

}  // namespace
