/*
 * Shared helpers for data-aware controls: a check for a data set in edit or insert state, and a
 * modal delete confirmation.
 */
#include "widgets/dbcontrols.h"

#include <QMessageBox>

#include "data/db.h"

// A null data set counts as not editing.
bool DataSetEditing(const TDataSet* ds) {
  return ds && (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert);
}

bool ConfirmDeleteRecord() {
  QMessageBox box(QMessageBox::Question, "Confirm", "Delete record?", QMessageBox::Ok | QMessageBox::Cancel);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  return box.exec() == QMessageBox::Ok;
}
