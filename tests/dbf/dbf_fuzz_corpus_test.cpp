// Replays the fuzzer's corpus: every input opens or fails with an engine
// error, and every record and field of those that open reads or fails so.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "dbf/dbf.h"
#include "dbf_test_util.h"

using namespace dbftest;

TEST(DbfFuzzCorpus, EveryInputOpensOrFailsCleanly) {
  const std::filesystem::path corpus = std::string(PT_SOURCE_DIR) + "/tests/fuzz/corpus/dbf";
  ASSERT_TRUE(std::filesystem::is_directory(corpus));
  ScratchDir dir;
  const std::string path = dir.File("input.dbf");
  int inputs = 0, opened = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    ++inputs;
    WriteFile(path, ReadFile(entry.path().string()));
    try {
      auto t = dbf::Table::Open(path);
      ++opened;
      for (uint32_t rec = 0; rec < t->RecordCount(); ++rec) {
        std::string r = t->ReadRecord(rec);
        for (size_t f = 0; f < t->Fields().size(); ++f) {
          try {
            t->FieldText(r, int(f));
            t->FieldIsNull(r, int(f));
          } catch (const EDBEngineError&) {
          }
        }
      }
      t->LiveRecords();
    } catch (const EDBEngineError&) {
    }
  }
  EXPECT_GT(inputs, 0);
  EXPECT_GT(opened, 0) << "the corpus holds no table that opens";
}
