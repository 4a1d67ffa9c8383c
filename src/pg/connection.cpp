#include "pg/connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "pg/error.h"

namespace pg {

// ------------------------------------------------------------ Result

Result::Result(pg_result* result) : FResult(result, PQclear) {}

int Result::Rows() const { return PQntuples(FResult.get()); }
int Result::Columns() const { return PQnfields(FResult.get()); }

Value Result::Get(int row, int column) const {
  if (PQgetisnull(FResult.get(), row, column)) return std::nullopt;
  return std::string(PQgetvalue(FResult.get(), row, column),
                     static_cast<size_t>(PQgetlength(FResult.get(), row, column)));
}

std::string Result::Text(int row, int column) const { return Get(row, column).value_or(""); }

long Result::Affected() const { return std::strtol(PQcmdTuples(FResult.get()), nullptr, 10); }

// ------------------------------------------------------------ Connection

namespace {

// What the engine sets when the user set nothing: a connection attempt, a
// dead peer and unacknowledged data each give up within half a minute, so
// that no action waits longer on a server that went away.
struct Default {
  const char* keyword;
  const char* environment;  // the variable through which libpq takes it, or nullptr
  const char* value;
};
constexpr Default kDefaults[] = {
    {"connect_timeout", "PGCONNECT_TIMEOUT", "10"},
    {"keepalives", nullptr, "1"},
    {"keepalives_idle", nullptr, "30"},
    {"keepalives_interval", nullptr, "10"},
    {"keepalives_count", nullptr, "3"},
    {"tcp_user_timeout", nullptr, "30000"},
};
// Statements that run longer fail, unless the user's role, database or
// options set a limit of their own.
constexpr const char* kStatementTimeout = "30s";

bool Set(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v;
}

// The password part of a URI as typed ("postgresql://user:secret@host/db"
// gives "secret", percent-encoding kept), and of "password=" query
// parameters.
std::vector<std::string> TypedPasswords(std::string_view target) {
  std::vector<std::string> out;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (target.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = target.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      const size_t colon = user.find(':');
      if (colon != std::string_view::npos) out.emplace_back(user.substr(colon + 1));
    }
  }
  for (size_t p = target.find("password="); p != std::string_view::npos; p = target.find("password=", p + 1)) {
    std::string_view value = target.substr(p + 9);
    value = value.substr(0, value.find_first_of("& "));
    out.emplace_back(value);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

Connection::Connection(std::string target, std::string applicationName)
    : FTarget(std::move(target)), FApplicationName(std::move(applicationName)) {
  FSecrets = TypedPasswords(FTarget);
  if (const char* env = std::getenv("PGPASSWORD")) FSecrets.emplace_back(env);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(FTarget.c_str(), &error);
  if (!options) {
    FParseError = error ? error : "invalid connection string";
    PQfreemem(error);
    return;
  }
  std::map<std::string, std::string> given;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val && *o->val) given[o->keyword] = o->val;
  PQconninfoFree(options);
  if (given.count("password")) FSecrets.push_back(given["password"]);
  // A service file may set any of these; libpq lets a value given here
  // override it, so with a service nothing is added.
  if (given.count("service") || Set("PGSERVICE")) return;
  for (const Default& d : kDefaults) {
    if (given.count(d.keyword) || (d.environment && Set(d.environment))) continue;
    FKeywords.emplace_back(d.keyword);
    FValues.emplace_back(d.value);
  }
  if (!given.count("application_name") && !Set("PGAPPNAME")) {
    FKeywords.emplace_back("application_name");
    FValues.push_back(FApplicationName);
  }
}

Connection::~Connection() {
  // A transaction still open (a row locked) is rolled back first, so that
  // its locks are gone when this returns, not whenever the server notices
  // the closed connection.
  if (InTransaction()) PQclear(PQexec(FConn, "rollback"));
  Disconnect();
}

std::string Connection::Hidden(std::string text) const {
  for (const std::string& secret : FSecrets) {
    if (secret.empty()) continue;
    for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 8))
      text.replace(p, secret.size(), "********");
  }
  return text;
}

std::string Connection::ServerName() const {
  std::string host, port, db;
  if (FConn) {
    host = PQhost(FConn) ? PQhost(FConn) : "";
    port = PQport(FConn) ? PQport(FConn) : "";
    db = PQdb(FConn) ? PQdb(FConn) : "";
  } else {
    char* error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(FTarget.c_str(), &error)) {
      for (PQconninfoOption* o = options; o->keyword; ++o) {
        const std::string value = o->val ? o->val : "";
        const std::string keyword = o->keyword;
        if (keyword == "host" && !value.empty()) host = value;
        if (keyword == "hostaddr" && !value.empty() && host.empty()) host = value;
        if (keyword == "port") port = value;
        if (keyword == "dbname") db = value;
        if (keyword == "user" && db.empty()) db = value;
      }
      PQconninfoFree(options);
    }
    PQfreemem(error);
    auto env = [](const char* name, std::string& into) {
      if (into.empty() && Set(name)) into = std::getenv(name);
    };
    env("PGHOST", host);
    env("PGPORT", port);
    env("PGDATABASE", db);
    if (host.empty()) host = "local socket";
    if (port.empty()) port = "5432";
  }
  return Hidden(host + ":" + port + "/" + db);
}

bool Connection::Connected() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

bool Connection::InTransaction() const { return Connected() && PQtransactionStatus(FConn) != PQTRANS_IDLE; }

void Connection::Disconnect() {
  if (FConn) PQfinish(FConn);
  FConn = nullptr;
}

void Connection::Connect() {
  if (Connected()) return;
  Disconnect();
  if (!FParseError.empty())
    throw Error(
        "Cannot connect to the server",
        {"Server: " + ServerName(), "Reason: " + Hidden(Lines(FParseError).empty() ? "" : Lines(FParseError)[0])});
  std::vector<const char*> keywords{"dbname"}, values{FTarget.c_str()};
  for (size_t i = 0; i < FKeywords.size(); ++i) {
    keywords.push_back(FKeywords[i].c_str());
    values.push_back(FValues[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  FConn = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (!FConn) throw Error("Cannot connect to the server", {"Server: " + ServerName(), "Reason: out of memory"});
  if (PQstatus(FConn) != CONNECTION_OK) {
    std::vector<std::string> details{"Server: " + ServerName()};
    for (const std::string& line : Lines(Hidden(PQerrorMessage(FConn)))) details.push_back(line);
    Disconnect();
    throw Error("Cannot connect to the server", std::move(details));
  }
  if (FEverConnected) FReconnected = true;
  FEverConnected = true;
  try {
    AfterConnect();
  } catch (...) {
    Disconnect();
    throw;
  }
}

void Connection::AfterConnect() {
  if (PQsetClientEncoding(FConn, "UTF8") != 0) {
    std::vector<std::string> details{"Server: " + ServerName()};
    for (const std::string& line : Lines(Hidden(PQerrorMessage(FConn)))) details.push_back(line);
    throw Error("Cannot connect to the server", std::move(details));
  }
  Result r = Exec("Cannot connect to the server",
                  "select set_config('datestyle', 'ISO, YMD', false), current_setting('statement_timeout')");
  if (r.Text(0, 1) == "0")
    Exec("Cannot connect to the server", std::string("set statement_timeout = '") + kStatementTimeout + "'");
  for (const std::string& channel : FChannels) Exec("Cannot connect to the server", "listen " + Identifier(channel));
}

Result Connection::Exec(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                        const std::vector<unsigned>& types, bool read) {
  Connect();
  const bool idle = PQtransactionStatus(FConn) == PQTRANS_IDLE;
  std::vector<const char*> values;
  for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
  auto send = [&] {
    return PQexecParams(FConn, sql.c_str(), static_cast<int>(params.size()), types.empty() ? nullptr : types.data(),
                        values.data(), nullptr, nullptr, 0);
  };
  auto ok = [](pg_result* r) {
    const ExecStatusType s = PQresultStatus(r);
    return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  };
  pg_result* result = send();
  if (!ok(result) && read && idle && Lost(result)) {
    // The connection died while idle (a restarted server, a dropped
    // network): a read is sent once more on a new connection.
    PQclear(result);
    Disconnect();
    Connect();
    result = send();
  }
  if (!ok(result)) {
    Error error = Failure(what, result);
    if (Lost(result)) Disconnect();
    if (result) PQclear(result);
    throw error;
  }
  return Result(result);
}

bool Connection::Lost(pg_result* result) const {
  if (PQstatus(FConn) != CONNECTION_OK) return true;
  // libpq reports a connection it found closed as an error of its own,
  // without a code from the server; the server's codes of class 08 and
  // 57P01..57P03 (shut down, crashed) end the session as well.
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return true;
  const std::string_view s(state);
  return s.substr(0, 2) == "08" || s == "57P01" || s == "57P02" || s == "57P03";
}

Error Connection::Failure(const std::string& what, pg_result* result) const {
  std::vector<std::string> details{"Server: " + ServerName()};
  std::string state;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) {
    details.push_back("Reason: " + Hidden(primary));
    if (const char* d = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) details.push_back(Hidden(d));
    if (const char* h = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) details.push_back(Hidden(h));
    if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
  } else {
    std::vector<std::string> lines = Lines(Hidden(PQerrorMessage(FConn)));
    if (lines.empty()) lines.push_back("the server sent no answer");
    details.push_back("Reason: " + lines[0]);
    details.insert(details.end(), lines.begin() + 1, lines.end());
  }
  return Error(what, std::move(details), std::move(state));
}

std::string Connection::Identifier(const std::string& name) {
  Connect();
  char* quoted = PQescapeIdentifier(FConn, name.data(), name.size());
  if (!quoted)
    throw Error("Cannot quote a name", {"Server: " + ServerName(), "Reason: " + Hidden(PQerrorMessage(FConn))});
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

void Connection::Listen(const std::string& channel) {
  if (std::find(FChannels.begin(), FChannels.end(), channel) == FChannels.end()) FChannels.push_back(channel);
  Exec("Cannot listen for changes", "listen " + Identifier(channel));
}

std::vector<std::string> Connection::TakeNotifications(bool* reconnected) {
  std::vector<std::string> out;
  if (reconnected) *reconnected = FReconnected;
  FReconnected = false;
  if (!Connected()) return out;
  // A second read finds the end of a connection the server closed right
  // after its last message; on a live one it finds nothing and costs no
  // traffic.
  if (!PQconsumeInput(FConn) || !PQconsumeInput(FConn)) {
    // The server closed the connection: the next statement makes a new one.
    Disconnect();
    return out;
  }
  while (PGnotify* n = PQnotifies(FConn)) {
    if (std::find(FChannels.begin(), FChannels.end(), n->relname) != FChannels.end()) out.emplace_back(n->extra);
    PQfreemem(n);
  }
  return out;
}

std::map<std::string, std::string> Connection::Options() const {
  std::map<std::string, std::string> out;
  if (FConn) {
    if (PQconninfoOption* options = PQconninfo(FConn)) {
      for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val && std::string_view(o->keyword) != "password") out[o->keyword] = o->val;
      PQconninfoFree(options);
    }
  }
  return out;
}

int Connection::BackendPid() const { return FConn ? PQbackendPID(FConn) : 0; }

}  // namespace pg
