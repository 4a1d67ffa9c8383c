/*
 * Builds the engine's exception: what() joins the first line and each detail with newlines, while
 * Text and Details keep them apart.
 */
#include "dbf/error.h"

namespace dbf {

namespace {
std::string JoinLines(const std::string& text, const std::vector<std::string>& details) {
  std::string out = text;
  for (const auto& d : details) {
    out += '\n';
    out += d;
  }
  return out;
}
}  // namespace

Error::Error(std::string text, std::vector<std::string> details)
    : std::runtime_error(JoinLines(text, details)), FText(std::move(text)), FDetails(std::move(details)) {}

}  // namespace dbf
