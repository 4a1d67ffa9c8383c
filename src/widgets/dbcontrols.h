#pragma once
// Data-aware controls: the grid and the navigator. Each follows its data
// source's data set through a data link of its own.

#include "widgets/dbgrid.h"
#include "widgets/dbnavigator.h"

class TDataSet;

// Asks "Delete record?" with OK and Cancel; true for OK.
bool ConfirmDeleteRecord();

// True while `ds` is editing or inserting a record.
bool DataSetEditing(const TDataSet* ds);
