#pragma once
// Data-aware controls: the grid and the navigator. Each follows its data
// source's data set through a data link of its own.

#include <memory>

#include "widgets/controls.h"

class TDataSource;
class QTableView;

// Asks "Delete record?" with OK and Cancel; true for OK.
bool ConfirmDeleteRecord();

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

enum class TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };

// The ten record buttons, enabled by the data set's state: first and prior
// off at the beginning, next and last off at the end, post and cancel only
// while editing or inserting, all off while the data set is closed.
class TDBNavigator : public TControl {
 public:
  explicit TDBNavigator(TComponent* owner);
  ~TDBNavigator() override;
  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* value);
  // Acts as a click on that button (Delete asks first); an error is
  // reported through the application's error report.
  void BtnClick(TNavigateBtn button);
  bool ButtonEnabled(TNavigateBtn button) const;
  QWidget* ButtonWidget(TNavigateBtn button) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};
