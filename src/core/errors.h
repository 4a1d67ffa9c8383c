#pragma once
// The exception classes of the program. Every message is UTF-8.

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

// Errors the dBASE engine reports: a first line naming the fault, then one
// line for each further detail.
class EDBEngineError : public EDatabaseError {
 public:
  EDBEngineError(std::string text, std::vector<std::string> details = {});
  const std::string& Text() const { return FText; }
  const std::vector<std::string>& Details() const { return FDetails; }

 private:
  std::string FText;
  std::vector<std::string> FDetails;
};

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
