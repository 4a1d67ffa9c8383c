// Formats that no Debian tool writes, built from the published layouts:
// dBASE IV memo blocks and dBASE 7 tables with their binary field types.

#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "dbf/dbf.h"
#include "dbf_test_util.h"

using namespace dbftest;

namespace {

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string Le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// dBASE 7 numbers sort by their bytes: big endian, sign bit flipped for
// positive numbers, every bit for negative ones.
std::string Dbase7Double(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  u = (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
  return Be32(uint32_t(u >> 32)) + Be32(uint32_t(u));
}
std::string Dbase7Int(int32_t v) { return Be32(uint32_t(v) ^ 0x80000000u); }

// A dBASE IV memo file: block size 512 in bytes 20-21, each memo a block
// starting FF FF 08 00 and the length of text plus this 8-byte header.
std::string Dbase4Memo(const std::vector<std::string>& texts) {
  std::string m(512, '\0');
  m[20] = 0x00, m[21] = 0x02;
  for (const auto& t : texts) {
    std::string block = std::string("\xFF\xFF\x08\x00", 4) + Le32(uint32_t(t.size() + 8)) + t;
    block.resize((block.size() + 511) / 512 * 512, '\0');
    m += block;
  }
  return m;
}

TEST(DbfFormats, Dbase4MemoBlocks) {
  ScratchDir dir;
  const std::string longText(700, 'x');  // spans two blocks
  WriteFile(dir.File("memo4.dbt"), Dbase4Memo({"short memo", longText, "caf\xE9"}));
  std::vector<std::string> recs = {" one       " + std::string("         1"), " two       " + std::string("         2"),
                                   " three     " + std::string("         4"),
                                   " none      " + std::string("          ")};
  WriteFile(dir.File("memo4.dbf"), BuildTable(0x8B, {{"NAME", 'C', 10}, {"NOTE", 'M', 10}}, recs, 0x03));
  auto t = dbf::Table::Open(dir.File("memo4.dbf"));
  EXPECT_EQ(t->Version(), 0x8B);
  EXPECT_EQ(LiveRows(*t), (std::vector<std::vector<std::string>>{
                              {"one", "short memo"}, {"two", longText}, {"three", "café"}, {"none", ""}}));
  EXPECT_TRUE(t->FieldIsNull(t->ReadRecord(3), 1));
  EXPECT_FALSE(t->FieldIsNull(t->ReadRecord(0), 1));

  // A block whose length runs past the memo file is damage, not a long read.
  std::string memo = ReadFile(dir.File("memo4.dbt"));
  memo.replace(512 + 4, 4, Le32(0x7FFFFFF0));
  WriteFile(dir.File("memo4.dbt"), memo);
  auto u = dbf::Table::Open(dir.File("memo4.dbf"));
  try {
    u->FieldText(u->ReadRecord(0), 1);
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Table is damaged: a memo pointer is past the end of the memo file");
    EXPECT_EQ(e.Details()[0], "File: " + dir.File("memo4.dbt"));
  }
}

TEST(DbfFormats, Dbase7Types) {
  ScratchDir dir;
  const std::vector<FieldSpec> fields = {{"A_LONG_FIELD_NAME_OF_DBASE_7", 'C', 10},
                                         {"ID", 'I', 4},
                                         {"SERIAL", '+', 4},
                                         {"PRICE", 'O', 8},
                                         {"STAMP", '@', 8},
                                         {"DAY", 'D', 8}};
  // 2024-03-01 is Julian day 2460371; 12:34:56 is 45,296,000 ms.
  const double stamp = 2460371.0 * 86400000.0 + 45296000.0;
  std::vector<std::string> recs = {
      " first     " + Dbase7Int(-5) + Dbase7Int(1) + Dbase7Double(2.5) + Dbase7Double(stamp) + "20240301",
      " second    " + Dbase7Int(123456) + Dbase7Int(2) + Dbase7Double(-0.125) + std::string(8, '\0') + "        ",
      " nulls     " + std::string(4, '\0') + Dbase7Int(3) + std::string(8, '\0') + std::string(8, '\0') + "        ",
  };
  WriteFile(dir.File("seven.dbf"), BuildTable(0x04, fields, recs, 0x57, "DBWINUS0"));
  auto t = dbf::Table::Open(dir.File("seven.dbf"));
  EXPECT_EQ(t->Version(), 0x04);
  EXPECT_EQ(t->CodePage(), "CP1252");
  EXPECT_EQ(t->Fields()[0].name, "A_LONG_FIELD_NAME_OF_DBASE_7");
  EXPECT_EQ(LiveRows(*t),
            (std::vector<std::vector<std::string>>{{"first", "-5", "1", "2.5", "2024-03-01 12:34:56", "20240301"},
                                                   {"second", "123456", "2", "-0.125", "", ""},
                                                   {"nulls", "", "3", "", "", ""}}));
  std::string r = t->ReadRecord(2);
  EXPECT_TRUE(t->FieldIsNull(r, 1));
  EXPECT_FALSE(t->FieldIsNull(r, 2));
  EXPECT_TRUE(t->FieldIsNull(r, 3));
  // Binary types are shown, not edited; the others are edited as in dBASE III.
  EXPECT_FALSE(t->Fields()[1].editable);
  EXPECT_THROW(t->SetFieldText(r, 1, "7"), EDBEngineError);
  t->SetFieldText(r, 0, "edited");
  t->SetFieldText(r, 5, "20250101");
  t->WriteRecord(2, r);
  auto u = dbf::Table::Open(dir.File("seven.dbf"));
  EXPECT_EQ(LiveRows(*u)[2], (std::vector<std::string>{"edited", "", "3", "", "", "20250101"}));
  EXPECT_EQ(ReadFile(dir.File("seven.dbf"))[0], '\x04');
}

TEST(DbfFormats, Dbase7LanguageDriverName) {
  ScratchDir dir;
  WriteFile(dir.File("named.dbf"), BuildTable(0x04, {{"NAME", 'C', 4}}, {" \x82\xA0  "}, 0, "DB437US0"));
  auto t = dbf::Table::Open(dir.File("named.dbf"));
  EXPECT_EQ(t->CodePage(), "CP437");
  EXPECT_EQ(t->FieldText(t->ReadRecord(0), 0), "éá");
}

// Character fields wider than 255 keep the high byte of their width in the
// decimals byte (GDAL and Clipper write them so).
TEST(DbfFormats, WideCharacterField) {
  ScratchDir dir;
  std::string value(300, 'w');
  WriteFile(dir.File("wide.dbf"), BuildTable(0x03, {{"TEXT", 'C', 300 & 0xFF, 300 >> 8}}, {" " + value}));
  auto t = dbf::Table::Open(dir.File("wide.dbf"));
  EXPECT_EQ(t->Fields()[0].length, 300);
  EXPECT_EQ(t->FieldText(t->ReadRecord(0), 0), value);
}

}  // namespace
