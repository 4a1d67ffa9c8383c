#include "pg/table.h"

#include <algorithm>

#include "pg/error.h"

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

constexpr const char* kLockNotAvailable = "55P03";
constexpr const char* kInvalidName = "42602";

void SetKind(Column& c, int typmod) {
  switch (c.typeOid) {
    case kText: c.kind = Kind::String; break;
    case kVarchar:
    case kBpchar:
      c.kind = Kind::String;
      c.width = typmod >= 4 ? typmod - 4 : 0;
      break;
    case kInt2: c.kind = Kind::Number, c.width = 6; break;
    case kInt4: c.kind = Kind::Number, c.width = 11; break;
    case kInt8: c.kind = Kind::Number, c.width = 20; break;
    case kFloat4: c.kind = Kind::Number, c.width = 15; break;
    case kFloat8: c.kind = Kind::Number, c.width = 24; break;
    case kNumeric:
      c.kind = Kind::Number;
      if (typmod >= 4) {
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
  auto notFound = [&] { return Error("Table not found", {"Server: " + c.ServerName(), "Table: " + name}); };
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
  } catch (const Error& e) {
    if (e.SqlState() == kInvalidName) throw notFound();
    throw;
  }
  if (found->Rows() != 1) throw notFound();
  const std::string kind = found->Text(0, 3);
  if (kind != "r" && kind != "p" && kind != "m")
    throw Error(what, {"Server: " + c.ServerName(), "Table: " + name,
                       "Reason: only tables and materialized views can be opened, not views or foreign tables"});
  const std::string oid = found->Text(0, 0);
  t->FOid = static_cast<unsigned>(std::stoul(oid));
  t->FName = found->Text(0, 1) + "." + found->Text(0, 2);
  t->FQuoted = c.Identifier(found->Text(0, 1)) + "." + c.Identifier(found->Text(0, 2));
  const bool writable = kind != "m" && found->Text(0, 4) == "t";

  Result key = c.Exec(what,
                      "select a.attname, a.atttypid from pg_index i "
                      "cross join lateral unnest(i.indkey::int2[]) with ordinality k(attnum, ord) "
                      "join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum "
                      "where i.indrelid = $1 and i.indisprimary order by k.ord",
                      {oid}, {kOid}, true);
  t->FHasKey = key.Rows() > 0;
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
  const std::string keys = t->KeyOrder(false);
  t->FKeyList = "(" + keys + ")";

  Result cols = c.Exec(what,
                       "select attname, atttypid, format_type(atttypid, atttypmod), atttypmod, attgenerated <> '' "
                       "from pg_attribute where attrelid = $1 and attnum > 0 and not attisdropped order by attnum",
                       {oid}, {kOid}, true);
  t->FSelectList = keys;
  for (int i = 0; i < cols.Rows(); ++i) {
    Column col;
    col.name = cols.Text(i, 0);
    col.typeOid = static_cast<unsigned>(std::stoul(cols.Text(i, 1)));
    col.typeName = cols.Text(i, 2);
    SetKind(col, std::stoi(cols.Text(i, 3)));
    col.editable = !t->FReadOnly && col.kind != Kind::Text && cols.Text(i, 4) != "t";
    t->FSelectList += ", " + c.Identifier(col.name);
    t->FColumns.push_back(std::move(col));
  }

  Result trigger = c.Exec(what,
                          "select exists (select 1 from pg_trigger t join pg_proc p on p.oid = t.tgfoid "
                          "where t.tgrelid = $1 and not t.tgisinternal and t.tgenabled <> 'D' "
                          "and p.prosrc ~* 'notify')",
                          {oid}, {kOid}, true);
  t->FNotifies = trigger.Text(0, 0) == "t";
  if (t->FNotifies) c.Listen(kChannel);
  return t;
}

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

[[noreturn]] void Table::Rethrow(const Error& e) const {
  std::vector<std::string> details = e.Details();
  details.insert(details.begin() + (details.empty() ? 0 : 1), Detail());
  throw Error(e.Text(), std::move(details), e.SqlState());
}

std::string Table::CountColumns(int oidParam) const {
  // A table found large is not counted again: its estimate costs one
  // catalogue read.
  const std::string counted =
      FLarge ? std::to_string(kExactLimit)
             : "(select count(*) from (select from " + FQuoted + " limit " + std::to_string(kExactLimit) + ") s)";
  return counted + ", (select reltuples::bigint from pg_class where oid = $" + std::to_string(oidParam) + ")";
}

int64_t Table::CountFrom(const Result& r, int row, int column, bool* exact) const {
  const int64_t rows = std::stoll(r.Text(row, column));
  const int64_t estimate = std::stoll(r.Text(row, column + 1));
  FLarge = rows >= kExactLimit;
  if (exact) *exact = !FLarge;
  return FLarge ? std::max(rows, estimate) : rows;
}

int64_t Table::RowCount(bool* exact) const {
  try {
    Result r =
        FConnection->Exec("Cannot read the table", "select " + CountColumns(1), {std::to_string(FOid)}, {kOid}, true);
    return CountFrom(r, 0, 0, exact);
  } catch (const Error& e) {
    Rethrow(e);
  }
}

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
  } catch (const Error& e) {
    Rethrow(e);
  }
}

int64_t Table::PositionOf(const Key& key) const {
  try {
    Result r = FConnection->Exec("Cannot read the table",
                                 "select count(*) from (select from " + FQuoted + " where " + FKeyList + " < " +
                                     Placeholders(1, static_cast<int>(key.size())) + " limit " +
                                     std::to_string(kExactLimit) + ") s",
                                 KeyParams(key), FKeyTypes, true);
    const int64_t counted = std::stoll(r.Text(0, 0));
    if (counted < kExactLimit) return counted;
  } catch (const Error& e) {
    Rethrow(e);
  }
  const auto range = KeyRange();
  if (!range || range->second <= range->first) return -1;
  const double fraction = (std::stod(key.at(0)) - range->first) / (range->second - range->first);
  return static_cast<int64_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(RowCount()));
}

std::vector<Row> Table::At(int64_t position, int n) const {
  if (position < 0) position = 0;
  std::vector<Row> rows;
  const std::string order = KeyOrder(false);
  const auto range = position >= kExactLimit ? KeyRange() : std::nullopt;
  if (range) {
    const double fraction = static_cast<double>(position) / static_cast<double>(std::max<int64_t>(RowCount(), 1));
    const double target = range->first + std::min(fraction, 1.0) * (range->second - range->first);
    // The target in the key's own type, so that the key's index serves it.
    const bool integral = FKeyTypes[0] == kInt2 || FKeyTypes[0] == kInt4 || FKeyTypes[0] == kInt8;
    const std::string value = integral ? std::to_string(static_cast<long long>(target)) : std::to_string(target);
    rows = Fetch("Cannot read the table",
                 "select " + FSelectList + " from " + FQuoted + " where " + order + " >= $1 order by " + order +
                     " limit " + std::to_string(n),
                 {value}, FKeyTypes, false);
  } else {
    rows = Fetch("Cannot read the table",
                 "select " + FSelectList + " from " + FQuoted + " order by " + order + " limit " + std::to_string(n) +
                     " offset " + std::to_string(position),
                 {}, {}, false);
  }
  return rows.empty() ? Last(n) : rows;
}

Value Table::Normalize(int column, const std::string& text) const {
  const Column& c = FColumns.at(static_cast<size_t>(column));
  try {
    // The type as the catalogue writes it (format_type), so that its
    // length and scale apply as they do to a stored value.
    Result r = FConnection->Exec("Invalid value for the field " + c.name,
                                 "select cast($1::text as " + c.typeName + ")::text", {text}, {kText}, true);
    return r.Get(0, 0);
  } catch (const Error& e) {
    Rethrow(e);
  }
}

Row Table::RowAt(const Result& r, int row) const {
  Row out;
  const int keys = static_cast<int>(FKeyTypes.size());
  for (int k = 0; k < keys; ++k) out.key.push_back(r.Text(row, k));
  for (size_t c = 0; c < FColumns.size(); ++c) out.values.push_back(r.Get(row, keys + static_cast<int>(c)));
  return out;
}

std::string Table::KeyOrder(bool descending) const {
  std::string out;
  for (const std::string& k : FKeyColumns) out += (out.empty() ? "" : ", ") + k + (descending ? " desc" : "");
  return out;
}

std::vector<Value> Table::KeyParams(const Key& key) const { return {key.begin(), key.end()}; }

std::string Table::KeyMatch(int firstParam) const {
  return FKeyList + " = " + Placeholders(firstParam, static_cast<int>(FKeyTypes.size()));
}

std::vector<Row> Table::Fetch(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                              const std::vector<unsigned>& types, bool reverse) const {
  try {
    Result r = FConnection->Exec(what, sql, params, types, true);
    std::vector<Row> rows;
    for (int i = 0; i < r.Rows(); ++i) rows.push_back(RowAt(r, i));
    if (reverse) std::reverse(rows.begin(), rows.end());
    return rows;
  } catch (const Error& e) {
    Rethrow(e);
  }
}

std::vector<Row> Table::First(int n) const {
  return Fetch(
      "Cannot read the table",
      "select " + FSelectList + " from " + FQuoted + " order by " + KeyOrder(false) + " limit " + std::to_string(n), {},
      {}, false);
}

std::vector<Row> Table::Last(int n) const {
  return Fetch(
      "Cannot read the table",
      "select " + FSelectList + " from " + FQuoted + " order by " + KeyOrder(true) + " limit " + std::to_string(n), {},
      {}, true);
}

std::vector<Row> Table::After(const Key& key, int n) const {
  return Fetch("Cannot read the table",
               "select " + FSelectList + " from " + FQuoted + " where " + FKeyList + " > " +
                   Placeholders(1, static_cast<int>(key.size())) + " order by " + KeyOrder(false) + " limit " +
                   std::to_string(n),
               KeyParams(key), FKeyTypes, false);
}

std::vector<Row> Table::Before(const Key& key, int n) const {
  return Fetch("Cannot read the table",
               "select " + FSelectList + " from " + FQuoted + " where " + FKeyList + " < " +
                   Placeholders(1, static_cast<int>(key.size())) + " order by " + KeyOrder(true) + " limit " +
                   std::to_string(n),
               KeyParams(key), FKeyTypes, true);
}

std::vector<Row> Table::Around(const Key& key, int before, int after, int64_t* count) const {
  const int keys = static_cast<int>(key.size());
  const std::string params = Placeholders(1, keys);
  const std::string order = KeyOrder(false);
  const std::string from = "(select " + FSelectList + " from " + FQuoted + " where " + FKeyList;
  // The key columns come first in every row: the whole is ordered by them
  // by position. The count, when asked for, follows the columns.
  std::string positions;
  for (int i = 1; i <= keys; ++i) positions += (i > 1 ? ", " : "") + std::to_string(i);
  std::vector<Value> values = KeyParams(key);
  std::vector<unsigned> types = FKeyTypes;
  if (count) {
    values.emplace_back(std::to_string(FOid));
    types.push_back(kOid);
  }
  try {
    Result r = FConnection->Exec("Cannot read the table",
                                 "select w.*" + (count ? ", " + CountColumns(keys + 1) : std::string()) + " from (" +
                                     from + " < " + params + " order by " + KeyOrder(true) + " limit " +
                                     std::to_string(std::max(before, 0)) + ") union all " + from + " = " + params +
                                     ") union all " + from + " > " + params + " order by " + order + " limit " +
                                     std::to_string(std::max(after, 0)) + ")) w order by " + positions,
                                 values, types, true);
    std::vector<Row> rows;
    for (int i = 0; i < r.Rows(); ++i) rows.push_back(RowAt(r, i));
    if (count) *count = r.Rows() > 0 ? CountFrom(r, 0, keys + static_cast<int>(FColumns.size())) : -1;
    return rows;
  } catch (const Error& e) {
    Rethrow(e);
  }
}

std::optional<Row> Table::Read(const Key& key) const {
  std::vector<Row> rows =
      Fetch("Cannot read the table", "select " + FSelectList + " from " + FQuoted + " where " + KeyMatch(1),
            KeyParams(key), FKeyTypes, false);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

bool Table::Locked() const { return FLocked && FConnection->InTransaction(); }

void Table::Unlock() {
  FLocked = false;
  if (!FConnection->InTransaction()) return;
  try {
    FConnection->Exec("Cannot unlock the record", "rollback");
  } catch (const Error&) {
    // A connection that failed here has ended its transaction on the
    // server, and its locks with it.
    FConnection->Disconnect();
  }
}

Row Table::Lock(const Key& key) {
  if (FReadOnly) throw Error("Cannot modify a read-only table", {"Server: " + FConnection->ServerName(), Detail()});
  Unlock();
  std::optional<Result> r;
  try {
    FConnection->Exec("Cannot lock the record", "begin");
    r = FConnection->Exec("Cannot lock the record",
                          "select " + FSelectList + " from " + FQuoted + " where " + KeyMatch(1) + " for update nowait",
                          KeyParams(key), FKeyTypes);
  } catch (const Error& e) {
    Unlock();
    if (e.SqlState() == kLockNotAvailable)
      throw Error("Record locked by another user", {"Server: " + FConnection->ServerName(), Detail()});
    Rethrow(e);
  }
  if (r->Rows() == 0) {
    Unlock();
    throw Error("Record deleted by another user", {"Server: " + FConnection->ServerName(), Detail()});
  }
  FLocked = true;
  return RowAt(*r, 0);
}

Result Table::Guarded(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                      const std::vector<unsigned>& types) {
  try {
    FConnection->Exec(what, "savepoint pt_change");
    Result r = FConnection->Exec(what, sql, params, types);
    FConnection->Exec(what, "commit");
    FLocked = false;
    return r;
  } catch (const Error& e) {
    // A statement that failed is undone; the row's lock stays held while
    // the connection lasts.
    try {
      if (FConnection->InTransaction()) FConnection->Exec(what, "rollback to savepoint pt_change");
    } catch (const Error&) {
      Unlock();
    }
    if (!FConnection->InTransaction()) FLocked = false;
    Rethrow(e);
  }
}

Row Table::Update(const Row& original, const std::vector<Value>& values) {
  if (Locked()) {
    try {
      return Write(original, values);
    } catch (const Error&) {
      // The connection ended, and the lock with it: take it again below,
      // unless the link went dead (no answer), where another try would
      // only wait as long again.
      if (FConnection->Connected() || FConnection->TimedOut()) throw;
    }
  }
  Row now = Lock(original.key);
  if (now.values != original.values) {
    Unlock();
    throw Error("Record changed by another user",
                {"Server: " + FConnection->ServerName(), Detail(), "Cancel the edit to see the stored values"});
  }
  return Write(original, values);
}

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
  if (set.empty()) {
    Unlock();
    return original;
  }
  const int first = static_cast<int>(params.size()) + 1;
  for (const std::string& k : original.key) params.emplace_back(k);
  types.insert(types.end(), FKeyTypes.begin(), FKeyTypes.end());
  Result r = Guarded("Cannot write the record",
                     "update " + FQuoted + " set " + set + " where " + KeyMatch(first) + " returning " + FSelectList,
                     params, types);
  return RowAt(r, 0);
}

Row Table::Insert(const std::vector<Value>& values) {
  if (FReadOnly) throw Error("Cannot modify a read-only table", {"Server: " + FConnection->ServerName(), Detail()});
  try {
    std::string names;
    std::vector<Value> params;
    std::vector<unsigned> types;
    for (size_t i = 0; i < FColumns.size() && i < values.size(); ++i) {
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
  } catch (const Error& e) {
    Rethrow(e);
  }
}

void Table::Delete(const Key& key) {
  if (!Locked()) Lock(key);
  Guarded("Cannot delete the record", "delete from " + FQuoted + " where " + KeyMatch(1), KeyParams(key), FKeyTypes);
}

bool Table::TakeChanged() {
  bool reconnected = false;
  bool changed = false;
  for (const std::string& payload : FConnection->TakeNotifications(&reconnected))
    if (payload.empty() || payload == FName) changed = true;
  return changed || reconnected;
}

}  // namespace pg
