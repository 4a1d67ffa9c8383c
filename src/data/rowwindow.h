#pragma once
// The rows a data set holds around its current record, never the whole
// table: the rows in the view's order, the current one among them, where the
// first of them lies in the view, and the engine's count at the last look.
// It knows how to read such a window from an engine (around a key, the
// first and last rows, a move by a distance, a jump to a position) and how
// to take what was read; the data set runs the reads on its worker and takes
// their answers on the UI thread.
//
// The engines differ in one thing only, their count (TEngineFeatures::
// exactCount), and that difference lives here, in the paging mode:
// - exact (a local file): positions are exact and cheap, so the count is
//   read again with each move, a far move jumps to its position, and a grid
//   shows every row of the view (the rows outside the window a page at a
//   time, TakePage);
// - estimated (a server): positions are estimates, so a move walks from the
//   rows held by keys, the count is the one read at the last look, and a
//   grid shows the rows held.

#include <cstdint>
#include <optional>
#include <vector>

#include "data/engine.h"

class TRowWindow {
 public:
  static constexpr int kPage = 50;        // rows fetched at a time
  static constexpr int kMaxWindow = 200;  // rows held at most
  static constexpr int kJump = 8;         // rows read around the target of a far jump

  // What a read gives: rows in the view's order, the current one's index,
  // where rows[0] lies (exact or estimated; -1: the engine cannot tell), and
  // whether the view ends with the last of them; the count when it was read.
  struct TRead {
    std::vector<TEngineRow> rows;
    int current = -1;
    int64_t position = 0;
    bool atEnd = false;
    std::optional<int64_t> count;
  };

  // --- the paging mode (see the top of this file)
  void SetExact(bool exact) { FExact = exact; }
  // Whether the count is read again with each move (and a delete, and a
  // pin that may take a row out of the view): an exact count is cheap.
  bool RecountsOnMove() const { return FExact; }

  // --- what is held
  const std::vector<TEngineRow>& Rows() const { return FRows; }
  bool Empty() const { return FRows.empty(); }
  int Current() const { return FCurrent; }
  TEngineRow& CurrentRow() { return FRows[static_cast<size_t>(FCurrent)]; }
  const TEngineRow& CurrentRow() const { return FRows[static_cast<size_t>(FCurrent)]; }
  // The current row's key; empty when there is none.
  TRowKey CurrentKey() const { return FCurrent >= 0 ? CurrentRow().key : TRowKey(); }
  // The position of rows[0] in the view (exact or estimated).
  int64_t Start() const { return FStart; }
  bool AtEnd() const { return FAtEnd; }
  int64_t Count() const { return FCount; }
  void SetCount(int64_t count) { FCount = count; }

  // --- what a grid shows
  // The rows a grid shows: every row of the view (exact), or the rows held.
  int64_t DisplayRows() const { return FExact ? FCount : static_cast<int64_t>(FRows.size()); }
  // The display row of rows[0]: its position (exact), or 0.
  int64_t Base() const { return FExact ? FStart : 0; }
  // The row shown at display row `row` when it is held (in the window, or in
  // the page a grid read last); nullptr otherwise.
  const TEngineRow* Shown(int64_t row) const;
  // Whether rows outside the window are shown, read a page at a time.
  bool ShowsPages() const { return FExact; }
  // The page of rows from `start` a grid read outside the window.
  void TakePage(int64_t start, std::vector<TEngineRow> rows);
  void DropPage();
  int64_t PageStart() const { return FPageStart; }
  const std::vector<TEngineRow>& Page() const { return FPage; }
  // The first display row of the page that holds `row`.
  static int64_t PageOf(int64_t row) { return row - row % kPage; }

  // --- taking rows
  // Takes `rows` with `current` as the current row's index; `position`: the
  // view position of rows[0]; `atEnd`: no row follows the last one. Drops
  // the page.
  void Take(std::vector<TEngineRow> rows, int current, int64_t position, bool atEnd);
  // Takes a read, with its count when it has one.
  void Take(TRead read);
  // Keeps the window from growing without bound as moves extend it.
  void Trim();
  void Clear();
  // Moves the current row within the rows held.
  void SetCurrent(int index) { FCurrent = index; }
  // Removes the current row (deleted), and takes `after` (the rows after it,
  // read when it was the last held) at the end.
  void RemoveCurrent(std::optional<std::vector<TEngineRow>> after);

  // --- reads (on the worker; they touch nothing of the window)
  // The first rows, or the last ones.
  static TRead ReadFirst(TEngineTable& engine, bool withCount);
  static TRead ReadLast(TEngineTable& engine, bool withCount);
  // The rows around `key` (when it is gone: its next neighbour, else the
  // last rows) as the engine reads them now; `position`: where the window
  // lies when the engine cannot tell.
  static TRead ReadAround(TEngineTable& engine, const TRowKey& key, int before, int after, int64_t position);

  // A move by a distance: Plan copies what the read needs of the window (on
  // the UI thread), Read runs on the worker, and Take places the answer.
  struct TMovePlan;
  struct TMoveRead;
  struct TMoved {
    int64_t moved = 0;     // the distance actually moved
    bool eof = false;      // the move ran past the last row
    bool bof = false;      // past the first
    bool reread = false;   // rows were read: the rows a grid shows changed
    bool asWhole = false;  // ... and changed as a whole (the window's rows are a grid's)
  };
  // Whether the move stays within the rows held, so that no read is needed.
  bool MovesWithin(int distance) const;
  TMovePlan PlanMove(int distance) const;
  static TMoveRead ReadMove(TEngineTable& engine, const TMovePlan& plan);
  TMoved TakeMove(const TMovePlan& plan, TMoveRead read);

  // The poll's question: the keys held (data/engine.h).
  TPollRequest PollRequest() const;
  // Whether a poll's answer differs from what is held.
  bool Differs(const TRead& read, const std::optional<std::vector<TEngineRow>>& page) const;

 private:
  bool FExact = true;
  std::vector<TEngineRow> FRows;  // in the view's order
  int64_t FStart = 0;             // view position of FRows[0]
  bool FAtEnd = true;             // no row follows FRows.back()
  int64_t FCount = 0;             // the engine's count at the last look
  int FCurrent = -1;              // index into FRows, or -1
  // Rows outside the window that a grid showed (exact mode).
  std::vector<TEngineRow> FPage;
  int64_t FPageStart = -1;
};

struct TRowWindow::TMovePlan {
  int distance = 0;
  bool exact = true;
  // exact: positions
  int64_t heldCount = 0, heldStart = 0, held = 0;
  int currentIndex = -1;
  TRowKey key;
  // estimated: a walk from the edge of the window
  TRowKey edge;
  int64_t want = 0, room = 0;
};

struct TRowWindow::TMoveRead {
  // exact
  int64_t count = 0, rowsStart = 0, target = 0, start = -1;
  bool eof = false, bof = false;
  // both: the rows read (exact: when start >= 0)
  std::vector<TEngineRow> rows;
  // estimated
  int64_t total = 0;        // rows walked through
  int64_t dropped = 0;      // of those, not kept (far from the end of the walk)
  bool reachedEnd = false;  // the table ended before the target
  bool atEnd = false;       // forward: fewer rows than asked came
};
