// Rows of a PostgreSQL table as the data sets see them. Keys are the primary
// key's values in text form, packed into one opaque string; values cross in
// the interface's forms (dates YYYYMMDD, logicals T/F), converted here from
// and to the server's ISO forms.

#include "data/pg_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/errors.h"
#include "data/engine_util.h"
#include "pg/table.h"

namespace {

// Each part as four bytes of length, then its bytes.
TRowKey Packed(const pg::Key& key) {
  TRowKey out;
  for (const std::string& part : key) {
    AppendKeyNumber(out, static_cast<uint32_t>(part.size()));
    out += part;
  }
  return out;
}

pg::Key Unpacked(const TRowKey& key) {
  pg::Key out;
  size_t p = 0;
  while (p + 4 <= key.size()) {
    const uint32_t n = KeyNumberAt(key, p);
    p += 4;
    if (n > key.size() - p) break;
    out.push_back(key.substr(p, n));
    p += n;
  }
  if (p != key.size() || out.empty()) throw EDBEngineError("Record does not exist", {"The key is damaged"});
  return out;
}

TFieldKind KindOf(pg::Kind kind) {
  switch (kind) {
    case pg::Kind::String: return TFieldKind::fkString;
    case pg::Kind::Number: return TFieldKind::fkNumber;
    case pg::Kind::Date: return TFieldKind::fkDate;
    case pg::Kind::Logical: return TFieldKind::fkLogical;
    case pg::Kind::Text: break;
  }
  return TFieldKind::fkText;
}

bool IsoDate(const std::string& v) { return v.size() == 10 && v[4] == '-' && v[7] == '-'; }
bool Digits(const std::string& v) { return v.find_first_not_of("0123456789") == std::string::npos; }

// The server's form of a value to the interface's.
TFieldValue Shown(pg::Kind kind, const pg::Value& value) {
  if (!value) return value;
  if (kind == pg::Kind::Date && IsoDate(*value)) return value->substr(0, 4) + value->substr(5, 2) + value->substr(8, 2);
  if (kind == pg::Kind::Logical) return std::string(*value == "t" ? "T" : "F");
  return value;
}

// The interface's form of a value to the server's: YYYYMMDD becomes
// YYYY-MM-DD (other date forms go as typed, for the server to read), and a
// logical T/F becomes true/false.
pg::Value Stored(pg::Kind kind, const TFieldValue& value) {
  if (!value) return value;
  if (kind == pg::Kind::Date && value->size() == 8 && Digits(*value))
    return value->substr(0, 4) + "-" + value->substr(4, 2) + "-" + value->substr(6, 2);
  if (kind == pg::Kind::Logical) {
    if (*value == "T") return std::string("true");
    if (*value == "F") return std::string("false");
  }
  return value;
}

class PgEngineTable final : public TEngineTable {
 public:
  explicit PgEngineTable(std::unique_ptr<pg::Table> table) : FTable(std::move(table)) {
    for (const pg::Column& c : FTable->Columns())
      FFields.push_back(TEngineField{.name = c.name,
                                     .kind = KindOf(c.kind),
                                     .size = c.width,
                                     .displayWidth = c.width > 0 ? c.width : 20,
                                     .readOnly = !c.editable});
    // Positions on a server are never cheap: the data set walks from the
    // rows it holds, and the count is the planner's estimate.
    FFeatures.exactCount = false;
    FFeatures.canModify = !FTable->ReadOnly();
    FFeatures.notifies = FTable->Notifies();
    if (!FTable->HasPrimaryKey())
      FFeatures.readOnlyReason = "no primary key";
    else if (FTable->ReadOnly())
      FFeatures.readOnlyReason = "no right to change it";
  }

  const std::vector<TEngineField>& Fields() const override { return FFields; }
  const TEngineFeatures& Features() const override { return FFeatures; }
  std::string Description() const override {
    return FTable->GetConnection().ServerName() + ", table " + FTable->Name();
  }

  int64_t RowCount() override { return FTable->RowCount(); }
  bool CountExact() override { return FTable->LastCountExact(); }
  int64_t PositionOf(const TRowKey& key) override {
    // An estimate, and read for the scroll bar only: one a few seconds old
    // will do.
    const auto now = std::chrono::steady_clock::now();
    if (key == FPositionKey && now - FPositionAt < std::chrono::seconds(5)) return FPosition;
    FPosition = FTable->PositionOf(Unpacked(key));
    FPositionKey = key;
    FPositionAt = now;
    return FPosition;
  }

  std::vector<TEngineRow> FetchFirst(int count) override {
    return Rows([&] { return FTable->First(count); });
  }
  std::vector<TEngineRow> FetchLast(int count) override {
    return Rows([&] { return FTable->Last(count); });
  }
  std::vector<TEngineRow> FetchAfter(const TRowKey& key, int count) override {
    return Rows([&] { return FTable->After(Unpacked(key), count); });
  }
  std::vector<TEngineRow> FetchBefore(const TRowKey& key, int count) override {
    return Rows([&] { return FTable->Before(Unpacked(key), count); });
  }
  std::vector<TEngineRow> FetchAt(int64_t position, int count) override {
    return Rows([&] { return FTable->At(position, count); });
  }
  std::vector<TEngineRow> FetchWindow(const TRowKey& key, int before, int after) override {
    return Rows([&] { return FTable->Around(Unpacked(key), before, after); });
  }
  std::optional<TEngineRow> FetchRow(const TRowKey& key) override {
    std::optional<pg::Row> row = FTable->Read(Unpacked(key));
    if (!row) return std::nullopt;
    return RowOf(*row);
  }

  TFieldValue NormalizeValue(int field, const std::string& text) const override {
    const pg::Column& column = FTable->Columns().at(static_cast<size_t>(field));
    const pg::Kind kind = column.kind;
    auto refused = [&](const std::string& what, std::vector<std::string> more = {}) {
      std::vector<std::string> details{"Field: " + column.name, "Value: " + text};
      details.insert(details.end(), more.begin(), more.end());
      return EDBEngineError(what, std::move(details));
    };
    if (text.empty() && kind != pg::Kind::String) return std::nullopt;
    if (kind == pg::Kind::Logical) {
      // As a dBASE logical takes it: T, Y or 1 is true; F, N or 0 false.
      const char c = text.size() == 1 ? static_cast<char>(text[0] & ~0x20) : 0;
      if (c == 'T' || c == 'Y' || text == "1") return std::string("T");
      if (c == 'F' || c == 'N' || text == "0") return std::string("F");
      throw refused("Not a valid logical value (expected T or F)");
    }
    // Dates as the interface writes them, or in ISO form; not the server's
    // other forms ("tomorrow", "1/2/2024"), whose meaning depends on the day
    // or on settings.
    if (kind == pg::Kind::Date && !(text.size() == 8 && Digits(text)) &&
        !(IsoDate(text) && Digits(text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2))))
      throw refused("Not a valid date (expected YYYYMMDD)");
    try {
      return Shown(kind, FTable->Normalize(field, *Stored(kind, text)));
    } catch (const EDBEngineError& e) {
      // Class 22: the server could not take the value. Anything else is a
      // fault of the connection or the server, reported as such.
      if (e.SqlState().substr(0, 2) != "22") throw;
      const char* what = kind == pg::Kind::Number ? "Not a valid number"
                         : kind == pg::Kind::Date ? "Not a valid date"
                                                  : "Not a valid value";
      std::vector<std::string> reason(e.Details().begin() + std::min<size_t>(1, e.Details().size()), e.Details().end());
      throw refused(what, reason);
    }
  }

  TEngineRow LockRow(const TRowKey& key) override {
    FLocked = FTable->Lock(Unpacked(key));
    FLockedKey = key;
    return RowOf(FLocked);
  }

  void UnlockRow(const TRowKey& key) noexcept override {
    if (key != FLockedKey) return;
    FLockedKey.clear();
    try {
      FTable->Unlock();
    } catch (...) {
      // The lock goes with the connection at the latest.
    }
  }

  void UpdateRow(const TRowKey& key, const std::vector<TFieldChange>& changes) override {
    CheckLocked(key);
    std::vector<pg::Value> values = FLocked.values;
    for (const TFieldChange& c : changes) values.at(size_t(c.field)) = Stored(Kind(c.field), c.value);
    FTable->Update(FLocked, values);
    FLockedKey.clear();
  }

  TRowKey InsertRow(const std::vector<TFieldChange>& values) override {
    std::vector<pg::Value> row(FFields.size());
    for (const TFieldChange& c : values) row.at(size_t(c.field)) = Stored(Kind(c.field), c.value);
    return Packed(FTable->Insert(row).key);
  }

  void DeleteRow(const TRowKey& key) override {
    CheckLocked(key);
    FTable->Delete(Unpacked(key));
    FLockedKey.clear();
  }

  void Cancel() noexcept override { FTable->GetConnection().Cancel(); }
  void ClearCancel() noexcept override { FTable->GetConnection().ClearCancel(); }

  void Refresh() override {
    FPositionKey.clear();
    FTable->Forget();
  }

  void SetView(const TRowView& view) override {
    pg::View v;
    for (const TRowTest& t : view.filter) v.filter.push_back(TestOf(t));
    if (view.sortField < -1 || view.sortField >= static_cast<int>(FFields.size()))
      throw EDBEngineError("Cannot sort or filter the table", {Description(), "Reason: no such field"});
    v.sortColumn = view.sortField;
    v.descending = view.descending;
    // The table checks a view at its first read and puts the last view that
    // passed back when that fails: both are kept here, to tell which is in
    // force.
    if (!(FTable->GetView() == FShown.table)) FShown = FSettled;  // put back
    const bool checked = FTable->ViewChecked();
    FTable->SetView(v);
    if (checked) FSettled = std::move(FShown);
    FShown = {std::move(v), view};
    FPositionKey.clear();
  }
  const TRowView& View() const override { return FTable->GetView() == FShown.table ? FShown.row : FSettled.row; }
  void PinRow(const TRowKey& key) override {
    FTable->Pin(key.empty() ? std::nullopt : std::optional<pg::Key>(Unpacked(key)));
  }
  std::optional<TRowKey> Find(const TRowTest& test, const TRowKey& from, bool forward, bool* wrapped) override {
    const pg::Test t = TestOf(test);
    const std::optional<pg::Key> found =
        FTable->Find(t, from.empty() ? std::nullopt : std::optional<pg::Key>(Unpacked(from)), forward, wrapped);
    if (!found) return std::nullopt;
    return Packed(*found);
  }

  TPollResult Poll(const TPollRequest& held) override {
    try {
      return Polled(held);
    } catch (const EDBEngineError&) {
      // Kept, so that polls while the server stays away give this same
      // fault rather than a new one each.
      FPollFault = std::current_exception();
      throw;
    }
  }

 private:
  // A poll runs on the window's timer: no statement of it waits longer
  // than this, and it never waits on a connect.
  static constexpr std::chrono::milliseconds kPollWait{2000};
  // The pause after a failed background attempt to reconnect, doubling
  // up to the longest.
  static constexpr std::chrono::milliseconds kFirstBackoff{1000};
  static constexpr std::chrono::milliseconds kLongestBackoff{8000};

  TPollResult Polled(const TPollRequest& held) {
    pg::Connection& c = FTable->GetConnection();
    pg::Connection::ShortDeadline wait(c, kPollWait);
    bool changed = true;
    if (c.Connected()) {
      // With a notifying trigger, a poll reads what the server sent and
      // costs no statement when nothing changed.
      changed = FTable->TakeChanged() || !FFeatures.notifies;
    }
    if (!c.Connected()) {
      // The connection is gone: it is made again in the background, each
      // poll moving the attempt on without waiting, and with a pause after
      // each attempt that failed. Meanwhile the poll gives the fault it
      // met (the user's next action reports it once).
      const auto now = std::chrono::steady_clock::now();
      if (!c.Connecting() && now < FNextAttempt) return Pending();
      try {
        if (!c.ConnectInBackground()) return Pending();
      } catch (const EDBEngineError&) {
        FBackoff = std::clamp(FBackoff * 2, kFirstBackoff, kLongestBackoff);
        FNextAttempt = std::chrono::steady_clock::now() + FBackoff;
        throw;
      }
      FBackoff = std::chrono::milliseconds(0);
      FTable->TakeChanged();
      changed = true;  // notices may have been missed meanwhile
    }
    TPollResult out;
    if (changed) out = ReadAround(held);
    FPollFault = nullptr;
    return out;
  }
  // The rows held, read again: while the current row is still there, the
  // rows around it and the count in one statement; otherwise as every
  // engine reads them.
  TPollResult ReadAround(const TPollRequest& held) {
    const int size = static_cast<int>(held.window.size());
    if (held.current < 0 || held.current >= size || !held.others.empty()) return ReadHeld(held);
    const TRowKey& key = held.window[static_cast<size_t>(held.current)];
    const int before = held.current;
    const int after = size - 1 - held.current + std::max(held.ahead, 0);
    TPollResult out;
    int64_t count = -1;
    out.window = Rows([&] { return FTable->Around(Unpacked(key), before, after, &count); });
    out.current = -1;
    for (size_t i = 0; i < out.window.size(); ++i)
      if (out.window[i].key == key) out.current = static_cast<int>(i);
    if (out.current < 0) return ReadHeld(held);  // gone: its neighbour takes its place
    out.changed = true;
    out.count = count >= 0 ? count : RowCount();
    out.atEnd = static_cast<int>(out.window.size()) - 1 - out.current < after;
    const int64_t at = PositionOf(key);
    out.position = at < 0 ? -1 : std::max<int64_t>(0, at - out.current);
    return out;
  }
  // A poll while a reconnect is under way: the fault met before, or no
  // change when there was none (the user's own action lost the connection
  // and was told so).
  TPollResult Pending() const {
    if (FPollFault) std::rethrow_exception(FPollFault);
    return TPollResult{};
  }

  pg::Kind Kind(int field) const { return FTable->Columns().at(static_cast<size_t>(field)).kind; }
  // A test in the table's terms: an equality's value in the server's form.
  pg::Test TestOf(const TRowTest& t) const {
    if (t.field < -1 || t.field >= static_cast<int>(FFields.size()) ||
        (t.kind == TRowTest::Kind::tkEquals && t.field < 0))
      throw EDBEngineError("Cannot sort or filter the table", {Description(), "Reason: no such field"});
    pg::Test out;
    out.column = t.field;
    out.text = t.text;
    out.matchCase = t.matchCase;
    out.match = t.match == TMatchKind::mkStartsWith ? pg::Match::StartsWith
                : t.match == TMatchKind::mkWhole    ? pg::Match::Whole
                                                    : pg::Match::Contains;
    if (t.kind == TRowTest::Kind::tkEquals) {
      out.equals = true;
      out.value = Stored(Kind(t.field), t.value);
    }
    return out;
  }
  void CheckLocked(const TRowKey& key) const {
    if (key != FLockedKey || FLockedKey.empty())
      throw EDBEngineError("Record is not locked for editing", {Description()});
  }
  TEngineRow RowOf(const pg::Row& row) const {
    TEngineRow out;
    out.key = Packed(row.key);
    out.values.reserve(row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) out.values.push_back(Shown(Kind(int(i)), row.values[i]));
    return out;
  }
  template <class Fn>
  std::vector<TEngineRow> Rows(Fn&& fn) {
    std::vector<TEngineRow> out;
    for (const pg::Row& r : fn()) out.push_back(RowOf(r));
    return out;
  }

  std::unique_ptr<pg::Table> FTable;
  std::vector<TEngineField> FFields;
  // The view asked for last, and the last one the server took (which the
  // table puts back when a new one fails), in both forms.
  struct ViewForms {
    pg::View table;
    TRowView row;
  };
  ViewForms FShown, FSettled;
  TEngineFeatures FFeatures;
  TRowKey FLockedKey;
  pg::Row FLocked;       // the locked row as the lock read it
  TRowKey FPositionKey;  // the last position read, for a few seconds
  int64_t FPosition = -1;
  std::chrono::steady_clock::time_point FPositionAt;
  std::exception_ptr FPollFault;
  std::chrono::steady_clock::time_point FNextAttempt;
  std::chrono::milliseconds FBackoff{0};
};

class PgDriver final : public TEngineDriver {
 public:
  explicit PgDriver(const std::string& uri) : FConnection(std::make_shared<pg::Connection>(uri)) {}
  std::unique_ptr<TEngineTable> OpenTable(const std::string& name) override {
    return std::make_unique<PgEngineTable>(pg::Table::Open(FConnection, name));
  }

 private:
  std::shared_ptr<pg::Connection> FConnection;
};

}  // namespace

std::unique_ptr<TEngineDriver> OpenPgDriver(const std::string& uri) { return std::make_unique<PgDriver>(uri); }

void RegisterPgEngine() {
  for (const char* scheme : {"postgresql", "postgres"})
    RegisterEngineDriver(scheme, [](const std::string& uri) { return OpenPgDriver(uri); });
}
