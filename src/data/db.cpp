#include "data/db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include "core/errors.h"
#include "core/events.h"
#include "core/serial.h"
#include "core/text.h"

namespace {

bool IsEditMode(TDataSetState state) { return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert; }

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Runs `fn` for every element of a snapshot of `items` that is still in
// `items` when its turn comes (a notification may detach others). Every
// element is served even when one of them throws; the first error is raised
// again at the end, so that one failing listener does not leave the others
// behind in a stale state.
template <typename T, typename Fn>
void ForEachListener(const std::vector<T*>& items, Fn fn) {
  const std::vector<T*> snapshot = items;
  std::exception_ptr first;
  for (T* item : snapshot) {
    if (std::find(items.begin(), items.end(), item) == items.end()) continue;
    try {
      fn(item);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace

// ---------------------------------------------------------------- TField

TField::TField(TDataSet* dataSet, int index, const TEngineField& info)
    : TComponent(dataSet),
      FDataSet(dataSet),
      FIndex(index),
      FFieldName(info.name),
      FKind(info.kind),
      FSize(info.size),
      FDisplayWidth(info.displayWidth),
      FReadOnly(info.readOnly || info.kind == TFieldKind::fkText) {}

std::string TField::AsString() const {
  const std::vector<TFieldValue>* values = FDataSet->ActiveValues();
  if (!values || static_cast<size_t>(FIndex) >= values->size()) return std::string();
  return (*values)[static_cast<size_t>(FIndex)].value_or(std::string());
}

bool TField::IsNull() const {
  const std::vector<TFieldValue>* values = FDataSet->ActiveValues();
  if (!values || static_cast<size_t>(FIndex) >= values->size()) return true;
  return !(*values)[static_cast<size_t>(FIndex)].has_value();
}

void TField::SetAsString(const std::string& value) {
  TDataSet* ds = FDataSet;
  if (!IsEditMode(ds->FState)) ds->DatabaseError("Dataset not in edit or insert mode");
  if (FReadOnly) ds->DatabaseError(Format("Field '%s' cannot be modified", FFieldName.c_str()));
  // Validates and converts; a bad value throws and leaves the buffer as it was.
  TFieldValue stored = ds->Normalize(FIndex, value);
  ds->FBuffer[static_cast<size_t>(FIndex)] = std::move(stored);
  // The engine gets the text as typed: it stores it as NormalizeValue did.
  auto& changes = ds->FChanges;
  changes.erase(
      std::remove_if(changes.begin(), changes.end(), [&](const TFieldChange& c) { return c.field == FIndex; }),
      changes.end());
  changes.push_back(TFieldChange{FIndex, value});
  ds->FModified = true;
  ds->FieldChanged(this);
}

// -------------------------------------------------------------- TDataSet

namespace {
constexpr int kPage = TRowWindow::kPage;  // rows fetched at a time
constexpr int kShowWaitMs = 300;          // a wait shows after this long
// A call that answers within this time is taken without running the event
// loop (most calls of a local file do).
constexpr auto kQuickAnswer = std::chrono::milliseconds(10);

bool OnUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void TakeAnswers();

// The UI thread's receiver of the wake-ups workers post: a plain event,
// which Qt alone reads and frees (a queued functor would be made by the
// worker and freed by the UI thread through Qt's queue, which race
// checkers cannot see).
class TUiWaker final : public QObject {
 protected:
  void customEvent(QEvent* /*event*/) override { TakeAnswers(); }
};
std::atomic<QObject*> gUiWaker{nullptr};

// Made once, on the UI thread, before any worker may post to it.
void EnsureUiWaker() {
  if (!gUiWaker.load()) gUiWaker.store(new TUiWaker);
}

// Wakes the UI thread's event loop (from any thread), and has it take the
// answers handed over.
void WakeUi() {
  if (!QCoreApplication::instance()) return;
  if (QObject* waker = gUiWaker.load())
    QCoreApplication::postEvent(waker, new QEvent(QEvent::User));
  else
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { TakeAnswers(); }, Qt::QueuedConnection);
}

// Answers of background jobs, handed from the worker to the UI thread
// through a lock of our own (the hand-over is visible to race checkers),
// with an empty queued call to wake the UI thread.
std::mutex gAnswersLock;
std::vector<std::function<void()>> gAnswers;

void TakeAnswers() {
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard<std::mutex> guard(gAnswersLock);
    answers.swap(gAnswers);
  }
  for (auto& answer : answers) answer();
}

void HandToUi(std::function<void()> answer) {
  {
    std::lock_guard<std::mutex> guard(gAnswersLock);
    gAnswers.push_back(std::move(answer));
  }
  WakeUi();
}

using TTicketPtr = TSerialWorker::TTicketPtr;
}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  try {
    SetActive(false);
  } catch (...) {
    // A handler that fails while the data set goes away changes nothing.
  }
  CloseCursor();
  while (!FDataSources.empty()) {
    TDataSource* ds = FDataSources.back();
    FDataSources.pop_back();
    ds->FDataSet = nullptr;
    try {
      ds->NotifyActiveChange();
    } catch (...) {
    }
  }
}

bool TDataSet::Active() const { return FState != TDataSetState::dsInactive; }

template <class Fn>
auto TDataSet::Call(Fn fn) -> decltype(fn(std::declval<TEngineTable&>())) {
  using R = decltype(fn(std::declval<TEngineTable&>()));
  if constexpr (std::is_void_v<R>) {
    Run([fn = std::move(fn)](TEngineTable& e) { fn(e); });
  } else {
    // The answer lives as long as the job: a cancelled call's job may end
    // long after the caller has gone.
    auto out = std::make_shared<std::optional<R>>();
    Run([out, fn = std::move(fn)](TEngineTable& e) { out->emplace(fn(e)); });
    return std::move(**out);
  }
}

void TDataSet::Run(std::function<void(TEngineTable&)> job) {
  if (FBusy) throw EAbort();  // one call at a time
  if (!FEngine || !FWorker) DatabaseError("Cannot perform this operation on a closed dataset");
  std::shared_ptr<TEngineTable> engine = FEngine;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // After a failed poll of a local table, the action looks again first: a
  // table that is still unreadable or replaced is this action's failure. A
  // server's failure that is over is not reported: the action tries anew.
  const bool action = !FPollCall;  // a user's action, not a poll
  const bool recheck = action && FPollFailed && FFeatures.exactCount;
  TTicketPtr ticket = FWorker->Post([engine, cancelled, recheck, job = std::move(job)] {
    // First the engine forgets an earlier cancel, then the call looks at
    // its own: a cancel that comes after this look reaches the engine.
    engine->ClearCancel();
    if (cancelled->load()) throw EAbort();
    if (recheck) engine->Poll(TPollRequest{});
    job(*engine);
  });
  try {
    WaitFor(ticket, [engine, cancelled] {
      cancelled->store(true);
      engine->Cancel();
    });
  } catch (const EAbort&) {
    throw;
  } catch (...) {
    if (action) FPollFailed = false;  // reported, once
    throw;
  }
  if (action) FPollFailed = false;
}

void TDataSet::WaitFor(const std::shared_ptr<void>& job, const std::function<void()>& cancel) {
  const TTicketPtr ticket = std::static_pointer_cast<TSerialWorker::TTicket>(job);
  ++FGeneration;
  if (!OnUiThread()) {
    ticket->Wait();  // no window to keep alive
    return;
  }
  EnsureUiWaker();
  const auto quickUntil = std::chrono::steady_clock::now() + kQuickAnswer;
  while (!ticket->Done() && std::chrono::steady_clock::now() < quickUntil) std::this_thread::yield();
  if (!ticket->Done()) {
    FBusy = true;
    FCancelRequested = false;
    ticket->OnDone(WakeUi);
    TWaitObserver* observer = FObserver;
    if (observer) observer->WaitBegan(this);
    QElapsedTimer waited;
    waited.start();
    bool shown = false;
    QTimer showTimer;
    showTimer.setSingleShot(true);
    showTimer.start(kShowWaitMs);  // wakes the loop when the line is due
    while (!ticket->Done() && !FCancelRequested) {
      if (!shown && waited.elapsed() >= kShowWaitMs) {
        shown = true;
        if (observer) observer->WaitShown(this, WaitTarget());
      }
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    ticket->Forget();
    FBusy = false;
    if (observer) observer->WaitEnded(this);
    ++FGeneration;
    if (!ticket->Done()) {
      // Cancelled: the engine is asked to stop, and its answer, when it
      // comes, is dropped.
      cancel();
      throw EAbort();
    }
  }
  if (std::exception_ptr error = ticket->TakeError()) std::rethrow_exception(error);
}

void TDataSet::CancelWait() {
  if (!FBusy) return;
  FCancelRequested = true;
  WakeUi();
}

std::string TDataSet::WaitTarget() const { return FEngine ? FEngine->Description() : Name(); }

void TDataSet::Background(std::function<void(TEngineTable&)> job, std::function<void()> done) {
  if (!FEngine || !FWorker || !OnUiThread()) return;
  EnsureUiWaker();
  std::shared_ptr<TEngineTable> engine = FEngine;
  TTicketPtr ticket = FWorker->Post([engine, job = std::move(job)] {
    engine->ClearCancel();
    job(*engine);
  });
  const uint64_t generation = FGeneration;
  std::weak_ptr<int> alive = FAlive;
  // Made here, on the UI thread; the worker only hands it over.
  std::function<void()> answer = [alive, generation, this, done = std::move(done)] {
    // On the UI thread, and only while this data set lives (its token is
    // dropped there) and nothing happened since.
    if (alive.expired()) return;
    if (generation != FGeneration || FBusy || !Active()) {
      FPolling = false;
      FPageAsked = false;
      return;
    }
    done();
  };
  ticket->OnDone([answer = std::move(answer)]() mutable { HandToUi(std::move(answer)); });
}

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    if (FBusy) throw EAbort();
    struct Opened {
      std::shared_ptr<TEngineTable> engine;
      int64_t count = 0;
      std::vector<TEngineRow> rows;
    };
    FWorker = std::make_unique<TSerialWorker>();
    // The engine is made on the worker (a driver connects there), and
    // named for the wait line only once it is there.
    auto out = std::make_shared<Opened>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto engineSeen = std::make_shared<std::shared_ptr<TEngineTable>>();
    auto seenLock = std::make_shared<std::mutex>();
    try {
      TTicketPtr ticket = FWorker->Post([this, out, cancelled, engineSeen, seenLock] {
        if (cancelled->load()) throw EAbort();
        std::shared_ptr<TEngineTable> engine(OpenCursor());
        {
          std::lock_guard<std::mutex> guard(*seenLock);
          *engineSeen = engine;
        }
        if (cancelled->load()) throw EAbort();
        out->count = engine->RowCount();
        out->rows = engine->FetchFirst(kPage);
        out->engine = std::move(engine);
      });
      WaitFor(ticket, [cancelled, engineSeen, seenLock] {
        cancelled->store(true);
        std::lock_guard<std::mutex> guard(*seenLock);
        if (*engineSeen) (*engineSeen)->Cancel();
      });
    } catch (...) {
      FWorker->SetLinger(0);  // a connect that hangs ends by itself
      FWorker.reset();
      throw;
    }
    FEngine = std::move(out->engine);
    try {
      FFeatures = FEngine->Features();
      FWindow.SetExact(FFeatures.exactCount);
      CreateFields();
      FWindow.SetCount(out->count);
      std::vector<TEngineRow> rows = std::move(out->rows);
      const int current = rows.empty() ? -1 : 0;
      const bool atEnd = rows.size() < static_cast<size_t>(kPage);
      FWindow.Take(std::move(rows), current, 0, atEnd);
    } catch (...) {
      CloseCursor();
      throw;
    }
    FBof = true;
    FEof = FWindow.Empty();
    FModified = false;
    FInsertAt = -1;
    // The links resolve their fields here; a missing field raises its error
    // out of Open, and the data set stays open.
    StartLiveTimer();
    SetState(TDataSetState::dsBrowse);
  } else {
    if (FBusy) throw EAbort();
    // A pending edit or insert is abandoned; its lock is released.
    ReleaseLock();
    FBuffer.clear();
    FChanges.clear();
    FModified = false;
    FInsertAt = -1;
    std::exception_ptr error;
    try {
      SetState(TDataSetState::dsInactive);
    } catch (...) {
      error = std::current_exception();
    }
    CloseCursor();
    if (error) std::rethrow_exception(error);
  }
}

void TDataSet::CloseCursor() {
  FLiveTimer.reset();
  ReleaseLock();
  DestroyFields();
  if (FWorker) {
    // The engine goes on its worker, after whatever is still queued there;
    // a call that hangs keeps it, and the worker ends by itself later.
    if (FEngine) FWorker->Post([engine = std::move(FEngine)]() mutable { engine.reset(); });
    FWorker->SetLinger(FCancelRequested ? 0 : 500);
    FWorker.reset();
  }
  FEngine.reset();
  ++FGeneration;
  FPolling = false;
  FPageAsked = false;
  FPollFailed = false;
  FPollFailing = false;
  FFeatures = TEngineFeatures{false, false, false, {}};
  FWindow.Clear();
  FBuffer.clear();
  FChanges.clear();
  FInsertAt = -1;
  FModified = false;
  FBof = true;
  FEof = true;
  FView = TRowView();
  FPinned.clear();
  FTableCount = 0;
}

void TDataSet::SetLiveInterval(int ms) {
  FLiveInterval = ms < 0 ? 0 : ms;
  FLiveTimer.reset();
  if (Active()) StartLiveTimer();
}

void TDataSet::StartLiveTimer() {
  if (FLiveInterval <= 0 || FLiveTimer || !QCoreApplication::instance()) return;
  FLiveTimer = std::make_unique<QTimer>();
  QObject::connect(FLiveTimer.get(), &QTimer::timeout, [this] { CallHandler([this] { StartPoll(); }); });
  FLiveTimer->start(FLiveInterval);
}

void TDataSet::CreateFields() {
  DestroyFields();
  const auto& infos = FEngine->Fields();
  FFields.reserve(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) FFields.push_back(new TField(this, static_cast<int>(i), infos[i]));
}

void TDataSet::DestroyFields() {
  std::vector<TField*> fields;
  fields.swap(FFields);
  for (TField* f : fields) delete f;  // each leaves the owner's list itself
}

void TDataSet::SetState(TDataSetState state) {
  if (FState == state) return;
  FState = state;
  ForEachListener(FDataSources, [](TDataSource* ds) { ds->NotifyActiveChange(); });
}

void TDataSet::NotifyLinks(const std::function<void(TDataLink&)>& fn) {
  ForEachListener(FDataSources, [&](TDataSource* ds) { ds->NotifyLinks(fn); });
}

void TDataSet::DataEvent(TDataEvent event) {
  NotifyLinks([event](TDataLink& link) { link.DataEvent(event); });
}

void TDataSet::FieldChanged(TField* field) {
  NotifyLinks([field](TDataLink& link) {
    if (link.Active()) link.RecordChanged(field);
  });
}

void TDataSet::Scrolled(int distance) {
  NotifyLinks([distance](TDataLink& link) {
    if (link.Active()) link.DataSetScrolled(distance);
  });
}

void TDataSet::DatabaseError(const std::string& message) const {
  if (Name().empty()) throw EDatabaseError(message);
  throw EDatabaseError(Name() + ": " + message);
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset");
}

bool TDataSet::CanModify() const { return Active() && FEngine && FFeatures.canModify; }

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
}

void TDataSet::ReleaseLock() noexcept {
  if (!FLocked) return;
  FLocked = false;
  // Queued without a wait: the calls after it find the lock gone.
  if (FEngine && FWorker) {
    try {
      FWorker->Post([engine = FEngine, key = FLockedKey] {
        engine->ClearCancel();
        engine->UnlockRow(key);
      });
    } catch (...) {
      // No memory for the job: the lock ends with the connection.
    }
  }
}

const std::vector<TFieldValue>* TDataSet::ActiveValues() const {
  if (IsEditMode(FState)) return &FBuffer;
  if (FState == TDataSetState::dsBrowse && FWindow.Current() >= 0) return &FWindow.CurrentRow().values;
  return nullptr;
}

int64_t TDataSet::WindowPosition() const { return Active() ? FWindow.Start() - FWindow.Base() : 0; }

// ------------------------------------------------------------------ moves

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (FBusy) throw EAbort();
  DataEvent(TDataEvent::deCheckBrowseMode);
  if (IsEditMode(FState)) {
    // Controls hand over what they still hold, which may modify the record.
    DataEvent(TDataEvent::deUpdateRecord);
    if (FModified)
      Post();
    else
      Cancel();
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  FWindow.Take(
      Call([recount = FWindow.RecountsOnMove()](TEngineTable& e) { return TRowWindow::ReadFirst(e, recount); }));
  FBof = true;
  FEof = FWindow.Empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

void TDataSet::Last() {
  CheckBrowseMode();
  TakeLast(Call([recount = FWindow.RecountsOnMove()](TEngineTable& e) { return TRowWindow::ReadLast(e, recount); }));
  FEof = true;
  FBof = FWindow.Empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

void TDataSet::TakeLast(TRowWindow::TRead read) {
  // The last rows lie at the end of the count (an estimate at least as
  // large as the rows read).
  if (read.count) FWindow.SetCount(*read.count);
  const int64_t size = static_cast<int64_t>(read.rows.size());
  read.position = std::max(FWindow.Count(), size) - size;
  read.count.reset();
  FWindow.Take(std::move(read));
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  if (!((distance > 0 && !FEof) || (distance < 0 && !FBof))) return 0;
  if (FWindow.Empty()) {
    FBof = true;
    FEof = true;
    Scrolled(0);
    return 0;
  }
  const TRowWindow::TMovePlan plan = FWindow.PlanMove(distance);
  if (FWindow.MovesWithin(distance)) {
    // Within the rows held: no call at all.
    FWindow.TakeMove(plan, {});
    FEof = FBof = false;
    Scrolled(distance);
    return distance;
  }
  // Only what the read needs goes to the worker; the rows read are taken
  // when the answer is back.
  TRowWindow::TMoveRead read = Call([plan](TEngineTable& e) { return TRowWindow::ReadMove(e, plan); });
  const TRowWindow::TMoved m = FWindow.TakeMove(plan, std::move(read));
  FEof = m.eof;
  FBof = m.bof;
  if (m.asWhole)
    DataEvent(TDataEvent::deDataSetChange);
  else
    Scrolled(static_cast<int>(m.moved));
  PinCurrent();
  return static_cast<int>(m.moved);
}

void TDataSet::MoveToPosition(int64_t position) {
  if (FWindow.ShowsPages()) {
    // Every row is shown at its exact position: a move by the distance.
    SetRecNo(static_cast<int>(std::clamp<int64_t>(position, 0, INT32_MAX - 1)) + 1);
    return;
  }
  CheckBrowseMode();
  const int64_t start = std::max<int64_t>(0, position);
  std::vector<TEngineRow> rows = Call([start](TEngineTable& e) { return e.FetchAt(start, kPage); });
  const bool atEnd = rows.size() < static_cast<size_t>(kPage);
  FWindow.Take(std::move(rows), 0, start, atEnd);
  FBof = FWindow.Empty() || start == 0;
  FEof = FWindow.Empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

int TDataSet::RecordCount() const {
  return Active() ? static_cast<int>(std::min<int64_t>(FWindow.Count(), INT32_MAX)) : 0;
}

int TDataSet::RecNo() const {
  if (!Active()) return 0;
  if (FState == TDataSetState::dsInsert) return FInsertAt + 1;
  if (FWindow.Current() < 0) return 0;
  return static_cast<int>(FWindow.Base() + FWindow.Current() + 1);
}

void TDataSet::SetRecNo(int row) {
  CheckBrowseMode();  // a posted insert changes the rows
  MoveBy(row - RecNo());
}

int TDataSet::DisplayRowCount() const {
  if (!Active()) return 0;
  const int64_t rows = FWindow.DisplayRows();
  return static_cast<int>(std::min<int64_t>(rows, INT32_MAX - 1)) + (FState == TDataSetState::dsInsert ? 1 : 0);
}

std::string TDataSet::DisplayText(int row, int field) const {
  if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return std::string();
  const size_t f = static_cast<size_t>(field);
  if (FState == TDataSetState::dsInsert) {
    if (row == FInsertAt) return FBuffer[f].value_or(std::string());
    if (row > FInsertAt) --row;
  } else if (FState == TDataSetState::dsEdit && row == RecNo() - 1) {
    return FBuffer[f].value_or(std::string());
  }
  if (const TEngineRow* held = FWindow.Shown(row)) return held->values[f].value_or(std::string());
  if (!FWindow.ShowsPages()) return std::string();  // only the rows held are shown
  const int64_t start = TRowWindow::PageOf(row);
  if (!OnUiThread()) {
    // No event loop, so no painting: the page is read at once.
    try {
      auto page = const_cast<TDataSet*>(this)->Call([start](TEngineTable& e) {
        std::vector<TEngineRow> rows = e.FetchAt(start, kPage);
        return std::make_pair(start < e.RowCount(), std::move(rows));
      });
      if (!page.first) return std::string();
      const_cast<TDataSet*>(this)->FWindow.TakePage(start, std::move(page.second));
    } catch (const EDBEngineError&) {
      return std::string();  // a record that can no longer be read shows blank
    }
    const TEngineRow* read = FWindow.Shown(row);
    return read ? read->values[f].value_or(std::string()) : std::string();
  }
  // Painting never calls the engine: the page is read in the background,
  // and the grid paints it when it has come; meanwhile the row is blank.
  if (!FPageAsked && !FBusy) const_cast<TDataSet*>(this)->AskPage(start);
  return std::string();
}

void TDataSet::AskPage(int64_t start) {
  if (!FEngine || !OnUiThread()) return;
  FPageAsked = true;
  auto page = std::make_shared<std::optional<std::vector<TEngineRow>>>();
  Background(
      [start, page](TEngineTable& e) {
        try {
          std::vector<TEngineRow> rows = e.FetchAt(start, kPage);
          if (start < e.RowCount()) *page = std::move(rows);
        } catch (const EDBEngineError&) {
          // A record that can no longer be read (the file was cut short by
          // another program) shows blank.
        }
      },
      [this, start, page] {
        FPageAsked = false;
        if (!*page) return;
        FWindow.TakePage(start, std::move(**page));
        NotifyLinks([](TDataLink& link) {
          if (link.Active()) link.RowsArrived();
        });
      });
}

TField* TDataSet::FindField(std::string_view name) const {
  for (TField* f : FFields)
    if (SameTextAscii(f->FieldName(), name)) return f;
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseError(Format("Field '%s' not found", std::string(name).c_str()));
  return f;
}

TFieldValue TDataSet::Normalize(int field, const std::string& text) {
  return Call([field, text](TEngineTable& e) { return e.NormalizeValue(field, text); });
}

// ----------------------------------------------------------------- edits

void TDataSet::Edit() {
  if (IsEditMode(FState)) return;
  CheckActive();
  if (FWindow.Empty()) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  const TRowKey key = FWindow.CurrentKey();
  // Another holder: the engine's error, still browsing. The row comes as it
  // is now, not as it was read before the lock.
  TEngineRow row = Call([key](TEngineTable& e) { return e.LockRow(key); });
  FLocked = true;
  FLockedKey = key;
  FBuffer = row.values;
  FWindow.CurrentRow() = std::move(row);
  FWindow.DropPage();
  FChanges.clear();
  FModified = false;
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange);
}

void TDataSet::BeginInsert(int row) {
  FSavedBof = FBof;
  FSavedEof = FEof;
  FBuffer.assign(FFields.size(), std::nullopt);
  FChanges.clear();
  FInsertAt = row;
  FModified = false;
  FBof = false;
  FEof = false;
  SetState(TDataSetState::dsInsert);
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  CheckCanModify();
  BeginInsert(FWindow.Current() < 0 ? 0 : RecNo() - 1);
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModify();
  if (!FWindow.ShowsPages()) {
    // After the last row, which a grid shows only when it is held: the
    // window moves to the end first.
    TakeLast(Call([](TEngineTable& e) { return TRowWindow::ReadLast(e, false); }));
  }
  BeginInsert(DisplayRowCount());
}

void TDataSet::Post() {
  CheckActive();
  if (!IsEditMode(FState)) DatabaseError("Dataset not in edit or insert mode");
  if (FBusy) throw EAbort();
  DataEvent(TDataEvent::deUpdateRecord);
  // A failing write throws here and leaves the state and the pending values
  // as they are: the next post writes them, a cancel discards them.
  std::exception_ptr error;
  if (FState == TDataSetState::dsEdit) {
    Call([key = FLockedKey, changes = FChanges](TEngineTable& e) { e.UpdateRow(key, changes); });
    FLocked = false;  // the engine released it
    FWindow.CurrentRow().values = FBuffer;
  } else {
    // The new row and the rows around it in one call: the new row stays
    // current, at its place in the order.
    struct Read {
      TRowKey key;
      std::optional<TRowWindow::TRead> window;
      std::exception_ptr error;  // stored, but the rows could not be read
    };
    const int64_t position = FWindow.Start();
    const bool filtered = Filtered();
    Read r = Call([changes = FChanges, position, filtered](TEngineTable& e) {
      const TRowKey key = e.InsertRow(changes);
      Read out;
      out.key = key;
      try {
        // Under a filter the new record stays shown until the user moves away.
        if (filtered) e.PinRow(key);
        out.window = TRowWindow::ReadAround(e, key, kPage / 2, kPage / 2, position);
        out.window->count = e.RowCount();
      } catch (...) {
        out.window.reset();
        out.error = std::current_exception();
      }
      return out;
    });
    FInsertAt = -1;
    FBof = false;
    FEof = false;
    if (r.window && filtered) FPinned = r.key;
    if (r.window)
      FWindow.Take(std::move(*r.window));
    else
      error = r.error;  // shown with the next refresh
  }
  FWindow.DropPage();
  FBuffer.clear();
  FChanges.clear();
  FModified = false;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
  if (error) std::rethrow_exception(error);
}

void TDataSet::Cancel() {
  if (FBusy) throw EAbort();
  if (FState == TDataSetState::dsEdit) {
    ReleaseLock();
  } else if (FState == TDataSetState::dsInsert) {
    FInsertAt = -1;
    FBof = FSavedBof;
    FEof = FSavedEof;
  } else {
    return;
  }
  FBuffer.clear();
  FChanges.clear();
  FModified = false;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::Delete() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (FBusy) throw EAbort();
  if (FWindow.Empty()) DatabaseError("Cannot perform this operation on an empty dataset");
  CheckCanModify();
  DataEvent(TDataEvent::deCheckBrowseMode);
  const TRowKey key = FWindow.CurrentKey();
  const bool lastHeld = FWindow.Current() + 1 >= static_cast<int>(FWindow.Rows().size());
  const bool onlyHeld = FWindow.Rows().size() == 1;
  struct Read {
    int64_t count = -1;
    std::optional<std::vector<TEngineRow>> after;
    std::optional<TRowWindow::TRead> last;
  };
  // The lock (unless an edit holds it), the delete and the rows after it in
  // one call; a lock or a delete that fails leaves the data set as it was.
  Read r = Call([key, locked = FLocked, lastHeld, onlyHeld, recount = FWindow.RecountsOnMove()](TEngineTable& e) {
    if (!locked) e.LockRow(key);  // someone else is editing it: the engine's error
    try {
      e.DeleteRow(key);
    } catch (...) {
      if (!locked) e.UnlockRow(key);
      throw;
    }
    Read out;
    try {
      if (recount) out.count = e.RowCount();
      // The next record becomes current, or the new last one.
      if (lastHeld) out.after = e.FetchAfter(key, kPage);
      if (onlyHeld && out.after && out.after->empty()) out.last = TRowWindow::ReadLast(e, false);
    } catch (const EDBEngineError&) {
      // Deleted; the rows after it show with the next refresh.
    }
    return out;
  });
  FLocked = false;  // the engine released it
  FWindow.SetCount(r.count >= 0 ? r.count : std::max<int64_t>(0, FWindow.Count() - 1));
  FWindow.RemoveCurrent(std::move(r.after));
  if (FWindow.Empty() && r.last && !r.last->rows.empty()) TakeLast(std::move(*r.last));
  FBof = FEof = FWindow.Empty();
  FBuffer.clear();
  FChanges.clear();
  FModified = false;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  // The same record, or, when another program deleted it, the next one
  // (the last when it was the last); the first rows when none was current.
  const TRowKey key = FWindow.CurrentKey();
  const int64_t position = FWindow.Start();
  TRowWindow::TRead w = Call([key, position](TEngineTable& e) {
    e.Refresh();
    if (key.empty()) return TRowWindow::ReadFirst(e, true);
    TRowWindow::TRead window = TRowWindow::ReadAround(e, key, kPage / 2, kPage / 2, position);
    window.count = e.RowCount();
    return window;
  });
  FWindow.Take(std::move(w));
  FBof = key.empty() || FWindow.Empty();
  FEof = FWindow.Empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

// ---------------------------------------------------------- the live view

struct TDataSet::TPollRead {
  bool changed = false;  // the engine may have seen changes
  bool failed = false;   // the poll failed
  TRowWindow::TRead window;
  std::optional<std::vector<TEngineRow>> page;  // the page a grid shows, read again
};

void TDataSet::TakePoll(TPollRead read) {
  if (!read.changed || !FWindow.Differs(read.window, read.page)) return;
  const bool wasEmpty = FWindow.Current() < 0;
  FWindow.Take(std::move(read.window));
  FWindow.Trim();
  if (FWindow.Empty()) {
    FBof = FEof = true;
  } else {
    FBof = wasEmpty;
    FEof = false;
  }
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

// What a poll needs of the data set, copied for the worker: the keys of the
// rows held, and how they lie.
struct TDataSet::TPollAsk {
  TPollRequest request;
  bool atEnd = false;
  int64_t position = 0;
};

TDataSet::TPollAsk TDataSet::AskPoll() const {
  TPollAsk ask;
  ask.request = FWindow.PollRequest();
  ask.atEnd = FWindow.AtEnd();
  ask.position = FWindow.Start();
  return ask;
}

TDataSet::TPollRead TDataSet::ReadPoll(TEngineTable& e, const TPollAsk& ask) {
  TPollRead out;
  TPollResult polled = e.Poll(ask.request);
  if (!polled.changed) return out;
  TRowWindow::TRead& w = out.window;
  w.count = polled.count;
  w.rows = std::move(polled.window);
  w.current = polled.current < 0 ? 0 : polled.current;
  w.position = polled.position < 0 ? ask.position : polled.position;
  // A window that did not reach the end of the view still does not.
  w.atEnd = ask.request.current < 0 || ask.atEnd ? polled.atEnd : false;
  if (!ask.request.others.empty()) {
    // The page a grid shows: the rows that are still there, as they are now.
    std::vector<TEngineRow> page;
    for (std::optional<TEngineRow>& row : polled.others)
      if (row) page.push_back(std::move(*row));
    out.page = std::move(page);
  }
  out.changed = true;
  return out;
}

void TDataSet::StartPoll() {
  if (FState != TDataSetState::dsBrowse || !FEngine || FBusy || FPolling) return;
  FPolling = true;
  auto read = std::make_shared<TPollRead>();
  Background(
      [ask = AskPoll(), read](TEngineTable& e) {
        try {
          *read = ReadPoll(e, ask);
        } catch (const EDBEngineError&) {
          // Quiet: a poll that fails shows nothing, and the user's next
          // action tries on its own.
          read->changed = false;
          read->failed = true;
        }
      },
      [this, read] {
        FPolling = false;
        PollFailed(read->failed);
        TakePoll(std::move(*read));
      });
}

void TDataSet::PollChanges() {
  if (FState != TDataSetState::dsBrowse || !FEngine || FBusy) return;
  TPollRead read;
  try {
    struct Flag {
      bool& f;
      explicit Flag(bool& flag) : f(flag) { f = true; }
      ~Flag() { f = false; }
    } polling(FPollCall);
    read = Call([ask = AskPoll()](TEngineTable& e) { return ReadPoll(e, ask); });
  } catch (const EDBEngineError&) {
    PollFailed(true);
    return;  // quiet here; the user's next action tries on its own
  }
  PollFailed(false);
  TakePoll(std::move(read));
}

void TDataSet::PollFailed(bool failed) {
  // One fault, however many polls meet it, is looked at again once.
  if (failed && !FPollFailing) FPollFailed = true;
  FPollFailing = failed;
}

// ---------------------------------------------------------------- TTable

TTable::TTable(TComponent* owner) : TDataSet(owner) {}

void TTable::SetDatabaseName(const std::string& value) {
  if (value == FDatabaseName) return;
  if (Active() || Busy()) DatabaseError("Cannot perform this operation on an open dataset");
  FDatabaseName = value;
}

void TTable::SetTableName(const std::string& value) {
  if (value == FTableName) return;
  if (Active() || Busy()) DatabaseError("Cannot perform this operation on an open dataset");
  FTableName = value;
}

std::string TTable::FilePath() const {
  if (FDatabaseName.empty()) return FTableName;
  if (FDatabaseName.back() == '/') return FDatabaseName + FTableName;
  return FDatabaseName + "/" + FTableName;
}

std::string TTable::WaitTarget() const {
  const size_t scheme = FDatabaseName.find("://");
  if (scheme == std::string::npos) return FilePath();
  // host:port/db of a URI, without its user and password; a local socket
  // when it names no host.
  std::string rest = FDatabaseName.substr(scheme + 3);
  rest = rest.substr(0, rest.find('?'));
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) authority = "local socket";
  return authority + path;
}

std::unique_ptr<TEngineTable> TTable::OpenCursor() {
  // Copies first: this runs on the worker, and an open that was cancelled
  // may go on after the table has gone.
  const std::string database = FDatabaseName, table = FTableName;
  return OpenEngineDriver(database)->OpenTable(table);
}

// ----------------------------------------------------------- TDataSource

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  try {
    SetDataSet(nullptr);  // the links go inactive and are told so
  } catch (...) {
  }
  while (!FLinks.empty()) {
    TDataLink* link = FLinks.back();
    FLinks.pop_back();
    link->FDataSource = nullptr;
    try {
      link->UpdateActive();
    } catch (...) {
    }
  }
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == FDataSet) return;
  if (FDataSet) {
    auto& list = FDataSet->FDataSources;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  FDataSet = value;
  if (FDataSet) FDataSet->FDataSources.push_back(this);
  NotifyActiveChange();
}

void TDataSource::SetEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  NotifyActiveChange();
}

TDataSetState TDataSource::State() const {
  if (FEnabled && FDataSet) return FDataSet->State();
  return TDataSetState::dsInactive;
}

void TDataSource::NotifyLinks(const std::function<void(TDataLink&)>& fn) {
  if (State() == TDataSetState::dsInactive) return;
  ForEachListener(FLinks, [&](TDataLink* link) { fn(*link); });
}

void TDataSource::NotifyActiveChange() {
  ForEachListener(FLinks, [](TDataLink* link) { link->UpdateActive(); });
}

// ------------------------------------------------------------- TDataLink

TDataLink::TDataLink() = default;

TDataLink::~TDataLink() {
  // No hooks from here on: the derived part is gone already.
  FActive = false;
  FEditing = false;
  if (FDataSource) {
    auto& list = FDataSource->FLinks;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    FDataSource = nullptr;
  }
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == FDataSource) return;
  if (FDataSource) {
    auto& list = FDataSource->FLinks;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    FDataSource = nullptr;
    UpdateActive();
  }
  if (value) {
    FDataSource = value;
    value->FLinks.push_back(this);
    UpdateActive();
  }
}

TDataSet* TDataLink::DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }

void TDataLink::UpdateActive() {
  const TDataSetState state = FDataSource ? FDataSource->State() : TDataSetState::dsInactive;
  const bool active = state != TDataSetState::dsInactive;
  if (active != FActive) {
    FActive = active;
    ActiveChanged();
  }
  const bool editing = active && IsEditMode(state);
  if (editing != FEditing) {
    FEditing = editing;
    EditingChanged();
  }
}

void TDataLink::DataEvent(TDataEvent event) {
  if (!FActive) return;
  switch (event) {
    case TDataEvent::deRecordChange: RecordChanged(nullptr); break;
    case TDataEvent::deDataSetChange: DataSetChanged(); break;
    case TDataEvent::deLayoutChange: LayoutChanged(); break;
    case TDataEvent::deUpdateRecord: UpdateData(); break;
    case TDataEvent::deCheckBrowseMode: CheckBrowseMode(); break;
  }
}

// -------------------------------------------------------- TFieldDataLink

void TFieldDataLink::SetFieldName(const std::string& value) {
  if (value == FFieldName) return;
  FFieldName = value;
  UpdateField();
}

void TFieldDataLink::UpdateField() {
  if (Active() && !FFieldName.empty()) {
    FField = nullptr;
    TField* field = DataSet()->FieldByName(FFieldName);  // raises when missing
    FField = field;
    FireDataChange();
  } else if (FField) {
    FField = nullptr;
    FireDataChange();
  }
}

void TFieldDataLink::FireDataChange() {
  if (OnDataChange) OnDataChange(nullptr);
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange) OnActiveChange(nullptr);
}

void TFieldDataLink::DataSetChanged() { RecordChanged(nullptr); }

void TFieldDataLink::RecordChanged(TField* field) {
  if (field == nullptr || field == FField) FireDataChange();
}

void TFieldDataLink::LayoutChanged() { UpdateField(); }

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange(nullptr);
}

void TFieldDataLink::UpdateData() {
  if (OnUpdateData) OnUpdateData(nullptr);
}

// ----------------------------------------------------------------- views
//
// Finding, filtering and sorting are the engine's (TEngineTable::SetView,
// PinRow, Find): the data set only names what it wants and reads the rows
// around its current record again.

void TDataSet::SetView(const TRowView& view) {
  CheckBrowseMode();
  const TRowKey current = FWindow.CurrentKey();
  const TRowView old = FView;
  const TRowKey oldPin = FPinned;
  // The whole table's count, for "37 of 1,204": taken while no filter is on.
  const bool wasFiltered = Filtered();
  const int64_t known = FTableCount;
  const bool knownExact = TableCountExact();
  const bool filtered = !view.filter.empty();
  const int64_t position = FWindow.Start();
  struct Read {
    int64_t total = 0;
    int64_t count = 0;
    bool totalExact = false, countExact = false;
    std::optional<TRowWindow::TRead> window;  // around the current record
    std::vector<TEngineRow> first;            // or from the first row, when there was none
  };
  Read r;
  try {
    r = Call([=](TEngineTable& e) {
      Read out;
      out.total = wasFiltered ? known : e.RowCount();
      out.totalExact = wasFiltered ? knownExact : e.CountExact();
      e.SetView(view);  // the engine's error: the old view stays
      try {
        // The current record stays in the new view until the user moves away.
        e.PinRow(filtered ? current : TRowKey());
        if (current.empty())
          out.first = e.FetchFirst(kPage);
        else
          out.window = TRowWindow::ReadAround(e, current, kPage / 2, kPage / 2, position);
        out.count = e.RowCount();
        out.countExact = e.CountExact();
      } catch (...) {
        try {
          e.SetView(old);
          e.PinRow(oldPin);
        } catch (...) {
        }
        throw;
      }
      return out;
    });
  } catch (const EAbort&) {
    // Cancelled: the engine may still take the new view after the wait was
    // given up; the data set's view is the one it shows next.
    if (FWorker && FEngine)
      Background(
          [old, oldPin](TEngineTable& e) {
            if (e.View() == old) return;
            e.SetView(old);
            e.PinRow(oldPin);
          },
          [] {});
    throw;
  }
  FView = view;
  FTableCount = r.total;
  FTableCountExact = r.totalExact;
  FViewCountExact = r.countExact;
  FViewCountExactOf = r.count;
  FPinned = filtered ? current : TRowKey();
  if (!r.window) {
    const bool atEnd = r.first.size() < static_cast<size_t>(kPage);
    FWindow.SetCount(r.count);
    FWindow.Take(std::move(r.first), 0, 0, atEnd);
    FBof = true;
    FEof = FWindow.Empty();
  } else {
    r.window->count = r.count;
    FWindow.Take(std::move(*r.window));
    FBof = FEof = FWindow.Empty();
  }
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::SetFilter(const std::vector<TRowTest>& tests) {
  CheckActive();
  TRowView view = FView;
  view.filter = tests;
  SetView(view);
}

void TDataSet::AddFilterTest(const TRowTest& test) {
  CheckActive();
  TRowView view = FView;
  view.filter.push_back(test);
  SetView(view);
}

void TDataSet::RemoveFilter() {
  CheckActive();
  if (!Filtered()) return;
  TRowView view = FView;
  view.filter.clear();
  SetView(view);
}

void TDataSet::SetSort(int field, bool descending) {
  CheckActive();
  if (field < -1 || field >= FieldCount()) DatabaseError(Format("Field index %d out of range", field));
  TRowView view = FView;
  view.sortField = field;
  view.descending = field >= 0 && descending;
  SetView(view);
}

TDataSet::TFindResult TDataSet::FindNext(const TRowTest& test, bool forward) {
  CheckBrowseMode();
  const TRowKey from = FWindow.CurrentKey();
  const bool filtered = Filtered();
  const int64_t position = FWindow.Start();
  struct Found {
    std::optional<TRowKey> key;
    bool wrapped = false;
    std::optional<TRowWindow::TRead> window;
    int64_t count = 0;
    bool countExact = false;
  };
  // The find and the rows around what it found, in one call.
  Found f = Call([=](TEngineTable& e) {
    Found out;
    out.key = e.Find(test, from, forward, &out.wrapped);
    if (out.key && *out.key != from) {
      if (filtered) e.PinRow(*out.key);
      out.window = TRowWindow::ReadAround(e, *out.key, kPage / 2, kPage / 2, position);
      out.count = e.RowCount();
      out.countExact = e.CountExact();
    }
    return out;
  });
  if (!f.key) return TFindResult{};
  TFindResult result{true, f.wrapped};
  if (!f.window) return result;  // the current record is the only one that matches
  if (filtered) FPinned = *f.key;
  f.window->count = f.count;
  FWindow.Take(std::move(*f.window));
  FViewCountExact = f.countExact;
  FViewCountExactOf = f.count;
  FBof = FEof = FWindow.Empty();
  DataEvent(TDataEvent::deDataSetChange);
  return result;
}

void TDataSet::PinCurrent() {
  if (!Filtered() || !FEngine || FState != TDataSetState::dsBrowse) return;
  const TRowKey key = FWindow.CurrentKey();
  if (key == FPinned) return;
  // The record left may leave the view with its pin. An exact engine says so
  // by its count, and the rows held are read again at once; for an estimated
  // one, the next poll compares the rows held with the engine's.
  const bool exact = FWindow.RecountsOnMove();
  const int64_t held = FWindow.Count();
  const int64_t position = FWindow.Start();
  struct Pin {
    std::optional<TRowWindow::TRead> window;
    int64_t count = 0;
  };
  Pin p;
  try {
    p = Call([=](TEngineTable& e) {
      Pin out;
      e.PinRow(key);
      if (exact && !key.empty() && e.RowCount() != held) {
        out.window = TRowWindow::ReadAround(e, key, kPage / 2, kPage / 2, position);
        out.count = e.RowCount();
      }
      return out;
    });
  } catch (const EAbort&) {
    return;  // another call is outstanding: the next move pins
  }
  FPinned = key;
  if (!p.window) return;
  p.window->count = p.count;
  FWindow.Take(std::move(*p.window));
  DataEvent(TDataEvent::deDataSetChange);
}
