/*
 * Runs posted jobs in order, on one thread for each worker. Post appends a job and its ticket to
 * the shared queue. Loop takes them one at a time, runs each without the queue's lock, then
 * records the outcome in the ticket and calls its callback. Loop holds the shared state by
 * shared_ptr, so a detached thread still finds that state after its worker is gone. gLive counts
 * the loops that have not ended yet.
 */
#include "core/serial.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace {
std::atomic<int> gLive{0};
}

struct TSerialWorker::TShared {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::function<void()>, TTicketPtr>> jobs;
  bool stopping = false;
  bool ended = false;
  std::condition_variable endSignal;
};

bool TSerialWorker::TTicket::Done() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FDone;
}

void TSerialWorker::TTicket::Wait() const {
  std::unique_lock<std::mutex> guard(FLock);
  // The predicate guards against spurious wakes, and against a job that ended before the wait
  // began.
  FDoneSignal.wait(guard, [this] { return FDone; });
  if (FError) std::rethrow_exception(FError);
}

std::exception_ptr TSerialWorker::TTicket::Error() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FError;
}

std::exception_ptr TSerialWorker::TTicket::TakeError() {
  std::lock_guard<std::mutex> guard(FLock);
  return std::exchange(FError, nullptr);
}

void TSerialWorker::TTicket::OnDone(std::function<void()> callback) {
  std::unique_lock<std::mutex> guard(FLock);
  if (FDone) {
    // The lock is released before the call, so a callback that calls Forget or Done does not lock
    // FLock a second time on this thread.
    guard.unlock();
    callback();
    return;
  }
  FCallback = std::move(callback);
}

void TSerialWorker::TTicket::Forget() {
  std::lock_guard<std::mutex> guard(FLock);
  FCallback = nullptr;
}

TSerialWorker::TSerialWorker() : FShared(std::make_shared<TShared>()) {
  gLive.fetch_add(1);
  FThread = std::thread(&TSerialWorker::Loop, FShared);
}

TSerialWorker::~TSerialWorker() {
  std::unique_lock<std::mutex> guard(FShared->lock);
  FShared->stopping = true;
  FShared->wake.notify_all();
  // Waits for Loop to empty the queue and set ended. The predicate also covers a loop that ended
  // before this wait began.
  const bool ended =
      FShared->endSignal.wait_for(guard, std::chrono::milliseconds(FLinger), [this] { return FShared->ended; });
  guard.unlock();
  if (ended)
    FThread.join();
  else
    FThread.detach();  // a job that hangs: the thread ends when it returns
}

TSerialWorker::TTicketPtr TSerialWorker::Post(std::function<void()> job) {
  auto ticket = std::make_shared<TTicket>();
  std::lock_guard<std::mutex> guard(FShared->lock);
  FShared->jobs.emplace_back(std::move(job), ticket);
  FShared->wake.notify_one();
  return ticket;
}

int TSerialWorker::LiveCount() { return gLive.load(); }

void TSerialWorker::Loop(std::shared_ptr<TShared> shared) {
  std::unique_lock<std::mutex> guard(shared->lock);
  for (;;) {
    shared->wake.wait(guard, [&] { return shared->stopping || !shared->jobs.empty(); });
    // Jobs that are still queued run after stopping is set; the loop leaves only when the queue is
    // empty.
    if (shared->jobs.empty()) break;  // stopping, and nothing left to do
    auto [job, ticket] = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    guard.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // what it holds goes on this thread
    {
      std::lock_guard<std::mutex> done(ticket->FLock);
      ticket->FDone = true;
      // Moved: the worker keeps no hold on the exception, which the
      // waiting thread takes out of the ticket (TakeError) and frees.
      ticket->FError = std::move(error);
      // The callback runs under FLock, after FDone is set. Forget takes the same lock, so it
      // either drops the callback first or returns after the callback has run.
      if (ticket->FCallback) std::exchange(ticket->FCallback, nullptr)();
      ticket->FDoneSignal.notify_all();
    }
    guard.lock();
  }
  shared->ended = true;
  gLive.fetch_sub(1);
  shared->endSignal.notify_all();
}
