#pragma once
// The data grid: the data source's data set as a table, edited in place.

#include <memory>

#include "widgets/datacontrol.h"

class QTableView;

// What the indicator column shows beside the current record.
enum class TGridIndicator { None, Current, Editing, Inserting };

// A table view over the data source's data set: one column per field titled
// with the field name, an indicator column for the current record (triangle
// while browsing, I-beam while editing, star while inserting), rows read on
// demand, editing in place, Ctrl+Delete to delete after confirmation. The
// view's current row and the data set's current record always agree.
class TDBGrid : public TDataControl {
 public:
  explicit TDBGrid(TComponent* owner);
  ~TDBGrid() override;

  QTableView* View() const;
  // What the indicator column shows beside `row` (0-based).
  TGridIndicator Indicator(int row) const;

  // Views (data/db.h). Filter by Selection (the context menu, Ctrl+Shift+L)
  // keeps the records whose field equals the current cell's value (a blank
  // cell: the blank ones), ANDed with a filter in force; Remove Filter (the
  // menu, Ctrl+Shift+R) shows every record again. A click on a column's
  // header sorts by its field: ascending, descending, then the table's own
  // order; the header's arrow shows which. Errors go to the error report.
  void FilterBySelection();
  void RemoveFilter();
  void HeaderClicked(int column);
  // "Find..." in the context menu: the window opens its find bar.
  TNotifyEvent OnFind;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> FImpl;
};
