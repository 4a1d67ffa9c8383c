#pragma once
// The one exception the PostgreSQL engine throws: a first line naming the
// fault, then one line for each further detail (the server, the table, the
// server's or libpq's reason). Never holds a password.

#include <stdexcept>
#include <string>
#include <vector>

namespace pg {

class Error : public std::runtime_error {
 public:
  // `sqlState` is the server's five-character code, empty for faults of the
  // connection or of the engine itself.
  explicit Error(std::string text, std::vector<std::string> details = {}, std::string sqlState = {});
  const std::string& Text() const { return FText; }
  const std::vector<std::string>& Details() const { return FDetails; }
  const std::string& SqlState() const { return FSqlState; }

 private:
  std::string FText;
  std::vector<std::string> FDetails;
  std::string FSqlState;
};

}  // namespace pg
