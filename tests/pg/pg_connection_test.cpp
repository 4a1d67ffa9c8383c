// The connection: what libpq is given, errors that name the server and never
// the password, and a connection that comes back after the server did.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/errors.h"
#include "pg/connection.h"
#include "support/pg_server_env.h"
#include "support/temp_dir.h"

using ptest::Server;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string ErrorOf(pg::Connection& c, const std::string& sql = "select 1") {
  try {
    c.Exec("Cannot read the table", sql);
  } catch (const EDBEngineError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PgConnection, TimeoutsAndNameAreAddedOnlyWhereTheUserGaveNone) {
  struct Case {
    std::string query;  // appended to the URI
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"",
       {{"connect_timeout", "10"},
        {"keepalives", "1"},
        {"tcp_user_timeout", "30000"},
        {"application_name", "picturetable"}}},
      {"&connect_timeout=3&application_name=lab&keepalives_idle=7",
       {{"connect_timeout", "3"}, {"application_name", "lab"}, {"keepalives_idle", "7"}, {"keepalives_count", "3"}}},
  };
  for (const Case& c : cases) {
    pg::Connection conn(Server().Uri() + c.query);
    conn.Connect();
    const auto options = conn.Options();
    for (const auto& [key, value] : c.expected) EXPECT_EQ(options.at(key), value) << key << " with " << c.query;
    // The server sees the application name the connection was given.
    EXPECT_EQ(conn.Exec("", "select current_setting('application_name')").Text(0, 0),
              c.expected.at("application_name"));
  }
}

TEST(PgConnection, SetsAStatementTimeoutUnlessOneIsSet) {
  pg::Connection plain(Server().Uri());
  EXPECT_EQ(plain.Exec("", "show statement_timeout").Text(0, 0), "30s");
  pg::Connection own(Server().Uri() + "&options=-c%20statement_timeout%3D1234");
  EXPECT_EQ(own.Exec("", "show statement_timeout").Text(0, 0), "1234ms");
}

TEST(PgConnection, AnAbsentServerIsNamedWithLibpqsReason) {
  ptest::TempDir empty("pt-nopg");
  pg::Connection conn("postgresql:///catalogue?host=" + empty.Path());
  try {
    conn.Connect();
    FAIL() << "connected to no server";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Cannot connect to the server");
    EXPECT_THAT(e.what(), HasSubstr("Server: " + empty.Path() + ":5432/catalogue"));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
}

TEST(PgConnection, APasswordNeverShows) {
  Server().Psql(
      "do $$ begin if not exists (select from pg_roles where rolname = 'pwuser') then "
      "create role pwuser login password 'right-one'; end if; end $$");
  // A wrong password, typed plain and percent-encoded; a URI libpq cannot
  // parse, whose error quotes the URI; a password given as a parameter.
  const std::string host = Server().SocketDir();
  struct Case {
    std::string uri;
    std::string secret;
  };
  const Case cases[] = {
      {"postgresql://pwuser:Wr0ng-Secret@/test?host=" + host, "Wr0ng-Secret"},
      {"postgresql://pwuser:Wr0ng%2DSecret@/test?host=" + host, "Wr0ng"},
      {"postgresql://pwuser:Wr0ng%zzSecret@/test?host=" + host, "Wr0ng"},
      {"postgres:///test?user=pwuser&password=Wr0ngSecret&host=" + host, "Wr0ngSecret"},
  };
  for (const Case& c : cases) {
    pg::Connection conn(c.uri);
    EXPECT_THAT(conn.ServerName(), Not(HasSubstr(c.secret)));
    const std::string error = ErrorOf(conn);
    EXPECT_THAT(error, HasSubstr("Cannot connect to the server")) << c.uri;
    EXPECT_THAT(error, Not(HasSubstr(c.secret))) << error;
  }
  // The right password connects, and the options shown leave it out.
  pg::Connection good("postgresql://pwuser:right-one@/test?host=" + host);
  EXPECT_EQ(good.Exec("", "select current_user").Text(0, 0), "pwuser");
  EXPECT_EQ(good.Options().count("password"), 0u);
  EXPECT_THAT(good.ServerName(), Not(HasSubstr("right-one")));
}

TEST(PgConnection, TakesWhatLibpqTakesFromTheEnvironmentAndPgpass) {
  Server().Psql(
      "do $$ begin if not exists (select from pg_roles where rolname = 'pwuser') then "
      "create role pwuser login password 'right-one'; end if; end $$");
  ptest::TempDir home("pt-pgpass");
  const std::string pgpass = home.File("pgpass");
  { std::ofstream(pgpass) << "*:*:*:pwuser:right-one\n"; }
  ::chmod(pgpass.c_str(), 0600);  // libpq ignores a password file others can read
  struct Case {
    std::string target;
    std::map<std::string, std::string> environment;
    std::string user;
  };
  const Case cases[] = {
      // Host, database and user from the environment, as psql takes them.
      {"postgresql://", {{"PGHOST", Server().SocketDir()}, {"PGDATABASE", "test"}, {"PGUSER", "postgres"}}, "postgres"},
      {"postgres:///test?user=postgres", {{"PGHOST", Server().SocketDir()}}, "postgres"},
      // The password from a password file, never from the command line.
      {"postgresql://pwuser@/test?host=" + Server().SocketDir(), {{"PGPASSFILE", pgpass}}, "pwuser"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.environment) ::setenv(name.c_str(), value.c_str(), 1);
    pg::Connection conn(c.target);
    std::string user;
    try {
      user = conn.Exec("", "select current_user || ' ' || current_database()").Text(0, 0);
    } catch (const EDBEngineError& e) {
      user = e.what();
    }
    for (const auto& [name, value] : c.environment) ::unsetenv(name.c_str());
    EXPECT_EQ(user, c.user + " test") << c.target;
  }
}

TEST(PgConnection, AServerErrorCarriesItsReasonAndCode) {
  pg::Connection conn(Server().Uri());
  try {
    conn.Exec("Cannot read the table", "select 1/0");
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Cannot read the table");
    EXPECT_EQ(e.SqlState(), "22012");
    EXPECT_THAT(e.what(), HasSubstr("division by zero"));
    EXPECT_THAT(e.what(), HasSubstr("Server: " + Server().SocketDir() + ":5432/test"));
  }
  // The connection goes on after an error.
  EXPECT_EQ(conn.Exec("", "select 2").Text(0, 0), "2");
}

TEST(PgConnection, AfterTheServerCameBackTheNextStatementReconnects) {
  pg::Connection conn(Server().Uri());
  const int firstPid = conn.BackendPid() ? conn.BackendPid() : (conn.Connect(), conn.BackendPid());
  // Restarted while the connection was idle: a read goes through on a new
  // connection without an error.
  Server().Stop();
  Server().Start();
  EXPECT_EQ(conn.Exec("", "select 3", {}, {}, true).Text(0, 0), "3");
  EXPECT_NE(conn.BackendPid(), firstPid);
  // Down: the statement fails naming the server; back: the next one works.
  Server().Stop();
  const std::string error = ErrorOf(conn);
  Server().Start();
  EXPECT_THAT(error, HasSubstr("Server: " + Server().SocketDir()));
  EXPECT_EQ(conn.Exec("", "select 4").Text(0, 0), "4");
}
