// Writing: field validation, cutting to width, post/append/delete in place,
// locks between two tables, refresh, read-only files, and what a third-party
// reader sees afterwards.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <set>

#include "core/errors.h"
#include "dbf/dbf.h"
#include "dbf_test_util.h"

using namespace dbftest;

namespace {

// Each row drives one SetField run; a non-null stored value is exactly the field's width in bytes,
// so PICT1 rows hold 20 bytes padded with trailing spaces, while NUM and PRICE values are
// right-aligned with leading spaces.
struct SetCase {
  const char* field;
  const char* input;
  const char* stored;  // bytes in the field after the call; nullptr: the call throws
};

// gdal_pictures.dbf: PICT1 C(20), NUM N(5), PRICE N(8,2), DAY D.  py_db3memo.dbf adds SEEN L.
const SetCase kSetCases[] = {
    {"PICT1", "cat.bmp", "cat.bmp             "},
    {"PICT1", "a_very_long_picture_name.jpeg", "a_very_long_picture_"},
    {"PICT1", "", "                    "},
    {"PICT1", "café.bmp", "caf\xE9.bmp            "},  // Windows-1252 byte
    {"PICT1", "\xFF\xFE", nullptr},                    // not UTF-8
    {"PICT1", "許.bmp", nullptr},                      // no such character in 1252
    {"NUM", "42", "   42"},
    {"NUM", " -7 ", "   -7"},
    {"NUM", "+12345", "12345"},
    {"NUM", "123456", nullptr},
    {"NUM", "4.6", "    5"},
    {"NUM", "", "     "},
    {"NUM", "12a", nullptr},
    {"NUM", "1e5", nullptr},
    {"NUM", "-", nullptr},
    {"PRICE", "3.14159", "    3.14"},
    {"PRICE", "-0.005", "   -0.01"},
    {"PRICE", "0.004", "    0.00"},
    {"PRICE", "99999.995", nullptr},
    {"PRICE", "9999.995", "10000.00"},
    {"PRICE", ".5", "    0.50"},
    {"DAY", "20240229", "20240229"},
    {"DAY", "2024-02-29", "20240229"},
    {"DAY", "20230229", nullptr},
    {"DAY", "2024-13-01", nullptr},
    {"DAY", "yesterday", nullptr},
    {"DAY", "", "        "},
};

// An empty fixture type: one test instance is generated for each row of kSetCases by the
// INSTANTIATE line below.
class SetField : public testing::TestWithParam<SetCase> {};

// The fixture is opened in place rather than copied, because SetFieldText only edits the in-memory
// record string and nothing is written back to the file.
TEST_P(SetField, StoresOrRefusesWithoutChange) {
  const SetCase& c = GetParam();
  auto t = dbf::Table::Open(FixturePath("gdal_pictures.dbf"));
  int f = t->FieldIndex(c.field);
  ASSERT_GE(f, 0);
  const dbf::FieldInfo& info = t->Fields()[size_t(f)];
  // Record 0 is the baseline. Its raw bytes start with the one-byte deletion flag, followed by the
  // fields at their offsets.
  std::string record = t->ReadRecord(0);
  const std::string before = record;
  // A null stored value marks a refusal. The record must be byte-identical afterwards, and the
  // error details must name the file first and the field second.
  if (!c.stored) {
    try {
      t->SetFieldText(record, f, c.input);
      FAIL() << "accepted " << c.input;
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(record, before) << "a refused value changed the record";
      EXPECT_EQ(e.Details()[0], "File: " + FixturePath("gdal_pictures.dbf"));
      EXPECT_EQ(e.Details()[1], std::string("Field: ") + c.field);
    }
    return;
  }
  t->SetFieldText(record, f, c.input);
  // Field offsets count from after the deletion flag, hence 1 + offset. For example, PICT1 at
  // offset 0 occupies bytes 1 to 20.
  EXPECT_EQ(record.substr(size_t(1 + info.offset), size_t(info.length)), c.stored);
  // The edited field is cut out of both copies so the comparison covers every other byte,
  // including the deletion flag.
  std::string rest = record, restBefore = before;
  rest.erase(size_t(1 + info.offset), size_t(info.length));
  restBefore.erase(size_t(1 + info.offset), size_t(info.length));
  EXPECT_EQ(rest, restBefore) << "other fields changed";
}

INSTANTIATE_TEST_SUITE_P(Values, SetField, testing::ValuesIn(kSetCases));

// The logical field accepts several spellings and reads them back as T or F, with empty input
// reading back as empty text. NOTE reports editable false, and any set on it throws.
TEST(DbfWrite, LogicalAndNonEditableFields) {
  auto t = dbf::Table::Open(FixturePath("py_db3memo.dbf"));
  std::string r = t->BlankRecord();
  int seen = t->FieldIndex("SEEN");
  // The same record r is reused, so each set overwrites the previous value before FieldText reads
  // it back.
  for (auto [in, out] : {std::pair{"T", "T"}, {"y", "T"}, {"false", "F"}, {"n", "F"}, {"", ""}}) {
    t->SetFieldText(r, seen, in);
    EXPECT_EQ(t->FieldText(r, seen), out) << in;
  }
  EXPECT_THROW(t->SetFieldText(r, seen, "maybe"), EDBEngineError);
  EXPECT_FALSE(t->Fields()[size_t(t->FieldIndex("NOTE"))].editable);
  EXPECT_THROW(t->SetFieldText(r, t->FieldIndex("NOTE"), "text"), EDBEngineError);
}

// Cutting counts bytes in Big5 and stops before a character that would be split.
TEST(DbfWrite, CutToWidthNeverSplitsACharacter) {
  // The copy brings the fixture's .cpg along with the .dbf, and the engine uses it to treat
  // PICT1's bytes as Big5.
  ScratchDir dir;
  std::string path = dir.Copy("py_big5.dbf");  // PICT1 C(12), Big5
  auto t = dbf::Table::Open(path);
  std::string r = t->BlankRecord();
  struct {
    const char* in;
    const char* bytes;
    const char* text;
  } cases[] = {
      {"許功蓋四季會.bmp", "\xB3\x5C\xA5\x5C\xBB\x5C\xA5\x7C\xA9\x75\xB7\x7C", "許功蓋四季會"},
      {"a許功蓋四季會", "a\xB3\x5C\xA5\x5C\xBB\x5C\xA5\x7C\xA9\x75 ", "a許功蓋四季"},
      {"abc許功蓋四季會", "abc\xB3\x5C\xA5\x5C\xBB\x5C\xA5\x7C ", "abc許功蓋四"},
  };
  // Worked cut in a 12-byte field. Case one: six 2-byte characters fill all 12 bytes and ".bmp" is
  // dropped. Case two: 'a' plus five characters uses 11 bytes, the sixth character would need
  // bytes 12 and 13, so one space pads the field. Case three: "abc" plus four characters also uses
  // 11 bytes.
  for (const auto& c : cases) {
    t->SetFieldText(r, 0, c.in);
    // substr(1, 12) skips the deletion flag. FieldText trims the pad space that these raw bytes
    // still show.
    EXPECT_EQ(r.substr(1, 12), c.bytes) << c.in;
    EXPECT_EQ(t->FieldText(r, 0), c.text) << c.in;
  }
  // The same cut in UTF-8 (LibreOffice's table): 13 bytes hold four 3-byte characters.
  auto u = dbf::Table::Open(FixturePath("lo_names.dbf"));
  std::string ur = u->BlankRecord();
  // Four 3-byte characters take 12 of the 13 bytes. The fifth would overrun the field, so byte 13
  // of the field, at record index 13, is a pad space.
  u->SetFieldText(ur, 0, "許功蓋四季會");
  EXPECT_EQ(u->FieldText(ur, 0), "許功蓋四");
  EXPECT_EQ(ur.substr(13, 1), " ");
}

// The edits run inside a block so the table is closed before the raw file is read. The post
// follows the lock, write, unlock order, the append returns 0-based index 2, and the delete sets
// '*' on record 0 while RecordCount stays at 3.
TEST(DbfWrite, PostAppendDeleteInPlace) {
  ScratchDir dir;
  std::string path = dir.Copy("py_big5.dbf");
  const std::string original = ReadFile(path);
  {
    auto t = dbf::Table::Open(path);
    EXPECT_FALSE(t->ReadOnly());
    std::string r = t->ReadRecord(1);
    t->SetFieldText(r, 1, "四季會.jpg");
    t->LockRecord(1);
    t->WriteRecord(1, r);
    t->UnlockRecord(1);
    std::string n = t->BlankRecord();
    t->SetFieldText(n, 0, "new.bmp");
    EXPECT_EQ(t->AppendRecord(n), 2u);
    EXPECT_EQ(t->RecordCount(), 3u);
    t->DeleteRecord(0);
    EXPECT_EQ(t->LiveRecords(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(t->ReadRecord(0)[0], '*');
  }
  std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes[0], original[0]) << "the version byte changed";
  // The record count is the little-endian value in header bytes 4 to 7.
  EXPECT_EQ(HeaderCount(bytes), 3u);
  // The expected size is the 0x61-byte header, plus three records of 0x19 bytes, plus the 0x1A end
  // marker: 97 + 75 + 1 = 173.
  EXPECT_EQ(bytes.size(), 0x61u + 3 * 0x19 + 1);
  EXPECT_EQ(bytes.back(), '\x1A');
  // Byte 1 stores the year minus 1900, so any date from 2000 onward gives at least 100.
  EXPECT_GE(static_cast<unsigned char>(bytes[1]), 100) << "year is written as year - 1900";
  // Only bytes 1 to 3 (date) and 4 to 7 (count) may change. Everything from byte 8 to 31 must
  // match the original.
  EXPECT_EQ(bytes.substr(8, 24), original.substr(8, 24)) << "header beyond count and date changed";
  EXPECT_EQ(bytes.substr(32, 0x61 - 32), original.substr(32, 0x61 - 32)) << "field list changed";

  auto t = dbf::Table::Open(path);
  // After reopening, the deleted record 0 is gone, record 1 shows its edited second field, and the
  // appended record has an empty second field.
  EXPECT_EQ(LiveRows(*t), (std::vector<std::vector<std::string>>{{"四季會", "四季會.jpg"}, {"new.bmp", ""}}));
}

// Two Table objects on one file behave like two users. Error details give the record number
// 1-based, so index 1 is reported as "Record: 2".
TEST(DbfWrite, TwoTablesOnOneFileLockConflict) {
  ScratchDir dir;
  std::string path = dir.Copy("gdal_pictures.dbf");
  auto a = dbf::Table::Open(path);
  auto b = dbf::Table::Open(path);
  EXPECT_EQ(b->FieldText(b->ReadRecord(1), 0), "green.ico");
  a->LockRecord(1);
  try {
    b->LockRecord(1);
    FAIL() << "second lock of the same record succeeded";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Text(), "Record locked by another user");
    EXPECT_EQ(e.Details(), (std::vector<std::string>{"File: " + path, "Record: 2"}));
  }
  b->LockRecord(0);  // other records stay free
  b->UnlockRecord(0);
  // Writes without a lock of one's own are refused too while another holds it.
  const std::string before = ReadFile(path);
  std::string other = b->ReadRecord(1);
  b->SetFieldText(other, 0, "lost.bmp");
  EXPECT_THROW(b->WriteRecord(1, other), EDBEngineError);
  EXPECT_THROW(b->DeleteRecord(1), EDBEngineError);
  EXPECT_EQ(ReadFile(path), before);

  std::string r = a->ReadRecord(1);
  a->SetFieldText(r, 0, "edited.bmp");
  a->WriteRecord(1, r);
  a->UnlockRecord(1);

  // b still returns the value it read before a's write. Only Refresh makes the new bytes visible
  // through b.
  EXPECT_EQ(b->FieldText(b->ReadRecord(1), 0), "green.ico") << "b's buffer holds the old value until refresh";
  b->Refresh();
  EXPECT_EQ(b->FieldText(b->ReadRecord(1), 0), "edited.bmp");
  b->LockRecord(1);
  b->UnlockRecord(1);

  // An append by one shows in the other after refresh.
  std::string n = a->BlankRecord();
  a->SetFieldText(n, 0, "appended.bmp");
  EXPECT_EQ(a->AppendRecord(n), 3u);
  // b's record count also stays at its earlier value until Refresh. After refreshing, b appends at
  // index 4, so the header counts 5 records.
  EXPECT_EQ(b->RecordCount(), 3u);
  b->Refresh();
  EXPECT_EQ(b->RecordCount(), 4u);
  EXPECT_EQ(b->FieldText(b->ReadRecord(3), 0), "appended.bmp");
  // b appends after a's record, not over it.
  EXPECT_EQ(b->AppendRecord(n), 4u);
  EXPECT_EQ(HeaderCount(ReadFile(path)), 5u);
}

// The lock holds between processes too.
TEST(DbfWrite, LockConflictWithAnotherProcess) {
  ScratchDir dir;
  std::string path = dir.Copy("gdal_pictures.dbf");
  auto a = dbf::Table::Open(path);
  a->LockRecord(0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports its result through its exit code: 0 for the expected lock error, 1 if the
  // lock was granted, 2 for a different message, and 3 if Open threw. _exit skips stack unwinding,
  // so the child's copy of ScratchDir never removes the folder.
  if (pid == 0) {
    int code = 3;
    try {
      auto b = dbf::Table::Open(path);
      try {
        b->LockRecord(0);
        code = 1;
      } catch (const EDBEngineError& e) {
        code = e.Text() == "Record locked by another user" ? 0 : 2;
      }
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DbfWrite, WritesOnReadOnlyTableFail) {
  ScratchDir dir;
  std::string path = dir.Copy("gdal_pictures.dbf");
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(path.c_str(), 0444);
  // As root every file is writable: the check runs in a child that gives up root.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child drops to the "nobody" account when it runs as root, and exits with 10 if that fails.
  // Each failed check sets its own bit: 1 not read-only, 2 wrong row count, 4 write accepted, 8
  // wrong message, 16 lock accepted, 32 append accepted, 64 open or read threw.
  if (pid == 0) {
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    }
    int code = 0;
    try {
      auto t = dbf::Table::Open(path);
      if (!t->ReadOnly()) code |= 1;
      if (LiveRows(*t).size() != 3) code |= 2;
      std::string r = t->ReadRecord(0);
      try {
        t->WriteRecord(0, r);
        code |= 4;
      } catch (const EDBEngineError& e) {
        if (e.Text() != "Table is read-only") code |= 8;
      }
      try {
        t->LockRecord(0);
        code |= 16;
      } catch (const EDBEngineError&) {
      }
      try {
        t->AppendRecord(r);
        code |= 32;
      } catch (const EDBEngineError&) {
      }
    } catch (...) {
      code |= 64;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file must still match the fixture byte for byte, whatever the child tried.
  EXPECT_EQ(ReadFile(path), ReadFile(FixturePath("gdal_pictures.dbf")));
}

// Two programs appending at once: the header lock keeps every record and the count.
TEST(DbfWrite, ConcurrentAppendsFromTwoProcesses) {
  // Two children each append 40 records named k<child>_<i> to an empty table. 80 records with 80
  // distinct names shows that neither child overwrote the other's appends.
  ScratchDir dir;
  std::string path = dir.Copy("gdal_empty.dbf");
  const int perChild = 40;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      int code = 0;
      try {
        auto t = dbf::Table::Open(path);
        for (int i = 0; i < perChild; ++i) {
          std::string r = t->BlankRecord();
          t->SetFieldText(r, 0, "k" + std::to_string(k) + "_" + std::to_string(i));
          t->AppendRecord(r);
        }
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    waitpid(kid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto t = dbf::Table::Open(path);
  ASSERT_EQ(t->RecordCount(), uint32_t(2 * perChild));
  std::set<std::string> names;
  for (const auto& row : LiveRows(*t)) names.insert(row[0]);
  EXPECT_EQ(names.size(), size_t(2 * perChild)) << "an append overwrote another";
  // Spot checks on the last name from child 0 and the first name from child 1.
  EXPECT_TRUE(names.count("k0_" + std::to_string(perChild - 1)) && names.count("k1_0"));
}

// A program killed at any moment during posts and appends leaves every
// record whole and the header counting only whole records.
TEST(DbfWrite, KillDuringPostsAndAppends) {
  ScratchDir dir;
  std::string path = dir.Copy("gdal_pictures.dbf");
  uint32_t countBefore = 3;
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child loops until it is killed. Even steps append a record and odd steps post over
    // record i % RecordCount. Both PICT fields get "n<i>.bmp", and field 2 gets i, kept to five
    // digits so it fits NUM's width.
    if (pid == 0) {
      try {
        auto t = dbf::Table::Open(path);
        for (uint32_t i = 0;; ++i) {
          std::string r = t->BlankRecord();
          std::string name = "n" + std::to_string(i) + ".bmp";
          t->SetFieldText(r, 0, name);
          t->SetFieldText(r, 1, name);
          t->SetFieldText(r, 2, std::to_string(i % 100000));
          if (i % 2 == 0) {
            t->AppendRecord(r);
          } else {
            uint32_t rec = i % t->RecordCount();
            t->LockRecord(rec);
            t->WriteRecord(rec, r);
            t->UnlockRecord(rec);
          }
        }
      } catch (...) {
      }
      _exit(1);
    }
    // Let the stream get going (the file grows by three records: at least
    // two appends are complete), then kill it at a varying moment.
    const uintmax_t start = std::filesystem::file_size(path);
    // The parent polls every 5 ms, up to 4000 times (about 20 s), then adds round × 1.7 ms so each
    // round kills the child at a different point.
    for (int wait = 0; wait < 4000 && std::filesystem::file_size(path) < start + 3 * 0x3F; ++wait) usleep(5000);
    usleep(useconds_t(round * 1700));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string bytes = ReadFile(path);
    auto t = dbf::Table::Open(path);
    // The count the engine reports must equal the raw header count. Each round must also add at
    // least two records, and countBefore carries the total into the next round.
    EXPECT_EQ(t->RecordCount(), HeaderCount(bytes)) << "header counts records the file does not hold";
    ASSERT_GE(t->RecordCount(), countBefore + 2) << "the writer made no progress";
    countBefore = t->RecordCount();
    // Checking starts at record 3 because records 0 to 2 may still hold the fixture's own data. A
    // torn write would leave the two names, or the name and the number, disagreeing.
    for (uint32_t rec = 3; rec < t->RecordCount(); ++rec) {
      std::string r = t->ReadRecord(rec);
      std::string p1 = t->FieldText(r, 0), p2 = t->FieldText(r, 1), num = t->FieldText(r, 2);
      ASSERT_EQ(p1, p2) << "record " << rec << " is torn";
      ASSERT_EQ(p1, "n" + num + ".bmp") << "record " << rec << " is torn";
    }
  }
}

// A third-party reader sees what we wrote.
TEST(DbfWrite, ThirdPartyReaderSeesOurEdits) {
  // Without ogrinfo the test skips rather than fails.
  if (std::system("command -v ogrinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  ScratchDir dir;
  std::string path = dir.Copy("gdal_big5.dbf");
  {
    auto t = dbf::Table::Open(path);
    std::string r = t->ReadRecord(0);
    t->SetFieldText(r, 1, "四季會.wmf");
    t->WriteRecord(0, r);
    std::string n = t->BlankRecord();
    t->SetFieldText(n, 0, "appended.jpg");
    t->SetFieldText(n, 1, "許功蓋.emf");
    t->AppendRecord(n);
    t->DeleteRecord(1);
  }
  std::string out;
  {
    // Single quotes keep the path as one shell word. The -al option lists every feature of the
    // layer.
    std::string cmd = "ogrinfo -q -al '" + path + "' 2>&1";
    // The unique_ptr's deleter is pclose, so the pipe is closed and the child reaped when this
    // block ends.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  }
  auto has = [&](const std::string& s) { return out.find(s) != std::string::npos; };
  EXPECT_TRUE(has("PICT1 (String) = 許功蓋.bmp")) << out;
  EXPECT_TRUE(has("PICT2 (String) = 四季會.wmf")) << out;
  EXPECT_TRUE(has("PICT1 (String) = appended.jpg")) << out;
  EXPECT_TRUE(has("PICT2 (String) = 許功蓋.emf")) << out;
  // The deleted record's PICT2 value must not appear anywhere in ogrinfo's output.
  EXPECT_FALSE(has("四季會.ico")) << "the deleted record still shows\n" << out;
  EXPECT_FALSE(has("OGRFeature(gdal_big5):3")) << out;
}

}  // namespace
