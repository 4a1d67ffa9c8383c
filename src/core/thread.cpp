#include "core/thread.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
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
  enum Status { kPending, kRunning, kDone, kDropped };
  HandOver(const std::function<void()>* m, std::shared_ptr<TThreadState> o) : method(m), owner(std::move(o)) {}
  const std::function<void()>* method;
  std::shared_ptr<TThreadState> owner;
  // Pending and running are set under the queue's lock; done by the UI
  // thread without it (after `error`), so that it never waits for a lock a
  // worker holds.
  std::atomic<int> status{kPending};
  std::exception_ptr error;
};

// How often a worker waiting for its hand-over looks again without being
// woken: the UI thread wakes it without taking the queue's lock, so a wake
// may come between its look and its wait.
constexpr auto kRecheck = std::chrono::milliseconds(5);
// How long the UI thread tries for the queue's lock where it must not
// wait for it.
constexpr auto kLockPatience = std::chrono::milliseconds(5);
// How soon the UI thread tries again to serve the queue when a worker holds
// its lock.
constexpr int kRetryMs = 2;

// The queue between workers and the UI thread. Workers wake the UI thread
// through an eventfd that a QSocketNotifier on the UI thread watches, so no
// Qt object is touched from a worker.
//
// The UI thread never blocks on the queue's lock: workers run at the lowest
// priority, and one that the system puts aside while it holds the lock
// (which a busy machine does for seconds) would hold the window with it.
// The UI thread only tries the lock, and tries again shortly when it is
// taken.
struct Queue {
  std::mutex m;
  std::condition_variable done;
  std::deque<HandOver*> items;
  std::atomic<bool> open{false};
  bool wakePending = false;
  int fd = -1;
  std::atomic<std::thread::id> ui;
  QSocketNotifier* notifier = nullptr;  // UI thread only
  bool serving = false;                 // UI thread only
  bool retryPending = false;            // UI thread only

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
  // itself; taking the queue's lock first means it cannot miss the news. This runs
  // on the UI thread, which does not wait long for a lock a worker holds:
  // past a moment, the worker sees the news at its next look.
  Queue& q = Q();
  const auto until = std::chrono::steady_clock::now() + kLockPatience;
  while (!std::unique_lock(q.m, std::try_to_lock).owns_lock() && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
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
  // Looks without the registry's lock: the UI thread waits here, and an
  // ending worker (at the lowest priority) that holds the lock may be put
  // aside for long by a busy system.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ref.Ended()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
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
  HandOver item(&method, FState);
  {
    std::unique_lock lock(q.m);
    if (!q.open.load()) return false;
    q.items.push_back(&item);
    q.WakeLocked();
    while (item.status.load() == HandOver::kPending && !FState->terminated.load()) q.done.wait_for(lock, kRecheck);
    if (item.status.load() == HandOver::kPending) {
      // Told to stop before the UI thread took it: it never runs.
      q.items.erase(std::find(q.items.begin(), q.items.end(), &item));
      item.status.store(HandOver::kDropped);
    }
    while (item.status.load() == HandOver::kRunning) q.done.wait_for(lock, kRecheck);
  }
  if (item.error) std::rethrow_exception(item.error);
  return item.status.load() == HandOver::kDone;
}

// ---------------------------------------------------------------- hand-over

namespace handover {

void Install() {
  Queue& q = Q();
  std::lock_guard lock(q.m);
  q.ui.store(std::this_thread::get_id());
  if (q.fd < 0) q.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  q.open.store(true);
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
    q.open.store(false);
    for (HandOver* item : q.items) item->status.store(HandOver::kDropped);
    q.items.clear();
    q.done.notify_all();
    notifier = q.notifier;
    q.notifier = nullptr;
  }
  delete notifier;
}

bool IsUiThread() {
  Queue& q = Q();
  return q.open.load() && q.ui.load() == std::this_thread::get_id();
}

namespace {

// The queue's lock was taken: serve it again shortly (UI thread only).
void RetrySoon() {
  Queue& q = Q();
  if (q.retryPending || !QCoreApplication::instance()) return;
  q.retryPending = true;
  QTimer::singleShot(kRetryMs, [] {
    Q().retryPending = false;
    ServePending();
  });
}

}  // namespace

void ServePending() {
  Queue& q = Q();
  if (q.ui.load() != std::this_thread::get_id() || q.serving) return;
  std::unique_lock lock(q.m, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (q.notifier) q.notifier->setEnabled(false);  // the retry serves it
    RetrySoon();
    return;
  }
  q.serving = true;
  if (q.notifier) q.notifier->setEnabled(false);
  uint64_t count;
  while (::read(q.fd, &count, sizeof count) > 0) {
  }
  q.wakePending = false;
  // Serve what is waiting now; what arrives meanwhile waits for the next turn
  // of the event loop, so that a flood of workers cannot starve it.
  size_t n = q.items.size();
  bool left = false;  // the lock was taken between two items
  for (size_t i = 0; i < n; ++i) {
    if (!lock.owns_lock() && !lock.try_lock()) {
      left = true;
      break;
    }
    if (q.items.empty()) break;
    HandOver* item = q.items.front();
    q.items.pop_front();
    if (item->owner->terminated.load()) {
      item->status.store(HandOver::kDropped);
      q.done.notify_all();
      continue;
    }
    item->status.store(HandOver::kRunning);
    lock.unlock();
    std::exception_ptr error;
    try {
      (*item->method)();
    } catch (...) {
      error = std::current_exception();
    }
    item->owner->served.fetch_add(1);
    // Moved, so that the UI thread keeps no hold on the exception the
    // worker raises again and frees.
    item->error = std::move(error);
    item->status.store(HandOver::kDone);  // the worker may return at once
    q.done.notify_all();
  }
  q.serving = false;
  if (left || (!lock.owns_lock() && !lock.try_lock())) {
    RetrySoon();
    return;
  }
  if (q.notifier) q.notifier->setEnabled(true);
  if (!q.items.empty()) q.WakeLocked();
}

int PendingCount() {
  Queue& q = Q();
  std::lock_guard lock(q.m);
  return static_cast<int>(q.items.size());
}

}  // namespace handover
