// The live view's poll of a PostgreSQL table (data/pg_engine.h) while the
// network is dead: the client reaches the server over TCP on 127.0.0.1
// through a forwarder that the test tells to drop the link
// (support/pg_proxy.h). A poll runs on the window's timer, so none may wait
// on a dead link beyond its short deadline, nor on a connect at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/errors.h"
#include "data/pg_engine.h"
#include "support/patience.h"
#include "support/pg_proxy.h"
#include "support/pg_server_env.h"

using ptest::Server;
using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a poll gave: a change, none, or the error it threw.
struct Polled {
  bool changed = false;
  std::string error;
  Clock::duration took{};
};

Polled PollOnce(TEngineTable& table) {
  Polled out;
  const Clock::time_point start = Clock::now();
  try {
    out.changed = table.Poll({}).changed;
  } catch (const EDBEngineError& e) {
    out.error = e.what();
  }
  out.took = Clock::now() - start;
  return out;
}

TEST(PgEngineNetwork, APollOnADeadLinkNeverWaitsLongAndResumesQuietly) {
  Server().Psql(
      "drop table if exists live; create table live (id integer primary key, name text);"
      "insert into live select i, 'row ' || i from generate_series(1, 5) i;");
  ptest::PgProxy proxy(Server().SocketDir() + "/.s.PGSQL.5432");
  const std::string server = "127.0.0.1:" + std::to_string(proxy.Port()) + "/test";
  std::unique_ptr<TEngineTable> table =
      OpenPgDriver("postgresql://postgres@127.0.0.1:" + std::to_string(proxy.Port()) + "/test?connect_timeout=2")
          ->OpenTable("live");
  const std::vector<TEngineRow> rows = table->FetchFirst(3);
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(table->FetchWindow(rows[1].key, 1, 1).size(), 3u);
  EXPECT_EQ(PollOnce(*table).error, "");

  // Dead: the poll's statement fails at its short deadline (2 s), not at
  // the statement timeout (30 s) nor the kernel's (30 s).
  proxy.Drop();
  const Polled first = PollOnce(*table);
  EXPECT_THAT(first.error, HasSubstr("Server: " + server));
  EXPECT_THAT(first.error, HasSubstr("no answer from the server within 2 s"));
  EXPECT_LT(first.took, seconds(2) + seconds(2)) << "the poll waited past its deadline";

  // Each poll while the link stays dead returns at once with a fault that
  // names the server, while the reconnect goes on (and gives up, and
  // starts again) in the background.
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < seconds(5)) {
    const Polled p = PollOnce(*table);
    EXPECT_LT(p.took, milliseconds(500)) << "a poll waited on the dead link";
    EXPECT_THAT(p.error, HasSubstr("Server: " + server));
    std::this_thread::sleep_for(milliseconds(100));
  }

  // Back: polls resume without the user doing anything, and see a change
  // that another program made meanwhile.
  proxy.Restore();
  Server().Psql("update live set name = 'changed' where id = 2");
  Polled p;
  const Clock::time_point back = Clock::now();
  do {
    std::this_thread::sleep_for(milliseconds(200));
    p = PollOnce(*table);
  } while (!p.error.empty() && Clock::now() - back < milliseconds(ptest::kPatienceMs));
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.changed);
  const std::vector<TEngineRow> again = table->FetchWindow(rows[1].key, 1, 1);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].values.at(1), "changed");
}

TEST(PgEngineNetwork, TheUsersActionConnectsAtOnceWhileABackgroundAttemptWaits) {
  Server().Psql(
      "drop table if exists live2; create table live2 (id integer primary key, name text);"
      "insert into live2 values (1, 'one');");
  ptest::PgProxy proxy(Server().SocketDir() + "/.s.PGSQL.5432");
  std::unique_ptr<TEngineTable> table =
      OpenPgDriver("postgresql://postgres@127.0.0.1:" + std::to_string(proxy.Port()) + "/test?connect_timeout=10")
          ->OpenTable("live2");
  const TRowKey key = table->FetchFirst(1).at(0).key;
  proxy.Drop();
  EXPECT_THAT(PollOnce(*table).error, HasSubstr("no answer from the server"));
  EXPECT_THAT(PollOnce(*table).error, HasSubstr("no answer from the server"));  // an attempt now waits
  proxy.Restore();
  const std::optional<TEngineRow> row = table->FetchRow(key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->values.at(1), "one");
  EXPECT_EQ(PollOnce(*table).error, "");
}

}  // namespace
