#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/casepath.h"
#include "support/temp_dir.h"

namespace {

class CaseRule : public ::testing::Test {
 protected:
  ptest::TempDir temp_{"pt_casepath"};
  const std::string root_ = temp_.Path();
  void Dir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel) { std::ofstream(root_ + "/" + rel) << "x"; }
};

TEST_F(CaseRule, ResolvesEachComponentByTheRule) {
  Dir("photos");
  File("photos/cat.jpg");
  File("TEST.DBF");
  File("TEST.DBT");
  File("exact.bmp");
  File("EXACT.bmp");
  File("twin.JPG");
  File("Twin.jpg");
  Dir("Sub");
  Dir("sub2");
  File("sub2/Ünïcode.JPG");
  File("sub2/\xb3\x5c\xa5\x69.jpg");  // Big5 bytes, not UTF-8
  struct Case {
    const char* asked;
    const char* found;  // relative to the root, "" when nothing matches
  } cases[] = {
      {"exact.bmp", "exact.bmp"},  // exact wins over another case
      {"EXACT.bmp", "EXACT.bmp"},
      {"Exact.BMP", ""},                     // two others differ only in case
      {"TEST.dbf", "TEST.DBF"},              // the table in other case
      {"test.dbt", "TEST.DBT"},              // and its memo
      {"Photos/Cat.JPG", "photos/cat.jpg"},  // each component in turn
      {"PHOTOS/cat.jpg", "photos/cat.jpg"},
      {"photos/dog.jpg", ""},
      {"twin.jpg", ""},  // twin.JPG and Twin.jpg: ambiguous
      {"twin.JPG", "twin.JPG"},
      {"sub", "Sub"},
      {"SUB2/ünïcode.jpg", "sub2/Ünïcode.JPG"},  // folded per character
      {"SUB2/\xb3\x5c\xa5\x69.jpg", "sub2/\xb3\x5c\xa5\x69.jpg"},
      {"sub2/\xb3\x5c\xa5\x49.jpg", ""},  // not UTF-8: matches only as written
      {"sub2/\xb3\x5c\xa5\x69.JPG", ""},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    std::string want = *c.found ? root_ + "/" + c.found : "";
    EXPECT_EQ(paths::ResolveCase(root_ + "/" + c.asked), want) << c.asked;
  }
}

TEST_F(CaseRule, RelativePathsStayRelative) {
  Dir("Pics");
  File("Pics/A.bmp");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  EXPECT_EQ(paths::ResolveCase("pics/a.BMP"), "Pics/A.bmp");
  EXPECT_EQ(paths::ResolveCase("./pics/a.bmp"), "./Pics/A.bmp");
  EXPECT_EQ(paths::ResolveCase("Pics/A.bmp"), "Pics/A.bmp");
  ASSERT_EQ(::chdir(old), 0);
}

// A picture's path: the file itself, found by the same rule, and only a
// regular file counts.
TEST_F(CaseRule, ResolveFileNamesOnlyARegularFile) {
  Dir("photos");
  File("photos/cat.jpg");
  Dir("Folder.jpg");
  File("twin.JPG");
  File("Twin.jpg");
  ASSERT_EQ(::symlink("photos/cat.jpg", (root_ + "/link.jpg").c_str()), 0);
  struct Case {
    const char* asked;
    const char* found;
  } cases[] = {
      {"photos/cat.jpg", "photos/cat.jpg"},
      {"Photos/Cat.JPG", "photos/cat.jpg"},
      {"LINK.JPG", "link.jpg"},  // a link to a file is the file
      {"Folder.jpg", ""},        // a folder as written names no file
      {"folder.JPG", ""},        // nor in other case
      {"photos", ""},
      {"twin.jpg", ""},  // two differ only in case, none exact
      {"Twin.jpg", "Twin.jpg"},
      {"photos/dog.jpg", ""},
  };
  for (const auto& c : cases) {
    std::string want = *c.found ? root_ + "/" + c.found : "";
    EXPECT_EQ(paths::ResolveFile(root_ + "/" + c.asked), want) << c.asked;
  }
  EXPECT_EQ(paths::ResolveFile(""), "");
}

TEST(CaseFold, ComparesCharactersNotBytes) {
  EXPECT_TRUE(paths::EqualIgnoringCase("Cat.JPG", "cat.jpg"));
  EXPECT_TRUE(paths::EqualIgnoringCase("ÄÖÜ", "äöü"));
  EXPECT_FALSE(paths::EqualIgnoringCase("cat.jpg", "cat.jpeg"));
  EXPECT_FALSE(paths::EqualIgnoringCase("\xc4", "\xe4"));  // Latin-1 bytes: not UTF-8
}

}  // namespace
