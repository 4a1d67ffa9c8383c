#pragma once
// Data-aware controls: the grid and the navigator. Each follows its data
// source's data set through a data link of its own.

#include <memory>

#include "widgets/controls.h"
#include "widgets/dbnavigator.h"

class TDataSet;
class TDataSource;
class QTableView;

// Asks "Delete record?" with OK and Cancel; true for OK.
bool ConfirmDeleteRecord();

// True while `ds` is editing or inserting a record.
bool DataSetEditing(const TDataSet* ds);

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
