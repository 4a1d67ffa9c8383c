#include "core/thread.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Bookkeeping of workers. Allocated once and never freed, so that a worker
// still ending when the process ends finds it intact.
struct Registry {
  std::mutex m;
  std::condition_variable cv;
  int live = 0;
  long started = 0;
  // The system thread of every worker not joined yet, and the ids of those
  // whose body has ended (their thread is about to return, if it has not).
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;

  // Takes the threads of the ended workers out; the caller joins them
  // without the lock.
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> out;
    for (std::thread::id id : ended) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      out.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.clear();
    return out;
  }
};
Registry& Workers() {
  static Registry* r = new Registry;
  return *r;
}

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

struct HandOver {
  const std::function<void()>* method;
  std::shared_ptr<TThreadState> owner;
  enum { kPending, kRunning, kDone, kDropped } status = kPending;
  std::exception_ptr error;
};

// The queue between workers and the UI thread. Workers wake the UI thread
// through an eventfd that a QSocketNotifier on the UI thread watches, so no
// Qt object is touched from a worker.
struct Queue {
  std::mutex m;
  std::condition_variable done;
  std::deque<HandOver*> items;
  bool open = false;
  bool wakePending = false;
  bool serving = false;
  int fd = -1;
  std::thread::id ui;
  QSocketNotifier* notifier = nullptr;  // UI thread only

  void WakeLocked() {
    if (wakePending || fd < 0) return;
    wakePending = true;
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
};
Queue& Q() {
  static Queue* q = new Queue;
  return *q;
}

int CurrentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

// ---------------------------------------------------------------- TThread

void TThreadState::Terminate() {
  {
    std::lock_guard lock(wakeLock);
    terminated.store(true);
  }
  wake.notify_all();
  // A hand-over of this worker still in the queue is dropped by the worker
  // itself; taking the queue's lock first means it cannot miss the news.
  Queue& q = Q();
  { std::lock_guard lock(q.m); }
  q.done.notify_all();
}

TThread::TThread() : FState(std::make_shared<TThreadState>()) {
  errno = 0;
  FBaseNice = ::getpriority(PRIO_PROCESS, 0);
}

TThread::~TThread() = default;

void TThread::Start() {
  std::vector<std::thread> ended;
  {
    Registry& r = Workers();
    // The lock is held across the creation, so the new thread cannot report
    // its end before its handle is stored.
    std::lock_guard lock(r.m);
    ended = r.TakeEndedLocked();
    ++r.live;
    ++r.started;
    std::thread t(&TThread::Run, this);
    std::thread::id id = t.get_id();
    r.threads.emplace(id, std::move(t));
  }
  JoinAll(ended);
}

void TThread::Run(TThread* self) {
  std::shared_ptr<TThreadState> state = self->FState;
  self->FTid.store(CurrentTid());
  self->ApplyPriority();
  try {
    self->Execute();
  } catch (...) {
    // A failed body ends the worker; there is nobody to report to.
  }
  bool free = self->FFreeOnTerminate;
  state->finished.store(true);
  if (free) delete self;
  Registry& r = Workers();
  std::lock_guard lock(r.m);
  --r.live;
  r.ended.push_back(std::this_thread::get_id());
  state->ended.store(true);
  r.cv.notify_all();
}

void TThread::SetPriority(TThreadPriority priority) {
  FPriority.store(priority);
  ApplyPriority();
}

void TThread::ApplyPriority() {
  int tid = FTid.load();
  if (tid == 0) return;  // the thread applies it itself when it starts
  int nice = FBaseNice + (FPriority.load() == TThreadPriority::tpLowest ? 10 : 0);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

int TThread::LiveCount() {
  std::lock_guard lock(Workers().m);
  return Workers().live;
}

long TThread::StartedCount() {
  std::lock_guard lock(Workers().m);
  return Workers().started;
}

bool TThread::WaitForAll(int ms) {
  Registry& r = Workers();
  std::vector<std::thread> ended;
  bool none;
  {
    std::unique_lock lock(r.m);
    none = r.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return r.live == 0; });
    ended = r.TakeEndedLocked();
  }
  JoinAll(ended);
  return none;
}

bool TThread::WaitForEnd(const TThreadRef& ref, int ms) {
  Registry& r = Workers();
  std::unique_lock lock(r.m);
  return r.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ref.Ended(); });
}

bool TThread::Sleep(int ms) { return SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }

bool TThread::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  TThreadState& s = *FState;
  std::unique_lock lock(s.wakeLock);
  return !s.wake.wait_until(lock, deadline, [&] { return s.terminated.load(); });
}

bool TThread::Synchronize(const std::function<void()>& method) {
  if (handover::IsUiThread()) {
    method();
    return true;
  }
  Queue& q = Q();
  HandOver item{&method, FState, HandOver::kPending, nullptr};
  {
    std::unique_lock lock(q.m);
    if (!q.open) return false;
    q.items.push_back(&item);
    q.WakeLocked();
    q.done.wait(lock, [&] { return item.status != HandOver::kPending || FState->terminated.load(); });
    if (item.status == HandOver::kPending) {
      // Told to stop before the UI thread took it: it never runs.
      q.items.erase(std::find(q.items.begin(), q.items.end(), &item));
      item.status = HandOver::kDropped;
    }
    q.done.wait(lock, [&] { return item.status != HandOver::kRunning; });
  }
  if (item.error) std::rethrow_exception(item.error);
  return item.status == HandOver::kDone;
}

// ---------------------------------------------------------------- hand-over

namespace handover {

void Install() {
  Queue& q = Q();
  std::lock_guard lock(q.m);
  q.ui = std::this_thread::get_id();
  if (q.fd < 0) q.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  q.open = true;
  q.wakePending = false;
  if (!q.notifier && QCoreApplication::instance()) {
    q.notifier = new QSocketNotifier(q.fd, QSocketNotifier::Read);
    QObject::connect(q.notifier, &QSocketNotifier::activated, [] { ServePending(); });
  }
  if (!q.items.empty()) q.WakeLocked();
}

void Shutdown() {
  Queue& q = Q();
  QSocketNotifier* notifier = nullptr;
  {
    std::lock_guard lock(q.m);
    q.open = false;
    for (HandOver* item : q.items) item->status = HandOver::kDropped;
    q.items.clear();
    q.done.notify_all();
    notifier = q.notifier;
    q.notifier = nullptr;
  }
  delete notifier;
}

bool IsUiThread() {
  Queue& q = Q();
  std::lock_guard lock(q.m);
  return q.open && q.ui == std::this_thread::get_id();
}

void ServePending() {
  Queue& q = Q();
  std::unique_lock lock(q.m);
  if (q.ui != std::this_thread::get_id() || q.serving) return;
  q.serving = true;
  if (q.notifier) q.notifier->setEnabled(false);
  uint64_t count;
  while (::read(q.fd, &count, sizeof count) > 0) {
  }
  q.wakePending = false;
  // Serve what is waiting now; what arrives meanwhile waits for the next turn
  // of the event loop, so that a flood of workers cannot starve it.
  size_t n = q.items.size();
  for (size_t i = 0; i < n && !q.items.empty(); ++i) {
    HandOver* item = q.items.front();
    q.items.pop_front();
    if (item->owner->terminated.load()) {
      item->status = HandOver::kDropped;
      q.done.notify_all();
      continue;
    }
    item->status = HandOver::kRunning;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*item->method)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    item->owner->served.fetch_add(1);
    item->error = error;
    item->status = HandOver::kDone;
    q.done.notify_all();
  }
  q.serving = false;
  if (q.notifier) q.notifier->setEnabled(true);
  if (!q.items.empty()) q.WakeLocked();
}

int PendingCount() {
  Queue& q = Q();
  std::lock_guard lock(q.m);
  return static_cast<int>(q.items.size());
}

}  // namespace handover
