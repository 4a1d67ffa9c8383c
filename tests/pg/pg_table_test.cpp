// A table on the server: names resolved safely, columns typed, rows paged by
// key, and locks, updates, inserts and deletes as another client sees them
// (read back with psql).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pg/table.h"
#include "support/patience.h"
#include "support/pg_server_env.h"

using ptest::Server;
using testing::HasSubstr;

namespace {

// Each test starts from a rebuilt schema t holding t.pictures with 25 rows. Every Open makes its
// own connection through Connect, so two tables opened in one test act as two separate clients: a
// row one of them locks is "locked by another user" to the other.
class PgTable : public testing::Test {
 protected:
  void SetUp() override {
    // The cascade drop also removes the tables and trigger function that earlier tests added to t.
    // For row i, name is 'row i', pict1 is 'p<i>.bmp', qty is i, born is 2024-01-01 plus i days,
    // and ok is true only for even i. pict2, price and data stay null, and the server computes
    // twice as qty * 2. For example, id 1 gets born 2024-01-02 and ok false, which is what the
    // column test reads back.
    Server().Psql(
        "drop schema if exists t cascade; create schema t;"
        "create table t.pictures (id serial primary key, name varchar(40), pict1 text, pict2 text,"
        "  price numeric(8,2), qty integer, born date, ok boolean, stamp timestamp, data bytea,"
        "  twice integer generated always as (qty * 2) stored);"
        "insert into t.pictures (name, pict1, qty, born, ok, stamp)"
        "  select 'row ' || i, 'p' || i || '.bmp', i, date '2024-01-01' + i, i % 2 = 0, timestamp '2024-05-06 07:08:09'"
        "  from generate_series(1, 25) i;");
  }
  // The connection is shared with the table it is passed to, and a new one is made on every call,
  // so tables never share a server session.
  std::shared_ptr<pg::Connection> Connect() { return std::make_shared<pg::Connection>(Server().Uri()); }
  std::unique_ptr<pg::Table> Open(const std::string& name = "t.pictures") { return pg::Table::Open(Connect(), name); }

  // key.at(0) throws on a row with an empty key, so this suits tables with at least one key
  // column.
  static std::vector<std::string> Firsts(const std::vector<pg::Row>& rows) {
    std::vector<std::string> out;
    for (const pg::Row& r : rows) out.push_back(r.key.at(0));
    return out;
  }
  // Ends the server process behind a table's connection, as a lost network
  // or a killed program would, and waits until it has gone: the signal alone
  // returns before the process has let go of its locks.
  static void EndBackend(pg::Table& table) {
    // The second argument makes pg_terminate_backend wait up to 10000 ms for the process to exit,
    // and psql prints "t" only when it did. A failing ASSERT here returns from this helper, not
    // from the calling test.
    const std::string pid = std::to_string(table.GetConnection().BackendPid());
    ASSERT_EQ(Server().Psql("select pg_terminate_backend(" + pid + ", 10000)"), "t");
  }
  // Returns the short text of an EDBEngineError, or an empty string when fn throws nothing;
  // exceptions of any other type pass through to the test.
  static std::string ErrorText(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const EDBEngineError& e) {
      return e.Text();
    }
    return "";
  }
};

TEST_F(PgTable, ColumnsAreTypedAndFoundIgnoringCase) {
  auto table = Open();
  EXPECT_EQ(table->Name(), "t.pictures");
  EXPECT_FALSE(table->ReadOnly());
  struct Expect {
    const char* name;
    pg::Kind kind;
    int width;
    bool editable;
  };
  // One entry per column in table order. The timestamp and bytea columns come back as Text and are
  // not editable, and neither is the generated column twice.
  const Expect expected[] = {
      {"id", pg::Kind::Number, 11, true},     {"name", pg::Kind::String, 40, true},
      {"pict1", pg::Kind::String, 0, true},   {"pict2", pg::Kind::String, 0, true},
      {"price", pg::Kind::Number, 10, true},  {"qty", pg::Kind::Number, 11, true},
      {"born", pg::Kind::Date, 10, true},     {"ok", pg::Kind::Logical, 1, true},
      {"stamp", pg::Kind::Text, 0, false},    {"data", pg::Kind::Text, 0, false},
      {"twice", pg::Kind::Number, 11, false},
  };
  ASSERT_EQ(table->Columns().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const pg::Column& c = table->Columns()[i];
    EXPECT_EQ(c.name, expected[i].name);
    EXPECT_EQ(c.kind, expected[i].kind) << c.name;
    EXPECT_EQ(c.width, expected[i].width) << c.name;
    EXPECT_EQ(c.editable, expected[i].editable) << c.name;
  }
  // The lookup ignores case, and -1 means no column by that name.
  EXPECT_EQ(table->ColumnIndex("PICT1"), 2);
  EXPECT_EQ(table->ColumnIndex("Pict2"), 3);
  EXPECT_EQ(table->ColumnIndex("pict3"), -1);
  // Values in the server's ISO forms.
  const pg::Row row = table->First(1).at(0);
  EXPECT_EQ(row.values[6], "2024-01-02");
  EXPECT_EQ(row.values[7], "f");
  EXPECT_EQ(row.values[8], "2024-05-06 07:08:09");
  EXPECT_EQ(row.values[3], std::nullopt);
}

TEST_F(PgTable, NamesAreResolvedAsSqlDoesAndNeverRun) {
  Server().Psql(
      "create table t.victim (id int primary key); create table t.\"Mixed Case\" (id int primary key);"
      "create table t.\"x\"\"; drop table t.victim; --\" (id int primary key);"
      "set search_path = t; create view t.v as select 1 as id;");
  // A quoted name keeps its case and space, while an unquoted one folds to lower case, so
  // T.PICTURES opens t.pictures.
  EXPECT_EQ(Open("t.\"Mixed Case\"")->Name(), "t.Mixed Case");
  EXPECT_EQ(Open("T.PICTURES")->Name(), "t.pictures");
  // Each name is either a quoting trick, a table that does not exist, or empty. All of them must
  // fail the same way without running anything, and the count on the next line shows t.victim
  // still exists.
  for (const char* name : {"x\"; drop table t.victim; --", "t.x\"; drop table t.victim; --",
                           "t.pictures; drop table t.victim", "nosuch", "t.nosuch", ""})
    EXPECT_EQ(ErrorText([&] { Open(name); }), "Table not found") << name;
  EXPECT_EQ(Server().Psql("select count(*) from pg_tables where schemaname = 't' and tablename = 'victim'"), "1");
  // A view resolves as a name but is refused with a different message than a missing table.
  EXPECT_EQ(ErrorText([&] { Open("t.v"); }), "Cannot open the table");
}

TEST_F(PgTable, RowsArePagedInKeyOrder) {
  auto table = Open();
  using V = std::vector<std::string>;
  EXPECT_EQ(Firsts(table->First(3)), (V{"1", "2", "3"}));
  EXPECT_EQ(Firsts(table->After({"3"}, 2)), (V{"4", "5"}));
  EXPECT_EQ(Firsts(table->Last(3)), (V{"23", "24", "25"}));
  EXPECT_EQ(Firsts(table->Before({"23"}, 2)), (V{"21", "22"}));
  // Only one row lies before key 2, so asking for 5 gives just that row.
  EXPECT_EQ(Firsts(table->Before({"2"}, 5)), (V{"1"}));
  EXPECT_TRUE(table->After({"25"}, 5).empty());
  // A key that is gone still places the page.
  Server().Psql("delete from t.pictures where id = 10");
  // Paging places itself by the key's value, not by finding the row, so the deleted key 10 still
  // leads to 11, while Read of it finds nothing.
  EXPECT_EQ(Firsts(table->After({"10"}, 1)), (V{"11"}));
  EXPECT_FALSE(table->Read({"10"}));
  EXPECT_EQ(table->Read({"11"})->values[1], "row 11");

  // A key of two columns orders by both, as a row value.
  Server().Psql(
      "create table t.two (a int, b text, v text, primary key (a, b));"
      "insert into t.two values (2, 'a', 'x'), (1, 'b', 'y'), (1, 'a', 'z'), (2, 'b', 'w')");
  auto two = Open("t.two");
  std::vector<pg::Key> keys;
  for (const pg::Row& r : two->First(10)) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<pg::Key>{{"1", "a"}, {"1", "b"}, {"2", "a"}, {"2", "b"}}));
  EXPECT_EQ(two->After({"1", "b"}, 1).at(0).key, (pg::Key{"2", "a"}));
  EXPECT_EQ(two->Before({"2", "a"}, 1).at(0).key, (pg::Key{"1", "b"}));
}

// Key columns are quoted one by one: a name holding ", " (legal when quoted)
// stays one column in every statement, paging both ways and locking.
TEST_F(PgTable, AKeyColumnNamedWithACommaIsOneColumn) {
  // For i from 0 to 9 the key is (i / 2, 'k' || i % 2) and v is 'v' || i. For example, key (3, k1)
  // is i = 7, so its v, at values index 2, is "v7".
  Server().Psql(
      "create table t.odd (\"a, b\" int, \"c\" text, v text, primary key (\"a, b\", c));"
      "insert into t.odd select i / 2, 'k' || i % 2, 'v' || i from generate_series(0, 9) i");
  auto table = Open("t.odd");
  using K = std::vector<pg::Key>;
  auto keys = [](const std::vector<pg::Row>& rows) {
    K out;
    for (const pg::Row& r : rows) out.push_back(r.key);
    return out;
  };
  EXPECT_EQ(keys(table->First(2)), (K{{"0", "k0"}, {"0", "k1"}}));
  EXPECT_EQ(keys(table->Last(2)), (K{{"4", "k0"}, {"4", "k1"}}));
  EXPECT_EQ(keys(table->After({"1", "k1"}, 2)), (K{{"2", "k0"}, {"2", "k1"}}));
  EXPECT_EQ(keys(table->Before({"2", "k0"}, 2)), (K{{"1", "k0"}, {"1", "k1"}}));
  // Around takes one row before and one after the given key, and keeps the given row itself in the
  // middle.
  EXPECT_EQ(keys(table->Around({"2", "k0"}, 1, 1)), (K{{"1", "k1"}, {"2", "k0"}, {"2", "k1"}}));
  pg::Row locked = table->Lock({"3", "k1"});
  EXPECT_EQ(locked.values.at(2), "v7");
  auto other = Open("t.odd");
  EXPECT_EQ(ErrorText([&] { other->Lock({"3", "k1"}); }), "Record locked by another user");
  table->Unlock();
  Server().Psql("delete from t.odd where \"a, b\" = 3");
  // After the row is deleted, the second client's lock attempt reports the deletion and leaves
  // that table unlocked.
  EXPECT_EQ(ErrorText([&] { other->Lock({"3", "k1"}); }), "Record deleted by another user");
  EXPECT_FALSE(other->Locked());
}

// Without a primary key the table can still be paged by its row keys, but every column is
// read-only. Lock and Insert are refused before anything reaches the server, so the count stays 5.
TEST_F(PgTable, ATableWithoutPrimaryKeyIsBrowsedOnly) {
  Server().Psql("create table t.loose (name text); insert into t.loose select 'n' || i from generate_series(1, 5) i");
  auto table = Open("t.loose");
  EXPECT_FALSE(table->HasPrimaryKey());
  EXPECT_TRUE(table->ReadOnly());
  EXPECT_FALSE(table->Columns()[0].editable);
  const auto first = table->First(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(table->After(first[1].key, 10).size(), 3u);
  EXPECT_EQ(ErrorText([&] { table->Lock(first[0].key); }), "Cannot modify a read-only table");
  EXPECT_EQ(ErrorText([&] { table->Insert({"x"}); }), "Cannot modify a read-only table");
  EXPECT_EQ(Server().Psql("select count(*) from t.loose"), "5");
}

TEST_F(PgTable, CountIsExactWhenSmallAndAnEstimateWhenLarge) {
  auto table = Open();
  bool exact = false;
  // With 25 rows the count is exact. The 30000-row table, once analysed, gives an estimate that
  // only has to fall within 3000 of the real count.
  EXPECT_EQ(table->RowCount(&exact), 25);
  EXPECT_TRUE(exact);
  Server().Psql(
      "create table t.big (id int primary key); insert into t.big select generate_series(1, 30000);"
      "analyze t.big");
  const int64_t estimate = Open("t.big")->RowCount(&exact);
  EXPECT_FALSE(exact);
  EXPECT_NEAR(static_cast<double>(estimate), 30000.0, 3000.0);
}

TEST_F(PgTable, ALockedRowIsRefusedToASecondClientUntilPostOrCancel) {
  auto a = Open();
  auto b = Open();
  pg::Row row = a->Lock({"1"});
  EXPECT_EQ(ErrorText([&] { b->Lock({"1"}); }), "Record locked by another user");
  EXPECT_NO_THROW(b->Lock({"2"}));  // only that row
  b->Unlock();
  // Post: the value is stored and the lock is gone.
  std::vector<pg::Value> values = row.values;
  values[1] = "edited by a";
  // Update returns the row as stored and ends a's lock; otherwise b could not lock row 1 on the
  // next lines.
  EXPECT_EQ(a->Update(row, values).values[1], "edited by a");
  EXPECT_EQ(Server().Psql("select name from t.pictures where id = 1"), "edited by a");
  pg::Row again = b->Lock({"1"});
  EXPECT_EQ(again.values[1], "edited by a");  // the lock reads the row afresh
  // Cancel frees it as well.
  b->Unlock();
  EXPECT_NO_THROW(a->Lock({"1"}));
  a->Unlock();
}

TEST_F(PgTable, AnEndedConnectionReleasesItsLock) {
  auto a = Open();
  auto b = Open();
  a->Lock({"3"});
  // The holder's server process is killed, as a lost network or a killed
  // program ends it.
  EndBackend(*a);
  // This succeeds only because EndBackend waited for a's process to exit.
  EXPECT_NO_THROW(b->Lock({"3"}));
  b->Unlock();
}

TEST_F(PgTable, APostNeverOverwritesAChangeItDidNotSee) {
  auto a = Open();
  pg::Row row = a->Lock({"4"});
  // a loses its connection and with it the lock; another client changes
  // the row.
  EndBackend(*a);
  Server().Psql("update t.pictures set name = 'by psql' where id = 4");
  std::vector<pg::Value> values = row.values;
  values[1] = "by a";
  // The update compares against the row as a read it before the other client's change. Because the
  // row differs, nothing is written and psql's value stays.
  EXPECT_EQ(ErrorText([&] { a->Update(row, values); }), "Record changed by another user");
  EXPECT_EQ(Server().Psql("select name from t.pictures where id = 4"), "by psql");
  // Re-read, the same edit goes through.
  row = a->Lock({"4"});
  values = row.values;
  values[1] = "by a";
  a->Update(row, values);
  EXPECT_EQ(Server().Psql("select name from t.pictures where id = 4"), "by a");
}

TEST_F(PgTable, AFailedPostChangesNothingAndKeepsTheLock) {
  auto a = Open();
  auto b = Open();
  pg::Row row = a->Lock({"5"});
  std::vector<pg::Value> values = row.values;
  values[1] = "half done";
  // The qty column gets a value the server cannot parse. The whole update must fail, name
  // included, and the error text must carry both the server's reason and the table's name.
  values[5] = "not a number";
  try {
    a->Update(row, values);
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Cannot write the record");
    EXPECT_THAT(e.what(), HasSubstr("invalid input syntax for type integer"));
    EXPECT_THAT(e.what(), HasSubstr("Table: t.pictures"));
  }
  EXPECT_EQ(Server().Psql("select name || '/' || qty from t.pictures where id = 5"), "row 5/5");
  // The failed Update leaves a's lock in place.
  EXPECT_EQ(ErrorText([&] { b->Lock({"5"}); }), "Record locked by another user");
  values[5] = "50";
  a->Update(row, values);
  // Once qty is fixed to 50, both edits land together and the server recomputes twice as 100.
  EXPECT_EQ(Server().Psql("select name || '/' || qty || '/' || twice from t.pictures where id = 5"),
            "half done/50/100");
}

TEST_F(PgTable, InsertTakesDefaultsAndDeleteRemovesTheRow) {
  auto table = Open();
  // Columns left as nullopt are given no value, so id takes the serial's next value: 26, after the
  // 25 rows SetUp inserted.
  std::vector<pg::Value> values(table->Columns().size());
  values[1] = "new one";
  values[2] = "added.jpg";
  values[6] = "2025-02-28";
  values[7] = "t";
  const pg::Row added = table->Insert(values);
  EXPECT_EQ(added.key, (pg::Key{"26"}));  // the serial's next value
  // psql prints the boolean cast to text as "true", not the "t" that was sent.
  EXPECT_EQ(Server().Psql("select name || ' ' || pict1 || ' ' || born || ' ' || ok from t.pictures where id = 26"),
            "new one added.jpg 2025-02-28 true");
  table->Delete({"26"});
  table->Delete({"2"});
  EXPECT_EQ(Server().Psql("select count(*) || ' ' || max(id) from t.pictures"), "24 25");
  // A row another client holds is not deleted.
  auto b = Open();
  b->Lock({"7"});
  // Delete has to take the row's lock, so a row held by b is refused and still counted on the next
  // line.
  EXPECT_EQ(ErrorText([&] { table->Delete({"7"}); }), "Record locked by another user");
  EXPECT_EQ(Server().Psql("select count(*) from t.pictures where id = 7"), "1");
}

TEST_F(PgTable, AStatementTimeoutNamesTheServerAndTheReason) {
  // The connection's URI options set a 300 ms statement timeout for this session only.
  auto table = pg::Table::Open(
      std::make_shared<pg::Connection>(Server().Uri() + "&options=-c%20statement_timeout%3D300"), "t.pictures");
  // psql holds the table locked until the test ends its server process.
  ptest::PgServer::Run("(psql -X -q -d '" + Server().Uri() +
                       "&application_name=pt_holder' -c 'begin; lock table t.pictures; select pg_sleep(600); commit;' "
                       ">/dev/null 2>&1 &)");
  // The destructor ends the holder's server process on every way out of the test, including a
  // failed ASSERT, so later tests are not blocked by the lock.
  struct EndHolder {
    ~EndHolder() {
      Server().Psql(
          "select pg_terminate_backend(pid, 10000) from pg_stat_activity where application_name = 'pt_holder'");
    }
  } endHolder;
  // The read below only times out for the right reason once the lock is granted, so the test polls
  // every 50 ms until it is.
  ASSERT_TRUE(ptest::WaitUntil(
      [] {
        return Server().Psql(
                   "select count(*) from pg_locks join pg_stat_activity using (pid) where granted and "
                   "application_name = 'pt_holder' and relation = 't.pictures'::regclass") == "1";
      },
      ptest::kPatienceMs, 50))
      << "psql never took the lock";
  try {
    table->First(1);
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Cannot read the table");
    EXPECT_THAT(e.what(), HasSubstr("statement timeout"));
    // Besides the reason, the error names the server by its socket directory.
    EXPECT_THAT(e.what(), HasSubstr("Server: " + Server().SocketDir()));
  }
}

TEST_F(PgTable, ATriggerThatNotifiesIsListenedTo) {
  EXPECT_FALSE(Open()->Notifies());
  Server().Psql(
      "create function t.tell() returns trigger language plpgsql as $$ begin "
      "perform pg_notify('picturetable', tg_table_schema || '.' || tg_table_name); return null; end $$;"
      "create trigger tell after insert or update or delete on t.pictures for each statement execute function "
      "t.tell()");
  auto table = Open();
  EXPECT_TRUE(table->Notifies());
  EXPECT_FALSE(table->TakeChanged());
  Server().Psql("update t.pictures set name = 'told' where id = 8");
  // The notice travels through the server on its own time.
  EXPECT_TRUE(ptest::WaitUntil([&] { return table->TakeChanged(); }, ptest::kPatienceMs, 50));
  EXPECT_FALSE(table->TakeChanged());
}

}  // namespace
