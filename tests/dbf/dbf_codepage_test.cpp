// The code page of a table with no mark (language driver 0, no .cpg): one
// choice for the whole table, UTF-8 when every stored character value is
// valid UTF-8, else Windows-1252, used for reads and writes alike. Checked on
// tables GDAL wrote, and read back by GDAL after our write.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "dbf_test_util.h"

using namespace dbftest;

namespace {

namespace fs = std::filesystem;

struct NoMarkCase {
  const char* fixture;
  const char* codePage;
  std::vector<std::vector<std::string>> rows;  // as read, before the pick
  const char* storedPick;                      // the bytes "Zoë.jpg" is stored as
  const char* ogrinfoOption;                   // how GDAL is told the encoding, if at all
  bool cpgWritten;
};

const std::vector<std::vector<std::string>> kLatin = {{"café.jpg", "Müller.bmp", "Zoë"},
                                                      {"red.bmp", "£1.ico", "naïve"}};

const NoMarkCase kNoMark[] = {
    {"gdal_nomark_1252.dbf", "CP1252", kLatin, "Zo\xEB.jpg", "-oo ENCODING=CP1252", false},
    {"gdal_nomark_utf8.dbf", "UTF-8", kLatin, "Zo\xC3\xAB.jpg", "", false},
    {"gdal_nomark_empty.dbf", "UTF-8", {}, "Zo\xC3\xAB.jpg", "", true},
};

class NoMark : public testing::TestWithParam<NoMarkCase> {};

// "Open Picture" stores a picture name in PICT1 of the current record (a new
// record when the table is empty). Afterwards the table holds one encoding,
// and GDAL reads every record right.
TEST_P(NoMark, PickKeepsTheTablesEncoding) {
  const NoMarkCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.Copy(c.fixture);
  const std::string stem = fs::path(path).stem().string();
  const std::vector<std::string> before = FolderEntries(dir.Path());
  uint32_t picked = 0;
  {
    auto t = dbf::Table::Open(path);
    EXPECT_EQ(LiveRows(*t), c.rows);
    EXPECT_EQ(t->CodePage(), c.codePage);
    EXPECT_EQ(FolderEntries(dir.Path()), before) << "reading wrote something";
    const int pict1 = t->FieldIndex("PICT1");
    if (c.rows.empty()) {
      std::string r = t->BlankRecord();
      t->SetFieldText(r, pict1, "Zoë.jpg");
      picked = t->AppendRecord(r);
    } else {
      std::string r = t->ReadRecord(0);
      t->SetFieldText(r, pict1, "Zoë.jpg");
      t->WriteRecord(0, r);
    }
  }
  // The stored bytes.
  const std::string bytes = ReadFile(path);
  auto t = dbf::Table::Open(path);
  const size_t at = bytes.size() - 1 - size_t(t->RecordCount() - picked) * size_t(t->RecordLength()) + 1 +
                    size_t(t->Fields()[size_t(t->FieldIndex("PICT1"))].offset);
  EXPECT_EQ(bytes.substr(at, std::string(c.storedPick).size()), c.storedPick);

  // The .cpg: written only for the table that had no text to tell.
  const std::string cpg = dir.File(stem + ".cpg");
  EXPECT_EQ(fs::exists(cpg), c.cpgWritten);
  if (c.cpgWritten) {
    EXPECT_EQ(ReadFile(cpg), "UTF-8");
  }

  // Read again by us: the same code page, every value right.
  std::vector<std::vector<std::string>> want = c.rows;
  if (want.empty())
    want.push_back({"Zoë.jpg", "", ""});
  else
    want[0][0] = "Zoë.jpg";
  EXPECT_EQ(t->CodePage(), c.codePage);
  EXPECT_EQ(LiveRows(*t), want);

  // Read by GDAL.
  if (!HaveCommand("ogrinfo")) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  const std::string out = CommandOutput("ogrinfo -q -al " + std::string(c.ogrinfoOption) + " '" + path + "'");
  const char* names[] = {"PICT1", "PICT2", "NAME"};
  for (const auto& row : want)
    for (size_t f = 0; f < row.size(); ++f)
      if (!row[f].empty()) {
        EXPECT_NE(out.find(std::string(names[f]) + " (String) = " + row[f]), std::string::npos) << row[f] << "\n"
                                                                                                << out;
      }
}

INSTANTIATE_TEST_SUITE_P(Gdal, NoMark, testing::ValuesIn(kNoMark), [](const auto& info) {
  std::string n = info.param.fixture;
  return n.substr(0, n.find('.'));
});

// The choice looks at every stored value, deleted records' too, and holds
// for the whole table: one value that is not UTF-8 makes it Windows-1252.
struct ChoiceCase {
  const char* name;
  std::vector<std::string> values;  // PICT1 of each record; a leading '*' marks it deleted
  const char* codePage;
  std::vector<std::string> live;  // PICT1 of the live records as read
};

const ChoiceCase kChoice[] = {
    {"Utf8AndAscii", {"café.bmp", "plain.bmp"}, "UTF-8", {"café.bmp", "plain.bmp"}},
    {"OneValueNotUtf8", {"café.bmp", "plain.bmp", "caf\xE9.bmp"}, "CP1252", {"cafÃ©.bmp", "plain.bmp", "café.bmp"}},
    {"NotUtf8InADeletedRecord", {"plain.bmp", "*caf\xE9.bmp"}, "CP1252", {"plain.bmp"}},
    {"AsciiOnly", {"plain.bmp"}, "UTF-8", {"plain.bmp"}},
    {"CutInsideACharacter", {"ab\xC3"}, "CP1252", {"abÃ"}},
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, OneCodePageForTheTable) {
  const ChoiceCase& c = GetParam();
  std::vector<std::string> records;
  for (std::string v : c.values) {
    const char flag = v[0] == '*' ? '*' : ' ';
    if (flag == '*') v.erase(0, 1);
    v.resize(12, ' ');
    records.push_back(flag + v);
  }
  ScratchDir dir;
  const std::string path = dir.File("t.dbf");
  WriteFile(path, BuildTable(0x03, {{"PICT1", 'C', 12}}, records));
  // Settled by the first text asked for, or by the scan of the deletion flags.
  EXPECT_EQ(dbf::Table::Open(path)->CodePage(), c.codePage);
  auto t = dbf::Table::Open(path);
  std::vector<std::string> live;
  for (const auto& row : LiveRows(*t)) live.push_back(row[0]);
  EXPECT_EQ(live, c.live);
  EXPECT_EQ(t->CodePage(), c.codePage);
  // A write uses the same code page: é is one byte in 1252, two in UTF-8.
  std::string r = t->ReadRecord(0);
  t->SetFieldText(r, 0, "é");
  t->WriteRecord(0, r);
  EXPECT_EQ(ReadFile(path).substr(ReadFile(path).size() - 1 - records.size() * 13 + 1, 2),
            std::string(c.codePage) == "UTF-8" ? "\xC3\xA9" : "\xE9 ");
}

INSTANTIATE_TEST_SUITE_P(Values, Choice, testing::ValuesIn(kChoice),
                         [](const auto& info) { return std::string(info.param.name); });

// A memo text counts like a field value.
TEST(DbfCodePage, MemoTextDecides) {
  ScratchDir dir;
  const std::string path = dir.Copy("py_db3memo.dbf");
  std::string table = ReadFile(path);
  table[29] = 0;  // no language driver: no mark
  WriteFile(path, table);
  const std::string memoPath = dir.File("py_db3memo.dbt");
  std::string memo = ReadFile(memoPath);
  const size_t at = memo.find("first note");
  ASSERT_NE(at, std::string::npos);
  memo[at + 1] = '\xE9';  // "first" becomes "férst", é in Windows-1252
  WriteFile(memoPath, memo);
  auto t = dbf::Table::Open(path);
  EXPECT_EQ(t->CodePage(), "CP1252");
  EXPECT_EQ(LiveRows(*t)[0][t->FieldIndex("NOTE")], "férst note");
}

// Settling the code page of an empty table in capitals writes TEST.CPG with
// the first record, which the next open finds by the case rule.
TEST(DbfCodePage, CpgBesideAnUpperCaseTable) {
  ScratchDir dir;
  fs::copy_file(FixturePath("gdal_nomark_empty.dbf"), dir.File("TEST.DBF"));
  {
    auto t = dbf::Table::Open(dir.File("test.dbf"));
    std::string r = t->BlankRecord();
    t->SetFieldText(r, 0, "四季會.jpg");
    t->AppendRecord(r);
  }
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"TEST.CPG", "TEST.DBF"}));
  EXPECT_EQ(ReadFile(dir.File("TEST.CPG")), "UTF-8");
  // The next open takes the code page from the .cpg.
  auto t = dbf::Table::Open(dir.File("test.dbf"));
  EXPECT_EQ(t->CodePage(), "UTF-8");
  EXPECT_EQ(LiveRows(*t)[0][0], "四季會.jpg");
}

}  // namespace
