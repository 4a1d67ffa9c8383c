#pragma once
// Worker threads and the hand-over of work to the UI thread.
//
// A worker (a TThread) starts as soon as it has been created, runs its body
// once and frees itself when the body returns. It never touches a control or
// a table: it sleeps, polls its stop request and hands work to the UI thread
// with Synchronize, waiting until the UI thread has carried it out.
//
// A worker may free itself at any moment after it was started, so nobody
// keeps a pointer to one. Creators keep a TThreadRef instead: a handle on the
// state the worker shares with its handles, which outlives the worker. A stop
// request sent through a handle to a worker that has ended is harmless.
//
// A stop request also ends the worker's current Sleep at once, so a stopped
// worker ends within moments instead of at the end of its pause. Every
// worker's system thread is joined: by the next worker's start once it has
// ended, or by WaitForAll.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/component.h"

enum class TThreadPriority { tpNormal, tpLowest };

struct TThreadState {
  std::atomic<bool> terminated{false};
  std::atomic<bool> finished{false};
  std::atomic<int> served{0};  // hand-overs carried out on the UI thread
  // The worker's system thread is about to return and may be joined.
  std::atomic<bool> ended{false};
  // Wakes the worker's Sleep when the stop request comes.
  std::mutex wakeLock;
  std::condition_variable wake;

  // Sets the stop request; wakes the worker's Sleep, and drops its
  // hand-over if one still waits in the queue.
  void Terminate();
};

class TThreadRef {
 public:
  TThreadRef() = default;
  explicit TThreadRef(std::shared_ptr<TThreadState> state) : FState(std::move(state)) {}

  // True while the handle names a worker whose body has not ended.
  bool Assigned() const { return FState && !FState->finished.load(); }
  explicit operator bool() const { return Assigned(); }

  // Sends the stop request. Harmless on an empty handle or an ended worker.
  void Terminate() const {
    if (FState) FState->Terminate();
  }
  bool Terminated() const { return FState && FState->terminated.load(); }
  bool Finished() const { return FState && FState->finished.load(); }
  // How many of the worker's hand-overs the UI thread has carried out
  // (dropped ones do not count); 0 on an empty handle.
  int Served() const { return FState ? FState->served.load() : 0; }
  bool Ended() const { return !FState || FState->ended.load(); }
  void Reset() { FState.reset(); }

  bool operator==(const TThreadRef& other) const { return FState == other.FState; }

 private:
  std::shared_ptr<TThreadState> FState;
};

class TThread : public TObject {
 public:
  ~TThread() override;

  // Creates a worker of class T and starts it at once. The constructor of T
  // runs completely before the body can start.
  template <typename T, typename... Args>
  static TThreadRef New(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    TThreadRef ref = thread->Ref();
    thread->Start();
    return ref;
  }

  TThreadRef Ref() const { return TThreadRef(FState); }
  void Terminate() { FState->Terminate(); }
  bool Terminated() const { return FState->terminated.load(); }

  // Normal leaves the thread's nice value as it was created; lowest raises it
  // by 10. May be called before or after the thread starts.
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority() const { return FPriority.load(); }

  // Workers whose body has not ended yet, in the whole process.
  static int LiveCount();
  // Workers started so far, in the whole process.
  static long StartedCount();
  // Waits until no worker is alive, at most `ms` milliseconds, and joins the
  // system threads of every worker that has ended. True when none is alive.
  static bool WaitForAll(int ms);
  // Waits until the worker `ref` names has ended, at most `ms` milliseconds;
  // its system thread is then joined by the next worker's start. True when
  // it has ended (also for an empty handle).
  static bool WaitForEnd(const TThreadRef& ref, int ms);

 protected:
  TThread();

  // The body; runs on the worker's own thread.
  virtual void Execute() = 0;

  // Hands `method` to the UI thread and waits until it has run there. Returns
  // false when it was dropped (this worker was told to stop before the UI
  // thread got to it, or the application is ending); a stop request drops a
  // waiting hand-over at once. An exception that
  // `method` raises is raised again here. On the UI thread it runs at once.
  bool Synchronize(const std::function<void()>& method);

  void SetFreeOnTerminate(bool value) { FFreeOnTerminate = value; }

  // The stop request as a flag, for work that gives up when it is set.
  const std::atomic<bool>& StopFlag() const { return FState->terminated; }

  // Pauses the worker for `ms` milliseconds, or until `deadline`; a stop
  // request ends the pause at once. True when the whole pause passed, false
  // when the worker has been told to stop. Only the worker's own thread
  // calls them.
  bool Sleep(int ms);
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void Start();
  static void Run(TThread* self);
  void ApplyPriority();

  std::shared_ptr<TThreadState> FState;
  bool FFreeOnTerminate = false;
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::atomic<int> FTid{0};
  int FBaseNice = 0;
};

// The UI side of the hand-over.
namespace handover {

// Makes the calling thread the UI thread and starts serving hand-overs from
// its Qt event loop, modal loops included. Needs a QCoreApplication. May be
// called again after Shutdown.
void Install();

// Drops every waiting hand-over and releases its worker; until the next
// Install, every later hand-over is dropped at once.
void Shutdown();

bool IsUiThread();

// Serves the hand-overs waiting now, one at a time, each to its end. The
// event loop calls it; tests may too. Does nothing when called from inside
// a hand-over.
void ServePending();

// Number of hand-overs waiting to be served.
int PendingCount();

}  // namespace handover
