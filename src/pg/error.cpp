/*
 * Builds pg::Error: what() holds the text and then each detail on a line of its own, while Text,
 * Details and SqlState keep the parts apart.
 */
#include "pg/error.h"

namespace pg {

namespace {

std::string Joined(const std::string& text, const std::vector<std::string>& details) {
  std::string out = text;
  for (const std::string& d : details) out += "\n" + d;
  return out;
}

}  // namespace

Error::Error(std::string text, std::vector<std::string> details, std::string sqlState)
    : std::runtime_error(Joined(text, details)),
      FText(std::move(text)),
      FDetails(std::move(details)),
      FSqlState(std::move(sqlState)) {}

}  // namespace pg
