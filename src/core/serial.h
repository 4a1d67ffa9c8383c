#pragma once
// A serial job queue: one system thread that runs the jobs given to it one
// after the other, in the order they came. The data sets run every call of
// their table engine on one, so that calls for one table keep their order
// and the UI thread never waits on a disk or a network.
//
// A job's end is told through its ticket: whoever waits for it may wait on
// the ticket, or ask for a callback that runs on the worker's thread when
// the job is done (it is dropped, never called, once the ticket is let go).
// A job that never returns (a read from a share that hangs) keeps the worker
// busy; the jobs after it wait. The worker's thread outlives its owner when
// needed: the destructor lets the jobs still queued run, waits a short time
// for them, and otherwise leaves the thread to end by itself.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TSerialWorker {
 public:
  class TTicket {
   public:
    // True once the job has run (or thrown).
    bool Done() const;
    // Waits until the job is done; rethrows its exception.
    void Wait() const;
    // The job's exception, once done; null when it returned.
    std::exception_ptr Error() const;
    // The same, taken out of the ticket: the exception is then freed by
    // the thread that handles it, never by the worker.
    std::exception_ptr TakeError();
    // `callback` runs once the job is done, on the worker's thread (at once
    // when it is done already). It must only post work elsewhere.
    void OnDone(std::function<void()> callback);
    // Drops the callback: from the moment this returns it is never called.
    void Forget();

   private:
    friend class TSerialWorker;
    mutable std::mutex FLock;
    mutable std::condition_variable FDoneSignal;
    bool FDone = false;
    std::exception_ptr FError;
    std::function<void()> FCallback;
  };
  using TTicketPtr = std::shared_ptr<TTicket>;

  TSerialWorker();
  // Lets the queued jobs run, waiting for them up to `linger` milliseconds
  // (see SetLinger); a worker still busy then ends by itself later.
  ~TSerialWorker();
  TSerialWorker(const TSerialWorker&) = delete;
  TSerialWorker& operator=(const TSerialWorker&) = delete;

  // Queues `job`; it runs after every job queued before it.
  TTicketPtr Post(std::function<void()> job);
  // How long the destructor waits for the jobs still queued.
  void SetLinger(int ms) { FLinger = ms; }

  // Worker threads alive in the whole process (for tests).
  static int LiveCount();

 private:
  struct TShared;
  static void Loop(std::shared_ptr<TShared> shared);

  std::shared_ptr<TShared> FShared;
  std::thread FThread;
  int FLinger = 1000;
};
