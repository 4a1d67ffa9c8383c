#include "data/engine.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/errors.h"

std::vector<TEngineRow> TEngineTable::FetchWindow(const TRowKey& key, int before, int after) {
  std::vector<TEngineRow> rows = FetchBefore(key, before);
  if (std::optional<TEngineRow> row = FetchRow(key)) rows.push_back(std::move(*row));
  std::vector<TEngineRow> next = FetchAfter(key, after);
  rows.insert(rows.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
  return rows;
}

// Until an engine learns views, it shows only the default one.
void TEngineTable::SetView(const TRowView& view) {
  if (!view.IsDefault()) throw EDBEngineError("This table cannot be sorted or filtered");
}

const TRowView& TEngineTable::View() const {
  static const TRowView none;
  return none;
}

void TEngineTable::PinRow(const TRowKey& /*key*/) {}

std::optional<TRowKey> TEngineTable::Find(const TRowTest& /*test*/, const TRowKey& /*from*/, bool /*forward*/,
                                          bool* /*wrapped*/) {
  throw EDBEngineError("This table cannot be searched");
}

namespace {

std::map<std::string, TEngineDriverFactory>& Drivers() {
  static std::map<std::string, TEngineDriverFactory> drivers;
  return drivers;
}

std::mutex& DriversMutex() {
  static std::mutex m;
  return m;
}

// The scheme of "scheme://...", lower-cased; empty for anything else.
std::string SchemeOf(const std::string& database) {
  const size_t colon = database.find("://");
  if (colon == std::string::npos || colon == 0) return std::string();
  std::string scheme = database.substr(0, colon);
  for (char& c : scheme) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::string();
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace

void RegisterEngineDriver(const std::string& scheme, TEngineDriverFactory factory) {
  std::lock_guard<std::mutex> lock(DriversMutex());
  Drivers()[scheme] = std::move(factory);
}

std::unique_ptr<TEngineDriver> OpenEngineDriver(const std::string& database) {
  const std::string scheme = SchemeOf(database);
  if (!scheme.empty()) {
    TEngineDriverFactory factory;
    {
      std::lock_guard<std::mutex> lock(DriversMutex());
      auto it = Drivers().find(scheme);
      if (it != Drivers().end()) factory = it->second;
    }
    if (factory) return factory(database);
  }
  return OpenDbfDriver(database);
}
