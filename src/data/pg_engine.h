#pragma once
// The PostgreSQL engine behind the engine interface (data/engine.h): tables
// of a database named by a postgresql:// or postgres:// URI, their rows in
// the order of their primary key.

#include <memory>
#include <string>

#include "data/engine.h"

// Lets TTable open tables of databases named "postgresql://..." and
// "postgres://..." (RegisterEngineDriver).
void RegisterPgEngine();

// A driver for the database `uri`; connects when it opens a table.
std::unique_ptr<TEngineDriver> OpenPgDriver(const std::string& uri);
