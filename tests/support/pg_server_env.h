#pragma once
// One throwaway server for the whole test program, started before the first
// test that asks for it and stopped when the program ends.

#include <memory>

#include "support/pg_server.h"

namespace ptest {

inline PgServer& Server() {
  static std::unique_ptr<PgServer> server = std::make_unique<PgServer>();
  return *server;
}

}  // namespace ptest
