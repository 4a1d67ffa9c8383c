#include "data/db.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <QCoreApplication>
#include <QTimer>

#include "core/errors.h"
#include "core/events.h"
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
  TFieldValue stored = ds->FEngine->NormalizeValue(FIndex, value);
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
constexpr int kPage = 50;        // rows fetched at a time
constexpr int kMaxWindow = 200;  // rows a data set holds at most
constexpr int kJump = 8;         // rows read around the target of a far move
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

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    FEngine = OpenCursor();
    try {
      FFeatures = FEngine->Features();
      CreateFields();
      FCount = FEngine->RowCount();
      std::vector<TEngineRow> rows = FEngine->FetchFirst(kPage);
      const int current = rows.empty() ? -1 : 0;
      const bool atEnd = rows.size() < static_cast<size_t>(kPage);
      TakeWindow(std::move(rows), current, 0, atEnd);
    } catch (...) {
      CloseCursor();
      throw;
    }
    FBof = true;
    FEof = FRows.empty();
    FModified = false;
    FInsertAt = -1;
    // The links resolve their fields here; a missing field raises its error
    // out of Open, and the data set stays open.
    StartLiveTimer();
    SetState(TDataSetState::dsBrowse);
  } else {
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
  FEngine.reset();
  FFeatures = TEngineFeatures{false, false, false, {}};
  FRows.clear();
  FRows.shrink_to_fit();
  FPage.clear();
  FPageStart = -1;
  FRowsStart = 0;
  FCount = 0;
  FBuffer.clear();
  FChanges.clear();
  FCurrent = -1;
  FInsertAt = -1;
  FModified = false;
  FBof = true;
  FEof = true;
  FPollFault = nullptr;
  FPollFailing = false;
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
  QObject::connect(FLiveTimer.get(), &QTimer::timeout, [this] { CallHandler([this] { PollChanges(); }); });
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

void TDataSet::RaisePollFault() {
  if (!FPollFault) return;
  std::exception_ptr fault = FPollFault;
  FPollFault = nullptr;
  std::rethrow_exception(fault);
}

void TDataSet::ReleaseLock() noexcept {
  if (!FLocked) return;
  FLocked = false;
  if (FEngine) FEngine->UnlockRow(FLockedKey);  // never throws
}

const std::vector<TFieldValue>* TDataSet::ActiveValues() const {
  if (IsEditMode(FState)) return &FBuffer;
  if (FState == TDataSetState::dsBrowse && FCurrent >= 0) return &FRows[static_cast<size_t>(FCurrent)].values;
  return nullptr;
}

void TDataSet::TakeWindow(std::vector<TEngineRow> rows, int current, int64_t position, bool atEnd) {
  FRows = std::move(rows);
  FAtEnd = atEnd;
  if (FRows.empty())
    current = -1;
  else
    current = std::clamp(current, 0, static_cast<int>(FRows.size()) - 1);
  FCurrent = current;
  FRowsStart = std::max<int64_t>(position, 0);
  FPage.clear();
  FPageStart = -1;
}

TDataSet::TWindow TDataSet::WindowAround(const TRowKey& key, int before, int after) const {
  TRowKey target = key;
  if (!FEngine->FetchRow(key)) {
    // Gone: its next neighbour, or the last row when it was the last.
    std::vector<TEngineRow> next = FEngine->FetchAfter(key, 1);
    if (next.empty()) {
      TWindow w;
      w.rows = FEngine->FetchLast(std::max(before + 1, kPage));
      w.current = static_cast<int>(w.rows.size()) - 1;
      w.atEnd = true;
      const int64_t count = FEngine->RowCount();
      w.position = count - static_cast<int64_t>(w.rows.size());
      return w;
    }
    target = next[0].key;
  }
  TWindow w;
  w.rows = FEngine->FetchWindow(target, before, after);
  w.current = 0;
  for (size_t i = 0; i < w.rows.size(); ++i)
    if (w.rows[i].key == target) w.current = static_cast<int>(i);
  w.atEnd = static_cast<int>(w.rows.size()) - 1 - w.current < after;
  const int64_t at = FEngine->PositionOf(target);
  w.position = at < 0 ? FRowsStart : at - w.current;
  return w;
}

void TDataSet::FocusOn(const TRowKey& key) {
  PinKey(key);
  TWindow w = WindowAround(key, kPage / 2, kPage / 2);
  FCount = FEngine->RowCount();
  TakeWindow(std::move(w.rows), w.current, w.position, w.atEnd);
}

void TDataSet::TrimWindow() {
  const int size = static_cast<int>(FRows.size());
  if (size <= kMaxWindow) return;
  const int excess = size - kMaxWindow;
  const int front = std::clamp(FCurrent - kMaxWindow / 2, 0, excess);
  FRows.erase(FRows.begin(), FRows.begin() + front);
  FRows.erase(FRows.end() - (excess - front), FRows.end());
  if (excess > front) FAtEnd = false;
  FCurrent -= front;
  FRowsStart += front;
}

int64_t TDataSet::WindowPosition() const { return Active() && !Exact() ? FRowsStart : 0; }

// ------------------------------------------------------------------ moves

void TDataSet::CheckBrowseMode() {
  CheckActive();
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
  RaisePollFault();
  if (Exact()) FCount = FEngine->RowCount();
  std::vector<TEngineRow> rows = FEngine->FetchFirst(kPage);
  const bool atEnd = rows.size() < static_cast<size_t>(kPage);
  TakeWindow(std::move(rows), 0, 0, atEnd);
  FBof = true;
  FEof = FRows.empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

void TDataSet::Last() {
  CheckBrowseMode();
  RaisePollFault();
  if (Exact()) FCount = FEngine->RowCount();
  std::vector<TEngineRow> rows = FEngine->FetchLast(kPage);
  const int64_t size = static_cast<int64_t>(rows.size());
  const int64_t count = Exact() ? FCount : std::max(FCount, size);
  TakeWindow(std::move(rows), static_cast<int>(size) - 1, count - size, true);
  FEof = true;
  FBof = FRows.empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  RaisePollFault();
  if (!((distance > 0 && !FEof) || (distance < 0 && !FBof))) return 0;
  FBof = false;
  FEof = false;
  if (FRows.empty()) {
    FBof = true;
    FEof = true;
    Scrolled(0);
    return 0;
  }
  int64_t moved = 0;
  bool newWindow = false;
  if (Exact()) {
    // Positions are exact: go to the target position, reading the rows
    // around it when the window does not hold it.
    // Positions hold while the count does; another count (rows dropped on
    // the way, appended by a poll) places the window again.
    const int64_t count = FEngine->RowCount();
    if (count != FCount) {
      FCount = count;
      const int64_t at = FEngine->PositionOf(FRows[static_cast<size_t>(FCurrent)].key);
      if (at >= 0) FRowsStart = at - FCurrent;
    }
    const int64_t current = FRowsStart + FCurrent;
    int64_t target = current + distance;
    if (target > FCount - 1) {
      target = FCount - 1;
      FEof = true;
    }
    if (target < 0) {
      target = 0;
      FBof = true;
    }
    moved = target - current;
    if (target >= FRowsStart && target < FRowsStart + static_cast<int64_t>(FRows.size())) {
      FCurrent = static_cast<int>(target - FRowsStart);
    } else {
      // Just past an edge of the window (a scan): the next page on from the
      // target, so that no row is read twice; else the rows around it.
      const int64_t end = FRowsStart + static_cast<int64_t>(FRows.size());
      int64_t start = std::max<int64_t>(0, target - kJump / 2);
      int count = kJump;
      if (target >= end && target < end + kPage) {
        start = target;
        count = kPage;
      } else if (target < FRowsStart && target > FRowsStart - kPage) {
        start = std::max<int64_t>(0, target - kPage + 1);
        count = kPage;
      }
      std::vector<TEngineRow> rows = FEngine->FetchAt(start, count);
      const bool atEnd = start + static_cast<int64_t>(rows.size()) >= FCount;
      TakeWindow(std::move(rows), static_cast<int>(target - start), start, atEnd);
    }
  } else {
    // Positions are estimates: walk from the rows held, reading on at the
    // edge of the window.
    int64_t remaining = distance > 0 ? distance : -static_cast<int64_t>(distance);
    while (remaining > 0) {
      const int64_t room =
          distance > 0 ? static_cast<int64_t>(FRows.size()) - 1 - FCurrent : static_cast<int64_t>(FCurrent);
      const int64_t step = std::min(remaining, room);
      FCurrent += static_cast<int>(distance > 0 ? step : -step);
      moved += distance > 0 ? step : -step;
      remaining -= step;
      if (remaining == 0) break;
      const int want = static_cast<int>(std::clamp<int64_t>(remaining, kPage, kMaxWindow));
      std::vector<TEngineRow> more =
          distance > 0 ? FEngine->FetchAfter(FRows.back().key, want) : FEngine->FetchBefore(FRows.front().key, want);
      if (distance > 0 && more.size() < static_cast<size_t>(want)) FAtEnd = true;
      if (more.empty()) {
        (distance > 0 ? FEof : FBof) = true;
        break;
      }
      newWindow = true;
      const int64_t n = static_cast<int64_t>(more.size());
      if (distance > 0) {
        FRows.insert(FRows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      } else {
        FRows.insert(FRows.begin(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        FCurrent += static_cast<int>(n);
        FRowsStart = std::max<int64_t>(0, FRowsStart - n);
      }
      TrimWindow();
    }
    if (newWindow) {
      FPage.clear();
      FPageStart = -1;
      // The rows a grid shows are the window's: they changed as a whole.
      DataEvent(TDataEvent::deDataSetChange);
      PinCurrent();
      return static_cast<int>(moved);
    }
  }
  Scrolled(static_cast<int>(moved));
  PinCurrent();
  return static_cast<int>(moved);
}

void TDataSet::MoveToPosition(int64_t position) {
  if (Exact()) {
    SetRecNo(static_cast<int>(std::clamp<int64_t>(position, 0, INT32_MAX - 1)) + 1);
    return;
  }
  CheckBrowseMode();
  RaisePollFault();
  const int64_t start = std::max<int64_t>(0, position);
  std::vector<TEngineRow> rows = FEngine->FetchAt(start, kPage);
  const bool atEnd = rows.size() < static_cast<size_t>(kPage);
  TakeWindow(std::move(rows), 0, start, atEnd);
  FBof = FRows.empty() || start == 0;
  FEof = FRows.empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

int TDataSet::RecordCount() const { return Active() ? static_cast<int>(std::min<int64_t>(FCount, INT32_MAX)) : 0; }

int TDataSet::RecNo() const {
  if (!Active()) return 0;
  if (FState == TDataSetState::dsInsert) return FInsertAt + 1;
  if (FCurrent < 0) return 0;
  return static_cast<int>(Base() + FCurrent + 1);
}

void TDataSet::SetRecNo(int row) {
  CheckBrowseMode();  // a posted insert changes the rows
  MoveBy(row - RecNo());
}

int TDataSet::DisplayRowCount() const {
  if (!Active()) return 0;
  const int64_t rows = Exact() ? FCount : static_cast<int64_t>(FRows.size());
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
  const int64_t index = row - Base();
  if (index >= 0 && index < static_cast<int64_t>(FRows.size()))
    return FRows[static_cast<size_t>(index)].values[f].value_or(std::string());
  if (!Exact()) return std::string();  // painting never waits on the engine
  if (FPageStart < 0 || row < FPageStart || row >= FPageStart + static_cast<int64_t>(FPage.size())) {
    FPage.clear();
    FPageStart = -1;
    const int64_t start = row - row % kPage;
    try {
      std::vector<TEngineRow> rows = FEngine->FetchAt(start, kPage);
      if (start < FEngine->RowCount()) {
        FPage = std::move(rows);
        FPageStart = start;
      }
    } catch (const EDBEngineError&) {
      // A record that can no longer be read (the file was cut short by
      // another program) shows blank; painting must not fail.
    }
    if (FPageStart < 0 || row >= FPageStart + static_cast<int64_t>(FPage.size())) return std::string();
  }
  return FPage[static_cast<size_t>(row - FPageStart)].values[f].value_or(std::string());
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

// ----------------------------------------------------------------- edits

void TDataSet::Edit() {
  if (IsEditMode(FState)) return;
  CheckActive();
  RaisePollFault();
  if (FRows.empty()) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  const TRowKey key = FRows[static_cast<size_t>(FCurrent)].key;
  // Another holder: the engine's error, still browsing. The row comes as it
  // is now, not as it was read before the lock.
  TEngineRow row = FEngine->LockRow(key);
  FLocked = true;
  FLockedKey = key;
  FBuffer = row.values;
  FRows[static_cast<size_t>(FCurrent)] = std::move(row);
  FPage.clear();
  FPageStart = -1;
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
  RaisePollFault();
  CheckCanModify();
  BeginInsert(FCurrent < 0 ? 0 : RecNo() - 1);
}

void TDataSet::Append() {
  CheckBrowseMode();
  RaisePollFault();
  CheckCanModify();
  if (!Exact()) {
    // After the last row: the window moves to the end first.
    std::vector<TEngineRow> rows = FEngine->FetchLast(kPage);
    const int64_t size = static_cast<int64_t>(rows.size());
    TakeWindow(std::move(rows), static_cast<int>(size) - 1, std::max(FCount, size) - size, true);
  }
  BeginInsert(DisplayRowCount());
}

void TDataSet::Post() {
  CheckActive();
  if (!IsEditMode(FState)) DatabaseError("Dataset not in edit or insert mode");
  DataEvent(TDataEvent::deUpdateRecord);
  // A failing write throws here and leaves the state and the pending values
  // as they are: the next post writes them, a cancel discards them.
  std::exception_ptr error;
  if (FState == TDataSetState::dsEdit) {
    FEngine->UpdateRow(FLockedKey, FChanges);
    FLocked = false;  // the engine released it
    FRows[static_cast<size_t>(FCurrent)].values = FBuffer;
  } else {
    const TRowKey key = FEngine->InsertRow(FChanges);
    FInsertAt = -1;
    FBof = false;
    FEof = false;
    try {
      FocusOn(key);  // the new row stays current, at its place in the order
    } catch (...) {
      // Stored, but the rows around it could not be read: shown with the
      // next refresh.
      error = std::current_exception();
    }
  }
  FPage.clear();
  FPageStart = -1;
  FBuffer.clear();
  FChanges.clear();
  FModified = false;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
  if (error) std::rethrow_exception(error);
}

void TDataSet::Cancel() {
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
  RaisePollFault();
  if (FRows.empty()) DatabaseError("Cannot perform this operation on an empty dataset");
  CheckCanModify();
  DataEvent(TDataEvent::deCheckBrowseMode);
  const TRowKey key = FRows[static_cast<size_t>(FCurrent)].key;
  if (!FLocked) {
    FEngine->LockRow(key);  // someone else is editing it: the engine's error
    FLocked = true;
    FLockedKey = key;
  }
  try {
    FEngine->DeleteRow(key);
  } catch (...) {
    if (FState != TDataSetState::dsEdit) ReleaseLock();
    throw;
  }
  FLocked = false;  // the engine released it
  FRows.erase(FRows.begin() + FCurrent);
  FCount = Exact() ? FEngine->RowCount() : std::max<int64_t>(0, FCount - 1);
  try {
    // The next record becomes current, or the new last one.
    if (FCurrent >= static_cast<int>(FRows.size())) {
      std::vector<TEngineRow> more = FEngine->FetchAfter(key, kPage);
      FAtEnd = more.size() < static_cast<size_t>(kPage);
      FRows.insert(FRows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      TrimWindow();
    }
    if (FRows.empty() && FCount > 0) {
      std::vector<TEngineRow> rows = FEngine->FetchLast(kPage);
      const int64_t size = static_cast<int64_t>(rows.size());
      TakeWindow(std::move(rows), static_cast<int>(size) - 1, std::max(FCount, size) - size, true);
    }
  } catch (const EDBEngineError&) {
    // Deleted; the rows after it show with the next refresh.
  }
  if (FCurrent >= static_cast<int>(FRows.size())) FCurrent = static_cast<int>(FRows.size()) - 1;
  FBof = FEof = FRows.empty();
  FBuffer.clear();
  FChanges.clear();
  FModified = false;
  FPage.clear();
  FPageStart = -1;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  RaisePollFault();
  FEngine->Refresh();
  if (FCurrent < 0) {
    FCount = FEngine->RowCount();
    std::vector<TEngineRow> rows = FEngine->FetchFirst(kPage);
    const bool atEnd = rows.size() < static_cast<size_t>(kPage);
    TakeWindow(std::move(rows), 0, 0, atEnd);
    FBof = true;
    FEof = FRows.empty();
  } else {
    // The same record, or, when another program deleted it, the next one
    // (the last when it was the last).
    FocusOn(FRows[static_cast<size_t>(FCurrent)].key);
    FBof = FEof = FRows.empty();
  }
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

void TDataSet::PollChanges() {
  if (FState != TDataSetState::dsBrowse || !FEngine) return;
  try {
    if (!FEngine->Poll()) {
      FPollFailing = false;
      return;
    }
    const int64_t count = FEngine->RowCount();
    // The rows held, read again; at the end of the table, a page more, so
    // that rows appended elsewhere show.
    TWindow w;
    const int held = static_cast<int>(FRows.size());
    if (FCurrent < 0) {
      w.rows = FEngine->FetchFirst(kPage);
      w.current = 0;
      w.atEnd = w.rows.size() < static_cast<size_t>(kPage);
    } else {
      const int after = held - 1 - FCurrent;
      w = WindowAround(FRows[static_cast<size_t>(FCurrent)].key, FCurrent, FAtEnd ? after + kPage / 2 : after);
      if (!FAtEnd) w.atEnd = false;
    }
    auto same = [](const std::vector<TEngineRow>& a, const std::vector<TEngineRow>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].values != b[i].values) return false;
      return true;
    };
    const int current = w.rows.empty() ? -1 : std::clamp(w.current, 0, static_cast<int>(w.rows.size()) - 1);
    bool changed = count != FCount || current != FCurrent || !same(w.rows, FRows) ||
                   (Exact() && !w.rows.empty() && w.position != FRowsStart);
    // Rows a grid shows outside the window.
    if (!changed && Exact() && FPageStart >= 0) changed = !same(FEngine->FetchAt(FPageStart, kPage), FPage);
    FPollFailing = false;
    if (!changed) return;
    const bool wasEmpty = FCurrent < 0;
    FCount = count;
    TakeWindow(std::move(w.rows), current, w.position, w.atEnd);
    TrimWindow();
    if (FRows.empty()) {
      FBof = FEof = true;
    } else {
      FBof = wasEmpty;
      FEof = false;
    }
  } catch (const EDBEngineError&) {
    // Quiet here; the user's next action reports it, once.
    if (!FPollFailing) FPollFault = std::current_exception();
    FPollFailing = true;
    return;
  }
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
}

// ---------------------------------------------------------------- TTable

TTable::TTable(TComponent* owner) : TDataSet(owner) {}

void TTable::SetDatabaseName(const std::string& value) {
  if (value == FDatabaseName) return;
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
  FDatabaseName = value;
}

void TTable::SetTableName(const std::string& value) {
  if (value == FTableName) return;
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
  FTableName = value;
}

std::string TTable::FilePath() const {
  if (FDatabaseName.empty()) return FTableName;
  if (FDatabaseName.back() == '/') return FDatabaseName + FTableName;
  return FDatabaseName + "/" + FTableName;
}

std::unique_ptr<TEngineTable> TTable::OpenCursor() { return OpenEngineDriver(FDatabaseName)->OpenTable(FTableName); }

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
  RaisePollFault();
  const TRowKey current = FCurrent >= 0 ? FRows[static_cast<size_t>(FCurrent)].key : TRowKey();
  // The whole table's count, for "37 of 1,204": taken while no filter is on.
  const int64_t total = Filtered() ? FTableCount : FEngine->RowCount();
  FEngine->SetView(view);  // the engine's error: the old view stays
  FView = view;
  FTableCount = total;
  FPinned.clear();
  if (Filtered()) {
    // The current record stays in the new view until the user moves away.
    FEngine->PinRow(current);
    FPinned = current;
  }
  if (current.empty()) {
    FCount = FEngine->RowCount();
    std::vector<TEngineRow> rows = FEngine->FetchFirst(kPage);
    const bool atEnd = rows.size() < static_cast<size_t>(kPage);
    TakeWindow(std::move(rows), 0, 0, atEnd);
    FBof = true;
    FEof = FRows.empty();
  } else {
    FocusOn(current);
    FBof = FEof = FRows.empty();
  }
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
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
  RaisePollFault();
  const TRowKey from = FCurrent >= 0 ? FRows[static_cast<size_t>(FCurrent)].key : TRowKey();
  TFindResult result;
  std::optional<TRowKey> key = FEngine->Find(test, from, forward, &result.wrapped);
  if (!key) return TFindResult{};
  result.found = true;
  if (*key == from) return result;  // the current record is the only one that matches
  FocusOn(*key);
  FBof = FEof = FRows.empty();
  DataEvent(TDataEvent::deDataSetChange);
  PinCurrent();
  return result;
}

void TDataSet::PinKey(const TRowKey& key) {
  if (!Filtered() || key == FPinned) return;
  FEngine->PinRow(key);
  FPinned = key;
}

void TDataSet::PinCurrent() {
  if (!Filtered() || !FEngine || FState != TDataSetState::dsBrowse) return;
  const TRowKey key = FCurrent >= 0 ? FRows[static_cast<size_t>(FCurrent)].key : TRowKey();
  if (key == FPinned) return;
  FEngine->PinRow(key);
  FPinned = key;
  // The record left may have left the view with its pin. An exact engine
  // says so by its count, and the rows held are read again at once; for an
  // estimated one, the next poll compares the rows held with the engine's.
  if (!Exact() || key.empty() || FEngine->RowCount() == FCount) return;
  FocusOn(key);
  DataEvent(TDataEvent::deDataSetChange);
}
