/*
 * Opens one PostgreSQL table over a shared Connection and serves a grid view of it: windows of
 * rows by position or key, counts, search, filter and sort, and locking and writing single rows.
 * Open reads the catalogue once for the table's oid, quoted name, key (the primary key, or ctid
 * without one, which leaves the table read-only), columns and whether a trigger notifies. Every
 * read builds its SQL from FSelectList, Where (the view's filter) and OrderBy (its sort), with
 * values bound through Args, whose $n numbers follow the order of Add calls. Far positions are
 * reached by keyset conditions (Beyond) or estimates rather than large offsets. SetView leaves the
 * check of a new view to the next read through UnderView, which puts the previous view back when
 * the server refuses it. Edits run in a transaction: Lock begins it and takes the row with FOR
 * UPDATE NOWAIT, and Guarded wraps each change in a savepoint and commits.
 */
#include "pg/table.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"

namespace pg {

namespace {

// Type OIDs of the catalogue (pg_type.dat); fixed since the types exist.
enum : unsigned {
  kBool = 16,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kTid = 27,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kNumeric = 1700,
};

// The server's codes for a row lock that NOWAIT could not take and for a name that does not parse;
// Open turns the second into "Table not found".
constexpr const char* kLockNotAvailable = "55P03";
constexpr const char* kInvalidName = "42602";

// Sets the column's kind and display width from its type OID and typmod; a type not listed becomes
// Kind::Text, which Open never marks editable.
void SetKind(Column& c, int typmod) {
  switch (c.typeOid) {
    case kText: c.kind = Kind::String; break;
    case kVarchar:
    case kBpchar:
      c.kind = Kind::String;
      // The typmod of varchar(n) and char(n) is n + 4: varchar(20) has 24, width 20; without a
      // length the typmod is -1 and the width 0.
      c.width = typmod >= 4 ? typmod - 4 : 0;
      break;
    case kInt2: c.kind = Kind::Number, c.width = 6; break;
    case kInt4: c.kind = Kind::Number, c.width = 11; break;
    case kInt8: c.kind = Kind::Number, c.width = 20; break;
    case kFloat4: c.kind = Kind::Number, c.width = 15; break;
    case kFloat8: c.kind = Kind::Number, c.width = 24; break;
    case kNumeric:
      c.kind = Kind::Number;
      // A numeric without precision has typmod -1 and keeps the column's default width and
      // decimals.
      if (typmod >= 4) {
        // The typmod packs (precision << 16 | scale) + 4: numeric(10,2) gives precision 10,
        // decimals 2, width 10 + 1 + 1 = 12.
        const int precision = ((typmod - 4) >> 16) & 0xffff;
        c.decimals = (typmod - 4) & 0xffff;
        c.width = precision + (c.decimals > 0 ? 1 : 0) + 1;
      }
      break;
    case kDate: c.kind = Kind::Date, c.width = 10; break;
    case kBool: c.kind = Kind::Logical, c.width = 1; break;
    default: c.kind = Kind::Text; break;
  }
}

// Placeholders(3, 2) gives "($3, $4)"; a count of 0 gives "()".
std::string Placeholders(int first, int count) {
  std::string out = "(";
  for (int i = 0; i < count; ++i) out += (i ? ", $" : "$") + std::to_string(first + i);
  return out + ")";
}

}  // namespace

std::unique_ptr<Table> Table::Open(std::shared_ptr<Connection> connection, const std::string& name) {
  std::unique_ptr<Table> t(new Table(std::move(connection)));
  Connection& c = *t->FConnection;
  const std::string what = "Cannot open the table";
  // The same error for a name that does not parse and for one that names nothing.
  auto notFound = [&] { return EDBEngineError("Table not found", {"Server: " + c.ServerName(), "Table: " + name}); };
  // to_regclass parses the name as SQL does, with the name as a bound
  // value: nothing in it is ever run.
  std::optional<Result> found;
  try {
    found = c.Exec(what,
                   "select c.oid, n.nspname, c.relname, c.relkind, "
                   "has_table_privilege(c.oid, 'UPDATE') and has_table_privilege(c.oid, 'INSERT') "
                   "and has_table_privilege(c.oid, 'DELETE') "
                   "from pg_class c join pg_namespace n on n.oid = c.relnamespace where c.oid = to_regclass($1)",
                   {name}, {kText}, true);
  } catch (const EDBEngineError& e) {
    // to_regclass yields null (no row) for an unknown name but raises invalid name for a malformed
    // one; both read as "Table not found", anything else passes on.
    if (e.SqlState() == kInvalidName) throw notFound();
    throw;
  }
  if (found->Rows() != 1) throw notFound();
  const std::string kind = found->Text(0, 3);
  // Relation kinds: r an ordinary table, p a partitioned one, m a materialized view; anything else
  // is refused.
  if (kind != "r" && kind != "p" && kind != "m")
    throw EDBEngineError(what,
                         {"Server: " + c.ServerName(), "Table: " + name,
                          "Reason: only tables and materialized views can be opened, not views or foreign tables"});
  const std::string oid = found->Text(0, 0);
  // The oid is kept as a number; its text form is bound as an oid parameter in the reads that
  // follow.
  t->FOid = static_cast<unsigned>(std::stoul(oid));
  t->FSchemaName = found->Text(0, 1);
  t->FTableName = found->Text(0, 2);
  // FName is the unquoted schema.table that TakeChanged compares with notification payloads;
  // FQuoted is the form used in SQL.
  t->FName = found->Text(0, 1) + "." + found->Text(0, 2);
  t->FQuoted = c.Identifier(found->Text(0, 1)) + "." + c.Identifier(found->Text(0, 2));
  // Writable needs all three privileges and is never true for a materialized view.
  const bool writable = kind != "m" && found->Text(0, 4) == "t";

  // The primary key's columns in index order: with ordinality keeps a composite key's columns in
  // their declared order.
  Result key = c.Exec(what,
                      "select a.attname, a.atttypid from pg_index i "
                      "cross join lateral unnest(i.indkey::int2[]) with ordinality k(attnum, ord) "
                      "join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum "
                      "where i.indrelid = $1 and i.indisprimary order by k.ord",
                      {oid}, {kOid}, true);
  t->FHasKey = key.Rows() > 0;
  // Without a primary key, rows are addressed by ctid, and the table stays read-only.
  t->FReadOnly = !t->FHasKey || !writable;
  if (t->FHasKey) {
    for (int i = 0; i < key.Rows(); ++i) {
      t->FKeyColumns.push_back(c.Identifier(key.Text(i, 0)));
      t->FKeyTypes.push_back(static_cast<unsigned>(std::stoul(key.Text(i, 1))));
    }
  } else {
    t->FKeyColumns.push_back("ctid");
    t->FKeyTypes.push_back(kTid);
  }
  // FKeyList is the key as a row value, such as ("a", "b"), so that a key compares in one test
  // against a parenthesised list of parameters.
  const std::string keys = t->KeyOrder(false);
  t->FKeyList = "(" + keys + ")";

  // attnum > 0 leaves out system columns; the last column is true for a generated column, which
  // cannot be written.
  Result cols = c.Exec(what,
                       "select attname, atttypid, format_type(atttypid, atttypmod), atttypmod, attgenerated <> '' "
                       "from pg_attribute where attrelid = $1 and attnum > 0 and not attisdropped order by attnum",
                       {oid}, {kOid}, true);
  // The key columns lead the select list, so RowAt finds the key in the first columns and the
  // table's columns after them.
  t->FSelectList = keys;
  for (int i = 0; i < cols.Rows(); ++i) {
    Column col;
    col.name = cols.Text(i, 0);
    col.typeOid = static_cast<unsigned>(std::stoul(cols.Text(i, 1)));
    col.typeName = cols.Text(i, 2);
    SetKind(col, std::stoi(cols.Text(i, 3)));
    // A column is editable only in a writable table, with a known kind and not generated.
    col.editable = !t->FReadOnly && col.kind != Kind::Text && cols.Text(i, 4) != "t";
    t->FQuotedColumns.push_back(c.Identifier(col.name));
    t->FSelectList += ", " + t->FQuotedColumns.back();
    t->FColumns.push_back(std::move(col));
  }

  // An enabled user trigger whose function text mentions notify (any case) marks a table that
  // announces changes; it is listened to so TakeChanged learns of them.
  Result trigger = c.Exec(what,
                          "select exists (select 1 from pg_trigger t join pg_proc p on p.oid = t.tgfoid "
                          "where t.tgrelid = $1 and not t.tgisinternal and t.tgenabled <> 'D' "
                          "and p.prosrc ~* 'notify')",
                          {oid}, {kOid}, true);
  t->FNotifies = trigger.Text(0, 0) == "t";
  if (t->FNotifies) c.Listen(kChannel);
  return t;
}

// An exact match wins; otherwise the first name equal ignoring ASCII case, so "Name" finds "name"
// only when no column is called "Name". -1 when none matches.
int Table::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (FColumns[i].name == name) return static_cast<int>(i);
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  for (size_t i = 0; i < FColumns.size(); ++i) {
    const std::string& n = FColumns[i].name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return static_cast<int>(i);
  }
  return -1;
}

// Puts Detail() second, after the first detail (or alone when there is none), and keeps the text
// and SQL state.
[[noreturn]] void Table::Rethrow(const EDBEngineError& e) const {
  std::vector<std::string> details = e.Details();
  details.insert(details.begin() + (details.empty() ? 0 : 1), Detail());
  throw EDBEngineError(e.Text(), std::move(details), e.SqlState());
}

// Two select-list items: a count that reads at most kExactLimit rows, and the planner's reltuples
// estimate; `oidParam` is the $ number bound to the table's oid.
std::string Table::CountColumns(int oidParam) const {
  // A table found large is not counted again: its estimate costs one
  // catalogue read.
  const std::string counted =
      FLarge ? std::to_string(kExactLimit)
             : "(select count(*) from (select from " + FQuoted + " limit " + std::to_string(kExactLimit) + ") s)";
  return counted + ", (select reltuples::bigint from pg_class where oid = $" + std::to_string(oidParam) + ")";
}

// A count that reached kExactLimit marks the table large and inexact, and the larger of count and
// estimate is returned: a count at the limit and an estimate of twice it return the estimate.
int64_t Table::CountFrom(const Result& r, int row, int column, bool* exact) const {
  const int64_t rows = std::stoll(r.Text(row, column));
  const int64_t estimate = std::stoll(r.Text(row, column + 1));
  // Once large, CountColumns puts the limit itself in place of the count, so this stays true on
  // every later count.
  FLarge = rows >= kExactLimit;
  if (exact) *exact = !FLarge;
  return FLarge ? std::max(rows, estimate) : rows;
}

// Without a filter, the capped count or the estimate; under one, an exact count, or the planner's
// estimate of the filter in a large table.
int64_t Table::RowCount(bool* exact) const {
  try {
    if (!FView.filter.empty()) {
      // Under a filter: counted in a table of fewer than kExactLimit rows,
      // the planner's estimate in a larger one (a count could read it all).
      Args args;
      const std::string where = Where(args);
      // A view whose rows one read took whole is counted by that read.
      if (Large() && FWholeView < 0) {
        FLastCountExact = false;
        if (exact) *exact = false;
        return Estimate(where, args);
      }
      FLastCountExact = true;
      if (exact) *exact = true;
      if (FWholeView >= 0) return FWholeView;
      // Through UnderView, so that a filter the server refuses puts the previous view back.
      Result r = UnderView("Cannot read the table", "select count(*) from " + FQuoted + " where " + where, args);
      return std::stoll(r.Text(0, 0));
    }
    bool counted = false;
    const int64_t n = Counted(&counted);
    FLastCountExact = counted;
    if (exact) *exact = counted;
    return n;
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

int64_t Table::Counted(bool* exact) const {
  Result r =
      FConnection->Exec("Cannot read the table", "select " + CountColumns(1), {std::to_string(FOid)}, {kOid}, true);
  return CountFrom(r, 0, 0, exact);
}

// A table not yet found large is counted again on each call; a large one costs nothing.
bool Table::Large() const {
  if (!FLarge) Counted();
  return FLarge;
}

// The planner's row estimate for `condition`, read from EXPLAIN's JSON plan; -1 when the plan
// holds no row count.
int64_t Table::Estimate(const std::string& condition, const Args& args) const {
  Result r =
      UnderView("Cannot read the table", "explain (format json) select from " + FQuoted + " where " + condition, args);
  // The plan's first "Plan Rows" is its top node's.
  const std::string plan = r.Text(0, 0);
  const std::string tag = "\"Plan Rows\":";
  const size_t at = plan.find(tag);
  if (at == std::string::npos) return -1;
  // "\"Plan Rows\": 1234," gives "1234," after the spaces are skipped, and stoll stops at the
  // comma: 1234.
  return std::stoll(plan.substr(plan.find_first_not_of(' ', at + tag.size())));
}

// Only a one-column primary key of a number type can be interpolated; ctid and composite keys
// cannot.
bool Table::NumericKey() const {
  if (!FHasKey || FKeyTypes.size() != 1) return false;
  switch (FKeyTypes[0]) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kNumeric:
    case kFloat4:
    case kFloat8: return true;
    default: return false;
  }
}

// The smallest and largest key as float8, each by ordered limit 1; nullopt for a key that is not
// numeric or an empty table (both values null).
std::optional<std::pair<double, double>> Table::KeyRange() const {
  if (!NumericKey()) return std::nullopt;
  const std::string k = KeyOrder(false);
  try {
    Result r = FConnection->Exec("Cannot read the table",
                                 "select (select " + k + " from " + FQuoted + " order by " + k + " limit 1)::float8, " +
                                     "(select " + k + " from " + FQuoted + " order by " + k + " desc limit 1)::float8",
                                 {}, {}, true);
    if (!r.Get(0, 0) || !r.Get(0, 1)) return std::nullopt;
    return std::make_pair(std::stod(r.Text(0, 0)), std::stod(r.Text(0, 1)));
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

// The number of rows before `key` in the view: counted up to kExactLimit; estimated by the planner
// for a large table under a sort or filter; past the limit in the default view, interpolated in
// the key's range.
int64_t Table::PositionOf(const Key& key) const {
  try {
    Args args;
    // Either joins Beyond's parts with or: every row before the key, whichever part it falls in.
    const std::string where = Where(args) + " and " + Either(Beyond(key, false, args));
    if (!FView.IsDefault() && Large()) return Estimate(where, args);
    Result r = UnderView("Cannot read the table",
                         "select count(*) from (select from " + FQuoted + " where " + where + " limit " +
                             std::to_string(kExactLimit) + ") s",
                         args);
    const int64_t counted = std::stoll(r.Text(0, 0));
    // Only the default view with a count at the limit falls through to interpolation.
    if (counted < kExactLimit || !FView.IsDefault()) return counted;
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
  const auto range = KeyRange();
  if (!range || range->second <= range->first) return -1;
  // A key of 750 in the range 500..1500 of 10,000 rows gives 0.25 and position 2,500; NumericKey
  // guarantees one numeric key text here.
  const double fraction = (std::stod(key.at(0)) - range->first) / (range->second - range->first);
  return static_cast<int64_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(RowCount()));
}

// Rows from `position` on in three ways: sorted and far, from the column's statistics by keyset;
// unsorted and far with a numeric key, from an interpolated key; otherwise by offset. Past the
// end, the last `n` rows.
std::vector<Row> Table::At(int64_t position, int n) const {
  if (position < 0) position = 0;
  std::vector<Row> rows;
  Args args;
  if (FView.sortColumn >= 0 && position >= kExactLimit) {
    // Sorted: the value at that fraction of the column's order, from its
    // statistics, and the rows from there on by keyset; never an offset.
    const double fraction = static_cast<double>(position) / static_cast<double>(std::max<int64_t>(RowCount(), 1));
    const Column& c = FColumns.at(static_cast<size_t>(FView.sortColumn));
    const std::string& q = FQuotedColumns.at(static_cast<size_t>(FView.sortColumn));
    // The statistics run ascending with nulls first, so a descending view, whose nulls come last,
    // takes the fraction from the other end.
    const Value value = SortValueAt(FView.descending ? 1.0 - std::min(fraction, 1.0) : std::min(fraction, 1.0));
    std::string condition;
    // A null value means the position lies among the nulls: ascending, they come first, so reading
    // starts at the top; descending, only the nulls remain.
    if (!FView.descending)
      condition = value ? q + " >= " + args.Add(value, c.typeOid) : "true";
    else
      condition = value ? "(" + q + " <= " + args.Add(value, c.typeOid) + " or " + q + " is null)" : q + " is null";
    rows = Select(condition, args, false, n);
    return rows.empty() ? Last(n) : rows;
  }
  const auto range = FView.sortColumn < 0 && position >= kExactLimit ? KeyRange() : std::nullopt;
  if (range) {
    const double fraction = static_cast<double>(position) / static_cast<double>(std::max<int64_t>(RowCount(), 1));
    // A key range 1..1001 and position 500 of 1,000 rows give fraction 0.5 and target 501.
    const double target = range->first + std::min(fraction, 1.0) * (range->second - range->first);
    // The target in the key's own type, so that the key's index serves it.
    const bool integral = FKeyTypes[0] == kInt2 || FKeyTypes[0] == kInt4 || FKeyTypes[0] == kInt8;
    // std::to_string of a double writes six decimals ("501.000000"), which an integer parameter
    // would refuse; integral keys are truncated first.
    const std::string value = integral ? std::to_string(static_cast<long long>(target)) : std::to_string(target);
    rows = Select(FKeyList + " >= (" + args.Add(value, FKeyTypes[0]) + ")", args, false, n);
  } else {
    rows = Select("true", args, false, n, position);
  }
  return rows.empty() ? Last(n) : rows;
}

// The sort column's value at `fraction` of its ascending order with nulls first, or nullopt for a
// place among the nulls: from pg_stats when it has a histogram, otherwise from a sample.
Value Table::SortValueAt(double fraction) const {
  const Column& c = FColumns.at(static_cast<size_t>(FView.sortColumn));
  const std::string& q = FQuotedColumns.at(static_cast<size_t>(FView.sortColumn));
  try {
    // The histogram's bounds divide the column's values that are not null
    // (nor among its most common values) into equal parts.
    Result h = FConnection->Exec(
        "Cannot read the table",
        "select s.null_frac::float8, b::text from (select null_frac, histogram_bounds from pg_stats "
        "where schemaname = $1 and tablename = $2 and attname = $3 order by inherited desc limit 1) s, "
        "unnest(s.histogram_bounds::text::" +
            c.typeName + "[]) with ordinality b(b, n) order by b.n",
        {FSchemaName, FTableName, c.name}, {kText, kText, kText}, true);
    if (h.Rows() >= 2) {
      const double nulls = std::stod(h.Text(0, 0));
      if (fraction < nulls) return std::nullopt;
      const double within = nulls < 1 ? (fraction - nulls) / (1 - nulls) : 0;
      // A null fraction of 0.2 and 11 bounds put fraction 0.6 at 0.5 of the rest, bound 5 of
      // 0..10.
      const int at = static_cast<int>(std::lround(std::clamp(within, 0.0, 1.0) * (h.Rows() - 1)));
      return h.Get(at, 1);
    }
    // No statistics (never analysed, or too few distinct values): a sample
    // of about 30,000 rows, as the statistics would be made.
    const double percent =
        std::clamp(100.0 * 30000.0 / static_cast<double>(std::max<int64_t>(Counted(), 1)), 0.001, 100.0);
    Result r = FConnection->Exec("Cannot read the table",
                                 "select v from (select " + q + "::text v, row_number() over (order by " + q +
                                     " asc nulls first) r, count(*) over () c from " + FQuoted +
                                     " tablesample system ($1)) s where r = greatest(1, ceil($2 * c))",
                                 {std::to_string(percent), std::to_string(fraction)}, {kFloat4, kFloat8}, true);
    return r.Rows() > 0 ? r.Get(0, 0) : std::nullopt;
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

// Has the server cast the typed text to the column's type and back, so the stored form (rounded,
// padded, reformatted) shows before writing; a refused value throws with the field's name.
Value Table::Normalize(int column, const std::string& text) const {
  const Column& c = FColumns.at(static_cast<size_t>(column));
  try {
    // The type as the catalogue writes it (format_type), so that its
    // length and scale apply as they do to a stored value.
    Result r = FConnection->Exec("Invalid value for the field " + c.name,
                                 "select cast($1::text as " + c.typeName + ")::text", {text}, {kText}, true);
    return r.Get(0, 0);
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

// Keys are read with Text (never null) from the first columns and values after; under a sort each
// row's sort value is cached by key to spare SortValue a statement, the cache emptied whole at
// 20,000 entries.
Row Table::RowAt(const Result& r, int row) const {
  Row out;
  const int keys = static_cast<int>(FKeyTypes.size());
  for (int k = 0; k < keys; ++k) out.key.push_back(r.Text(row, k));
  for (size_t c = 0; c < FColumns.size(); ++c) out.values.push_back(r.Get(row, keys + static_cast<int>(c)));
  if (FView.sortColumn >= 0) {
    if (FSortValues.size() >= 20000) FSortValues.clear();
    FSortValues[out.key] = out.values.at(static_cast<size_t>(FView.sortColumn));
  }
  return out;
}

std::string Table::KeyOrder(bool descending) const {
  std::string out;
  // Key columns a, b give "a, b", or "a desc, b desc" descending.
  for (const std::string& k : FKeyColumns) out += (out.empty() ? "" : ", ") + k + (descending ? " desc" : "");
  return out;
}

std::vector<Value> Table::KeyParams(const Key& key) const { return {key.begin(), key.end()}; }

// KeyMatch(3) with two key columns gives FKeyList + " = ($3, $4)".
std::string Table::KeyMatch(int firstParam) const {
  return FKeyList + " = " + Placeholders(firstParam, static_cast<int>(FKeyTypes.size()));
}

// Rows read backwards are reversed into the view's order; `underView` routes the statement through
// UnderView so that a pending view is checked by it.
std::vector<Row> Table::Fetch(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                              const std::vector<unsigned>& types, bool reverse, bool underView) const {
  try {
    Result r =
        underView ? UnderView(what, sql, Args{params, types}) : FConnection->Exec(what, sql, params, types, true);
    std::vector<Row> rows;
    for (int i = 0; i < r.Rows(); ++i) rows.push_back(RowAt(r, i));
    if (reverse) std::reverse(rows.begin(), rows.end());
    return rows;
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

std::vector<Row> Table::First(int n) const {
  Args args;
  std::vector<Row> rows = Select("true", args, false, n);
  // Fewer rows than asked for means the whole view was read, and its size is kept for RowCount;
  // otherwise -1, not known.
  FWholeView = static_cast<int>(rows.size()) < n ? static_cast<int64_t>(rows.size()) : -1;
  return rows;
}

std::vector<Row> Table::Last(int n) const {
  Args args;
  std::vector<Row> rows = Select("true", args, true, n);
  FWholeView = static_cast<int>(rows.size()) < n ? static_cast<int64_t>(rows.size()) : -1;
  return rows;
}

std::vector<Row> Table::After(const Key& key, int n) const {
  Args args;
  const std::vector<std::string> parts = Beyond(key, true, args);
  // One Select per part Beyond gives, in reading order.
  return Select(parts, args, false, n);
}

std::vector<Row> Table::Before(const Key& key, int n) const {
  Args args;
  const std::vector<std::string> parts = Beyond(key, false, args);
  return Select(parts, args, true, n);
}

// Each part gets its own copy of the arguments, so one part's numbered parameters never reach the
// next; rows read backwards are put in front, which keeps the view's order.
std::vector<Row> Table::Select(const std::vector<std::string>& parts, Args& args, bool reverse, int n) const {
  // Part after part, in the order read, until `n` rows were read.
  std::vector<Row> rows;
  for (const std::string& part : parts) {
    if (static_cast<int>(rows.size()) >= n) break;
    Args each = args;
    std::vector<Row> more = Select(part, each, reverse, n - static_cast<int>(rows.size()));
    if (reverse)
      rows.insert(rows.begin(), more.begin(), more.end());
    else
      rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

// A negative `n` asks for no rows; the offset appears only when positive.
std::vector<Row> Table::Select(const std::string& condition, Args& args, bool reverse, int n, int64_t offset) const {
  const std::string where = Where(args);
  return Fetch("Cannot read the table",
               "select " + FSelectList + " from " + FQuoted + " where " + where + " and " + condition + " order by " +
                   OrderBy(reverse) + " limit " + std::to_string(std::max(n, 0)) +
                   (offset > 0 ? " offset " + std::to_string(offset) : ""),
               args.values, args.types, reverse, true);
}

// One statement with union all takes up to `before` rows ahead of `key`, the row itself and up to
// `after` rows following it, and when `count` is given the table's count too.
std::vector<Row> Table::Around(const Key& key, int before, int after, int64_t* count) const {
  const int keys = static_cast<int>(key.size());
  Args args;
  // Each part of the statement is tagged: the parts before the row from
  // -1 (the nearest) down, the row 0, the parts after it from 1 up. Ordered
  // by the tag, then as the view is, the rows come in the view's order.
  auto from = [&](int tag) {
    return "(select " + FSelectList + ", " + std::to_string(tag) + " from " + FQuoted + " where " + Where(args) +
           " and ";
  };
  std::string sql;
  const std::vector<std::string> earlier = Beyond(key, false, args);
  for (size_t i = 0; i < earlier.size(); ++i)
    sql += from(-1 - static_cast<int>(i)) + earlier[i] + " order by " + OrderBy(true) + " limit " +
           std::to_string(std::max(before, 0)) + ") union all ";
  std::string match = "(";
  for (size_t i = 0; i < key.size(); ++i) match += (i ? ", " : "") + args.Add(key[i], FKeyTypes[i]);
  sql += from(0) + FKeyList + " = " + match + "))";
  const std::vector<std::string> later = Beyond(key, true, args);
  for (size_t i = 0; i < later.size(); ++i)
    sql += " union all " + from(1 + static_cast<int>(i)) + later[i] + " order by " + OrderBy(false) + " limit " +
           std::to_string(std::max(after, 0)) + ")";
  // The key columns come first in every row, the columns and the tag after
  // them: the whole is ordered by position. The count, when asked for,
  // follows (without a filter; under one, RowCount reads it).
  const int tag = keys + static_cast<int>(FColumns.size()) + 1;
  std::string positions = std::to_string(tag) + ", ";
  if (FView.sortColumn >= 0)
    positions +=
        std::to_string(keys + 1 + FView.sortColumn) + (FView.descending ? " desc nulls last, " : " asc nulls first, ");
  for (int i = 1; i <= keys; ++i) positions += (i > 1 ? ", " : "") + std::to_string(i);
  const bool counted = count && FView.filter.empty();
  // The oid parameter is added last, so its number is the count of arguments.
  if (counted) args.Add(std::to_string(FOid), kOid);
  try {
    Result r = UnderView("Cannot read the table",
                         "select w.*" + (counted ? ", " + CountColumns(static_cast<int>(args.values.size())) : "") +
                             " from (" + sql + ") w order by " + positions,
                         args);
    std::vector<Row> rows;
    int earlierRows = 0;
    // The loop keeps the last `before` earlier rows: with before 2 and three earlier rows, the
    // first is skipped (3 > 2) and the other two kept.
    for (int i = 0; i < r.Rows(); ++i) earlierRows += std::stoi(r.Text(i, tag - 1)) < 0 ? 1 : 0;
    const int earlierTotal = earlierRows;
    int laterRows = 0;
    for (int i = 0; i < r.Rows(); ++i) {
      const int part = std::stoi(r.Text(i, tag - 1));
      if (part < 0 && earlierRows-- > before) continue;  // beyond the nearest `before`
      // Only the first `after` later rows are kept.
      if (part > 0 && laterRows++ >= after) continue;
      rows.push_back(RowAt(r, i));
    }
    // No part filled its limit: the rows read are the whole view.
    FWholeView = r.Rows() > 0 && earlierTotal < before && laterRows < after ? r.Rows() : -1;
    // The count's two columns follow the tag: 0-based `tag` and `tag` + 1.
    if (counted) *count = r.Rows() > 0 ? CountFrom(r, 0, tag, &FLastCountExact) : -1;
    // Under a filter, RowCount counts with a statement of its own.
    if (count && !counted) *count = r.Rows() > 0 ? RowCount() : -1;
    return rows;
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

// The placeholder follows the value's position: the first Add gives "$1", the next "$2".
std::string Table::Args::Add(Value value, unsigned type) {
  values.push_back(std::move(value));
  types.push_back(type);
  return "$" + std::to_string(values.size());
}

// The column in the text form searched by a text test: dates as YYYYMMDD, booleans T or F, strings
// as stored, anything else cast to text.
std::string Table::Shown(int column) const {
  const std::string& q = FQuotedColumns.at(static_cast<size_t>(column));
  switch (FColumns.at(static_cast<size_t>(column)).kind) {
    case Kind::String: return q;
    case Kind::Date: return "to_char(" + q + ", 'YYYYMMDD')";
    case Kind::Logical: return "(case " + q + " when true then 'T' when false then 'F' end)";
    case Kind::Number:
    case Kind::Text: break;
  }
  return q + "::text";
}

namespace {
// `text` as a LIKE pattern that matches it literally: the escape character
// (a backslash) and the wildcards % and _ escaped.
std::string Literal(const std::string& text) {
  // "50%_off" becomes "50\%\_off".
  std::string out;
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}
}  // namespace

// One filter test as SQL: `equals` compares one column with a value; otherwise text is matched in
// one column, or in every column when `column` is -1.
std::string Table::TestSql(const Test& test, Args& args) const {
  if (test.column < -1 || test.column >= static_cast<int>(FColumns.size()) || (test.equals && test.column < 0))
    throw EDBEngineError("Cannot filter the table",
                         {"Server: " + FConnection->ServerName(), Detail(), "Reason: no such field"});
  if (test.equals) {
    const Column& c = FColumns.at(static_cast<size_t>(test.column));
    const std::string& q = FQuotedColumns.at(static_cast<size_t>(test.column));
    // Empty or null asks for the empty field: a string column matches null or '', any other only
    // null.
    const bool blank = !test.value || test.value->empty();
    if (blank) return c.kind == Kind::String ? "(" + q + " is null or " + q + " = '')" : q + " is null";
    // The stored value against a parameter of the column's type, so that
    // an index on the column serves it.
    if (c.kind == Kind::Text) return q + "::text = " + args.Add(test.value, kText);
    return q + " = " + args.Add(test.value, c.typeOid);
  }
  std::string pattern;
  switch (test.match) {
    case Match::Contains: pattern = "%" + Literal(test.text) + "%"; break;
    case Match::StartsWith: pattern = Literal(test.text) + "%"; break;
    // Whole compares with =, so the text is not escaped.
    case Match::Whole: pattern = test.text; break;
  }
  std::string param = args.Add(pattern, kText);
  // Without matchCase both sides are lowered.
  if (!test.matchCase) param = "lower(" + param + ")";
  const std::string op = test.match == Match::Whole ? " = " : " like ";
  // The C++ literal puts E'\\' in the SQL, a single backslash, the one Literal escapes with.
  const std::string escape = test.match == Match::Whole ? "" : " escape E'\\\\'";
  std::string out;
  for (int i = 0; i < static_cast<int>(FColumns.size()); ++i) {
    if (test.column >= 0 && i != test.column) continue;
    const std::string value = test.matchCase ? Shown(i) : "lower(" + Shown(i) + ")";
    out += (out.empty() ? "" : " or ") + value + op + param + escape;
  }
  return "(" + out + ")";
}

// The view's tests joined with and; while FPinned holds a key, the row with that key passes as
// well.
std::string Table::Where(Args& args) const {
  if (FView.filter.empty()) return "true";
  std::string tests;
  for (const Test& t : FView.filter) tests += (tests.empty() ? "" : " and ") + TestSql(t, args);
  if (!FPinned) return "(" + tests + ")";
  std::string pinned = "(";
  for (size_t i = 0; i < FPinned->size(); ++i) pinned += (i ? ", " : "") + args.Add((*FPinned)[i], FKeyTypes.at(i));
  return "((" + tests + ") or " + FKeyList + " = " + pinned + "))";
}

std::string Table::OrderBy(bool reverse) const {
  if (FView.sortColumn < 0) return KeyOrder(reverse);
  const std::string& q = FQuotedColumns.at(static_cast<size_t>(FView.sortColumn));
  // Ascending: nulls first; descending: nulls last; ties by the key,
  // ascending either way. Backwards, all of it reversed.
  const bool up = FView.descending == reverse;
  // Sorting by x: "x asc nulls first, key" forward, and reversed "x desc nulls last, key desc".
  return q + (up ? " asc nulls first, " : " desc nulls last, ") + KeyOrder(reverse);
}

// Null both for a null value and for a row that is gone.
Value Table::SortValue(const Key& key) const {
  if (auto known = FSortValues.find(key); known != FSortValues.end()) return known->second;
  Args args;
  std::string match = "(";
  for (size_t i = 0; i < key.size(); ++i) match += (i ? ", " : "") + args.Add(key[i], FKeyTypes.at(i));
  try {
    Result r = FConnection->Exec("Cannot read the table",
                                 "select " + FQuotedColumns.at(static_cast<size_t>(FView.sortColumn)) + " from " +
                                     FQuoted + " where " + FKeyList + " = " + match + ")",
                                 args.values, args.types, true);
    return r.Rows() > 0 ? r.Get(0, 0) : std::nullopt;
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

// The conditions for rows after (or before) `key` in the view's order, as parts in reading order;
// unsorted, one key comparison.
std::vector<std::string> Table::Beyond(const Key& key, bool after, Args& args) const {
  std::string keys = "(";
  for (size_t i = 0; i < key.size(); ++i) keys += (i ? ", " : "") + args.Add(key[i], FKeyTypes.at(i));
  keys += ")";
  const std::string keyAfter = FKeyList + " > " + keys, keyBefore = FKeyList + " < " + keys;
  if (FView.sortColumn < 0) return {after ? keyAfter : keyBefore};
  // The view orders by (q, key): q ascending with nulls first, or
  // descending with nulls last; the key ascending either way. A null never
  // compares, so the nulls are a part of their own, and each part is a
  // range that an index on (q, key) serves.
  const Value value = SortValue(key);
  const Column& c = FColumns.at(static_cast<size_t>(FView.sortColumn));
  const std::string& q = FQuotedColumns.at(static_cast<size_t>(FView.sortColumn));
  const std::string isNull = q + " is null", notNull = q + " is not null";
  const bool nullsFirst = !FView.descending;
  if (!value) {
    // The row sits among the nulls, ordered there by its key.
    const std::string among = "(" + isNull + " and " + (after ? keyAfter : keyBefore) + ")";
    // Ascending after a null row: the rest of the nulls, then every non-null row.
    if (after == nullsFirst) return {among, notNull};
    return {among};
  }
  const std::string v = args.Add(value, c.typeOid);
  std::string part;
  if (!FView.descending) {
    // A row value compares q, then the key.
    std::string row = "(" + q;
    for (const std::string& k : FKeyColumns) row += ", " + k;
    // keys.substr(1) drops the opening bracket, so (q, k1, …) compares with ($v, $k1, …).
    std::string values = "(" + v + ", " + keys.substr(1);
    part = row + ")" + (after ? " > " : " < ") + values;
  } else {
    // q runs descending but the key ascending, which one row value cannot express: after means q <
    // v, or q = v with a greater key.
    part = after ? "(" + q + " <= " + v + " and (" + q + " < " + v + " or " + keyAfter + "))"
                 : "(" + q + " >= " + v + " and (" + q + " > " + v + " or " + keyBefore + "))";
  }
  // Nulls lie after the non-null rows going forward in a descending view, and before them going
  // backward in an ascending one.
  if (after != nullsFirst) return {part, isNull};
  return {part};
}

std::string Table::Either(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " or ") + p;
  return "(" + out + ")";
}

// Field numbers are checked here; FOldView keeps the view the server last accepted, so several
// SetView calls before a read still go back to it.
void Table::SetView(View view) {
  for (const Test& t : view.filter)
    if (t.column < -1 || t.column >= static_cast<int>(FColumns.size()) || (t.equals && t.column < 0))
      throw EDBEngineError("Cannot filter the table",
                           {"Server: " + FConnection->ServerName(), Detail(), "Reason: no such field"});
  if (view.sortColumn < -1 || view.sortColumn >= static_cast<int>(FColumns.size()))
    throw EDBEngineError("Cannot sort the table",
                         {"Server: " + FConnection->ServerName(), Detail(), "Reason: no such field"});
  // No statement here: the first read under the new view is the server's
  // check of it (UnderView), so that a header click costs one round trip.
  if (!FOldView) FOldView = std::move(FView);  // else the one before stays the one to go back to
  FView = std::move(view);
  // Cached sort values belong to the old sort column, and the whole-view count to the old view.
  FSortValues.clear();
  FWholeView = -1;
}

// Success confirms a pending view and drops the saved one; failure under a pending view restores
// it and throws with its own text, the details and SQL state kept.
Result Table::UnderView(const std::string& what, const std::string& sql, const Args& args) const {
  try {
    Result r = FConnection->Exec(what, sql, args.values, args.types, true);
    FOldView.reset();
    return r;
  } catch (const EDBEngineError& e) {
    if (!FOldView) throw;
    // The server refused the view (a column without an order, a value the
    // column cannot hold), or the statement could not run: the view in
    // force before SetView is back.
    FView = std::move(*FOldView);
    FOldView.reset();
    FSortValues.clear();
    FWholeView = -1;
    throw EDBEngineError("Cannot sort or filter the table", e.Details(), e.SqlState());
  }
}

// The first row matching `test` from `from` on in the given direction; when none is there, from
// the start (or end) of the view, and `wrapped` is set only if that found one.
std::optional<Key> Table::Find(const Test& test, const std::optional<Key>& from, bool forward, bool* wrapped) const {
  if (wrapped) *wrapped = false;
  auto first = [&](bool fromKey) -> std::optional<Key> {
    Args args;
    std::string sql =
        "select " + KeyOrder(false) + " from " + FQuoted + " where " + Where(args) + " and " + TestSql(test, args);
    if (fromKey) sql += " and " + Either(Beyond(*from, forward, args));
    // Backwards reads in reversed order, so limit 1 gives the nearest row.
    sql += " order by " + OrderBy(!forward) + " limit 1";
    try {
      Result r = UnderView("Cannot search the table", sql, args);
      if (r.Rows() == 0) return std::nullopt;
      Key key;
      for (int k = 0; k < static_cast<int>(FKeyTypes.size()); ++k) key.push_back(r.Text(0, k));
      return key;
    } catch (const EDBEngineError& e) {
      Rethrow(e);
    }
  };
  if (from) {
    if (std::optional<Key> found = first(true)) return found;
  }
  std::optional<Key> found = first(false);
  if (found && from && wrapped) *wrapped = true;
  return found;
}

std::optional<Row> Table::Read(const Key& key) const {
  std::vector<Row> rows =
      Fetch("Cannot read the table", "select " + FSelectList + " from " + FQuoted + " where " + KeyMatch(1),
            KeyParams(key), FKeyTypes, false);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// The lock counts only while the transaction is open; a lost connection ended it.
bool Table::Locked() const { return FLocked && FConnection->InTransaction(); }

void Table::Unlock() {
  FLocked = false;
  // No transaction, no lock to give up.
  if (!FConnection->InTransaction()) return;
  try {
    FConnection->Exec("Cannot unlock the record", "rollback");
  } catch (const EDBEngineError&) {
    // A connection that failed here has ended its transaction on the
    // server, and its locks with it.
    FConnection->Disconnect();
  }
}

// Starts a transaction and takes the row with FOR UPDATE NOWAIT: a row another session holds fails
// at once as locked, a row that is gone as deleted.
Row Table::Lock(const Key& key) {
  if (FReadOnly)
    throw EDBEngineError("Cannot modify a read-only table", {"Server: " + FConnection->ServerName(), Detail()});
  Unlock();
  std::optional<Result> r;
  try {
    FConnection->Exec("Cannot lock the record", "begin");
    r = FConnection->Exec("Cannot lock the record",
                          "select " + FSelectList + " from " + FQuoted + " where " + KeyMatch(1) + " for update nowait",
                          KeyParams(key), FKeyTypes);
  } catch (const EDBEngineError& e) {
    Unlock();
    if (e.SqlState() == kLockNotAvailable)
      throw EDBEngineError(kRecordLockedText, {"Server: " + FConnection->ServerName(), Detail()});
    Rethrow(e);
  }
  if (r->Rows() == 0) {
    Unlock();
    throw EDBEngineError("Record deleted by another user", {"Server: " + FConnection->ServerName(), Detail()});
  }
  FLocked = true;
  return RowAt(*r, 0);
}

// Savepoint, statement, commit: the commit ends the transaction and the lock with it; a failed
// statement rolls back to the savepoint so the transaction and lock survive, and if that too
// fails, Unlock.
Result Table::Guarded(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                      const std::vector<unsigned>& types) {
  try {
    FConnection->Exec(what, "savepoint pt_change");
    Result r = FConnection->Exec(what, sql, params, types);
    FConnection->Exec(what, "commit");
    FLocked = false;
    return r;
  } catch (const EDBEngineError& e) {
    // A statement that failed is undone; the row's lock stays held while
    // the connection lasts.
    try {
      if (FConnection->InTransaction()) FConnection->Exec(what, "rollback to savepoint pt_change");
    } catch (const EDBEngineError&) {
      Unlock();
    }
    // FLocked follows the transaction: gone when it ended.
    if (!FConnection->InTransaction()) FLocked = false;
    Rethrow(e);
  }
}

// While locked, writes at once; otherwise, or after a lost connection, locks again and refuses
// when the row's stored values differ from `original`.
Row Table::Update(const Row& original, const std::vector<Value>& values) {
  FWholeView = -1;  // a row may join or leave the view
  if (Locked()) {
    try {
      return Write(original, values);
    } catch (const EDBEngineError&) {
      // The connection ended, and the lock with it: take it again below,
      // unless the link went dead (no answer), where another try would
      // only wait as long again.
      if (FConnection->Connected() || FConnection->TimedOut()) throw;
    }
  }
  Row now = Lock(original.key);
  if (now.values != original.values) {
    Unlock();
    throw EDBEngineError("Record changed by another user", {"Server: " + FConnection->ServerName(), Detail(),
                                                            "Cancel the edit to see the stored values"});
  }
  return Write(original, values);
}

// Sets only editable columns whose value changed, numbered in order: two changed columns take $1
// and $2, and the key follows from $3.
Row Table::Write(const Row& original, const std::vector<Value>& values) {
  std::string set;
  std::vector<Value> params;
  std::vector<unsigned> types;
  for (size_t i = 0; i < FColumns.size() && i < values.size(); ++i) {
    if (!FColumns[i].editable || values[i] == original.values[i]) continue;
    params.push_back(values[i]);
    types.push_back(FColumns[i].typeOid);
    set +=
        (set.empty() ? "" : ", ") + FConnection->Identifier(FColumns[i].name) + " = $" + std::to_string(params.size());
  }
  // Nothing changed: no statement, the lock released, `original` returned.
  if (set.empty()) {
    Unlock();
    return original;
  }
  const int first = static_cast<int>(params.size()) + 1;
  for (const std::string& k : original.key) params.emplace_back(k);
  types.insert(types.end(), FKeyTypes.begin(), FKeyTypes.end());
  // returning FSelectList gives the updated row in the layout RowAt reads.
  Result r = Guarded("Cannot write the record",
                     "update " + FQuoted + " set " + set + " where " + KeyMatch(first) + " returning " + FSelectList,
                     params, types);
  return RowAt(r, 0);
}

Row Table::Insert(const std::vector<Value>& values) {
  FWholeView = -1;
  if (FReadOnly)
    throw EDBEngineError("Cannot modify a read-only table", {"Server: " + FConnection->ServerName(), Detail()});
  try {
    std::string names;
    std::vector<Value> params;
    std::vector<unsigned> types;
    for (size_t i = 0; i < FColumns.size() && i < values.size(); ++i) {
      // Null values and columns that are not editable are left to the server's defaults; with none
      // given, default values.
      if (!FColumns[i].editable || !values[i]) continue;
      params.push_back(values[i]);
      types.push_back(FColumns[i].typeOid);
      names += (names.empty() ? "" : ", ") + FConnection->Identifier(FColumns[i].name);
    }
    const std::string sql =
        "insert into " + FQuoted +
        (names.empty() ? " default values" : " (" + names + ") values " + Placeholders(1, int(params.size()))) +
        " returning " + FSelectList;
    Result r = FConnection->Exec("Cannot add the record", sql, params, types);
    return RowAt(r, 0);
  } catch (const EDBEngineError& e) {
    Rethrow(e);
  }
}

void Table::Delete(const Key& key) {
  FWholeView = -1;
  // Takes the lock first if needed; Guarded deletes and commits.
  if (!Locked()) Lock(key);
  Guarded("Cannot delete the record", "delete from " + FQuoted + " where " + KeyMatch(1), KeyParams(key), FKeyTypes);
}

// True for a notification with an empty payload or this table's schema.table, or after a
// reconnect, when notifications may have been missed.
bool Table::TakeChanged() {
  bool reconnected = false;
  bool changed = false;
  for (const std::string& payload : FConnection->TakeNotifications(&reconnected))
    if (payload.empty() || payload == FName) changed = true;
  return changed || reconnected;
}

}  // namespace pg
