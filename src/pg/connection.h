#pragma once
// One connection to a PostgreSQL server over libpq, as the engine uses it:
// made from what the user typed (a postgresql:// or postgres:// URI, or a
// key=value string), so that everything libpq takes works: query parameters
// such as sslmode and service, the PG* environment variables, ~/.pgpass and
// service files. Plain C++, no Qt.
//
// Connects on first use. A connection that was lost is made again by the
// next statement; a read outside a transaction that finds the connection
// lost is sent once more on the new one. Errors name the server
// (host:port/database), never the password, and carry libpq's or the
// server's reason.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace pg {

class Error;

// A value in PostgreSQL's text form; nullopt is SQL null.
using Value = std::optional<std::string>;

// The rows of one statement, every value in text form.
class Result {
 public:
  explicit Result(pg_result* result);
  int Rows() const;
  int Columns() const;
  Value Get(int row, int column) const;
  // The text of a value that is never null (a key, a count).
  std::string Text(int row, int column) const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  long Affected() const;

 private:
  std::shared_ptr<pg_result> FResult;
};

class Connection {
 public:
  // `target` is the URI as the user gave it. Nothing is sent until the first
  // statement (or Connect).
  explicit Connection(std::string target, std::string applicationName = "picturetable");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "host:port/database" as libpq resolved it (a socket folder for a local
  // connection); before a connection was made, what the target and the
  // environment name. Never holds the password.
  std::string ServerName() const;

  // Makes the connection unless it is there and healthy; throws Error.
  void Connect();
  bool Connected() const;
  // Drops the connection (the server then ends its transaction and frees
  // its locks).
  void Disconnect();
  bool InTransaction() const;

  // Runs one statement with text parameters (`types`: their type OIDs, or
  // none to let the server infer them). On failure throws Error whose text
  // is `what` and whose details name the server and give the reason. A
  // statement marked `read` is sent again once on a new connection when the
  // old one was found lost outside a transaction.
  Result Exec(const std::string& what, const std::string& sql, const std::vector<Value>& params = {},
              const std::vector<unsigned>& types = {}, bool read = false);

  // "name" quoted for SQL by libpq (connects first).
  std::string Identifier(const std::string& name);

  // LISTEN on `channel`, now and again after every reconnect.
  void Listen(const std::string& channel);
  // Takes what the server sent without waiting: the payloads of the
  // notifications that arrived on a channel listened to. `reconnected` is
  // set when the connection was made again since the last call, since
  // notifications may have been missed then. Throws nothing: a lost
  // connection shows at the next statement.
  std::vector<std::string> TakeNotifications(bool* reconnected = nullptr);

  // The options libpq connected with, the password left out (for tests
  // and for the user's error reports).
  std::map<std::string, std::string> Options() const;
  // The server process serving this connection, 0 without one.
  int BackendPid() const;

  // `text` with the password (as the user typed it and as libpq decoded it)
  // put out of sight.
  std::string Hidden(std::string text) const;

 private:
  Error Failure(const std::string& what, pg_result* result) const;
  // The statement failed because the connection is gone.
  bool Lost(pg_result* result) const;
  void AfterConnect();

  std::string FTarget;
  std::string FApplicationName;
  std::vector<std::string> FSecrets;   // every form of the password that the target holds
  std::vector<std::string> FKeywords;  // what libpq is given besides the target
  std::vector<std::string> FValues;
  std::string FParseError;  // the target is not a valid connection string
  pg_conn* FConn = nullptr;
  std::vector<std::string> FChannels;
  bool FReconnected = false;
  bool FEverConnected = false;
};

}  // namespace pg
