// Reading tables written by third-party tools, code pages, field text, and
// damaged files.

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "dbf/dbf.h"
#include "dbf_test_util.h"

using namespace dbftest;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Concatenates n copies of s; n of zero or less gives the empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One fixture and what it must read as. recordCount is compared with RecordCount(), while live is
// compared with LiveRows(), so the two differ exactly by the deleted records.
struct FixtureCase {
  const char* file;
  uint8_t version;
  const char* codePage;
  const char* layout;    // "NAME:type:length:decimals" joined with spaces
  uint32_t recordCount;  // deleted records included
  Rows live;
};

// Builds the string that FixtureCase::layout is compared against: each field as
// name:type:length:decimals, in Fields() order, joined by single spaces with no trailing space. A
// table whose first field is a 20-wide character field PICT1 starts "PICT1:C:20:0"; a table with
// no fields gives "".
std::string Layout(const dbf::Table& t) {
  std::string s;
  for (const auto& f : t.Fields()) {
    if (!s.empty()) s += ' ';
    s += f.name + ':' + f.type + ':' + std::to_string(f.length) + ':' + std::to_string(f.decimals);
  }
  return s;
}

// 30 copies of a 30-character sentence, 900 characters, expected back whole from each memo
// fixture.
const std::string kLongMemo = Repeat("A memo longer than one block. ", 30);

// The three memo fixtures hold 3 records but list 2 live rows because record 1 is deleted. Their
// empty SEEN and DAY values in the second row are read as "".
const FixtureCase kFixtures[] = {
    {"gdal_pictures.dbf",
     0x03,
     "CP1252",
     "PICT1:C:20:0 PICT2:C:20:0 NUM:N:5:0 PRICE:N:8:2 DAY:D:8:0 FLAG:N:1:0",
     3,
     {{"red.bmp", "blue.jpg", "1", "12.50", "20240301", "1"},
      {"green.ico", "", "22", "-3.25", "19991231", "0"},
      {"", "yellow.wmf", "333", "", "", ""}}},  // GDAL's nulls: N fields of '*'
    {"gdal_big5.dbf",
     0x03,
     "CP950",
     "PICT1:C:80:0 PICT2:C:80:0",
     2,
     {{"許功蓋.bmp", "四季會.jpg"}, {"四季會.ico", "許功蓋"}}},
    {"gdal_empty.dbf",
     0x03,
     "CP1252",
     "PICT1:C:80:0 PICT2:C:80:0 NUM:C:80:0 PRICE:C:80:0 DAY:C:80:0 FLAG:C:80:0",
     0,
     {}},
    {"lo_pictures.dbf",
     0x03,
     "UTF-8",
     "PICT1:C:9:0 PICT2:C:10:0 NUM:N:3:0 PRICE:N:5:2 DAY:C:10:0 FLAG:N:1:0",
     3,
     {{"red.bmp", "blue.jpg", "1", "12.50", "2024/03/01", "1"},
      {"green.ico", "", "22", "-3.25", "1999/12/31", "0"},
      {"", "yellow.wmf", "333", "0.00", "", "0"}}},
    {"lo_names.dbf",
     0x03,
     "UTF-8",
     "PICT1:C:13:0 PICT2:C:13:0",
     2,
     {{"許功蓋.bmp", "四季會.jpg"}, {"四季會.ico", "許功蓋"}}},
    {"py_db3memo.dbf",
     0x83,
     "CP1252",
     "PICT1:C:20:0 PICT2:C:20:0 NOTE:M:10:0 SEEN:L:1:0 DAY:D:8:0",
     3,
     {{"red.bmp", "blue.jpg", "first note", "T", "20240301"}, {"green.ico", "", kLongMemo, "", ""}}},
    {"py_vfpmemo.dbf",
     0x30,
     "CP1252",
     "PICT1:C:20:0 PICT2:C:20:0 NOTE:M:4:0 SEEN:L:1:0 DAY:D:8:0",
     3,
     {{"red.bmp", "blue.jpg", "first note", "T", "20240301"}, {"green.ico", "", kLongMemo, "", ""}}},
    {"py_fpmemo.dbf",
     0xF5,
     "CP437",
     "PICT1:C:20:0 PICT2:C:20:0 NOTE:M:10:0 SEEN:L:1:0 DAY:D:8:0",
     3,
     {{"red.bmp", "blue.jpg", "first note", "T", "20240301"}, {"green.ico", "", kLongMemo, "", ""}}},
    {"py_big5.dbf",
     0x03,
     "CP950",
     "PICT1:C:12:0 PICT2:C:12:0",
     2,
     {{"許功蓋.bmp", "四季會.jpg"}, {"四季會", "許功蓋"}}},
};

class FixtureRead : public testing::TestWithParam<FixtureCase> {};

// Opens the fixture in place, with no scratch copy, so nothing here may write to the table.
TEST_P(FixtureRead, ReadsAsTheToolWroteIt) {
  const FixtureCase& c = GetParam();
  auto t = dbf::Table::Open(FixturePath(c.file));
  EXPECT_EQ(t->Version(), c.version);
  EXPECT_EQ(t->CodePage(), c.codePage);
  EXPECT_EQ(Layout(*t), c.layout);
  EXPECT_EQ(t->RecordCount(), c.recordCount);
  EXPECT_EQ(LiveRows(*t), c.live);
}

// Test names are the file name up to its first dot, for example "gdal_pictures".
INSTANTIATE_TEST_SUITE_P(Tools, FixtureRead, testing::ValuesIn(kFixtures), [](const auto& info) {
  std::string n = info.param.file;
  return n.substr(0, n.find('.'));
});

// ReadRecord returns the raw record with the deletion flag in byte 0. FieldText still decodes a
// deleted record, memo included. FieldIndex matches "pict1" against PICT1, ignoring case.
TEST(DbfRead, DeletedRecordIsSkippedButStillReadable) {
  auto t = dbf::Table::Open(FixturePath("py_db3memo.dbf"));
  EXPECT_EQ(t->LiveRecords(), (std::vector<uint32_t>{0, 2}));
  std::string r = t->ReadRecord(1);
  EXPECT_EQ(r[0], '*');
  EXPECT_EQ(t->FieldText(r, t->FieldIndex("pict1")), "gone.bmp");
  EXPECT_EQ(t->FieldText(r, t->FieldIndex("NOTE")), "deleted note");
}

// FieldIndex ignores case but matches only whole names, so the prefix "PICT" and the longer
// "PICT10" both give -1. Record 2 has an empty PICT1 and null PRICE and DAY, while record 0's DAY
// is set. Index 3 is one past the three records, so ReadRecord throws.
TEST(DbfRead, NullsAndFieldLookup) {
  auto t = dbf::Table::Open(FixturePath("gdal_pictures.dbf"));
  EXPECT_EQ(t->FieldIndex("Pict2"), 1);
  EXPECT_EQ(t->FieldIndex("PICT"), -1);
  EXPECT_EQ(t->FieldIndex("PICT10"), -1);
  std::string r = t->ReadRecord(2);
  EXPECT_TRUE(t->FieldIsNull(r, 0));
  EXPECT_FALSE(t->FieldIsNull(r, 1));
  EXPECT_TRUE(t->FieldIsNull(r, 3));
  EXPECT_TRUE(t->FieldIsNull(r, 4));
  EXPECT_FALSE(t->FieldIsNull(t->ReadRecord(0), 4));
  EXPECT_TRUE(t->Fields()[0].editable);
  EXPECT_THROW(t->ReadRecord(3), EDBEngineError);
}

// Big5's second bytes can be '\' (0x5C) and '|' (0x7C): the names come back whole.
TEST(DbfRead, Big5SecondBytesAreNotSeparators) {
  // Byte 0 is the deletion flag and PICT1 is 12 wide, so PICT1 starts at byte 1 and PICT2 at byte
  // 13. The raw bytes are checked first so that the decoded name is known to come from these
  // bytes.
  auto t = dbf::Table::Open(FixturePath("py_big5.dbf"));
  std::string r = t->ReadRecord(0);
  EXPECT_EQ(r.substr(1, 6), "\xB3\x5C\xA5\x5C\xBB\x5C");
  EXPECT_EQ(r.substr(13, 6), "\xA5\x7C\xA9\x75\xB7\x7C");
  EXPECT_EQ(t->FieldText(r, 0), "許功蓋.bmp");
}

// A scratch copy lets the .cpg sit beside the table. Its trailing newline must not stop it from
// being recognized.
TEST(DbfRead, CpgFileWinsOverLanguageDriver) {
  ScratchDir dir;
  std::string path = dir.Copy("py_big5.dbf");  // byte 29 says Big5
  WriteFile(dir.File("py_big5.cpg"), "UTF-8\n");
  auto t = dbf::Table::Open(path);
  EXPECT_EQ(t->CodePage(), "UTF-8");
  // The Big5 bytes are not UTF-8: they show as replacement characters, not as garbage bytes.
  std::string text = t->FieldText(t->ReadRecord(0), 0);
  // EF BF BD is U+FFFD encoded in UTF-8. The ASCII ".bmp" must survive the bad bytes before it.
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(text.find(".bmp"), std::string::npos);
}

// Each case gets a fresh folder, so one case's .cpg never affects the next. Numbers, prefixed
// names, ISO short forms and trailing CR LF are all accepted.
TEST(DbfRead, CpgNames) {
  struct {
    const char* cpg;
    const char* codePage;
  } cases[] = {{"950", "CP950"},       {"big5", "BIG5"},         {"ANSI 1252", "CP1252"},
               {"UTF-8\r\n", "UTF-8"}, {"88591", "ISO-8859-1"},  {"8859-15", "ISO-8859-15"},
               {"65001", "UTF-8"},     {"no such page", "CP950"}};  // unknown: the byte (0x4F) decides
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.Copy("py_big5.dbf");
    WriteFile(dir.File("py_big5.cpg"), c.cpg);
    EXPECT_EQ(dbf::Table::Open(path)->CodePage(), c.codePage) << c.cpg;
  }
}

// Language driver 0 and no .cpg: UTF-8 when every value is UTF-8, else
// Windows-1252 for the whole table. (It was once decided value by value,
// while writes were always UTF-8, so a table could end up in two encodings.)
TEST(DbfRead, NoCodePageMarkReadsUtf8Or1252) {
  // The first check proves the copy reads as UTF-8 before any byte is changed.
  ScratchDir dir;
  std::string path = dir.Copy("lo_names.dbf");
  EXPECT_EQ(dbf::Table::Open(path)->FieldText(dbf::Table::Open(path)->ReadRecord(0), 0), "許功蓋.bmp");
  std::string bytes = ReadFile(path);
  // Header 0x61 = 97 bytes, plus record 0 of 27 bytes (1 flag + 13 + 13), plus record 1's flag: 97
  // + 27 + 1 = 125.
  const size_t second = 0x61 + 27 + 1;  // the second record's PICT1: 四季會.ico
  ASSERT_EQ(bytes.substr(second, 3), "\xE5\x9B\x9B");
  bytes.replace(second, 3, "\xE9\x74\xE9");  // "été" in Windows-1252, not valid UTF-8
  WriteFile(path, bytes);
  // Only record 1 was changed, yet the code page switches for the whole table, so unchanged record
  // 0 now reads differently too.
  auto t = dbf::Table::Open(path);
  EXPECT_EQ(t->CodePage(), "CP1252");
  // The UTF-8 bytes of the first record now read as Windows-1252 characters.
  EXPECT_EQ(t->FieldText(t->ReadRecord(0), 0), "è¨±åŠŸè“‹.bmp");
  // é t é å soft-hyphen £ æ œ ƒ.
  EXPECT_EQ(t->FieldText(t->ReadRecord(1), 0), "\xC3\xA9t\xC3\xA9\xC3\xA5\xC2\xAD\xC2\xA3\xC3\xA6\xC5\x93\xC6\x92.ico");
}

// A missing file's details hold only the path as asked. A folder path must also throw, though its
// text is not checked.
TEST(DbfRead, MissingTableAndNotATable) {
  try {
    dbf::Table::Open("/nonexistent/TEST.dbf");
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Table does not exist");
    EXPECT_EQ(e.Details(), std::vector<std::string>{"File: /nonexistent/TEST.dbf"});
  }
  ScratchDir dir;
  EXPECT_THROW(dbf::Table::Open(dir.Path()), EDBEngineError);
  WriteFile(dir.File("text.dbf"), "This is a text file, not a table at all.\n");
  try {
    dbf::Table::Open(dir.File("text.dbf"));
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Not a dBASE table");
  }
}

// The first detail names the table, not the memo.
TEST(DbfRead, MissingMemoFileIsAnError) {
  ScratchDir dir;
  std::string path = dir.Copy("py_db3memo.dbf");
  std::filesystem::remove(dir.File("py_db3memo.dbt"));
  try {
    dbf::Table::Open(path);
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Memo file is missing");
    EXPECT_EQ(e.Details()[0], "File: " + path);
  }
}

// A file cut short opens with the whole records it holds; one whose header
// counts fewer records than the file holds shows only the counted ones.
TEST(DbfRead, RecordCountNeverTrustsTheHeaderAlone) {
  // Header 0xE1 = 225 bytes, records 0x3F = 63 bytes. The cut file is 225 + 126 + 10 = 361 bytes,
  // so the partial third record is dropped.
  ScratchDir dir;
  std::string path = dir.Copy("gdal_pictures.dbf");
  std::string bytes = ReadFile(path);
  const size_t headerLen = 0xE1, recLen = 0x3F;
  WriteFile(path, bytes.substr(0, headerLen + 2 * recLen + 10));
  auto cut = dbf::Table::Open(path);
  EXPECT_EQ(cut->RecordCount(), 2u);
  EXPECT_EQ(LiveRows(*cut).size(), 2u);
  EXPECT_EQ(cut->FieldText(cut->ReadRecord(1), 0), "green.ico");

  // Bytes 4-7 hold the little-endian record count, so with 3 stored, setting byte 4 to 1 makes the
  // count 1.
  bytes[4] = 1;  // header says one record, the file holds three
  WriteFile(path, bytes);
  EXPECT_EQ(dbf::Table::Open(path)->RecordCount(), 1u);
}

// Header facts seen in the wild: the FoxPro 263-byte block after the field
// list, field offsets in bytes 12-15 that mean nothing, no 0x1A at the end.
TEST(DbfRead, HeaderLengthComesFromTheHeader) {
  // Reading record 0 right shows that the data start comes from the header length in bytes 8-9
  // rather than from counting field descriptors.
  auto t = dbf::Table::Open(FixturePath("py_vfpmemo.dbf"));  // 0x30: header 0x1C8 with the backlink block
  EXPECT_EQ(t->FieldText(t->ReadRecord(0), 0), "red.bmp");
  ScratchDir dir;
  std::string path = dir.Copy("gdal_pictures.dbf");
  std::string bytes = ReadFile(path);
  // With the end marker, the file is 225 + 3 × 63 + 1 = 415 bytes. Without it, 414 bytes still
  // hold all three records.
  ASSERT_EQ(bytes.back(), '\x1A');
  bytes.pop_back();
  WriteFile(path, bytes);
  auto u = dbf::Table::Open(path);
  EXPECT_EQ(u->RecordCount(), 3u);
  EXPECT_EQ(u->FieldText(u->ReadRecord(2), 1), "yellow.wmf");
}

// damage edits the fixture's bytes in place before they are written back to the scratch copy.
struct DamageCase {
  const char* name;
  const char* fixture;
  std::function<void(std::string&)> damage;
  const char* text;  // first line of the error
  bool onRead;       // the error comes when the field is read, not on open
};

// Offsets follow the dBASE header: bytes 8-9 hold the header length and 10-11 the record length.
// Field descriptors are 32 bytes from byte 32, with the width at descriptor byte 16. b[64] is the
// second field's first name byte, and b[68] turns "PICT2" into "PICT1". Setting b[10] to 0x40
// makes the record length 64 against fields that sum to 63.
const DamageCase kDamage[] = {
    {"TooShort", "gdal_pictures.dbf", [](std::string& b) { b.resize(20); },
     "Table is damaged: the file is too short for a table header", false},
    {"HeaderPastEnd", "gdal_pictures.dbf",
     [](std::string& b) {
       // 0x7FFF = 32767, far past the 415-byte file.
       b[8] = '\xFF';
       b[9] = '\x7F';
     },
     "Table is damaged: the header length is past the end of the file", false},
    {"RecordLengthWrong", "gdal_pictures.dbf", [](std::string& b) { b[10] = 0x40; },
     "Table is damaged: record length does not match the fields", false},
    {"RecordLengthZero", "gdal_pictures.dbf",
     [](std::string& b) {
       b[10] = 0;
       b[11] = 0;
     },
     "Table is damaged: record length does not match the fields", false},
    {"EmptyFieldName", "gdal_pictures.dbf", [](std::string& b) { b[64] = 0; }, "Table is damaged: a field has no name",
     false},
    {"DuplicateFieldName", "gdal_pictures.dbf", [](std::string& b) { b[68] = '1'; },
     "Table is damaged: two fields have the same name", false},
    {"FieldPastRecordEnd", "gdal_pictures.dbf", [](std::string& b) { b[32 + 16] = 100; },
     "Table is damaged: a field runs past the end of the record", false},
    {"ZeroWidthField", "gdal_pictures.dbf", [](std::string& b) { b[32 + 16] = 0; },
     "Table is damaged: a field has zero width", false},
    {"NoFields", "gdal_pictures.dbf", [](std::string& b) { b[32] = 0x0D; }, "Table is damaged: the table has no fields",
     false},
    {"UnknownVersion", "gdal_pictures.dbf", [](std::string& b) { b[0] = 0x7F; }, "Not a dBASE table", false},
    {"MemoPointerPastMemoFile", "py_db3memo.dbf",
     [](std::string& b) {
       // Header 0xC1, then the flag byte, then PICT1 and PICT2 at 20 each, reach NOTE. Its ten
       // characters become block number 99999.
       size_t at = 0xC1 + 1 + 40;  // first record's NOTE
       b.replace(at, 10, "     99999");
     },
     "Table is damaged: a memo pointer is past the end of the memo file", true},
    {"FoxMemoPointerPastMemoFile", "py_vfpmemo.dbf",
     [](std::string& b) {
       // This table's NOTE is a 4-byte binary pointer, per its layout NOTE:M:4, so four raw bytes
       // replace it at the same offset past the larger header.
       size_t at = 0x1C8 + 1 + 40;
       b.replace(at, 4, std::string("\x00\x00\x01\x00", 4));
     },
     "Table is damaged: a memo pointer is past the end of the memo file", true},
};

class Damaged : public testing::TestWithParam<DamageCase> {};

// A case that opens must be an onRead case; otherwise the ASSERT fails. For onRead cases, every
// field of record 0 is read and one must throw. The first detail must name a file inside the
// scratch folder, which may be the table or its memo.
TEST_P(Damaged, ClearErrorNamingTheFile) {
  const DamageCase& c = GetParam();
  ScratchDir dir;
  std::string path = dir.Copy(c.fixture);
  std::string bytes = ReadFile(path);
  c.damage(bytes);
  WriteFile(path, bytes);
  try {
    auto t = dbf::Table::Open(path);
    ASSERT_TRUE(c.onRead) << "opened a damaged table";
    std::string r = t->ReadRecord(0);
    for (size_t f = 0; f < t->Fields().size(); ++f) t->FieldText(r, int(f));
    FAIL() << "read a damaged table without an error";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), c.text);
    ASSERT_FALSE(e.Details().empty());
    EXPECT_NE(e.Details()[0].find("File: " + dir.Path()), std::string::npos) << e.Details()[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
