#pragma once
// The record navigator: ten buttons that move through, edit and post the
// data source's data set.

#include <memory>

#include "widgets/datacontrol.h"

enum class TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };

// The ten record buttons, enabled by the data set's state: first and prior
// off at the beginning, next and last off at the end, post and cancel only
// while editing or inserting, all off while the data set is closed.
class TDBNavigator : public TDataControl {
 public:
  explicit TDBNavigator(TComponent* owner);
  ~TDBNavigator() override;
  // Acts as a click on that button (Delete asks first); an error is
  // reported through the application's error report.
  void BtnClick(TNavigateBtn button);
  bool ButtonEnabled(TNavigateBtn button) const;
  QWidget* ButtonWidget(TNavigateBtn button) const;

 protected:
  void DataSourceChanged() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};
