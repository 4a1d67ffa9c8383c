// The view contract (engine_view_contract.h) on the PostgreSQL engine: the
// table is fixtures/view_contract.dbf copied to a throwaway server by ogr2ogr, which
// keeps the record order in its serial key ogc_fid.
#include <memory>
#include <stdexcept>

#include "data/engine_view_contract.h"
#include "data/pg_engine.h"
#include "support/pg_server_env.h"

namespace {

class PgViewBackend : public EngineViewBackend {
 public:
  PgViewBackend() {
    static const bool copied = [] {
      const std::string command =
          "ogr2ogr -overwrite -f PostgreSQL \"PG:dbname=test host=" + ptest::Server().SocketDir() +
          " user=postgres\" -nln views " + std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/view_contract.dbf";
      std::string out;
      if (ptest::PgServer::Run(command, &out) != 0) throw std::runtime_error("ogr2ogr failed: " + out);
      return true;
    }();
    (void)copied;
  }
  std::unique_ptr<TEngineTable> Open() override { return OpenPgDriver(ptest::Server().Uri())->OpenTable("views"); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Engines, EngineViewContract,
                         ::testing::Values(EngineViewParam{"pg", [] { return std::make_unique<PgViewBackend>(); }}),
                         EngineViewName);
