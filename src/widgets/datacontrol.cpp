/*
 * Passes a new data source on to the control's own link and tells the subclass of each real
 * change; without a link it does nothing.
 */
#include "widgets/datacontrol.h"

#include "data/db.h"

TDataSource* TDataControl::DataSource() const { return FLink ? FLink->DataSource() : nullptr; }

void TDataControl::SetDataSource(TDataSource* value) {
  if (!FLink || value == FLink->DataSource()) return;
  FLink->SetDataSource(value);
  DataSourceChanged();
}
