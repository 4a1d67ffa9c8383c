// A network that goes dead under a connection: the client talks to the
// server over TCP on 127.0.0.1 through a forwarder that the test tells to
// drop the link (support/pg_proxy.h). No wait may outlast its deadline, no
// failed change may reach the table, and work goes on once the link is back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/errors.h"
#include "pg/connection.h"
#include "pg/table.h"
#include "support/patience.h"
#include "support/pg_proxy.h"
#include "support/pg_server_env.h"

using ptest::Server;
using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class PgNetwork : public testing::Test {
 protected:
  void SetUp() override {
    Server().Psql(
        "drop table if exists net; create table net (id integer primary key, name text);"
        "insert into net select i, 'row ' || i from generate_series(1, 5) i;");
  }
  // A statement timeout of 1 s gives statements a deadline of 6 s; a
  // connect gives up after 2 s.
  std::string Uri() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(FProxy.Port()) +
           "/test?connect_timeout=2&options=-c%20statement_timeout%3D1000";
  }
  std::string ServerName() const { return "Server: 127.0.0.1:" + std::to_string(FProxy.Port()) + "/test"; }

  // The error `fn` threw, and how long it took to throw it.
  static std::string Failure(const std::function<void()>& fn, Clock::duration* took = nullptr) {
    const Clock::time_point start = Clock::now();
    std::string text;
    try {
      fn();
    } catch (const EDBEngineError& e) {
      text = e.what();
    }
    if (took) *took = Clock::now() - start;
    return text;
  }

  ptest::PgProxy FProxy{Server().SocketDir() + "/.s.PGSQL.5432"};
};

TEST_F(PgNetwork, AStatementOnADeadLinkFailsAtItsDeadlineNamingTheServer) {
  pg::Connection conn(Uri());
  ASSERT_EQ(conn.Exec("", "select 1").Text(0, 0), "1");
  EXPECT_EQ(conn.Deadline(), seconds(6));

  FProxy.Drop();
  Clock::duration took{};
  const std::string error = Failure([&] { conn.Exec("Cannot read the table", "select 2", {}, {}, true); }, &took);
  EXPECT_THAT(error, HasSubstr("Cannot read the table"));
  EXPECT_THAT(error, HasSubstr(ServerName()));
  EXPECT_THAT(error, HasSubstr("Reason: no answer from the server within 6 s"));
  EXPECT_LT(took, seconds(6) + seconds(3)) << "waited past the deadline";
  EXPECT_FALSE(conn.Connected());

  // A shorter deadline, as the live view's poll sets, binds the same way.
  {
    pg::Connection other(Uri());
    FProxy.Restore();
    other.Connect();
    FProxy.Drop();
    pg::Connection::ShortDeadline wait(other, milliseconds(500));
    EXPECT_THAT(Failure([&] { other.Exec("Cannot read the table", "select 3"); }, &took),
                HasSubstr("no answer from the server within 1 s"));
    EXPECT_LT(took, seconds(3)) << "waited past the deadline";
  }

  // Back: the next statement connects again and works.
  FProxy.Restore();
  EXPECT_EQ(conn.Exec("", "select 4").Text(0, 0), "4");
}

TEST_F(PgNetwork, ABackgroundReconnectNeverWaitsAndResumesWhenTheLinkIsBack) {
  pg::Connection conn(Uri());
  conn.Connect();
  const int firstPid = conn.BackendPid();
  conn.Disconnect();

  // While the link is dead, each step returns at once; the attempt gives
  // up at the connect timeout with the server named.
  FProxy.Drop();
  std::string error;
  const Clock::time_point start = Clock::now();
  while (error.empty() && Clock::now() - start < milliseconds(ptest::kPatienceMs)) {
    Clock::duration took{};
    error = Failure([&] { EXPECT_FALSE(conn.ConnectInBackground()); }, &took);
    EXPECT_LT(took, milliseconds(500)) << "a background step waited";
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_THAT(error, HasSubstr("Cannot connect to the server"));
  EXPECT_THAT(error, HasSubstr(ServerName()));
  EXPECT_THAT(error, HasSubstr("timeout expired"));
  EXPECT_FALSE(conn.Connected());

  // Back: an attempt started now ends connected, on a new server process.
  FProxy.Restore();
  ASSERT_TRUE(ptest::WaitUntil([&] { return conn.ConnectInBackground(); }, ptest::kPatienceMs, 50));
  EXPECT_NE(conn.BackendPid(), firstPid);
  EXPECT_EQ(conn.Exec("", "select 5").Text(0, 0), "5");

  // The user's own action drops an attempt in progress and connects at
  // once.
  conn.Disconnect();
  FProxy.Drop();
  EXPECT_FALSE(conn.ConnectInBackground());
  EXPECT_TRUE(conn.Connecting());
  FProxy.Restore();
  EXPECT_EQ(conn.Exec("", "select 6").Text(0, 0), "6");
  EXPECT_FALSE(conn.Connecting());
}

TEST_F(PgNetwork, APostOnADeadLinkChangesNothingAndTheNextPostWorks) {
  auto conn = std::make_shared<pg::Connection>(Uri());
  std::unique_ptr<pg::Table> table = pg::Table::Open(conn, "net");
  const pg::Row row = table->Lock({"2"});

  FProxy.Drop();
  const std::string error = Failure([&] { table->Update(row, {std::string("2"), std::string("changed")}); });
  EXPECT_THAT(error, HasSubstr(ServerName()));
  EXPECT_THAT(error, HasSubstr("no answer from the server"));
  EXPECT_EQ(Server().Psql("select name from net where id = 2"), "row 2");

  // Once the link is back the old session ends (its lock with it) and the
  // same edit, made again, is kept.
  FProxy.Restore();
  std::string locked;
  const Clock::time_point start = Clock::now();
  do {
    locked = Failure([&] {
      const pg::Row again = table->Lock({"2"});
      table->Update(again, {std::string("2"), std::string("changed")});
    });
    if (!locked.empty()) std::this_thread::sleep_for(milliseconds(100));
  } while (!locked.empty() && Clock::now() - start < milliseconds(ptest::kPatienceMs));
  EXPECT_EQ(locked, "");
  EXPECT_EQ(Server().Psql("select name from net where id = 2"), "changed");
}

}  // namespace
