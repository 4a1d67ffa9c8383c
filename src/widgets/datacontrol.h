#pragma once
// What the data-aware controls share: a data source, whose data set each
// follows through a data link of its own.

#include "widgets/controls.h"

class TDataLink;
class TDataSource;

class TDataControl : public TControl {
 public:
  TDataSource* DataSource() const;
  // Links the control to `value`'s data set (nullptr: to none).
  void SetDataSource(TDataSource* value);

 protected:
  using TControl::TControl;
  // The control's own link, which it keeps as long as it lives (its
  // constructor names it).
  void SetLink(TDataLink& link) { FLink = &link; }
  // After the link has followed a new data source.
  virtual void DataSourceChanged() {}

 private:
  TDataLink* FLink = nullptr;
};
