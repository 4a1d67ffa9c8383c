#pragma once
// A table on a PostgreSQL server as the program browses it: its columns, its
// rows in the order of its primary key, fetched a few at a time by key
// (keyset paging, which the key's index serves at any table size), and row
// locks, updates, inserts and deletes, each in one transaction. A view
// (SetView) narrows the rows to those a filter keeps and orders them by a
// column, then the key; pages are still read by key, on (column, key).
// Plain C++, no Qt.
//
// Names reach SQL only as identifiers quoted by libpq, taken from the
// catalogue; values only as bound parameters.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "pg/connection.h"

namespace pg {

// How the program treats a column's type.
enum class Kind {
  String,   // text, varchar, char: shown and edited
  Number,   // integer types, numeric, real, double precision
  Date,     // date, as YYYY-MM-DD
  Logical,  // boolean, as t or f
  Text      // anything else (timestamps included): shown as the server writes it, read-only
};

struct Column {
  std::string name;      // as the catalogue holds it
  std::string typeName;  // e.g. "character varying(40)"
  unsigned typeOid = 0;
  Kind kind = Kind::Text;
  int width = 0;     // characters a value may take, 0 when the type sets no limit
  int decimals = 0;  // digits after the point of a numeric(p, s)
  bool editable = false;
};

// A row's identity: its primary key's values in text form (the row's ctid
// in a table without a primary key).
using Key = std::vector<std::string>;

struct Row {
  Key key;
  std::vector<Value> values;  // one per column
};

// How a find or a text filter compares a value with what the user typed.
enum class Match { Contains, StartsWith, Whole };

// One test of a row. A match compares a column's value in the form the
// program shows it (numbers as the server writes them, dates as YYYYMMDD,
// logicals as T or F) with `text`, as a LIKE pattern with every character
// taken literally. An equality compares the stored value with `value` (in
// the server's text form); a null or empty `value` keeps the rows whose
// column is null or empty.
struct Test {
  bool equals = false;
  int column = -1;  // -1 (a match only): any column
  std::string text;
  Match match = Match::Contains;
  bool matchCase = false;
  Value value;
  bool operator==(const Test&) const = default;
};

// Which rows the table shows and in what order: the rows that pass every
// test of `filter`, ordered by `sortColumn` (nulls first ascending, last
// descending) and then by the key, ascending in both directions; -1: by the
// key alone.
struct View {
  std::vector<Test> filter;
  int sortColumn = -1;
  bool descending = false;
  bool IsDefault() const { return filter.empty() && sortColumn < 0; }
  bool operator==(const View&) const = default;
};

class Table {
 public:
  // Opens `name` (a table or view, optionally "schema.table", resolved as
  // SQL resolves it: unquoted parts fold to lower case) over `connection`.
  // A name that names nothing throws "Table not found"; opening changes
  // nothing on the server.
  static std::unique_ptr<Table> Open(std::shared_ptr<Connection> connection, const std::string& name);

  Connection& GetConnection() const { return *FConnection; }
  // "schema.table" as the catalogue names it.
  const std::string& Name() const { return FName; }
  const std::vector<Column>& Columns() const { return FColumns; }
  // The column of that name, ignoring ASCII case (an exact match first), or -1.
  int ColumnIndex(std::string_view name) const;
  bool HasPrimaryKey() const { return FHasKey; }
  // Without a primary key, or without the right to change it, a table is
  // only browsed.
  bool ReadOnly() const { return FReadOnly; }

  // How many rows there are: exact for a table of fewer than kExactLimit
  // rows (counted with that limit), otherwise the planner's estimate; never
  // a count over the whole table. Once a table was found that large, only
  // the estimate is read.
  static constexpr int64_t kExactLimit = 10000;
  int64_t RowCount(bool* exact = nullptr) const;

  // The 0-based position of the first row at or after `key`: counted when
  // fewer than kExactLimit rows come before it; otherwise estimated from the
  // key's place between the smallest and the largest key (a key of one
  // numeric column), or -1 when it cannot be told.
  int64_t PositionOf(const Key& key) const;
  // Up to `n` rows from the 0-based position `position` on: counted below
  // kExactLimit, estimated beyond as PositionOf does (a key that is not one
  // numeric column: counted, which reads the rows before it); the last rows
  // when the position lies past the end.
  std::vector<Row> At(int64_t position, int n) const;
  // The value `text` becomes when stored in column `column`, as the server
  // reads it back (numbers rounded to the column's scale, dates in ISO
  // form); throws the server's error for a value the column cannot take.
  Value Normalize(int column, const std::string& text) const;

  // Up to `n` rows, in key order: from the first, ending with the last,
  // after or before a key (Before returns them in key order, too).
  std::vector<Row> First(int n) const;
  std::vector<Row> Last(int n) const;
  std::vector<Row> After(const Key& key, int n) const;
  std::vector<Row> Before(const Key& key, int n) const;
  // Up to `before` rows before `key`, its row (if it is still there) and up
  // to `after` rows after it, in key order, in one statement; with `count`,
  // the same statement reads RowCount too (-1 when it found no row).
  std::vector<Row> Around(const Key& key, int before, int after, int64_t* count = nullptr) const;
  // The row of that key as the server holds it now, if it still does.
  std::optional<Row> Read(const Key& key) const;

  // Takes the row's lock for an edit, re-reading the row: a transaction
  // that holds it until Update or Unlock, or until the connection ends.
  // Another holder: kRecordLockedText; a row deleted meanwhile: "Record
  // deleted by another user".
  Row Lock(const Key& key);
  // Gives the lock up, changing nothing.
  void Unlock();
  bool Locked() const;

  // Writes the editable columns of `values` that differ from `original`
  // (the row as Lock read it) and commits, in one transaction, which ends
  // the lock: when the lock was lost (a dropped connection) it is taken
  // again first, and a row that no longer reads as `original` is left alone
  // ("Record changed by another user"). Returns the row as stored. On
  // failure nothing changed, and the lock is still held while the
  // connection lasts.
  Row Update(const Row& original, const std::vector<Value>& values);
  // Adds a row; null values take the columns' defaults. Returns it as stored.
  Row Insert(const std::vector<Value>& values);
  // Deletes the row, locking it first unless it is locked; the lock ends
  // with the delete. On failure nothing changed and the lock is held.
  void Delete(const Key& key);

  // --- views
  // Every read (the fetches, RowCount, PositionOf, At, Around, Find) speaks
  // of the rows `view` shows, in its order, from now on. Sends nothing: the
  // first of those reads is the server's check of the view. When it fails
  // (a column without an order, a value the column cannot hold, or any
  // other failure), it throws "Cannot sort or filter the table" with the
  // server's reason, and the view in force before SetView is back. A field
  // that does not exist throws here.
  void SetView(View view);
  const View& GetView() const { return FView; }
  // Whether a read under the view succeeded since SetView (then a failed
  // read no longer puts another view back).
  bool ViewChecked() const { return !FOldView; }
  // Keeps the row of `key` in the view whatever the filter says (none: no
  // row is kept).
  void Pin(std::optional<Key> key) {
    if (key != FPinned) FWholeView = -1;
    FPinned = std::move(key);
  }
  // The key of the first row of the view after `from` (forward) or before
  // it that passes `test`, continuing from the other end (then `*wrapped`
  // is set) up to `from` itself; without `from`, from the first (forward) or
  // the last row on. Two statements at most.
  std::optional<Key> Find(const Test& test, const std::optional<Key>& from, bool forward, bool* wrapped) const;
  // Forgets what was read of the rows' sort values: the next page is placed
  // by the values the server holds now.
  // Drops the count of a view read whole, too (rows may have changed).
  void Forget() const {
    FSortValues.clear();
    FWholeView = -1;
  }
  // Whether the last count (RowCount, or Around's) was exact: a table of
  // fewer than kExactLimit rows, or a filtered view whose rows the last
  // read under it took whole (fewer than it asked for).
  bool LastCountExact() const { return FLastCountExact; }

  // Change notices: true when a trigger on the table sends NOTIFY on the
  // channel kChannel; the table then listens there.
  static constexpr const char* kChannel = "picturetable";
  bool Notifies() const { return FNotifies; }
  // Whether a notice about this table (its "schema.table" or an empty
  // payload) arrived, or the connection was made again, since the last call.
  bool TakeChanged();

 private:
  Table(std::shared_ptr<Connection> connection) : FConnection(std::move(connection)) {}
  std::string Detail() const { return "Table: " + FName; }
  std::vector<Row> Fetch(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                         const std::vector<unsigned>& types, bool reverse, bool underView = false) const;
  Row RowAt(const Result& r, int row) const;
  std::vector<Value> KeyParams(const Key& key) const;
  // The two columns RowCount reads (`oidParam`: the parameter holding the
  // table's OID), and the count they give.
  std::string CountColumns(int oidParam) const;
  int64_t CountFrom(const Result& r, int row, int column, bool* exact = nullptr) const;
  std::string KeyMatch(int firstParam) const;   // (k1, k2) = ($n, $n+1)
  std::string KeyOrder(bool descending) const;  // "k1, k2" or "k1 desc, k2 desc"
  [[noreturn]] void Rethrow(const EDBEngineError& e) const;
  // Parameters of a statement being built: Add returns "$n".
  struct Args {
    std::vector<Value> values;
    std::vector<unsigned> types;
    std::string Add(Value value, unsigned type);
  };
  // The view's SQL: the column's value as the program shows it; a test; the
  // rows of the view (its filter or the pinned row; "true" without a
  // filter); its order (`reverse`: backwards); and the rows after or before
  // `key` in that order, nulls of the sort column placed explicitly.
  std::string Shown(int column) const;
  std::string TestSql(const Test& test, Args& args) const;
  std::string Where(Args& args) const;
  std::string OrderBy(bool reverse) const;
  // The rows after or before `key` in parts, in the order they are read
  // (after: the view's order; before: backwards); each part is one range
  // of an index on (sort column, key).
  std::vector<std::string> Beyond(const Key& key, bool after, Args& args) const;
  static std::string Either(const std::vector<std::string>& parts);  // (a or b)
  // The sort value of the row `key` names: as read last, else as the server
  // holds it (null when the row is gone).
  Value SortValue(const Key& key) const;
  // Up to `n` rows of the view that meet `condition`, in the view's order
  // (`reverse`: the last of them, read backwards, returned in order).
  std::vector<Row> Select(const std::string& condition, Args& args, bool reverse, int n, int64_t offset = 0) const;
  std::vector<Row> Select(const std::vector<std::string>& parts, Args& args, bool reverse, int n) const;
  // Runs a statement that reads under the view; the first after SetView
  // puts the old view back when it fails (see SetView).
  Result UnderView(const std::string& what, const std::string& sql, const Args& args) const;
  // The count of the whole table, as RowCount without a filter.
  int64_t Counted(bool* exact = nullptr) const;
  // Whether the table holds kExactLimit rows or more (counted once).
  bool Large() const;
  // The planner's estimate of the rows `condition` keeps.
  int64_t Estimate(const std::string& condition, const Args& args) const;
  // The value of the sort column at the fraction `fraction` of the view's
  // order: from the column's statistics, else from a sample of the table.
  Value SortValueAt(double fraction) const;
  // Update's statements, with the lock held.
  Row Write(const Row& original, const std::vector<Value>& values);
  // Runs a change inside the lock's transaction and commits; a failed
  // statement is rolled back to before it, keeping the lock.
  Result Guarded(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                 const std::vector<unsigned>& types);

  std::shared_ptr<Connection> FConnection;
  std::string FName;
  std::string FQuoted;                      // "schema"."table"
  std::string FSelectList;                  // key columns, then every column
  std::vector<std::string> FKeyColumns;     // the key columns, each quoted once
  std::string FKeyList;                     // (k1, k2)
  std::vector<std::string> FQuotedColumns;  // every column, quoted once
  std::string FSchemaName, FTableName;      // as the catalogue holds them
  std::vector<unsigned> FKeyTypes;          // the key columns' types
  // The smallest and largest key, for estimated positions; empty when the
  // key is not one numeric column or the table is empty.
  std::optional<std::pair<double, double>> KeyRange() const;
  bool NumericKey() const;
  std::vector<Column> FColumns;
  unsigned FOid = 0;
  bool FHasKey = false;
  bool FReadOnly = true;
  bool FNotifies = false;
  // The view, and the one before it until a read under the new one
  // succeeded (a failed read puts it back, which a const read may do).
  mutable View FView;
  mutable std::optional<View> FOldView;
  std::optional<Key> FPinned;
  // The sort value of each row read lately, by key: a page after or before
  // a row is placed by it, even when the row is gone since.
  mutable std::map<Key, Value> FSortValues;
  bool FLocked = false;
  mutable bool FLarge = false;  // counted kExactLimit rows or more once
  // The rows of the view, when the last First, Last or Around took them
  // all; -1 when not known.
  mutable int64_t FWholeView = -1;
  mutable bool FLastCountExact = false;
};

}  // namespace pg
