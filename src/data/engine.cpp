/*
 * Gives engine tables their default behaviour and keeps the registry of drivers by URI scheme.
 * FetchWindow and ReadHeld build their answers only from the table's own virtual fetches, so an
 * engine that overrides those fetches changes them too. SetView, View, PinRow and Find accept
 * nothing but the default view and refuse to search. RegisterEngineDriver and OpenEngineDriver
 * share one map of factories, guarded by one mutex.
 */
#include "data/engine.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/errors.h"

// Three separate fetches, in order. For example, before 2 and after 3 give up to 6 rows; a gone
// row simply leaves a gap between the two sides.
std::vector<TEngineRow> TEngineTable::FetchWindow(const TRowKey& key, int before, int after) {
  std::vector<TEngineRow> rows = FetchBefore(key, before);
  if (std::optional<TEngineRow> row = FetchRow(key)) rows.push_back(std::move(*row));
  std::vector<TEngineRow> next = FetchAfter(key, after);
  rows.insert(rows.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
  return rows;
}

TPollResult TEngineTable::ReadHeld(const TPollRequest& held) {
  TPollResult out;
  out.changed = true;
  const int size = static_cast<int>(held.window.size());
  // A current index outside the window is treated as holding nothing, just like an empty window.
  if (held.current < 0 || held.current >= size) {
    // Nothing held: the first rows.
    if (held.ahead > 0) out.window = FetchFirst(held.ahead);
    out.current = out.window.empty() ? -1 : 0;
    out.position = 0;
    // For example, ahead 50 with only 30 rows read means the table ends within the window.
    out.atEnd = out.window.size() < static_cast<size_t>(std::max(held.ahead, 0));
  } else {
    const TRowKey& key = held.window[static_cast<size_t>(held.current)];
    const int before = held.current;
    // For example, a window of 5 with current 1 and ahead 10 gives before 1 and after 3 + 10 = 13.
    const int after = size - 1 - held.current + std::max(held.ahead, 0);
    TRowKey target = key;
    if (!FetchRow(key)) {
      // Gone: the row that followed it, or the last rows when it was last.
      std::vector<TEngineRow> next = FetchAfter(key, 1);
      if (next.empty()) {
        // The current row was gone and nothing follows it: the window's full size is taken from
        // the end, with the last row as current.
        out.window = FetchLast(before + 1 + after);
        out.current = static_cast<int>(out.window.size()) - 1;
        out.atEnd = true;
        out.position = std::max<int64_t>(0, RowCount() - static_cast<int64_t>(out.window.size()));
      } else {
        target = next[0].key;
      }
    }
    // Skipped when the end-of-view branch above has already filled the window.
    if (out.window.empty()) {
      out.window = FetchWindow(target, before, after);
      out.current = 0;
      // If the target is not in the window (it too may have vanished since the checks above),
      // current stays 0.
      for (size_t i = 0; i < out.window.size(); ++i)
        if (out.window[i].key == target) out.current = static_cast<int>(i);
      if (out.window.empty()) out.current = -1;
      out.atEnd = static_cast<int>(out.window.size()) - 1 - out.current < after;
      const int64_t at = PositionOf(target);
      // The position of window[0] is the target's position minus its index; for example, 100 - 2 =
      // 98.
      out.position = at < 0 ? -1 : std::max<int64_t>(0, at - std::max(out.current, 0));
    }
  }
  out.others.reserve(held.others.size());
  for (const TRowKey& other : held.others) out.others.push_back(FetchRow(other));
  // Counted last: rows found gone on the way (an engine may learn of them
  // only by reading them) are not counted.
  out.count = RowCount();
  return out;
}

// Until an engine learns views, it shows only the default one.
void TEngineTable::SetView(const TRowView& view) {
  if (!view.IsDefault()) throw EDBEngineError("This table cannot be sorted or filtered");
}

const TRowView& TEngineTable::View() const {
  // One shared default view, alive for the whole program, so the returned reference never dangles.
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
  // A string that starts with "://" has no scheme.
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
    // The factory is copied out under the lock and called after the lock is released, so opening a
    // connection never holds the mutex.
    if (factory) return factory(database);
  }
  // Anything that is not a registered scheme opens as a dBASE folder.
  return OpenDbfDriver(database);
}
