/*
 * Builds an engine error's full message from the first line plus one line per detail, while also
 * keeping the parts apart.
 */
#include "core/errors.h"

static std::string JoinLines(const std::string& text, const std::vector<std::string>& details) {
  std::string out = text;
  for (const auto& d : details) {
    out += '\n';
    out += d;
  }
  return out;
}

EDBEngineError::EDBEngineError(std::string text, std::vector<std::string> details, std::string sqlState)
    : EDatabaseError(JoinLines(text, details)),
      FText(std::move(text)),
      FDetails(std::move(details)),
      FSqlState(std::move(sqlState)) {}
