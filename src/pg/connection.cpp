#include "pg/connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "core/errors.h"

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
constexpr std::chrono::milliseconds kDefaultStatementTimeout{30000};
// Beyond the statement timeout, the time the server's answer (its own
// timeout error at the latest) is given to arrive.
constexpr std::chrono::milliseconds kMargin{5000};

using Clock = std::chrono::steady_clock;

// Waits up to `wait` until `socket` can be read (and written, with
// `write`), or `wake` can be read (-1: none). False when the time passed
// first.
bool Ready(int socket, bool write, std::chrono::milliseconds wait, int wake = -1) {
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    pollfd p[2] = {{socket, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int n = ::poll(p, 2, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let libpq meet the fault and name it
    return false;
  }
}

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
  FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
  if (InTransaction() && !Cancelled()) {
    ShortDeadline wait(*this, std::chrono::seconds(2));
    bool expired = false;
    if (pg_result* r = Run("rollback", {}, {}, expired)) PQclear(r);
  }
  Disconnect();
  std::lock_guard<std::mutex> guard(FCancelLock);
  if (FCancelKey) PQfreeCancel(FCancelKey);
  FCancelKey = nullptr;
  if (FWake >= 0) ::close(FWake);
}

void Connection::Cancel() noexcept {
  FCancelled.store(true);
  if (FWake >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FWake, &one, sizeof one);
  }
  pg_cancel* key = nullptr;
  {
    std::lock_guard<std::mutex> guard(FCancelLock);
    key = std::exchange(FCancelKey, nullptr);
  }
  if (!key) return;
  // PQcancel connects to the server and waits for it: on a dead link that
  // may take long, so it runs on a thread of its own that nobody waits for.
  try {
    std::thread([key] {
      char reason[256];
      PQcancel(key, reason, sizeof reason);
      PQfreeCancel(key);
    }).detach();
  } catch (...) {
    PQfreeCancel(key);  // no thread: the dropped connection ends the statement
  }
}

void Connection::ClearCancel() noexcept {
  FCancelled.store(false);
  if (FWake >= 0) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(FWake, &value, sizeof value);
  }
}

bool Connection::Wait(int socket, bool write, std::chrono::milliseconds wait) const {
  return Ready(socket, write, wait, Cancelled() ? -1 : FWake);
}

EDBEngineError Connection::CancelledError(const std::string& what) {
  FTimedOut = true;  // nobody tries again on this link
  return EDBEngineError(what, {"Server: " + ServerName(), "Reason: cancelled"});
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
  if (FPending) PQfinish(FPending);
  FPending = nullptr;
}

void Connection::Parameters(std::vector<const char*>& keywords, std::vector<const char*>& values) const {
  if (!FParseError.empty())
    throw EDBEngineError(
        "Cannot connect to the server",
        {"Server: " + ServerName(), "Reason: " + Hidden(Lines(FParseError).empty() ? "" : Lines(FParseError)[0])});
  keywords = {"dbname"};
  values = {FTarget.c_str()};
  for (size_t i = 0; i < FKeywords.size(); ++i) {
    keywords.push_back(FKeywords[i].c_str());
    values.push_back(FValues[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
}

EDBEngineError Connection::ConnectFailure(pg_conn* conn) const {
  std::vector<std::string> details{"Server: " + ServerName()};
  if (!conn) details.emplace_back("Reason: out of memory");
  for (const std::string& line : Lines(Hidden(conn ? PQerrorMessage(conn) : ""))) details.push_back(line);
  return EDBEngineError("Cannot connect to the server", std::move(details));
}

void Connection::Connect() {
  if (Connected()) return;
  // An attempt made without waiting, waited for here step by step, so that
  // a cancel ends the wait (a name lookup inside libpq cannot be woken).
  while (!ConnectInBackground()) {
    if (Cancelled()) {
      Disconnect();
      throw CancelledError("Cannot connect to the server");
    }
    Wait(PQsocket(FPending), FPendingState == PGRES_POLLING_WRITING, std::chrono::milliseconds(200));
  }
}

void Connection::TakeConnection() {
  const std::string what = "Cannot connect to the server";
  if (FEverConnected) FReconnected = true;
  FEverConnected = true;
  try {
    // Statements are sent without blocking, so that Run can bound the wait.
    if (PQsetnonblocking(FConn, 1) != 0)
      throw EDBEngineError(what, {"Server: " + ServerName(), "Reason: " + Hidden(PQerrorMessage(FConn))});
    AfterConnect();
  } catch (...) {
    Disconnect();
    throw;
  }
}

bool Connection::ConnectInBackground() {
  if (Connected()) return true;
  if (!FPending) {
    if (FConn) PQfinish(FConn);
    FConn = nullptr;
    std::vector<const char*> keywords, values;
    Parameters(keywords, values);
    FPending = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (!FPending || PQstatus(FPending) == CONNECTION_BAD) {
      EDBEngineError error = ConnectFailure(FPending);
      Disconnect();
      throw error;
    }
    FPendingState = PGRES_POLLING_WRITING;
    // libpq's own wait enforces connect_timeout; here it is ours to keep.
    long seconds = 10;
    if (PQconninfoOption* options = PQconninfo(FPending)) {
      for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) seconds = std::atol(o->val);
      PQconninfoFree(options);
    }
    FPendingUntil = Clock::now() + std::chrono::seconds(seconds > 0 ? std::max(seconds, 2L) : 3600L);
  }
  // Each step either finds the socket not ready (and returns) or moves the
  // attempt on; a few steps end it on a fast link.
  for (int step = 0; step < 64; ++step) {
    if (FPendingState == PGRES_POLLING_READING || FPendingState == PGRES_POLLING_WRITING) {
      if (!Ready(PQsocket(FPending), FPendingState == PGRES_POLLING_WRITING, std::chrono::milliseconds(0))) {
        if (Clock::now() < FPendingUntil) return false;
        Disconnect();
        throw EDBEngineError("Cannot connect to the server", {"Server: " + ServerName(), "Reason: timeout expired"});
      }
    }
    FPendingState = PQconnectPoll(FPending);
    if (FPendingState == PGRES_POLLING_FAILED) {
      EDBEngineError error = ConnectFailure(FPending);
      Disconnect();
      throw error;
    }
    if (FPendingState == PGRES_POLLING_OK) {
      FConn = std::exchange(FPending, nullptr);
      TakeConnection();
      return true;
    }
  }
  return false;
}

void Connection::AfterConnect() {
  if (PQsetClientEncoding(FConn, "UTF8") != 0) {
    std::vector<std::string> details{"Server: " + ServerName()};
    for (const std::string& line : Lines(Hidden(PQerrorMessage(FConn)))) details.push_back(line);
    throw EDBEngineError("Cannot connect to the server", std::move(details));
  }
  FStatementTimeout = kDefaultStatementTimeout;
  Result r = Exec("Cannot connect to the server",
                  "select set_config('datestyle', 'ISO, YMD', false), current_setting('statement_timeout'),"
                  " (select setting from pg_settings where name = 'statement_timeout')");
  if (r.Text(0, 1) == "0")
    Exec("Cannot connect to the server", std::string("set statement_timeout = '") + kStatementTimeout + "'");
  else
    FStatementTimeout = std::chrono::milliseconds(std::atoll(r.Text(0, 2).c_str()));
  for (const std::string& channel : FChannels) Exec("Cannot connect to the server", "listen " + Identifier(channel));
}

Result Connection::Exec(const std::string& what, const std::string& sql, const std::vector<Value>& params,
                        const std::vector<unsigned>& types, bool read) {
  FTimedOut = false;
  if (Cancelled()) {
    Disconnect();
    throw CancelledError(what);
  }
  Connect();
  const bool idle = PQtransactionStatus(FConn) == PQTRANS_IDLE;
  std::vector<const char*> values;
  for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
  bool expired = false;
  auto send = [&] { return Run(sql, values, types, expired); };
  auto ok = [](pg_result* r) {
    const ExecStatusType s = PQresultStatus(r);
    return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  };
  pg_result* result = send();
  if (Cancelled()) {
    // Whatever the server answered, the caller no longer waits for it; the
    // dropped connection rolls back what was open.
    if (result) PQclear(result);
    Disconnect();
    throw CancelledError(what);
  }
  if (expired) {
    // The link may be dead: nothing more is sent on it. A cancel request
    // is not sent either, since libpq's waits for the server without a
    // bound; the server's own statement timeout ends the statement.
    if (result) PQclear(result);
    EDBEngineError error = Expired(what);
    Disconnect();
    throw error;
  }
  if (!ok(result) && read && idle && FShort.count() == 0 && Lost(result)) {
    // The connection died while idle (a restarted server, a dropped
    // network): a read is sent once more on a new connection. Not under a
    // short deadline, whose caller must not wait on a connect.
    PQclear(result);
    Disconnect();
    Connect();
    result = send();
    if (expired) {
      if (result) PQclear(result);
      EDBEngineError error = Expired(what);
      Disconnect();
      throw error;
    }
  }
  if (!ok(result)) {
    EDBEngineError error = Failure(what, result);
    if (Lost(result)) Disconnect();
    if (result) PQclear(result);
    throw error;
  }
  return Result(result);
}

std::chrono::milliseconds Connection::Deadline() const {
  return FShort.count() > 0 ? FShort : FStatementTimeout + kMargin;
}

Connection::ShortDeadline::ShortDeadline(Connection& connection, std::chrono::milliseconds wait)
    : FConnection(connection), FSaved(connection.FShort) {
  FConnection.FShort = wait;
}

Connection::ShortDeadline::~ShortDeadline() { FConnection.FShort = FSaved; }

pg_result* Connection::Run(const std::string& sql, const std::vector<const char*>& values,
                           const std::vector<unsigned>& types, bool& expired) {
  expired = false;
  if (!PQsendQueryParams(FConn, sql.c_str(), static_cast<int>(values.size()), types.empty() ? nullptr : types.data(),
                         values.data(), nullptr, nullptr, 0))
    return nullptr;
  // The key a cancel request needs, for as long as the statement runs.
  struct CancelKey {
    Connection& c;
    explicit CancelKey(Connection& connection) : c(connection) {
      pg_cancel* key = PQgetCancel(c.FConn);
      std::lock_guard<std::mutex> guard(c.FCancelLock);
      c.FCancelKey = key;
    }
    ~CancelKey() {
      std::lock_guard<std::mutex> guard(c.FCancelLock);
      if (c.FCancelKey) PQfreeCancel(c.FCancelKey);
      c.FCancelKey = nullptr;
    }
  } cancelKey(*this);
  if (Cancelled()) return nullptr;  // came before the key was there
  Clock::time_point until = Clock::now() + Deadline();
  bool graceSet = false;
  auto left = [&] {
    if (Cancelled() && !graceSet) {
      // The server's answer to the cancel is awaited a short time only.
      graceSet = true;
      until = std::min(until, Clock::now() + kCancelGrace);
    }
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  // Out goes the statement, then in comes its answer, each wait bounded.
  for (int flushed = PQflush(FConn); flushed != 0; flushed = PQflush(FConn)) {
    if (flushed < 0) return nullptr;
    if (!Wait(PQsocket(FConn), true, left())) {
      expired = true;
      return nullptr;
    }
    if (!PQconsumeInput(FConn)) return nullptr;
  }
  pg_result* kept = nullptr;
  for (;;) {
    while (PQisBusy(FConn)) {
      if (!Wait(PQsocket(FConn), false, left())) {
        expired = true;
        if (kept) PQclear(kept);
        return nullptr;
      }
      if (!PQconsumeInput(FConn)) {
        if (kept) PQclear(kept);
        return nullptr;
      }
    }
    pg_result* r = PQgetResult(FConn);
    if (!r) break;
    // The last result is the statement's; an error is kept over any.
    if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(r);
      continue;
    }
    if (kept) PQclear(kept);
    kept = r;
    if (PQstatus(FConn) == CONNECTION_BAD) break;
  }
  return kept;
}

EDBEngineError Connection::Expired(const std::string& what) {
  FTimedOut = true;
  const long long seconds = (Deadline().count() + 999) / 1000;
  return EDBEngineError(
      what, {"Server: " + ServerName(), "Reason: no answer from the server within " + std::to_string(seconds) + " s"});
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

EDBEngineError Connection::Failure(const std::string& what, pg_result* result) const {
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
  return EDBEngineError(what, std::move(details), std::move(state));
}

std::string Connection::Identifier(const std::string& name) {
  Connect();
  char* quoted = PQescapeIdentifier(FConn, name.data(), name.size());
  if (!quoted)
    throw EDBEngineError("Cannot quote a name",
                         {"Server: " + ServerName(), "Reason: " + Hidden(PQerrorMessage(FConn))});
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
