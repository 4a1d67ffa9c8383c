#pragma once
// The data-access layer: data sets over a table engine (data/engine.h), their
// fields, data sources and data links. All of it runs on the UI thread; the
// engine's calls do not.
//
// The engine works on a worker thread of the data set's own (one per open
// table, so one per connection), from opening the table to closing it. The
// data set is a synchronous facade over it: an action queues its engine work
// as one job and, on the UI thread, waits for the answer in a local event
// loop, so that the window paints, moves, resizes and closes meanwhile, the
// timers fire and the tiles' hand-overs are served. A window (a
// TWaitObserver) keeps user input away meanwhile, shows the wait after
// 0.3 s and offers to cancel it (CancelWait). A cancelled or refused action
// raises EAbort (core/errors.h), which unwinds the action as a failure would
// and is reported to nobody.
//
// Rules against re-entrancy, while a call is outstanding (Busy()):
// - one engine call per data set at a time: any action that needs the
//   engine (a move, an edit, a post, a refresh, a programmatic call from a
//   handler that ran meanwhile) raises EAbort at once and changes nothing;
// - the live view's tick and the record stepper's step are skipped;
// - the data set changes none of its own state until the engine's answer is
//   back, so that whatever reads the current record meanwhile (painting, the
//   tiles) reads a consistent one, and nothing acts on a record that is
//   about to change;
// - work that must not wait at all (the live view's poll, the rows a grid
//   paints) runs on the same worker without a wait, and its answer is taken
//   on the UI thread only when the data set is still as it was when asked.
//

// Error texts are "<component name>: <message>" (EDatabaseError); the
// engine's own errors (EDBEngineError) pass through unchanged.
//
// A data set holds a window of rows around the current record, never the
// whole table: a TRowWindow (data/rowwindow.h), which also pages it. For an
// engine whose row count is exact (dBASE), RecNo and RecordCount are exact
// positions in the table and a grid may show any row; for one whose count
// is an estimate, the rows a grid shows are the window's (DisplayRowCount,
// DisplayText, RecNo count within it), and the window moves with the
// current record.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/component.h"

#include "data/engine.h"
#include "data/rowwindow.h"

class QTimer;
class TSerialWorker;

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

// What shows that a data set waits for its engine; the window implements it.
// Each call comes on the UI thread.
class TWaitObserver {
 public:
  virtual ~TWaitObserver() = default;
  // A wait begins: user input other than cancelling should be kept away and
  // a busy cursor shown.
  virtual void WaitBegan(TDataSet* dataSet) = 0;
  // The wait has lasted 0.3 s: `target` names what is waited for (the
  // server "host:port/db", or the file).
  virtual void WaitShown(TDataSet* dataSet, const std::string& target) = 0;
  // The wait is over (answered or cancelled).
  virtual void WaitEnded(TDataSet* dataSet) = 0;
};

class TField : public TComponent {
 public:
  TField(TDataSet* dataSet, int index, const TEngineField& info);

  TDataSet* DataSet() const { return FDataSet; }
  const std::string& FieldName() const { return FFieldName; }
  int Index() const { return FIndex; }
  TFieldKind Kind() const { return FKind; }
  int Size() const { return FSize; }  // widest value (dBASE: width in bytes); 0: no limit
  // Characters a grid column shows for it.
  int DisplayWidth() const { return FDisplayWidth; }
  bool ReadOnly() const { return FReadOnly; }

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
  TFieldKind FKind;
  int FSize;
  int FDisplayWidth;
  bool FReadOnly;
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
  // still browsing), reads it afresh and enters edit mode.
  void Edit();
  // A new blank record before the current one (Insert) or after the last
  // (Append); it reaches the table only when posted.
  void Insert();
  void Append();
  // Writes the edit in place (then unlocked) or adds the new record, which
  // stays current at its place in the table's order (dBASE: the last row). A
  // failed write leaves the state and the pending values as they were.
  void Post();
  void Cancel();
  // Marks the current record deleted; the next record becomes current, or
  // the new last one.
  void Delete();
  // Re-reads the table (appends and edits by other programs show) and keeps
  // the current record where it can.
  void Refresh();
  // Posts a changed edit, abandons an unchanged one.
  void CheckBrowseMode();

  // The live view: while browsing, asks the engine whether other programs
  // changed the table and, when the rows held or the count differ from what
  // the engine reads, takes them and tells the links (deDataSetChange); the
  // current record stays, or moves to its neighbour when it was deleted.
  // Nothing is told when nothing differs. An error is not raised, and no
  // later action reports it as such: a user's action tries on its own and
  // reports only its own failure (for an exact engine, a local file, the
  // next action looks again first, so that a table that is still replaced
  // or unreadable is reported once). The data set polls every LiveInterval
  // milliseconds while it is open in a running Qt application, in the
  // background (the UI never waits for it; a poll due while a call is
  // outstanding is skipped); PollChanges does the same and waits, for
  // tests.
  void PollChanges();
  int LiveInterval() const { return FLiveInterval; }
  void SetLiveInterval(int ms);  // 0: no timer

  const std::vector<TField*>& Fields() const { return FFields; }
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField* FindField(std::string_view name) const;    // ignores ASCII case
  TField* FieldByName(std::string_view name) const;  // throws "Field '%s' not found"
  bool Modified() const { return FModified; }
  bool CanModify() const;
  bool IsEmpty() const { return RecordCount() == 0 && FState != TDataSetState::dsInsert; }
  // What the engine says of the open table (all false while closed).
  const TEngineFeatures& Features() const { return FFeatures; }

  // Records in the table (an estimate when the engine says so); the record
  // being inserted is not counted.
  int RecordCount() const;
  // 1-based position of the current record among the rows a grid shows
  // (during an insert, the new row's position); 0 when there is none.
  int RecNo() const;
  // Moves to the row (1-based) as MoveBy would.
  void SetRecNo(int row);
  // For an engine with an estimated count: where the window's first row lies
  // in the table, estimated (0-based); 0 for an exact engine.
  int64_t WindowPosition() const;
  // Moves to the row at the 0-based table position `position` (for an
  // estimated count, the row near it that the engine finds), as a scroll bar
  // over the whole table asks; ends an edit first.
  void MoveToPosition(int64_t position);

  // What a grid shows, without moving: the rows (see above), plus the
  // record being inserted at its position. Row is 0-based. The record being
  // edited or inserted shows its pending values. For an exact engine, rows
  // outside the window are read on demand a page at a time; a record that
  // cannot be read shows blank (painting never throws). For an estimated
  // one, only the rows held are shown: painting never waits on the engine.
  int DisplayRowCount() const;
  std::string DisplayText(int row, int field) const;

  // --- waiting for the engine (see the top of this file)
  // A call of the engine is outstanding.
  bool Busy() const { return FBusy; }
  // Ends the wait for the outstanding call at once: the action raises
  // EAbort, and the engine is asked to stop the call. Harmless when none is
  // outstanding.
  void CancelWait();
  // Who shows the waits; nullptr: nobody.
  void SetWaitObserver(TWaitObserver* observer) { FObserver = observer; }
  // What a wait is for, for the wait line: the server or the file.
  virtual std::string WaitTarget() const;

  // The data sources attached to this data set.
  const std::vector<TDataSource*>& DataSources() const { return FDataSources; }

  // --- views: finding, filtering and sorting, done by the engine over the
  // whole table. Each ends an edit first, then keeps the current record
  // current: a filter that it does not pass keeps it shown (pinned) until
  // the user moves away, as does an edit that makes it stop matching and a
  // record inserted under a filter. While no view is in use, nothing of this
  // costs a move anything.
  struct TFindResult {
    bool found = false;
    bool wrapped = false;  // went on from the other end of the view
  };
  // The view in force (every row in the table's order while none is set).
  const TRowView& View() const { return FView; }
  bool Filtered() const { return !FView.filter.empty(); }
  // Shows `view`; the engine's error leaves the old one in force.
  void SetView(const TRowView& view);
  // The rows every one of `tests` passes; AddFilterTest narrows the filter
  // in force by one more test (ANDed); RemoveFilter shows every row again.
  void SetFilter(const std::vector<TRowTest>& tests);
  void AddFilterTest(const TRowTest& test);
  void RemoveFilter();
  // Orders the rows by `field` (-1: the table's own order).
  void SetSort(int field, bool descending);
  void ClearSort() { SetSort(-1, false); }
  // Makes the next (or previous) record of the view that passes `test`
  // current, from the current record on, going on from the other end when
  // the end is reached. Nothing moves when none matches.
  TFindResult FindNext(const TRowTest& test, bool forward);
  // Records the filter lets through (RecordCount, 64-bit), and records in
  // the whole table as counted when the filter was set; both estimates
  // unless Features().exactCount.
  int64_t ViewCount() const { return Active() ? FWindow.Count() : 0; }
  int64_t TableCount() const { return !Active() ? 0 : Filtered() ? FTableCount : FWindow.Count(); }
  // Whether each is exact: always for an exact engine; for one that
  // estimates, when it said so with the count (a small table, a view read
  // whole), and, for ViewCount, while the count is still the one it said
  // that of.
  bool ViewCountExact() const {
    return FFeatures.exactCount || (FViewCountExact && FWindow.Count() == FViewCountExactOf);
  }
  bool TableCountExact() const { return FFeatures.exactCount || (Filtered() ? FTableCountExact : ViewCountExact()); }

  // Raises "<Name>: <message>" as an EDatabaseError.
  [[noreturn]] void DatabaseError(const std::string& message) const;

 protected:
  // The engine table behind the data set. Runs on the data set's worker
  // thread, not the UI thread: it may read only what stays as it is while
  // the data set opens.
  virtual std::unique_ptr<TEngineTable> OpenCursor() = 0;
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
  // Runs `job` on the worker and waits for it (see the top of this file);
  // rethrows its error, or raises EAbort when cancelled or when a call is
  // outstanding already.
  void Run(std::function<void(TEngineTable&)> job);
  template <class Fn>
  auto Call(Fn fn) -> decltype(fn(std::declval<TEngineTable&>()));
  // Runs `job` on the worker without waiting; `done` runs on the UI thread
  // afterwards, only while the data set is as it was (no call since, still
  // open, browsing).
  void Background(std::function<void(TEngineTable&)> job, std::function<void()> done);
  void WaitFor(const std::shared_ptr<void>& ticket, const std::function<void()>& cancel);
  void StartPoll();
  struct TPollRead;
  struct TPollAsk;
  TPollAsk AskPoll() const;
  static TPollRead ReadPoll(TEngineTable& engine, const TPollAsk& ask);
  // Reads the page of an exact engine's rows from `start` in the
  // background, for the grid (DisplayText).
  void AskPage(int64_t start);
  // The value `text` becomes in `field`, as the engine says (TField).
  TFieldValue Normalize(int field, const std::string& text);
  void TakePoll(TPollRead read);
  void PollFailed(bool failed);
  void CreateFields();
  void DestroyFields();
  void BeginInsert(int row);
  void ReleaseLock() noexcept;
  void StartLiveTimer();
  // The values a field of the current record reads: the edit buffer while
  // editing or inserting, else the current row; nullptr when there is none.
  const std::vector<TFieldValue>* ActiveValues() const;
  // Takes the last rows read (Last, Append), placed at the end of the count.
  void TakeLast(TRowWindow::TRead read);
  // After a move: pins the new current record while a filter is on; the
  // record left may leave the view then, and for an exact engine the window
  // is read again (and the links told) when the count changed.
  void PinCurrent();

  std::shared_ptr<TEngineTable> FEngine;  // used on the worker only, but for
                                          // its Fields and Features
  std::unique_ptr<TSerialWorker> FWorker;
  TWaitObserver* FObserver = nullptr;
  bool FBusy = false;                                      // a call is outstanding
  bool FCancelRequested = false;                           // and the user cancelled it
  uint64_t FGeneration = 0;                                // counts calls and state changes
  bool FPolling = false;                                   // a background poll is under way
  bool FPollFailed = false;                                // a poll failed since the last action
  bool FPollFailing = false;                               // the polls are failing
  bool FPollCall = false;                                  // PollChanges is calling
  mutable bool FPageAsked = false;                         // a background page read is under way
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);  // for answers that come late
  TEngineFeatures FFeatures{false, false, false, {}};
  std::vector<TField*> FFields;
  std::vector<TDataSource*> FDataSources;
  TDataSetState FState = TDataSetState::dsInactive;
  // The rows around the current record, and the count (data/rowwindow.h).
  TRowWindow FWindow;
  int FInsertAt = -1;                  // display row of the record being inserted
  std::vector<TFieldValue> FBuffer;    // the values shown while editing or inserting
  std::vector<TFieldChange> FChanges;  // what was typed, for the engine
  TRowKey FLockedKey;
  bool FModified = false;
  bool FEof = true;
  bool FBof = true;
  bool FLocked = false;
  bool FSavedEof = true;  // the flags as they were before an insert
  bool FSavedBof = true;
  int FLiveInterval = 1000;
  std::unique_ptr<QTimer> FLiveTimer;
  // Views: the view in force, the record pinned in it, and the table's
  // count when the filter was set.
  TRowView FView;
  TRowKey FPinned;
  int64_t FTableCount = 0;
  bool FTableCountExact = false;
  bool FViewCountExact = false;  // of the count FViewCountExactOf
  int64_t FViewCountExactOf = -1;

 public:
  // The value of `field` in the row held `offset` rows after (negative:
  // before) the current one, in the order the data set holds its rows; empty
  // when that row is not held, or while editing or inserting. Reads only the
  // rows held: never calls the engine. For work that looks ahead of a move
  // (the tiles' prefetch).
  TFieldValue HeldNeighbourValue(int offset, int field) const {
    if (FState != TDataSetState::dsBrowse || FWindow.Current() < 0) return {};
    const int64_t at = int64_t{FWindow.Current()} + offset;
    if (at < 0 || at >= static_cast<int64_t>(FWindow.Rows().size())) return {};
    const std::vector<TFieldValue>& values = FWindow.Rows()[static_cast<size_t>(at)].values;
    if (field < 0 || field >= static_cast<int>(values.size())) return {};
    return values[static_cast<size_t>(field)];
  }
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
  // The file, or for a database URI its host, port and database (never the
  // user or the password).
  std::string WaitTarget() const override;

 protected:
  // The table through the driver DatabaseName names (data/engine.h): a
  // folder of dBASE files, or a registered engine's database.
  std::unique_ptr<TEngineTable> OpenCursor() override;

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
  // Rows a grid asked for without waiting have arrived: repaint.
  virtual void RowsArrived() {}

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
