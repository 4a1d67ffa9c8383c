/*
 * Holds the rows around a data set's current record and moves that window through a table engine.
 * Static reads (ReadFirst, ReadLast, ReadAround, ReadMove) only query the engine and return plain
 * results. Take, TakeMove and RemoveCurrent then rewrite FRows, FCurrent, FStart, FAtEnd and
 * FCount from those results. A move runs PlanMove, then ReadMove, then TakeMove: exact mode
 * reaches its target by position and shows other rows through a separate page, while estimated
 * mode walks by keys from the edge of the window. Trim caps the rows held at kMaxWindow after
 * anything adds to them.
 */
#include "data/rowwindow.h"

#include <algorithm>
#include <iterator>
#include <utility>

// ------------------------------------------------------------ what is held

const TEngineRow* TRowWindow::Shown(int64_t row) const {
  // Display rows map onto the window through Base. In estimated mode Base is 0, so a display row
  // is simply an index into FRows.
  const int64_t index = row - Base();
  if (index >= 0 && index < static_cast<int64_t>(FRows.size())) return &FRows[static_cast<size_t>(index)];
  if (!ShowsPages()) return nullptr;
  if (FPageStart >= 0 && row >= FPageStart && row < FPageStart + static_cast<int64_t>(FPage.size()))
    return &FPage[static_cast<size_t>(row - FPageStart)];
  return nullptr;
}

void TRowWindow::TakePage(int64_t start, std::vector<TEngineRow> rows) {
  FPage = std::move(rows);
  FPageStart = start;
}

void TRowWindow::DropPage() {
  FPage.clear();
  FPageStart = -1;
}

void TRowWindow::Take(std::vector<TEngineRow> rows, int current, int64_t position, bool atEnd) {
  FRows = std::move(rows);
  FAtEnd = atEnd;
  // The current index is clamped to the rows taken, for example current 5 with 3 rows becomes 2.
  // No rows gives -1.
  if (FRows.empty())
    current = -1;
  else
    current = std::clamp(current, 0, static_cast<int>(FRows.size()) - 1);
  FCurrent = current;
  // A negative position, such as ReadLast's -1, is stored as 0. The page is dropped because its
  // rows may overlap the new window.
  FStart = std::max<int64_t>(position, 0);
  DropPage();
}

void TRowWindow::Take(TRead read) {
  // A read without a count keeps the count from the last look.
  if (read.count) FCount = *read.count;
  Take(std::move(read.rows), read.current, read.position, read.atEnd);
}

void TRowWindow::Trim() {
  const int size = static_cast<int>(FRows.size());
  if (size <= kMaxWindow) return;
  const int excess = size - kMaxWindow;
  // Trim keeps the current row near the middle. For example, with 260 rows and current 150, excess
  // is 60 and front is clamp(50, 0, 60) = 50. So 50 rows go from the front, 10 from the back, and
  // the current index becomes 100.
  const int front = std::clamp(FCurrent - kMaxWindow / 2, 0, excess);
  FRows.erase(FRows.begin(), FRows.begin() + front);
  FRows.erase(FRows.end() - (excess - front), FRows.end());
  // Rows were cut from the back, so more rows now follow the window.
  if (excess > front) FAtEnd = false;
  FCurrent -= front;
  FStart += front;
}

void TRowWindow::Clear() {
  FRows.clear();
  FRows.shrink_to_fit();
  FPage.clear();
  FPageStart = -1;
  FStart = 0;
  FCount = 0;
  FCurrent = -1;
  FAtEnd = true;
}

void TRowWindow::RemoveCurrent(std::optional<std::vector<TEngineRow>> after) {
  // Expects FCurrent to be a valid index.
  FRows.erase(FRows.begin() + FCurrent);
  if (after && FCurrent >= static_cast<int>(FRows.size())) {
    // The rows after are appended only when the deleted row was the last one held. The window is
    // at the end when fewer than kPage rows came.
    FAtEnd = after->size() < static_cast<size_t>(kPage);
    FRows.insert(FRows.end(), std::make_move_iterator(after->begin()), std::make_move_iterator(after->end()));
    Trim();
  }
  // The current row falls back to the new last row, or to -1 when nothing is left.
  if (FCurrent >= static_cast<int>(FRows.size())) FCurrent = static_cast<int>(FRows.size()) - 1;
  DropPage();
}

// ------------------------------------------------------------------- reads

TRowWindow::TRead TRowWindow::ReadFirst(TEngineTable& engine, bool withCount) {
  TRead r;
  if (withCount) r.count = engine.RowCount();
  r.rows = engine.FetchFirst(kPage);
  r.current = 0;
  r.position = 0;
  // Exactly kPage rows leaves atEnd false even if no more rows exist; a later read settles it.
  r.atEnd = r.rows.size() < static_cast<size_t>(kPage);
  return r;
}

TRowWindow::TRead TRowWindow::ReadLast(TEngineTable& engine, bool withCount) {
  TRead r;
  if (withCount) r.count = engine.RowCount();
  r.rows = engine.FetchLast(kPage);
  r.current = static_cast<int>(r.rows.size()) - 1;
  r.atEnd = true;
  r.position = -1;  // placed by the count (TakeLast)
  return r;
}

TRowWindow::TRead TRowWindow::ReadAround(TEngineTable& engine, const TRowKey& key, int before, int after,
                                         int64_t position) {
  TRowKey target = key;
  if (!engine.FetchRow(key)) {
    // Gone: its next neighbour, or the last row when it was the last.
    std::vector<TEngineRow> next = engine.FetchAfter(key, 1);
    if (next.empty()) {
      TRead w;
      // At least before + 1 rows, so that `before` rows precede the last one, which becomes
      // current.
      w.rows = engine.FetchLast(std::max(before + 1, kPage));
      w.current = static_cast<int>(w.rows.size()) - 1;
      w.atEnd = true;
      const int64_t count = engine.RowCount();
      w.position = count - static_cast<int64_t>(w.rows.size());
      return w;
    }
    target = next[0].key;
  }
  TRead w;
  w.rows = engine.FetchWindow(target, before, after);
  w.current = 0;
  // If the target is not among the rows read, the current index stays 0.
  for (size_t i = 0; i < w.rows.size(); ++i)
    if (w.rows[i].key == target) w.current = static_cast<int>(i);
  // Fewer than `after` rows after the target means the view ends there. For example, after 25 with
  // 10 rows following gives atEnd.
  w.atEnd = static_cast<int>(w.rows.size()) - 1 - w.current < after;
  const int64_t at = engine.PositionOf(target);
  // When the engine cannot place the target (negative), the caller's position is kept.
  w.position = at < 0 ? position : at - w.current;
  return w;
}

// ------------------------------------------------------------------- moves

bool TRowWindow::MovesWithin(int distance) const {
  // Exact mode never moves within the window, so every exact move goes through ReadMove and reads
  // the count again.
  if (FExact || FCurrent < 0) return false;
  const int64_t want = distance > 0 ? distance : -static_cast<int64_t>(distance);
  const int64_t room =
      distance > 0 ? static_cast<int64_t>(FRows.size()) - 1 - FCurrent : static_cast<int64_t>(FCurrent);
  return want <= room;
}

TRowWindow::TMovePlan TRowWindow::PlanMove(int distance) const {
  TMovePlan p;
  p.distance = distance;
  p.exact = FExact;
  if (FExact) {
    p.heldCount = FCount;
    p.heldStart = FStart;
    p.held = static_cast<int64_t>(FRows.size());
    p.currentIndex = FCurrent;
    p.key = CurrentKey();
  } else {
    p.want = distance > 0 ? distance : -static_cast<int64_t>(distance);
    p.room = distance > 0 ? static_cast<int64_t>(FRows.size()) - 1 - FCurrent : static_cast<int64_t>(FCurrent);
    // In estimated mode this expects rows to be held, since it reads the first or last key.
    p.edge = distance > 0 ? FRows.back().key : FRows.front().key;
  }
  return p;
}

TRowWindow::TMoveRead TRowWindow::ReadMove(TEngineTable& e, const TMovePlan& p) {
  TMoveRead out;
  if (p.exact) {
    // Positions are exact: go to the target position, reading the rows
    // around it when the window does not hold it. Positions hold while the
    // count does; another count (rows dropped on the way, appended by a
    // poll) places the window again.
    out.count = e.RowCount();
    out.rowsStart = p.heldStart;
    if (out.count != p.heldCount) {
      const int64_t at = e.PositionOf(p.key);
      // A changed count shifts positions, so the window is placed again by the current key. A key
      // the engine cannot place keeps the held start.
      if (at >= 0) out.rowsStart = at - p.currentIndex;
    }
    const int64_t current = out.rowsStart + p.currentIndex;
    int64_t target = current + p.distance;
    if (target > out.count - 1) {
      target = out.count - 1;
      out.eof = true;
    }
    if (target < 0) {
      target = 0;
      out.bof = true;
    }
    out.target = target;
    // A target inside the held rows needs no read, and start stays -1 for TakeMove. For example,
    // with rowsStart 100 and held 200: target 320 reads rows 320 to 369, target 80 reads rows 31
    // to 80, and target 1000 reads 8 rows from 996.
    if (!(target >= out.rowsStart && target < out.rowsStart + p.held)) {
      // Just past an edge of the window (a scan): the next page on from
      // the target, so that no row is read twice; else the rows around it.
      const int64_t end = out.rowsStart + p.held;
      int64_t start = std::max<int64_t>(0, target - kJump / 2);
      int count = kJump;
      if (target >= end && target < end + kPage) {
        start = target;
        count = kPage;
      } else if (target < out.rowsStart && target > out.rowsStart - kPage) {
        start = std::max<int64_t>(0, target - kPage + 1);
        count = kPage;
      }
      out.rows = e.FetchAt(start, count);
      out.start = start;
    }
    return out;
  }
  // Positions are estimates: walk from the rows held, reading on at the
  // edge of the window.
  const bool forward = p.distance > 0;
  // Only the rows beyond the window's edge are read. For example, want 120 with room 30 leaves 90
  // to walk.
  int64_t remaining = p.want - p.room;
  TRowKey from = p.edge;
  while (remaining > 0) {
    // Each batch asks for between kPage and kMaxWindow rows. For example, 90 remaining asks for
    // 90, and 10 remaining asks for 50.
    const int ask = static_cast<int>(std::clamp<int64_t>(remaining, kPage, kMaxWindow));
    std::vector<TEngineRow> more = forward ? e.FetchAfter(from, ask) : e.FetchBefore(from, ask);
    if (forward && more.size() < static_cast<size_t>(ask)) out.atEnd = true;
    if (more.empty()) {
      out.reachedEnd = true;
      break;
    }
    remaining -= static_cast<int64_t>(more.size());
    out.total += static_cast<int64_t>(more.size());
    from = forward ? more.back().key : more.front().key;
    if (forward) {
      out.rows.insert(out.rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    } else {
      out.rows.insert(out.rows.begin(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Past 2 * kMaxWindow rows on a walk that goes on, only the kMaxWindow rows nearest the walk's
    // end are kept, and dropped counts the rest.
    if (static_cast<int64_t>(out.rows.size()) > 2 * kMaxWindow && remaining > 0) {
      // A far walk keeps only the rows near where it is going.
      const std::ptrdiff_t drop = static_cast<std::ptrdiff_t>(out.rows.size()) - kMaxWindow;
      if (forward)
        out.rows.erase(out.rows.begin(), out.rows.begin() + drop);
      else
        out.rows.erase(out.rows.end() - drop, out.rows.end());
      out.dropped += drop;
    }
  }
  return out;
}

TRowWindow::TMoved TRowWindow::TakeMove(const TMovePlan& p, TMoveRead r) {
  TMoved m;
  // A plan that lay within the window made ReadMove read nothing, so the index just moves.
  if (!p.exact && MovesWithin(p.distance)) {
    FCurrent += p.distance;
    m.moved = p.distance;
    return m;
  }
  if (p.exact) {
    FCount = r.count;
    FStart = r.rowsStart;
    m.eof = r.eof;
    m.bof = r.bof;
    // The distance moved is measured to the clamped target, so a move stopped at eof or bof
    // reports a shorter distance.
    m.moved = r.target - (r.rowsStart + p.currentIndex);
    if (r.start < 0) {
      // A start below 0 means the target lay in the rows held: only the index changes.
      FCurrent = static_cast<int>(r.target - FStart);
    } else {
      const bool atEnd = r.start + static_cast<int64_t>(r.rows.size()) >= FCount;
      Take(std::move(r.rows), static_cast<int>(r.target - r.start), r.start, atEnd);
    }
    return m;
  }
  const bool forward = p.distance > 0;
  const int64_t n = static_cast<int64_t>(r.rows.size());
  // The distance moved is the room in the window plus the rows walked past its edge, capped at
  // what was wanted. For example, room 30, want 120 and total 90 give walked 120 and into 90.
  const int64_t walked = p.room + std::min<int64_t>(r.total, p.want - p.room);
  const int64_t into = walked - p.room;  // rows walked past the edge of the window
  if (forward) {
    if (r.dropped == 0) {
      FRows.insert(FRows.end(), std::make_move_iterator(r.rows.begin()), std::make_move_iterator(r.rows.end()));
      FCurrent += static_cast<int>(walked);
    } else {
      FStart += static_cast<int64_t>(FRows.size()) + r.dropped;
      FRows = std::move(r.rows);
      // The target is the into-th row past the edge of the full walk, and the first `dropped` of
      // those rows were discarded.
      FCurrent = static_cast<int>(into - 1 - r.dropped);
    }
    if (r.atEnd) FAtEnd = true;
    m.moved = walked;
    if (r.reachedEnd && walked < p.want) m.eof = true;
  } else {
    if (r.dropped == 0) {
      FRows.insert(FRows.begin(), std::make_move_iterator(r.rows.begin()), std::make_move_iterator(r.rows.end()));
      // Prepending n rows shifts the old index up by n, then the move goes back by walked. For
      // example, with current 5, n 50 and walked 20, the new index is 35.
      FCurrent = static_cast<int>(FCurrent + n - walked);
    } else {
      FRows = std::move(r.rows);
      // The rows dropped on a backward walk were cut from its near end, so the target's index in
      // the full walk still holds.
      FCurrent = static_cast<int>(r.total - into);
      FAtEnd = false;
    }
    FStart = std::max<int64_t>(0, FStart - r.total);
    m.moved = -walked;
    if (r.reachedEnd && walked < p.want) m.bof = true;
  }
  if (!FRows.empty()) FCurrent = std::clamp(FCurrent, 0, static_cast<int>(FRows.size()) - 1);
  Trim();
  // The grid is told to reread only when rows actually arrived.
  if (n > 0) {
    DropPage();
    // The rows a grid shows are the window's: they changed as a whole.
    m.reread = true;
    m.asWhole = true;
  }
  return m;
}

// -------------------------------------------------------------- the poll

TPollRequest TRowWindow::PollRequest() const {
  TPollRequest r;
  if (FCurrent >= 0) {
    r.window.reserve(FRows.size());
    for (const TEngineRow& row : FRows) r.window.push_back(row.key);
    r.current = FCurrent;
    // At the end of the view, a page more, so that rows appended elsewhere
    // show.
    r.ahead = FAtEnd ? kPage / 2 : 0;
  } else {
    // With no current row there are no keys to send, so the poll asks for a whole page.
    r.ahead = kPage;
  }
  if (ShowsPages() && FPageStart >= 0) {
    r.others.reserve(FPage.size());
    for (const TEngineRow& row : FPage) r.others.push_back(row.key);
  }
  return r;
}

bool TRowWindow::Differs(const TRead& read, const std::optional<std::vector<TEngineRow>>& page) const {
  auto same = [](const std::vector<TEngineRow>& a, const std::vector<TEngineRow>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].key != b[i].key || a[i].values != b[i].values) return false;
    return true;
  };
  // A read's current index is clamped the same way Take does, so an answer Take would normalise
  // does not count as a difference.
  const int current = read.rows.empty() ? -1 : std::clamp(read.current, 0, static_cast<int>(read.rows.size()) - 1);
  if (read.count.value_or(FCount) != FCount || current != FCurrent || !same(read.rows, FRows)) return true;
  // Exact positions: the same rows at another place.
  if (FExact && !read.rows.empty() && read.position != FStart) return true;
  // Rows a grid shows outside the window.
  return page && !same(*page, FPage);
}
