#pragma once
// The data-access layer: data sets over the dBASE engine, their fields, data
// sources and data links. All of it runs on the UI thread.
//
// Error texts are "<component name>: <message>" (EDatabaseError); the
// engine's own errors (EDBEngineError) pass through unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/component.h"

namespace dbf {
class Table;
}

class TDataSet;
class TDataSource;
class TDataLink;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// What a data set tells the links of its data sources, besides a changed
// field (TDataLink::RecordChanged with the field), a move by a distance
// (TDataLink::DataSetScrolled) and a changed state (TDataLink::ActiveChanged,
// TDataLink::EditingChanged), which have typed calls of their own.
enum class TDataEvent {
  deRecordChange,    // the current record changed as a whole (edit started)
  deDataSetChange,   // records inserted, deleted, posted, cancelled, refreshed; first/last
  deLayoutChange,    // the fields changed
  deUpdateRecord,    // before a post: controls write their pending edits
  deCheckBrowseMode  // before a move: controls finish their in-place edits
};

class TField : public TComponent {
 public:
  TField(TDataSet* dataSet, int index, std::string name, char type, int size, bool editable);

  TDataSet* DataSet() const { return FDataSet; }
  const std::string& FieldName() const { return FFieldName; }
  int Index() const { return FIndex; }
  char DataType() const { return FType; }  // the dBASE type letter
  int Size() const { return FSize; }       // width in bytes
  bool ReadOnly() const { return !FEditable; }

  // The value of the current record (the edit buffer while editing or
  // inserting), UTF-8; null reads as the empty string.
  std::string AsString() const;
  // Sets the value; the data set must be editing or inserting. Strings too
  // long for the field are cut to its width.
  void SetAsString(const std::string& value);
  bool IsNull() const;

 private:
  TDataSet* FDataSet;
  int FIndex;
  std::string FFieldName;
  char FType;
  int FSize;
  bool FEditable;
};

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  bool Active() const;
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }

  // Moves. Each first ends an edit in progress (CheckBrowseMode).
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);  // returns the distance actually moved
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }

  // Edit: nothing while editing or inserting; on an empty table, Insert.
  // Otherwise locks the current record (another holder: the engine's error,
  // still browsing), reads it afresh from the file and enters edit mode.
  void Edit();
  // A new blank record before the current one (Insert) or after the last
  // (Append); it reaches the file only when posted.
  void Insert();
  void Append();
  // Writes the edit in place (flushed, then unlocked) or appends the new
  // record, which stays current as the last row. A failed write leaves the
  // state and the pending values as they were.
  void Post();
  void Cancel();
  // Marks the current record deleted; the next record becomes current, or
  // the new last one.
  void Delete();
  // Re-reads the file (appends and edits by other programs show) and keeps
  // the current record where it can.
  void Refresh();
  // Posts a changed edit, abandons an unchanged one.
  void CheckBrowseMode();

  const std::vector<TField*>& Fields() const { return FFields; }
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField* FindField(std::string_view name) const;    // ignores ASCII case
  TField* FieldByName(std::string_view name) const;  // throws "Field '%s' not found"
  bool Modified() const { return FModified; }
  bool CanModify() const;
  bool IsEmpty() const { return RecordCount() == 0 && FState != TDataSetState::dsInsert; }

  // Records not marked deleted; the record being inserted is not counted.
  int RecordCount() const;
  // 1-based position of the current record among the rows a grid shows
  // (during an insert, the new row's position); 0 when there is none.
  int RecNo() const;
  // Moves to the row (1-based) as MoveBy would.
  void SetRecNo(int row);

  // What a grid shows, without moving: the rows are the records, plus the
  // record being inserted at its position. Row is 0-based. The record being
  // edited or inserted shows its pending values. Rows are read on demand
  // through a one-record cache; a record the file no longer holds reads
  // blank (painting never throws for it) until the next Refresh.
  int DisplayRowCount() const;
  std::string DisplayText(int row, int field) const;

  // The data sources attached to this data set.
  const std::vector<TDataSource*>& DataSources() const { return FDataSources; }

  // Raises "<Name>: <message>" as an EDatabaseError.
  [[noreturn]] void DatabaseError(const std::string& message) const;

 protected:
  // The engine behind the data set, opened by OpenCursor.
  virtual std::unique_ptr<dbf::Table> OpenCursor() = 0;
  // Tells the links of every enabled data source about `event`. Every link
  // is served even when one of them throws; the first error is raised after;
  // so with the typed notifications below.
  void DataEvent(TDataEvent event);

 private:
  friend class TField;
  friend class TDataSource;
  // A field of the current record got a value.
  void FieldChanged(TField* field);
  // The current record moved by `distance` (0: a move that found no record).
  void Scrolled(int distance);
  // Calls `fn` for every link of every enabled data source, as DataEvent.
  void NotifyLinks(const std::function<void(TDataLink&)>& fn);
  void SetState(TDataSetState state);
  void CheckActive() const;
  void CheckCanModify() const;
  void CloseCursor();
  void CreateFields();
  void DestroyFields();
  void BeginInsert(int row);
  void ReleaseLock() noexcept;
  // The raw bytes of the record a field of the current record reads: the
  // edit buffer while editing or inserting, else the current record; nullptr
  // when there is none.
  const std::string* ActiveRecord() const;
  // The raw bytes of a physical record, through a one-record cache.
  const std::string& CachedRecord(uint32_t rec) const;
  void InvalidateCache() const { FCacheValid = false; }

  std::unique_ptr<dbf::Table> FTable;
  std::vector<uint32_t> FLive;  // physical index of every row
  std::vector<TField*> FFields;
  std::vector<TDataSource*> FDataSources;
  TDataSetState FState = TDataSetState::dsInactive;
  int FCurrent = -1;    // index into FLive, or -1
  int FInsertAt = -1;   // row of the record being inserted
  std::string FBuffer;  // the edit buffer while editing or inserting
  bool FModified = false;
  bool FEof = true;
  bool FBof = true;
  bool FLocked = false;
  uint32_t FLockedRec = 0;  // the physical record FLocked refers to
  bool FSavedEof = true;    // the flags as they were before an insert
  bool FSavedBof = true;
  mutable bool FCacheValid = false;
  mutable uint32_t FCacheRec = 0;
  mutable std::string FCacheData;
};

class TTable : public TDataSet {
 public:
  explicit TTable(TComponent* owner);

  // The folder that holds the table; may only change while closed.
  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& value);
  const std::string& TableName() const { return FTableName; }
  void SetTableName(const std::string& value);
  // The file: DatabaseName, '/', TableName.
  std::string FilePath() const;

 protected:
  std::unique_ptr<dbf::Table> OpenCursor() override;

 private:
  std::string FDatabaseName;
  std::string FTableName;
};

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner);
  ~TDataSource() override;  // detaches every link first

  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  // The data set's state while enabled and set; otherwise inactive.
  TDataSetState State() const;

 private:
  friend class TDataSet;
  friend class TDataLink;
  // Calls `fn` for every link while the data source is active.
  void NotifyLinks(const std::function<void(TDataLink&)>& fn);
  void NotifyActiveChange();

  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  std::vector<TDataLink*> FLinks;
};

// Connects a control to a data source. Subclasses override the hooks.
class TDataLink {
 public:
  TDataLink();
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* value);
  // Has a data source whose state is not inactive.
  bool Active() const { return FActive; }
  TDataSet* DataSet() const;

 protected:
  // Each is called only while the link is active (ActiveChanged and
  // EditingChanged also when that changes).
  virtual void ActiveChanged() {}
  virtual void DataSetChanged() {}  // deDataSetChange
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}  // a field got a value; deRecordChange (nullptr)
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void EditingChanged() {}   // entered or left edit/insert
  virtual void UpdateData() {}       // deUpdateRecord
  virtual void CheckBrowseMode() {}  // deCheckBrowseMode

 private:
  friend class TDataSet;
  friend class TDataSource;
  void DataEvent(TDataEvent event);
  void UpdateActive();  // re-evaluates Active, calls ActiveChanged on change

  TDataSource* FDataSource = nullptr;
  bool FActive = false;
  bool FEditing = false;
};

class TFieldDataLink : public TDataLink {
 public:
  const std::string& FieldName() const { return FFieldName; }
  // Changing the name re-resolves the field (see UpdateField).
  void SetFieldName(const std::string& value);
  TField* Field() const { return FField; }

  TNotifyEvent OnDataChange;
  TNotifyEvent OnActiveChange;
  TNotifyEvent OnEditingChange;
  TNotifyEvent OnUpdateData;

 protected:
  void ActiveChanged() override;
  void DataSetChanged() override;
  void RecordChanged(TField* field) override;
  void LayoutChanged() override;
  void EditingChanged() override;
  void UpdateData() override;

 private:
  // Active with a name: forget the field, look it up (raising the error when
  // it is missing), take it and fire a data change. Otherwise drop the field,
  // firing a data change only if there was one.
  void UpdateField();
  void FireDataChange();

  std::string FFieldName;
  TField* FField = nullptr;
};
