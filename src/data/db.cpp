#include "data/db.h"

#include <algorithm>
#include <exception>

#include "core/errors.h"
#include "core/text.h"
#include "data/engine_table.h"
#include "dbf/dbf.h"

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

TField::TField(TDataSet* dataSet, int index, std::string name, char type, int size, bool editable)
    : TComponent(dataSet),
      FDataSet(dataSet),
      FIndex(index),
      FFieldName(std::move(name)),
      FType(type),
      FSize(size),
      FEditable(editable) {}

std::string TField::AsString() const {
  const std::string* record = FDataSet->ActiveRecord();
  if (!record) return std::string();
  return FDataSet->FTable->FieldText(*record, FIndex);
}

bool TField::IsNull() const {
  const std::string* record = FDataSet->ActiveRecord();
  if (!record) return true;
  return FDataSet->FTable->FieldIsNull(*record, FIndex);
}

void TField::SetAsString(const std::string& value) {
  TDataSet* ds = FDataSet;
  if (!IsEditMode(ds->FState)) ds->DatabaseError("Dataset not in edit or insert mode");
  if (!FEditable) ds->DatabaseError(Format("Field '%s' cannot be modified", FFieldName.c_str()));
  // Validates and converts; a bad value throws and leaves the buffer as it was.
  ds->FTable->SetFieldText(ds->FBuffer, FIndex, value);
  ds->FModified = true;
  ds->FieldChanged(this);
}

// -------------------------------------------------------------- TDataSet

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
    std::unique_ptr<dbf::Table> table = OpenCursor();
    FTable = std::move(table);
    try {
      FLive = FTable->LiveRecords();
      CreateFields();
    } catch (...) {
      CloseCursor();
      throw;
    }
    FCurrent = FLive.empty() ? -1 : 0;
    FBof = true;
    FEof = FLive.empty();
    FModified = false;
    FInsertAt = -1;
    InvalidateCache();
    // The links resolve their fields here; a missing field raises its error
    // out of Open, and the data set stays open.
    SetState(TDataSetState::dsBrowse);
  } else {
    // A pending edit or insert is abandoned; its lock is released.
    ReleaseLock();
    FBuffer.clear();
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
  ReleaseLock();
  DestroyFields();
  FTable.reset();
  FLive.clear();
  FLive.shrink_to_fit();
  FBuffer.clear();
  FCacheData.clear();
  InvalidateCache();
  FCurrent = -1;
  FInsertAt = -1;
  FModified = false;
  FBof = true;
  FEof = true;
}

void TDataSet::CreateFields() {
  DestroyFields();
  const auto& infos = FTable->Fields();
  FFields.reserve(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    const dbf::FieldInfo& f = infos[i];
    FFields.push_back(new TField(this, static_cast<int>(i), f.name, f.type, f.length, f.editable));
  }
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

bool TDataSet::CanModify() const { return Active() && FTable && !FTable->ReadOnly(); }

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
}

void TDataSet::ReleaseLock() noexcept {
  if (!FLocked) return;
  FLocked = false;
  if (!FTable) return;
  try {
    FTable->UnlockRecord(FLockedRec);
  } catch (...) {
    // The lock goes with the file description at the latest.
  }
}

const std::string& TDataSet::CachedRecord(uint32_t rec) const {
  if (!FCacheValid || FCacheRec != rec) {
    FCacheValid = false;
    FCacheData = FTable->ReadRecord(rec);
    FCacheRec = rec;
    FCacheValid = true;
  }
  return FCacheData;
}

const std::string* TDataSet::ActiveRecord() const {
  if (IsEditMode(FState)) return &FBuffer;
  if (FState == TDataSetState::dsBrowse && FCurrent >= 0) return &CachedRecord(FLive[static_cast<size_t>(FCurrent)]);
  return nullptr;
}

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
  const bool empty = FLive.empty();
  FCurrent = empty ? -1 : 0;
  FBof = true;
  FEof = empty;
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::Last() {
  CheckBrowseMode();
  const bool empty = FLive.empty();
  FCurrent = static_cast<int>(FLive.size()) - 1;
  FEof = true;
  FBof = empty;
  DataEvent(TDataEvent::deDataSetChange);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  if (!((distance > 0 && !FEof) || (distance < 0 && !FBof))) return 0;
  FBof = false;
  FEof = false;
  const int count = static_cast<int>(FLive.size());
  int moved = 0;
  if (count == 0) {
    FBof = true;
    FEof = true;
  } else if (distance > 0) {
    const int room = count - 1 - FCurrent;
    if (distance > room) {
      moved = room;
      FEof = true;
    } else {
      moved = distance;
    }
  } else {
    const int room = FCurrent;
    if (-static_cast<int64_t>(distance) > room) {
      moved = -room;
      FBof = true;
    } else {
      moved = distance;
    }
  }
  FCurrent += moved;
  Scrolled(moved);
  return moved;
}

int TDataSet::RecordCount() const { return Active() ? static_cast<int>(FLive.size()) : 0; }

int TDataSet::RecNo() const {
  if (!Active()) return 0;
  if (FState == TDataSetState::dsInsert) return FInsertAt + 1;
  return FCurrent + 1;
}

void TDataSet::SetRecNo(int row) {
  CheckBrowseMode();  // a posted insert changes the rows
  MoveBy(row - RecNo());
}

int TDataSet::DisplayRowCount() const {
  if (!Active()) return 0;
  return static_cast<int>(FLive.size()) + (FState == TDataSetState::dsInsert ? 1 : 0);
}

std::string TDataSet::DisplayText(int row, int field) const {
  if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return std::string();
  if (FState == TDataSetState::dsInsert) {
    if (row == FInsertAt) return FTable->FieldText(FBuffer, field);
    if (row > FInsertAt) --row;
  } else if (FState == TDataSetState::dsEdit && row == FCurrent) {
    return FTable->FieldText(FBuffer, field);
  }
  try {
    return FTable->FieldText(CachedRecord(FLive[static_cast<size_t>(row)]), field);
  } catch (const EDBEngineError&) {
    // A record that can no longer be read (the file was cut short by another
    // program) shows blank until the next refresh; painting must not fail.
    return std::string();
  }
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
  if (FLive.empty()) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  const uint32_t rec = FLive[static_cast<size_t>(FCurrent)];
  FTable->LockRecord(rec);  // another holder: the engine's error, still browsing
  FLocked = true;
  FLockedRec = rec;
  try {
    // Start from what the file holds now, not from what was read before the
    // lock: another program may have posted this record meanwhile.
    FTable->Refresh();
    InvalidateCache();
    FBuffer = FTable->ReadRecord(rec);
  } catch (...) {
    ReleaseLock();
    FBuffer.clear();
    throw;
  }
  FModified = false;
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange);
}

void TDataSet::BeginInsert(int row) {
  FSavedBof = FBof;
  FSavedEof = FEof;
  FBuffer = FTable->BlankRecord();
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
  BeginInsert(FCurrent < 0 ? 0 : FCurrent);
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModify();
  BeginInsert(static_cast<int>(FLive.size()));
}

void TDataSet::Post() {
  CheckActive();
  if (!IsEditMode(FState)) DatabaseError("Dataset not in edit or insert mode");
  DataEvent(TDataEvent::deUpdateRecord);
  // A failing write throws here and leaves the state and the pending values
  // as they are: the next post writes them, a cancel discards them.
  if (FState == TDataSetState::dsEdit) {
    FTable->WriteRecord(FLockedRec, FBuffer);
    ReleaseLock();
  } else {
    const uint32_t rec = FTable->AppendRecord(FBuffer);
    FLive.push_back(rec);
    FCurrent = static_cast<int>(FLive.size()) - 1;
    FInsertAt = -1;
    FBof = false;
    FEof = false;
  }
  InvalidateCache();
  FBuffer.clear();
  FModified = false;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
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
  if (FLive.empty()) DatabaseError("Cannot perform this operation on an empty dataset");
  CheckCanModify();
  DataEvent(TDataEvent::deCheckBrowseMode);
  const uint32_t rec = FLive[static_cast<size_t>(FCurrent)];
  if (!FLocked) {
    FTable->LockRecord(rec);  // someone else is editing it: the engine's error
    FLocked = true;
    FLockedRec = rec;
  }
  try {
    FTable->DeleteRecord(rec);
  } catch (...) {
    if (FState != TDataSetState::dsEdit) ReleaseLock();
    throw;
  }
  ReleaseLock();
  FLive.erase(FLive.begin() + FCurrent);
  if (FCurrent >= static_cast<int>(FLive.size())) FCurrent = static_cast<int>(FLive.size()) - 1;
  FBof = FEof = FLive.empty();
  FBuffer.clear();
  FModified = false;
  InvalidateCache();
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  const bool hadCurrent = FCurrent >= 0;
  const uint32_t current = hadCurrent ? FLive[static_cast<size_t>(FCurrent)] : 0;
  FTable->Refresh();
  InvalidateCache();
  FLive = FTable->LiveRecords();
  if (FLive.empty()) {
    FCurrent = -1;
    FBof = FEof = true;
  } else if (!hadCurrent) {
    FCurrent = 0;
    FBof = true;
    FEof = false;
  } else {
    // The same record, or, when another program deleted it, the next one
    // (the last when it was the last).
    auto it = std::lower_bound(FLive.begin(), FLive.end(), current);
    if (it == FLive.end()) --it;
    FCurrent = static_cast<int>(it - FLive.begin());
    FBof = FEof = false;
  }
  DataEvent(TDataEvent::deDataSetChange);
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

std::unique_ptr<dbf::Table> TTable::OpenCursor() { return OpenEngineTable(FilePath()); }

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
