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
//
// No statement waits without end: each is sent without blocking and its
// answer awaited up to a deadline (the statement timeout plus a margin, or
// a shorter one a caller sets), so that a link that went dead without a
// word (packets dropped, a peer that stopped answering) fails the statement
// in bounded time instead of whenever the kernel gives up on the socket.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace pg {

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

  // Makes the connection unless it is there and healthy, waiting up to the
  // connect timeout; throws EDBEngineError.
  void Connect();
  // Makes the connection without ever waiting: each call advances an
  // attempt as far as the socket allows and returns. True once connected;
  // false while the attempt goes on; throws EDBEngineError when it failed (libpq's
  // reason, or the connect timeout passed). Connect() or Disconnect() drop
  // an attempt in progress.
  bool ConnectInBackground();
  bool Connecting() const { return FPending != nullptr; }
  bool Connected() const;
  // Drops the connection (the server then ends its transaction and frees
  // its locks).
  void Disconnect();
  bool InTransaction() const;

  // How long a statement's answer is awaited: the server's statement
  // timeout plus a margin for the network.
  std::chrono::milliseconds Deadline() const;

  // While it lives, statements on `connection` wait at most `wait` for
  // their answer, and a lost connection is not made again by a statement
  // (a background read that must not hold the window; ConnectInBackground
  // makes it again).
  class ShortDeadline {
   public:
    ShortDeadline(Connection& connection, std::chrono::milliseconds wait);
    ~ShortDeadline();
    ShortDeadline(const ShortDeadline&) = delete;
    ShortDeadline& operator=(const ShortDeadline&) = delete;

   private:
    Connection& FConnection;
    std::chrono::milliseconds FSaved;
  };

  // Runs one statement with text parameters (`types`: their type OIDs, or
  // none to let the server infer them). On failure throws EDBEngineError whose text
  // is `what` and whose details name the server and give the reason. A
  // statement marked `read` is sent again once on a new connection when the
  // old one was found lost outside a transaction. A statement that got no
  // answer within the deadline fails with the reason "no answer from the
  // server within N s", and the connection is dropped (the server then ends
  // its transaction).
  Result Exec(const std::string& what, const std::string& sql, const std::vector<Value>& params = {},
              const std::vector<unsigned>& types = {}, bool read = false);

  // Cancelling, from any thread while another runs statements here. Cancel
  // wakes the wait of the statement (or connect) under way at once and asks
  // the server to end the statement (a cancel request sent from a
  // short-lived thread of its own, so that nobody waits on a dead link);
  // the statement then fails, after the server's answer or at most
  // kCancelGrace later, and the connection is dropped, so that the server
  // rolls back whatever was open. Until ClearCancel, every statement and
  // connect fails at once the same way. Never blocks, never throws.
  void Cancel() noexcept;
  void ClearCancel() noexcept;
  bool Cancelled() const { return FCancelled.load(); }
  static constexpr std::chrono::milliseconds kCancelGrace{1000};

  // The last statement failed for want of an answer within its deadline:
  // the link may be dead, and a caller should not try again at once.
  bool TimedOut() const { return FTimedOut; }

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
  EDBEngineError Failure(const std::string& what, pg_result* result) const;
  // The statement failed because the connection is gone.
  bool Lost(pg_result* result) const;
  void AfterConnect();
  // Checks the target and returns the parameters libpq is given.
  void Parameters(std::vector<const char*>& keywords, std::vector<const char*>& values) const;
  // Takes a connection just made (FConn) into use; throws EDBEngineError.
  void TakeConnection();
  // Sends a statement and awaits its answer up to the deadline. Null when
  // it could not be sent or read (the reason in PQerrorMessage); sets
  // `expired` when the deadline passed.
  pg_result* Run(const std::string& sql, const std::vector<const char*>& values, const std::vector<unsigned>& types,
                 bool& expired);
  EDBEngineError Expired(const std::string& what);
  EDBEngineError ConnectFailure(pg_conn* conn) const;
  EDBEngineError CancelledError(const std::string& what);
  // Waits until `socket` can be read (or written) or a cancel comes (true),
  // or the wait is over (false).
  bool Wait(int socket, bool write, std::chrono::milliseconds wait) const;

  std::string FTarget;
  std::string FApplicationName;
  std::vector<std::string> FSecrets;   // every form of the password that the target holds
  std::vector<std::string> FKeywords;  // what libpq is given besides the target
  std::vector<std::string> FValues;
  std::string FParseError;  // the target is not a valid connection string
  pg_conn* FConn = nullptr;
  // A connection being made in the background, how far it got, and when
  // it gives up.
  pg_conn* FPending = nullptr;
  int FPendingState = 0;
  std::chrono::steady_clock::time_point FPendingUntil;
  std::chrono::milliseconds FStatementTimeout{30000};  // as the server has it
  std::chrono::milliseconds FShort{0};                 // a ShortDeadline's, or none
  bool FTimedOut = false;
  std::vector<std::string> FChannels;
  bool FReconnected = false;
  bool FEverConnected = false;
  // Cancelling: the request, the descriptor that wakes a wait, and the
  // server's cancel key for the statement under way.
  std::atomic<bool> FCancelled{false};
  int FWake = -1;
  std::mutex FCancelLock;
  pg_cancel* FCancelKey = nullptr;
};

}  // namespace pg
