#pragma once
// Data-aware controls: the grid and the navigator.

#include <memory>

#include "widgets/controls.h"

class TDataSource;

// A table view over the data source's data set: one column per field titled
// with the field name, an indicator column for the current record, rows read
// on demand, editing in place, Ctrl+Delete to delete after confirmation.
class TDBGrid : public TControl {
 public:
  explicit TDBGrid(TComponent* owner);
  ~TDBGrid() override;
  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* value);

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

enum class TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };

// The ten record buttons, enabled by the data set's state.
class TDBNavigator : public TControl {
 public:
  explicit TDBNavigator(TComponent* owner);
  ~TDBNavigator() override;
  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* value);
  // Acts as a click on that button (Delete asks first).
  void BtnClick(TNavigateBtn button);
  bool ButtonEnabled(TNavigateBtn button) const;
  QWidget* ButtonWidget(TNavigateBtn button) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};
