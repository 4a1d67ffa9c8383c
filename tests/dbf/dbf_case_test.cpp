// File names from case-blind systems: the table, its memo and its .cpg are
// found in any letter case; an exact name wins; two names that differ only in
// case leave the table missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dbf/dbf.h"
#include "dbf_test_util.h"

using namespace dbftest;

namespace {

namespace fs = std::filesystem;

struct CaseRuleCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> disk;  // file in the scratch folder <- fixture
  const char* asked;
  const char* opened;  // the file the table was read from; nullptr: "Table does not exist"
};

// gdal_pictures.dbf holds 3 records, gdal_empty.dbf none: the record count
// tells which file was opened.
const CaseRuleCase kCaseRule[] = {
    {"ExactNameFirst", {{"TEST.dbf", "gdal_pictures.dbf"}, {"TEST.DBF", "gdal_empty.dbf"}}, "TEST.dbf", "TEST.dbf"},
    {"ExactUpperFirst", {{"TEST.dbf", "gdal_pictures.dbf"}, {"TEST.DBF", "gdal_empty.dbf"}}, "TEST.DBF", "TEST.DBF"},
    {"OtherCase", {{"TEST.DBF", "gdal_pictures.dbf"}}, "TEST.dbf", "TEST.DBF"},
    {"OtherCaseInSubFolder", {{"Data/Test.Dbf", "gdal_pictures.dbf"}}, "data/TEST.dbf", "Data/Test.Dbf"},
    {"TwoDifferOnlyInCase",
     {{"TEST.DBF", "gdal_pictures.dbf"}, {"test.DBF", "gdal_pictures.dbf"}},
     "TEST.dbf",
     nullptr},
    {"NoneAtAll", {{"OTHER.DBF", "gdal_pictures.dbf"}}, "TEST.dbf", nullptr},
};

class CaseRule : public testing::TestWithParam<CaseRuleCase> {};

TEST_P(CaseRule, FindsTheTableByTheRule) {
  const CaseRuleCase& c = GetParam();
  ScratchDir dir;
  for (const auto& [file, fixture] : c.disk) {
    fs::create_directories(fs::path(dir.File(file)).parent_path());
    fs::copy_file(FixturePath(fixture), dir.File(file));
  }
  const std::vector<std::string> before = FolderEntries(dir.Path());
  if (!c.opened) {
    try {
      dbf::Table::Open(dir.File(c.asked));
      FAIL() << "opened " << c.asked;
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.Text(), "Table does not exist");
      EXPECT_EQ(e.Details(), std::vector<std::string>{"File: " + dir.File(c.asked)});
    }
  } else {
    auto t = dbf::Table::Open(dir.File(c.asked));
    EXPECT_EQ(t->Path(), dir.File(c.opened));
    const std::string fixture = [&] {
      for (const auto& [file, fx] : c.disk)
        if (std::string(file) == c.opened) return std::string(fx);
      return std::string();
    }();
    EXPECT_EQ(t->RecordCount(), dbf::Table::Open(FixturePath(fixture))->RecordCount());
    EXPECT_EQ(LiveRows(*t), LiveRows(*dbf::Table::Open(FixturePath(fixture))));
  }
  EXPECT_EQ(FolderEntries(dir.Path()), before) << "opening left something on disk";
}

INSTANTIATE_TEST_SUITE_P(Names, CaseRule, testing::ValuesIn(kCaseRule),
                         [](const auto& info) { return std::string(info.param.name); });

// A table brought over with its memo and code-page files, all in capitals,
// opened by the name the program asks for.
TEST(DbfCase, MemoAndCpgInOtherCase) {
  ScratchDir dir;
  fs::copy_file(FixturePath("py_db3memo.dbf"), dir.File("TEST.DBF"));
  fs::copy_file(FixturePath("py_db3memo.dbt"), dir.File("TEST.DBT"));
  {
    // The .cpg overrides the language driver (Windows-1252 in this fixture).
    WriteFile(dir.File("TEST.CPG"), "UTF-8");
  }
  const std::vector<std::string> before = FolderEntries(dir.Path());
  auto t = dbf::Table::Open(dir.File("TEST.dbf"));
  EXPECT_EQ(t->CodePage(), "UTF-8");
  auto want = LiveRows(*dbf::Table::Open(FixturePath("py_db3memo.dbf")));
  EXPECT_EQ(LiveRows(*t), want);  // memo texts included
  EXPECT_EQ(FolderEntries(dir.Path()), before);

  // Without the memo the table cannot be read: the error names the memo the
  // table expects, beside the table as found.
  t.reset();
  fs::remove(dir.File("TEST.DBT"));
  try {
    dbf::Table::Open(dir.File("TEST.dbf"));
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Memo file is missing");
    EXPECT_EQ(e.Details(),
              (std::vector<std::string>{"File: " + dir.File("TEST.DBF"), "Expected: " + dir.File("TEST.dbt")}));
  }
}

// Two memo files that differ only in case and neither as the table names it:
// no memo.
TEST(DbfCase, TwoMemosDifferingInCaseAreNoMemo) {
  ScratchDir dir;
  fs::copy_file(FixturePath("py_db3memo.dbf"), dir.File("TEST.DBF"));
  fs::copy_file(FixturePath("py_db3memo.dbt"), dir.File("TEST.DBT"));
  fs::copy_file(FixturePath("py_db3memo.dbt"), dir.File("Test.Dbt"));
  EXPECT_THROW(dbf::Table::Open(dir.File("TEST.DBF")), EDBEngineError);
  // The exact name, once it exists, wins.
  fs::copy_file(FixturePath("py_db3memo.dbt"), dir.File("TEST.dbt"));
  EXPECT_EQ(LiveRows(*dbf::Table::Open(dir.File("TEST.DBF"))),
            LiveRows(*dbf::Table::Open(FixturePath("py_db3memo.dbf"))));
}

}  // namespace
