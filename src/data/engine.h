#pragma once
// Table engines as the data sets see them. A driver is one connection to a
// database (a folder of dBASE files, a database server) and opens tables; an
// engine table is one open table: its fields, its rows, edits and locks.
//
// Rows are named by opaque keys (TRowKey) that only the engine that made
// them understands, never by physical positions; the order of the rows is the
// engine's (file order for dBASE, the primary key for a server). Values cross
// this interface as UTF-8 text or null, in the forms a grid shows and a user
// types: numbers as plain decimal text ("12", "-3.50"), dates as YYYYMMDD,
// logicals as "T" or "F".
//
// Every error is an EDBEngineError (core/errors.h): its first line names the
// fault, its detail lines what the engine found (the file, the server, the
// system's or the server's reason). The engines below (dbf/, pg/) throw it
// themselves, so it passes this boundary as it stands. A call that throws
// changes nothing that the table holds.
//
// None of this runs on the UI thread. A data set makes every call of its
// engine table (opening it included) on a worker thread of its own, one call
// at a time and in order (data/db.h); a call may block on a disk or a
// network there. Only Cancel comes from another thread: it may be called
// from the UI thread at any moment while a call runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The kinds of field a grid and a picture tile understand.
enum class TFieldKind {
  fkString,   // text, shown and edited
  fkNumber,   // decimal number
  fkDate,     // YYYYMMDD
  fkLogical,  // "T" or "F"
  fkText      // anything else, shown as text (never editable)
};

struct TEngineField {
  std::string name;  // as the engine holds it; data sets match it ignoring ASCII case
  TFieldKind kind = TFieldKind::fkString;
  // The widest value in characters (for a dBASE field, its width in bytes);
  // 0 when the engine sets no limit.
  int size = 0;
  // How many characters a grid column shows (before it is capped and widened
  // to the name by the grid).
  int displayWidth = 0;
  bool readOnly = false;  // an fkText field is always read-only
};

// A value: UTF-8 text, or no value at all (a blank dBASE field, SQL null).
using TFieldValue = std::optional<std::string>;

// Names one row of one table for as long as the table is open. Keys compare
// equal exactly when they name the same row. Their bytes mean nothing outside
// the engine that made them.
using TRowKey = std::string;

struct TEngineRow {
  TRowKey key;
  std::vector<TFieldValue> values;  // one per field, in field order
};

// A value given to a field by an edit or an insert, as the user typed it.
struct TFieldChange {
  int field = 0;
  TFieldValue value;
};

// --- finding, filtering and sorting, done by the engine over the whole table

// How a find or a text filter compares a value with what the user typed.
enum class TMatchKind {
  mkContains,    // the text occurs anywhere in the value
  mkStartsWith,  // the value begins with the text
  mkWhole        // the value is the text, whole
};

// One test of a row. Values are compared in the form a grid shows them
// (numbers as plain decimal text, dates as the grid shows them, logicals as
// "T"/"F"), never as the rows a data set happens to hold.
struct TRowTest {
  enum class Kind {
    tkMatch,  // `text` matched against `field` (or any field) as `match` says
    tkEquals  // the field's value equals `value` exactly; a null or blank
              // `value` keeps the rows whose field is null or blank
  };
  Kind kind = Kind::tkMatch;
  int field = -1;  // index into Fields(); -1 (tkMatch only): any field
  std::string text;
  TMatchKind match = TMatchKind::mkContains;
  bool matchCase = false;
  TFieldValue value;  // tkEquals

  bool operator==(const TRowTest&) const = default;
};

// Which rows an engine table shows, and in what order. The default view is
// every row in the table's own order.
struct TRowView {
  // The rows every test of which holds (ANDed); empty: every row.
  std::vector<TRowTest> filter;
  // The field the rows are ordered by, or -1 for the table's own order.
  // Ties keep the table's own order (the primary key, the record number).
  // Numbers compare as numbers, dates as dates, logicals F before T, text as
  // the engine collates it; nulls and blanks come first when ascending and
  // last when descending.
  int sortField = -1;
  bool descending = false;

  bool IsDefault() const { return filter.empty() && sortField < 0; }
  bool operator==(const TRowView&) const = default;
};

// What an engine table can do.
struct TEngineFeatures {
  // RowCount and PositionOf are exact (and cheap); otherwise they are
  // estimates, and a data set must not count or walk the whole table. An
  // exact engine's FetchAt must be cheap too: a grid reads pages of rows
  // through it while painting (a local file). An engine behind a network
  // declares false, and then painting never calls it.
  bool exactCount = true;
  // Insert, update, delete and row locks are possible.
  bool canModify = true;
  // Poll reports only changes it was told of (a server's notification);
  // otherwise Poll reports a possible change on every call, and the data set
  // compares the rows it holds with what the engine reads.
  bool notifies = false;
  // Why the table cannot be modified, for the window title ("no primary
  // key"); empty when it can be, or when nothing needs saying (a read-only
  // file).
  std::string readOnlyReason;
};

// What a data set holds, as the live view's poll names it (TEngineTable::Poll).
struct TPollRequest {
  // The keys of the rows held around the current record, in the view's
  // order; empty when none are held.
  std::vector<TRowKey> window;
  // Index into `window` of the current record's key; -1 with an empty window.
  int current = -1;
  // Rows wanted after the window's last one (the window reaches the end of
  // the view, so that rows appended by other programs show), or from the
  // first row on when the window is empty.
  int ahead = 0;
  // Other rows held, outside the window (the page a grid paints), by key.
  std::vector<TRowKey> others;
};

// The poll's answer: set only when `changed`.
struct TPollResult {
  // Other programs may have changed rows since the last poll.
  bool changed = false;
  // The number of rows in the view (exact or an estimate, as Features says).
  int64_t count = 0;
  // The rows around the current record as they are now, in the view's
  // order: as many before it as were held before it, the record itself, as
  // many after it as were held after it plus `ahead`. A held row that is
  // gone is missing; one another program added among them shows. When the
  // current record is gone, the row that followed it takes its place, or,
  // at the end of the view, the last rows end the window. An empty window
  // asked for: the first `ahead` rows.
  std::vector<TEngineRow> window;
  // Index into `window` of the current record or the row in its place; -1
  // when `window` is empty.
  int current = -1;
  // The 0-based position of window[0] in the view (exact or estimated), or
  // -1 when the engine cannot tell.
  int64_t position = -1;
  // Fewer rows came after the current one than were asked for: the view
  // ends there.
  bool atEnd = false;
  // Each of `others`, in its order, as it is now; none when it is gone.
  std::vector<std::optional<TEngineRow>> others;
};

class TEngineTable {
 public:
  virtual ~TEngineTable() = default;

  virtual const std::vector<TEngineField>& Fields() const = 0;
  virtual const TEngineFeatures& Features() const = 0;
  // What the table is, for messages: the file, or server and table name.
  virtual std::string Description() const = 0;

  // --- rows
  // The number of rows: exact or an estimate, as Features says.
  virtual int64_t RowCount() = 0;
  // Whether the count RowCount gave last is exact: always for an exact
  // engine; for one that estimates, when it counted after all (a small
  // table, or a view whose rows one read took whole).
  virtual bool CountExact() { return Features().exactCount; }
  // The 0-based position of the row `key` names (exact or estimated, as
  // Features says); for a row that is gone, the position of the row that
  // follows it. -1 when the engine cannot tell.
  virtual int64_t PositionOf(const TRowKey& key) = 0;

  // Up to `count` rows, in the table's order:
  virtual std::vector<TEngineRow> FetchFirst(int count) = 0;  // from the first row
  virtual std::vector<TEngineRow> FetchLast(int count) = 0;   // ending with the last row
  // the rows after `key`, from the next one on; and the rows before `key`,
  // ending with the one just before it. `key` may name a row that is gone.
  virtual std::vector<TEngineRow> FetchAfter(const TRowKey& key, int count) = 0;
  virtual std::vector<TEngineRow> FetchBefore(const TRowKey& key, int count) = 0;
  // The rows from the 0-based position `position` on. An engine whose count
  // is an estimate may start near that position instead (the same fraction
  // of the table); it returns the last rows when the position lies beyond.
  virtual std::vector<TEngineRow> FetchAt(int64_t position, int count) = 0;
  // The row `key` names as it is now; none when it is gone.
  virtual std::optional<TEngineRow> FetchRow(const TRowKey& key) = 0;

  // The rows around `key`: up to `before` rows before it, the row itself
  // (when it is gone, nothing in its place) and up to `after` rows after it,
  // in order. An engine may do this in one round trip.
  virtual std::vector<TEngineRow> FetchWindow(const TRowKey& key, int before, int after);

  // --- values
  // The value `text` becomes when stored in `field`, as it will read back
  // (cut to the field's width, a number in its stored form): throws the
  // engine's error for a value the field cannot take (a letter in a number,
  // a date that does not exist, a character the table's code page lacks).
  virtual TFieldValue NormalizeValue(int field, const std::string& text) const = 0;

  // --- edits (only when Features().canModify)
  // Locks the row for this table (and this connection) and reads it afresh:
  // what another program posted before the lock shows. Another holder of
  // the lock (kRecordLockedText, core/errors.h), or a row that is gone: the
  // engine's error, and nothing is held.
  // The lock lasts until UpdateRow or DeleteRow succeeds or UnlockRow, and
  // ends with the table, the program or the connection at the latest.
  virtual TEngineRow LockRow(const TRowKey& key) = 0;
  // Gives up a lock LockRow took; harmless when none is held. Never throws.
  virtual void UnlockRow(const TRowKey& key) noexcept = 0;
  // Stores `changes` in the locked row, then releases its lock. A row
  // changed since LockRow read it is never overwritten (the lock prevents
  // it, or the engine refuses with its error). On an error nothing changed
  // and the lock is still held.
  virtual void UpdateRow(const TRowKey& key, const std::vector<TFieldChange>& changes) = 0;
  // Adds a row with `values` (other fields blank or the engine's default)
  // and returns its key; on an error the table is as it was.
  virtual TRowKey InsertRow(const std::vector<TFieldChange>& values) = 0;
  // Deletes the locked row, then releases its lock. On an error nothing
  // changed and the lock is still held.
  virtual void DeleteRow(const TRowKey& key) = 0;

  // --- views: finding, filtering and sorting
  // Shows `view` from now on: every fetch, RowCount and PositionOf then
  // speak of the rows the view shows, in its order (RowCount is exact or an
  // estimate as Features says). Throws the engine's error for a view it
  // cannot show (a field that does not exist); the old view then stays.
  // Rows that other programs add or change join the view or leave it as
  // they match or not (seen at the next Poll or Refresh).
  virtual void SetView(const TRowView& view);
  virtual const TRowView& View() const;
  // Keeps the row `key` names in the view, at its place in the view's order,
  // whether or not it passes the filter, until the next PinRow (an empty key:
  // none). The data set pins its current record, so that a record that stops
  // matching stays current until the user moves away.
  virtual void PinRow(const TRowKey& key);
  // The first row of the view, after `from` (forward) or before it, that
  // passes `test`, continuing from the other end of the view when the end is
  // reached (then `*wrapped` is set) and ending at `from` itself (which may
  // match too, last). `from` empty: from the first (forward) or the last row
  // on, including it. None when no row of the view matches.
  virtual std::optional<TRowKey> Find(const TRowTest& test, const TRowKey& from, bool forward, bool* wrapped);

  // --- cancelling
  // Asks the call running now on the worker (if any) to end as soon as it
  // can; it then fails (with any error: the data set no longer waits for
  // it) and leaves nothing half-written: a write not yet committed is
  // rolled back. Thread-safe and never blocks. The request holds until
  // ClearCancel, which the data set calls on the worker before each call.
  // An engine that cannot interrupt its work ignores it.
  virtual void Cancel() noexcept {}
  virtual void ClearCancel() noexcept {}

  // --- other programs
  // Drops whatever the engine buffered, so that the next fetches see what
  // other programs wrote; an exact count is counted again.
  virtual void Refresh() = 0;
  // The live view's check, called about once a second while the data set
  // browses. `held` names the rows the data set holds; the answer says
  // whether other programs may have changed rows since the last call and,
  // when they may have, gives those rows as they are now and the count, all
  // read by this one call: no earlier or later call matters to it.
  // An engine that notifies (Features) answers "no change" at no cost when
  // it was told of none; any other engine answers "changed" on every call,
  // and the data set compares. Throws the engine's error when the table
  // cannot be read; a later call that succeeds resumes.
  virtual TPollResult Poll(const TPollRequest& held) = 0;

 protected:
  // What Poll answers once it has found that rows may have changed: the
  // held rows read again through this table's fetches (FetchRow,
  // FetchWindow, FetchAfter, FetchFirst, FetchLast, RowCount, PositionOf).
  // An engine that can read them in fewer round trips does so itself.
  TPollResult ReadHeld(const TPollRequest& held);
};

// One connection to a database; opens its tables.
class TEngineDriver {
 public:
  virtual ~TEngineDriver() = default;
  // Opens the table `name` (for dBASE, a file name relative to the folder or
  // an absolute path; for a server, a table name, qualified by its schema or
  // not). Throws EDBEngineError when it cannot be opened. The table keeps
  // what it needs of the driver: the driver may go first.
  virtual std::unique_ptr<TEngineTable> OpenTable(const std::string& name) = 0;
};

// Makes a driver for `database`; throws EDBEngineError when it cannot.
using TEngineDriverFactory = std::function<std::unique_ptr<TEngineDriver>(const std::string& database)>;

// Lets databases named by a URI of `scheme` ("postgresql" for
// "postgresql://host/db") be opened by `factory`. Later registrations of the
// same scheme replace earlier ones.
void RegisterEngineDriver(const std::string& scheme, TEngineDriverFactory factory);

// The driver for `database`: a registered scheme's ("scheme://..."), else
// the dBASE driver, for which `database` is a folder (empty: table names are
// paths as they stand).
std::unique_ptr<TEngineDriver> OpenEngineDriver(const std::string& database);

// The dBASE driver for the folder `folder`.
std::unique_ptr<TEngineDriver> OpenDbfDriver(const std::string& folder);
