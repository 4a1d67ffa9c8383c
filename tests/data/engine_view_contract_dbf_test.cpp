// The view contract (engine_view_contract.h) on the dBASE engine: the table
// is a copy of fixtures/view_contract.dbf.
#include <filesystem>
#include <memory>

#include "data/engine_view_contract.h"
#include "support/temp_dir.h"

namespace {

// Each test's SetUp builds a new backend, so each test gets its own directory holding a fresh copy
// of the fixture.
class DbfViewBackend : public EngineViewBackend {
 public:
  DbfViewBackend() {
    std::filesystem::copy_file(std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/view_contract.dbf",
                               FDir.File("VIEWS.dbf"), std::filesystem::copy_options::overwrite_existing);
  }
  // A new driver is opened on the directory at each call, so the table is read afresh from the
  // file.
  std::unique_ptr<TEngineTable> Open() override { return OpenDbfDriver(FDir.Path())->OpenTable("VIEWS.dbf"); }

 private:
  // Members are built before the constructor body runs, so FDir is ready when the fixture is
  // copied into it.
  ptest::TempDir FDir{"pt-views"};
};

}  // namespace

// EngineViewName turns "dbf" into the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, EngineViewContract,
                         ::testing::Values(EngineViewParam{"dbf", [] { return std::make_unique<DbfViewBackend>(); }}),
                         EngineViewName);
