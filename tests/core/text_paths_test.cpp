#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/temp_dir.h"

#include <QString>

TEST(Trim, RemovesBlanksAndControlCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a.bmp  ", "a.bmp"},
      {"\t\r\na.bmp\x01\x1f", "a.bmp"},
      {" a b ", "a b"},
      {"\x7f"
       "x\x7f",
       "\x7f"
       "x\x7f"},                                   // DEL (127) is above 32: kept
      {" \xe8\xa8\xb1.jpg ", "\xe8\xa8\xb1.jpg"},  // UTF-8 bytes stay
      {std::string("\0a\0", 3), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

TEST(Format, FormatsTheMessagesThePartsUse) {
  EXPECT_EQ(Format("Unknown picture file extension (.%s)", "gif"), "Unknown picture file extension (.gif)");
  EXPECT_EQ(Format("JPEG error #%d", 53), "JPEG error #53");
  EXPECT_EQ(Format("Database engine error $%.4x", 0x2a04), "Database engine error $2a04");
  EXPECT_EQ(Format(" (%dx%d)", 137, 129), " (137x129)");
  EXPECT_EQ(Format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

struct PathCase {
  const char* path;
  const char* folder;
  const char* name;
};

TEST(Paths, PosixRules) {
  const PathCase cases[] = {
      {"/home/u/pics/a.jpg", "/home/u/pics", "a.jpg"},
      {"/a.jpg", "/", "a.jpg"},
      {"/", "/", ""},
      {"a.jpg", "", "a.jpg"},
      {"", "", ""},
      {"//a.jpg", "//", "a.jpg"},
      {"/x//a.jpg", "/x//", "a.jpg"},
      {"/x/", "/x", ""},
      {"rel/dir/a.jpg", "rel/dir", "a.jpg"},
      {"/p/\xe8\xa8\xb1\xe5\x8a\x9f.jpg", "/p", "\xe8\xa8\xb1\xe5\x8a\x9f.jpg"},
      {"/p/back\\slash.jpg", "/p", "back\\slash.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::posix::FolderPart(c.path), c.folder) << c.path;
    EXPECT_EQ(paths::posix::BareFileName(c.path), c.name) << c.path;
  }
}

TEST(Paths, WindowsRules) {
  const PathCase cases[] = {
      {"C:\\Pics\\a.jpg", "C:\\Pics", "a.jpg"},
      {"C:\\a.jpg", "C:\\", "a.jpg"},
      {"C:a.jpg", "C:", "a.jpg"},
      {"\\\\server\\share\\a.jpg", "\\\\server\\share", "a.jpg"},
      {"\\\\a.jpg", "\\\\", "a.jpg"},
      {"\\a.jpg", "", "a.jpg"},  // nothing stands before the backslash: dropped
      {"a.jpg", "", "a.jpg"},
      {"C:\\x\\\\a.jpg", "C:\\x\\\\", "a.jpg"},
      // The second byte of the Big5 character U+8A31 is 0x5C; in UTF-8 no byte
      // of it is a separator.
      {"C:\\\xe8\xa8\xb1\\a.jpg", "C:\\\xe8\xa8\xb1", "a.jpg"},
      {"C:\\p/a.jpg", "C:\\", "p/a.jpg"},  // '/' is no separator here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::windows::FolderPart(c.path), c.folder) << c.path;
    EXPECT_EQ(paths::windows::BareFileName(c.path), c.name) << c.path;
  }
}

TEST(Paths, FileExistsIsLiteralAndIgnoresDates) {
  ptest::TempDir temp("pt_paths");
  const std::string& dir = temp.Path();
  std::string file = dir + "/pic.bmp", star = dir + "/p*.bmp", sub = dir + "/sub";
  std::ofstream(file) << "x";
  ::mkdir(sub.c_str(), 0700);
  ::symlink(file.c_str(), (dir + "/link.bmp").c_str());
  ::symlink((dir + "/gone").c_str(), (dir + "/dangling.bmp").c_str());

  EXPECT_TRUE(paths::FileExists(file));
  EXPECT_FALSE(paths::FileExists(star)) << "no wildcard matching";
  EXPECT_FALSE(paths::FileExists(sub)) << "a folder is not a file";
  EXPECT_TRUE(paths::FileExists(dir + "/link.bmp"));
  EXPECT_FALSE(paths::FileExists(dir + "/dangling.bmp"));
  EXPECT_FALSE(paths::FileExists(""));

  // Dates before 1980 and after 2107 do not hide a file.
  for (time_t t : {time_t(0), time_t(5000000000LL)}) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
    EXPECT_TRUE(paths::FileExists(file)) << t;
  }
  std::ofstream(star) << "y";
  EXPECT_TRUE(paths::FileExists(star)) << "'*' is an ordinary character";
}

TEST(Paths, ExecutablePathIsAbsoluteAndNamesThisTest) {
  std::string exe = paths::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_EQ(paths::BareFileName(exe), "core_tests");
}

TEST(Errors, EngineErrorJoinsItsDetailLines) {
  EDBEngineError e("Table is locked", {"File: /x/TEST.dbf", "Record: 3"});
  EXPECT_STREQ(e.what(), "Table is locked\nFile: /x/TEST.dbf\nRecord: 3");
  EXPECT_EQ(e.Text(), "Table is locked");
  try {
    throw e;
  } catch (const EDatabaseError& base) {
    EXPECT_EQ(base.Message(), e.Message());
  }
}

// Names on disk are bytes; the edit box and the picture dialog hold QStrings.
// Every byte string must come back unchanged, and valid UTF-8 must read as
// its characters (what the user sees), with nothing turned into U+FFFD.
TEST(NameText, AnyBytesSurviveTheRoundTripAndUtf8ShowsAsItsCharacters) {
  struct Case {
    std::string bytes;
    bool utf8;
  } cases[] = {
      {"", true},
      {"/home/u/pics", true},
      {"/media/\xe7\x85\xa7\xe7\x89\x87/a.jpg", true},     // 照片, UTF-8
      {"/mnt/win/\xb3\x5c\xa5\x5c\xbb\x5c/a.jpg", false},  // Big5 許功蓋: trail bytes '\'
      {"/mnt/win/\xa5\x7c\xa9\x75\xb7\x7c", false},        // Big5 四季會: trail byte '|'
      {"caf\xe9.bmp", false},                              // 1252 é
      {"\xe7\x85", false},                                 // a cut character
      {"\xc0\xaf", false},                                 // overlong '/'
      {"\xed\xa0\x80", false},                             // an encoded surrogate
      {"\xf0\x9f\x93\xb7 \xe7\x85\xa7\xb3\x5c", false},    // 📷, 照, then Big5 bytes
      {"\xf4\x90\x80\x80", false},                         // beyond U+10FFFF
      {std::string("\x80\xff\x00z", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    QString shown = ToQString(c.bytes);
    EXPECT_EQ(FromQString(shown), c.bytes);
    EXPECT_FALSE(shown.contains(QChar(0xfffd)));
    if (c.utf8) {
      EXPECT_EQ(shown, QString::fromUtf8(c.bytes.data(), qsizetype(c.bytes.size())));
    }
  }
  // Text typed by the user (valid UTF-16) comes back as its UTF-8.
  EXPECT_EQ(FromQString(QString::fromUtf8("/media/\xe7\x85\xa7\xe7\x89\x87 \xf0\x9f\x93\xb7")),
            "/media/\xe7\x85\xa7\xe7\x89\x87 \xf0\x9f\x93\xb7");
  // Each foreign byte is one character, so the valid text around it reads
  // as written.
  EXPECT_EQ(ToQString("a\xb3\x5c"
                      "b"),
            QString("a") + QChar(0xdcb3) + QString("\\b"));
}
