#pragma once
// The dBASE engine as the data sets see it: the same table, whose errors
// arrive as EDBEngineError with the engine's text and details unchanged.

#include <memory>

#include "dbf/dbf.h"

// Wraps `table` so that every dbf::Error it throws becomes EDBEngineError.
std::unique_ptr<dbf::Table> WithEngineErrors(std::unique_ptr<dbf::Table> table);

// Opens the table at `path` through the wrapper; a failed open throws
// EDBEngineError too.
std::unique_ptr<dbf::Table> OpenEngineTable(const std::string& path);
