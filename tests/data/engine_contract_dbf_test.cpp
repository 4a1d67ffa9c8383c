// The engine contract (engine_contract.h) run against the dBASE engine: the
// contract table is a copy of fixtures/contract.dbf, each connection a table
// opened on the file of its own, as another program would.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "data/engine_contract.h"
#include "support/temp_dir.h"

namespace {

class DbfBackend : public EngineContractBackend {
 public:
  void CreateTable() override {
    std::filesystem::copy_file(std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/contract.dbf", FDir.File("TEST.dbf"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::unique_ptr<TEngineTable> Open() override { return OpenDbfDriver(FDir.Path())->OpenTable("TEST.dbf"); }
  std::unique_ptr<TEngineTable> OpenMissing() override { return OpenDbfDriver(FDir.Path())->OpenTable("MISSING.dbf"); }
  std::unique_ptr<TEngineTable> OpenReadOnly() override {
    ::chmod(FDir.Path().c_str(), 0755);
    ::chmod(FDir.File("TEST.dbf").c_str(), 0444);
    // Root may write any file: open it as an ordinary user would.
    const int previous = ::setfsuid(65534);
    std::unique_ptr<TEngineTable> t;
    try {
      t = Open();
    } catch (...) {
      ::setfsuid(previous);
      throw;
    }
    ::setfsuid(previous);
    return t;
  }
  void Break() override { std::rename(FDir.File("TEST.dbf").c_str(), FDir.File("gone").c_str()); }
  void Mend() override { std::rename(FDir.File("gone").c_str(), FDir.File("TEST.dbf").c_str()); }

 private:
  ptest::TempDir FDir{"pt-contract"};
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Engines, EngineContract,
                         ::testing::Values(EngineContractParam{"dbf", [] { return std::make_unique<DbfBackend>(); }}),
                         EngineContractName);
