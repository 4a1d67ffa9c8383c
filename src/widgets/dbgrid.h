#pragma once
// The data grid: the data source's data set as a table, edited in place.

#include <memory>

#include "widgets/controls.h"

class TDataSource;
class QTableView;

// What the indicator column shows beside the current record.
enum class TGridIndicator { None, Current, Editing, Inserting };

// A table view over the data source's data set: one column per field titled
// with the field name, an indicator column for the current record (triangle
// while browsing, I-beam while editing, star while inserting), rows read on
// demand, editing in place, Ctrl+Delete to delete after confirmation. The
// view's current row and the data set's current record always agree.
class TDBGrid : public TControl {
 public:
  explicit TDBGrid(TComponent* owner);
  ~TDBGrid() override;
  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* value);

  QTableView* View() const;
  // What the indicator column shows beside `row` (0-based).
  TGridIndicator Indicator(int row) const;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> FImpl;
};
