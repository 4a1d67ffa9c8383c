// The tiles' re-read: a file is read again only when its identity changed,
// or while it is racily clean (written within two seconds of its last read).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/errors.h"
#include "graphics/graphics.h"
#include "support/command.h"
#include "support/files.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace {

class FileWatch : public ::testing::Test {
 protected:
  void TearDown() override {
    TFileWatch::SetRacyWindow(int64_t{2} * 1000000000);
    TFileWatch::SetTimestampGranularity(0);
  }
  // What one Check gives: the bytes read, or "" when it read nothing.
  std::string Check(TFileWatch& watch) {
    TFileBytes bytes;
    return watch.Check(path, &bytes) ? *bytes : std::string();
  }
  void Sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  ptest::TempDir temp;
  std::string path = temp.File("p.jpg");
};

// Without the racy rule, each of these changes still changes the identity
// and is read; the file left alone is not read.
TEST_F(FileWatch, EveryKindOfChangeIsReadAndAnUnchangedFileIsNot) {
  TFileWatch::SetRacyWindow(0);
  struct Case {
    const char* what;
    std::string command;  // makes the file hold "new!" or leaves it as it is
    std::string read;     // what the next Check reads ("" nothing)
  } cases[] = {
      {"left alone", "true", ""},
      // Same size and mtime: only the ctime tells.
      {"rewritten in place, touch -r",
       "cp -p " + path + " " + path + ".ref && printf new! > " + path + " && touch -r " + path + ".ref " + path,
       "new!"},
      {"replaced by rename, mtime kept",
       "printf old! > " + path + ".n && touch -r " + path + " " + path + ".n && mv " + path + ".n " + path, "old!"},
      {"left alone again", "true", ""},
  };
  ptest::WriteFile(path, "old!");
  TFileWatch watch;
  EXPECT_EQ(Check(watch), "old!") << "the first check reads";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sh(c.command);
    EXPECT_EQ(Check(watch), c.read);
  }
  EXPECT_THROW(
      {
        TFileBytes bytes;
        std::remove(path.c_str());
        watch.Check(path, &bytes);
      },
      EFOpenError);
}

// A rewrite that lands in the same timestamp tick as the read, on a file
// system whose timestamps keep whole seconds: size, mtime and ctime all stay
// as they were, and only the racy rule sees it.
TEST_F(FileWatch, ARewriteInTheSameTickAsTheReadIsReadAtTheNextCheck) {
  TFileWatch::SetTimestampGranularity(1000000000);
  for (bool rule : {false, true}) {
    SCOPED_TRACE(rule ? "with the racy rule" : "without");
    TFileWatch::SetRacyWindow(rule ? int64_t{2} * 1000000000 : 0);
    // Tried until the write, the read and the rewrite fall in one second
    // (one try in almost every run).
    bool sameTick = false;
    std::string next;
    ASSERT_TRUE(ptest::WaitUntil([&] {
      ptest::WriteFile(path, "AAAA");
      TFileWatch watch;
      if (Check(watch) != "AAAA") return false;
      const TFileIdentity before = watch.Identity();
      ptest::WriteFile(path, "BBBB");
      TFileWatch probe;
      TFileBytes bytes;
      probe.Check(path, &bytes);
      sameTick = probe.Identity() == before;
      next = Check(watch);
      return sameTick;
    }));
    EXPECT_EQ(next, rule ? "BBBB" : "") << "the identity alone cannot tell";
  }
}

// A file left racily clean is read at every check until two seconds have
// passed since its timestamps; then it is read no more.
TEST_F(FileWatch, ARacilyCleanFileIsReadUntilItsTimestampsAreOldEnough) {
  ptest::WriteFile(path, "data");
  TFileWatch watch;
  EXPECT_EQ(Check(watch), "data");
  EXPECT_EQ(Check(watch), "data") << "just written: read again";
  EXPECT_TRUE(ptest::WaitUntil([&] { return Check(watch).empty(); }, ptest::kPatienceMs, 100));
  EXPECT_EQ(Check(watch), "") << "settled";
  // A file older than the window is settled from its first read on.
  Sh("touch -d '1 hour ago' " + path);
  TFileWatch::SetRacyWindow(0);  // the touch itself set the ctime to now
  TFileWatch fresh;
  EXPECT_EQ(Check(fresh), "data");
  EXPECT_EQ(Check(fresh), "");
}

}  // namespace
