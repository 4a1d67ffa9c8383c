// Cancelling a post that the server works on (a trigger that sleeps): the
// wait ends at once, the server no longer runs the statement, nothing of
// it is stored, and the typed values stay in the record being edited.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/db.h"
#include "data/pg_engine.h"
#include "support/outcome.h"
#include "support/pg_proxy.h"
#include "support/pg_server_env.h"
#include "support/pump.h"

using ptest::Server;

namespace {

std::string Active() {
  return Server().Psql(
      "select count(*) from pg_stat_activity where application_name = 'picturetable' and state = 'active'");
}

class PgWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterPgEngine();
    Server().Psql(
        "drop table if exists waits;"
        "create table waits (id serial primary key, name varchar(40), pict1 varchar(255), pict2 varchar(255));"
        "insert into waits (name) values ('Alpha'), ('Beta'), ('Gamma');"
        "create or replace function waits_slow() returns trigger language plpgsql as $$"
        " begin if new.name = 'slow' then perform pg_sleep(600); end if; return new; end $$;"
        "create trigger waits_slow before insert or update on waits for each row execute function waits_slow();");
    table = std::make_unique<TTable>(nullptr);
    table->SetName("Table1");
    table->SetLiveInterval(0);
    table->SetDatabaseName(Server().Uri());
    table->SetTableName("waits");
    table->Open();
  }
  void TearDown() override { table.reset(); }
  std::unique_ptr<TTable> table;
};

struct Case {
  const char* name;
  std::function<void(TTable&)> start;  // into edit or insert mode
  TDataSetState state;
};

TEST_F(PgWaitTest, ACancelledPostEndsTheStatementOnTheServerAndStoresNothing) {
  const Case cases[] = {
      {"edit", [](TTable& t) { t.Edit(); }, TDataSetState::dsEdit},
      {"insert", [](TTable& t) { t.Append(); }, TDataSetState::dsInsert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.start(*table);
    table->FieldByName("NAME")->SetAsString("slow");
    bool sawIt = false;
    ptest::WhenReady act([&] { return Active() == "1"; },
                         [&] {
                           sawIt = true;
                           table->CancelWait();
                         });
    std::string outcome = "none";
    try {
      table->Post();
    } catch (const EAbort&) {
      outcome = "abort";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_TRUE(sawIt);
    EXPECT_EQ(outcome, "abort");
    EXPECT_EQ(table->State(), c.state);
    EXPECT_EQ(table->FieldByName("NAME")->AsString(), "slow");
    // The server ended the statement: nothing of ours runs, nothing was stored.
    EXPECT_TRUE(ptest::PumpUntil([] { return Active() == "0"; }));
    EXPECT_EQ(Server().Psql("select string_agg(name, ',' order by id) from waits"), "Alpha,Beta,Gamma");
    table->Cancel();
    EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  }
  // The table still works: the next edit reconnects and is stored.
  table->First();
  table->Edit();
  table->FieldByName("NAME")->SetAsString("Able");
  table->Post();
  EXPECT_EQ(Server().Psql("select string_agg(name, ',' order by id) from waits"), "Able,Beta,Gamma");
}

using ptest::Outcome;

// A post on a link that went dead (a forwarder that stops moving bytes):
// the post fails with its error once its deadline has passed (a statement
// timeout of 1 s gives 6 s), and leaves the record being edited with the
// typed value; the server keeps what it held. An unchanged post has
// nothing to write and ends the edit. Once the link is back, the same
// value is posted.
TEST_F(PgWaitTest, APostOnADeadLinkFailsAtItsDeadlineAndKeepsTheTypedValue) {
  ptest::PgProxy proxy(Server().SocketDir() + "/.s.PGSQL.5432");
  const std::string server = "127.0.0.1:" + std::to_string(proxy.Port()) + "/test";
  TTable dead(nullptr);
  dead.SetLiveInterval(0);
  dead.SetDatabaseName("postgresql://postgres@" + server + "?connect_timeout=2&options=-c%20statement_timeout%3D1000");
  dead.SetTableName("waits");
  dead.Open();

  // Nothing typed: nothing to write, the edit ends; the lock goes with the
  // dropped connection.
  dead.Edit();
  proxy.Drop();
  EXPECT_EQ(Outcome([&] { dead.Post(); }), "none");
  EXPECT_EQ(dead.State(), TDataSetState::dsBrowse);
  proxy.Restore();

  // The next record, whose lock nobody holds.
  dead.Next();
  dead.Edit();
  dead.FieldByName("NAME")->SetAsString("Posted");  // checked while the link is up
  proxy.Drop();
  const std::string failed = Outcome([&] { dead.Post(); });
  EXPECT_NE(failed.find("Server: " + server), std::string::npos) << failed;
  EXPECT_NE(failed.find("no answer from the server within 6 s"), std::string::npos) << failed;
  EXPECT_EQ(dead.State(), TDataSetState::dsEdit);
  EXPECT_EQ(dead.FieldByName("NAME")->AsString(), "Posted");
  EXPECT_EQ(Server().Psql("select string_agg(name, ',' order by id) from waits"), "Alpha,Beta,Gamma");

  // Back: the server ends the old session (and its lock) once it sees it
  // gone; the post is tried again until then.
  proxy.Restore();
  std::string again;
  EXPECT_TRUE(ptest::PumpUntil([&] {
    again = Outcome([&] { dead.Post(); });
    return again == "none";
  })) << again;
  EXPECT_EQ(dead.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Server().Psql("select string_agg(name, ',' order by id) from waits"), "Alpha,Posted,Gamma");
}

}  // namespace
