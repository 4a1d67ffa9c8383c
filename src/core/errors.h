#pragma once
// The exception classes of the program. Every message is UTF-8. Plain C++:
// the engines below the data set throw them too, without Qt.

#include <stdexcept>
#include <string>
#include <vector>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const std::string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Errors of the table layer, "<component>: <message>".
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Errors of the table engines (the dBASE files, the PostgreSQL server) and of
// the data set's own checks of a table: a first line naming the fault, then
// one line for each further detail (the file, the server, the table, the
// record, the field, the system's or the server's reason). Never holds a
// password.
class EDBEngineError : public EDatabaseError {
 public:
  // `sqlState` is the server's five-character code, empty for a fault no
  // server reported (a file, the connection, the engine itself).
  explicit EDBEngineError(std::string text, std::vector<std::string> details = {}, std::string sqlState = {});
  const std::string& Text() const { return FText; }
  const std::vector<std::string>& Details() const { return FDetails; }
  const std::string& SqlState() const { return FSqlState; }

 private:
  std::string FText;
  std::vector<std::string> FDetails;
  std::string FSqlState;
};

// The first line of the error an engine throws when another program or
// connection holds the lock of a record: the same words for every engine.
inline constexpr const char* kRecordLockedText = "Record locked by another user";

// A silent abort: an action the user cancelled (or that could not start
// because another call of the same table was under way) unwinds as if it had
// failed, and the application's error report shows nothing for it.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

class EJPEG : public Exception {
 public:
  using Exception::Exception;
};

// "Cannot open file %s".
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};
