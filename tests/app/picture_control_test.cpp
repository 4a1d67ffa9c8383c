#include <QImage>
#include <QWidget>
#include <functional>
#include "app_test_support.h"

#include "graphics/jpeg.h"

namespace {

class PictureControl : public SampleFolder {
 protected:
  void SetPict1(const std::string& value) {
    form->Table1->Edit();
    form->Table1->FieldByName("PICT1")->SetAsString(value);
    form->Table1->Post();
  }
  // Record n's PICT1 becomes pict1(n), and every PICT2 the metafile, which
  // is never decoded ahead.
  void SetEveryRecord(const std::function<std::string(int)>& pict1) {
    TTable* table = form->Table1;
    table->First();
    for (int n = 1; !table->Eof(); ++n) {
      table->Edit();
      table->FieldByName("PICT1")->SetAsString(pict1(n));
      table->FieldByName("PICT2")->SetAsString("orange.wmf");
      table->Post();
      table->Next();
    }
  }
  // Turns the racy rule off while it lives, so that only a file's identity
  // tells whether it changed.
  struct RacyRuleOff {
    RacyRuleOff() { TFileWatch::SetRacyWindow(0); }
    ~RacyRuleOff() { TFileWatch::SetRacyWindow(int64_t{2} * 1000000000); }
  };
  bool Pict1Shows(const std::string& file, int ms = ptest::kPatienceMs) {
    return PumpUntil([&] { return Shown(form->wzDBImage1) == file; }, ms);
  }
};

}  // namespace

TEST_F(PictureControl, TheFieldValueIsTrimmedAndJoinedToTheFolder) {
  CreateForm();
  fs::create_directory(fs::path(dir) / "sub");
  fs::copy_file(fs::path(dir) / "magenta.jpeg", fs::path(dir) / "sub" / "m.jpeg");
  struct Case {
    std::string value, shown;
  } cases[] = {
      {" \t blue.jpg \x01", "blue.jpg"},  // blanks and control characters trimmed
      {"sub/m.jpeg", "m.jpeg"},           // a sub-folder under the picture folder
      {"sub\\m.jpeg", "m.jpeg"},          // written with a backslash
      {"   ", ""},                        // blank: cleared
      {"red.bmp", "red.bmp"},
      {"missing.bmp", ""},  // names no file: cleared
      {"blue.jpg", "blue.jpg"},
      {dir + "/red.bmp", ""},  // an absolute path is still put behind the folder
      {"/red.bmp", ""},        // and names no file, though folder//red.bmp would
      {"\\red.bmp", ""},       // the same, written with a backslash
      {"red.bmp", "red.bmp"},
      {"//red.bmp", ""},
      {"sub", ""},  // a folder is not a picture file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetPict1(c.value);
    std::string shown = c.shown;
    EXPECT_TRUE(PumpUntil([&] {
      TGraphic* g = form->wzDBImage1->Picture()->Graphic();
      if (shown.empty()) return g == nullptr;
      std::string want = ReadFile(shown == "m.jpeg" ? dir + "/sub/m.jpeg" : dir + "/" + shown);
      return g && g->Source() && *g->Source() == want;
    }));
  }
}

// Names stored on a case-blind system: the file on disk is found by the
// case rule, and the file found is the one loaded.
TEST_F(PictureControl, ANameInOtherLetterCaseShowsTheFileUnlessSeveralMatch) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  fs::create_directory(fs::path(dir) / "photos");
  fs::copy_file(fs::path(dir) / "magenta.jpeg", fs::path(dir) / "photos" / "cat.jpg");
  fs::copy_file(fs::path(dir) / "yellow.ico", fs::path(dir) / "twin.ICO");
  fs::copy_file(fs::path(dir) / "purple.emf", fs::path(dir) / "Twin.ico");
  fs::copy_file(fs::path(dir) / "orange.wmf", fs::path(dir) / "Exact.wmf");
  fs::copy_file(fs::path(dir) / "purple.emf", fs::path(dir) / "EXACT.wmf");
  struct Case {
    std::string value, file;  // file: relative to the folder, "" for a blank tile
  } cases[] = {
      {"Photos\\Cat.JPG", "photos/cat.jpg"},  // as a Windows table stores it
      {"PHOTOS/CAT.jpg", "photos/cat.jpg"},
      {"RED.BMP", "red.bmp"},
      {"twin.ico", ""},  // twin.ICO and Twin.ico, none exact: cleared
      {"Blue.Jpg", "blue.jpg"},
      {"EXACT.wmf", "EXACT.wmf"},  // an exact name wins over its twin
      {"Exact.wmf", "Exact.wmf"},
      {"photos/cat.jpg/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetPict1(c.value);
    std::string want = c.file.empty() ? "" : ReadFile(dir + "/" + c.file);
    EXPECT_TRUE(PumpUntil([&] {
      TGraphic* g = form->wzDBImage1->Picture()->Graphic();
      if (want.empty()) return g == nullptr;
      return g && g->Source() && *g->Source() == want;
    }));
  }
}

TEST_F(PictureControl, EmptyAndRootFoldersStillFormAPath) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  // An empty folder gives a path that begins with '/': a value naming the
  // file from the root finds it.
  form->wzDBImage1->SetHostDriver("");
  SetPict1(dir.substr(1) + "/blue.jpg");
  EXPECT_TRUE(Pict1Shows("blue.jpg"));
  // The root folder gives a doubled '/', which still names the file.
  form->wzDBImage1->SetHostDriver("/");
  SetPict1(dir.substr(1) + "/red.bmp");
  EXPECT_TRUE(Pict1Shows("red.bmp"));
}

TEST_F(PictureControl, AFileThatFailsToLoadLeavesThePreviousPicture) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  std::ofstream(dir + "/broken.jpg") << "not a jpeg at all";
  std::ofstream(dir + "/picture.gif") << "GIF89a";
  std::ofstream(dir + "/noext") << "x";
  for (const char* name : {"broken.jpg", "picture.gif", "noext"}) {
    SetPict1(name);
    TThreadRef refresher = form->wzDBImage1->ImageThread();
    // A tick begins with the hand-over that reads the field: the second one
    // comes after the first tick's load was tried.
    ASSERT_TRUE(PumpUntil([&] { return refresher.Served() >= 2; })) << name;
    EXPECT_EQ(Shown(form->wzDBImage1), "red.bmp") << name;
  }
  EXPECT_TRUE(errors.empty()) << "loading reports nothing";
}

TEST_F(PictureControl, AFileChangedOnDiskShowsAtTheTilesNextLoad) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  fs::copy_file(fs::path(dir) / "blue.jpg", fs::path(dir) / "swap.jpg");
  SetPict1("swap.jpg");
  ASSERT_TRUE(PumpUntil([&] { return form->wzDBImage1->Picture()->Graphic() != nullptr; }));
  std::string blue = ReadFile(dir + "/blue.jpg");
  fs::copy_file(fs::path(dir) / "magenta.jpeg", fs::path(dir) / "swap.jpg", fs::copy_options::overwrite_existing);
  std::string magenta = ReadFile(dir + "/magenta.jpeg");
  // A load runs on this thread, so every load from now on reads the new
  // bytes: the tile's next one must show them.
  int loads = 0;
  auto previous = form->wzDBImage1->Picture()->OnChange;
  form->wzDBImage1->Picture()->OnChange = [&loads, previous] {
    ++loads;
    if (previous) previous();
  };
  auto source = [&] {
    const TGraphic* g = form->wzDBImage1->Picture()->Graphic();
    return g && g->Source() ? *g->Source() : std::string();
  };
  ASSERT_TRUE(PumpUntil([&] { return loads >= 1; }));
  EXPECT_EQ(source(), magenta);
  fs::remove(fs::path(dir) / "swap.jpg");
  loads = 0;
  ASSERT_TRUE(PumpUntil([&] { return loads >= 1; }));
  EXPECT_EQ(form->wzDBImage1->Picture()->Graphic(), nullptr);
  form->wzDBImage1->Picture()->OnChange = previous;
}

TEST_F(PictureControl, ANewHostDriverTakesEffectAtTheNextTick) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  fs::create_directory(fs::path(dir) / "other");
  // Same name, other picture.
  ASSERT_EQ(std::system(("/usr/bin/convert " + dir + "/blue.jpg bmp3:" + dir + "/other/red.bmp").c_str()), 0);
  const TThreadRef before = form->wzDBImage1->ImageThread();
  form->wzDBImage1->SetHostDriver(dir + "/other");
  EXPECT_EQ(form->wzDBImage1->ImageThread(), before) << "writing HostDriver restarts nothing";
  std::string other = ReadFile(dir + "/other/red.bmp");
  EXPECT_TRUE(PumpUntil(
      [&] {
        TGraphic* g = form->wzDBImage1->Picture()->Graphic();
        return g && *g->Source() == other;
      },
      1600));
}

TEST_F(PictureControl, ActivePictureOffClearsAndOnShowsAgainAndTheSameValueRestartsNothing) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  TThreadRef before = form->wzDBImage1->ImageThread();
  form->wzDBImage1->SetActivePicture(true);
  EXPECT_EQ(form->wzDBImage1->ImageThread(), before);
  form->wzDBImage1->SetActivePicture(false);
  EXPECT_TRUE(before.Terminated());
  EXPECT_TRUE(Pict1Shows(""));
  form->wzDBImage1->SetActivePicture(true);
  EXPECT_TRUE(Pict1Shows("red.bmp"));
}

TEST_F(PictureControl, ClosingTheTableEmptiesTheTilesAndReopeningShowsThem) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  form->Table1->Close();
  EXPECT_TRUE(TilesShow("", ""));
  form->Table1->Open();
  EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));
}

TEST_F(PictureControl, AControlDestroyedWhileItsHandOverWaitsIsNeverTouched) {
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  // A record move starts a new refresh thread in every tile; their first
  // hand-overs wait for the event loop, which does not run here.
  form->Table1->Next();
  ptest::WaitUntil([] { return handover::PendingCount() >= 10; }, ptest::kPatienceMs, 1);
  ASSERT_GE(handover::PendingCount(), 10);
  TThreadRef thread = form->wzDBImage3->ImageThread();
  delete form->wzDBImage3;  // the component leaves the window's list
  EXPECT_TRUE(thread.Terminated());
  EXPECT_EQ(form->FindComponent("wzDBImage3"), nullptr);
  form->wzDBImage3 = nullptr;
  // The other nine are served; the destroyed tile's waiting load is dropped
  // and its thread ends.
  EXPECT_TRUE(PumpUntil([&] {
    for (int n : {1, 2, 4, 5, 6, 7, 8, 9, 10})
      if (Tile(n)->ImageThread().Served() < 1) return false;
    return thread.Finished();
  }));
  EXPECT_EQ(thread.Served(), 0);
  EXPECT_TRUE(Pict1Shows("green.JPG"));
}

// A tile reads its file again only when the file's identity changed. Each of
// these rewrites keeps the size (and the first two the mtime), and the racy
// rule is off, so only the identity can tell: each must still show.
TEST_F(PictureControl, RewritesThatKeepSizeAndMtimeStillShowWithinASecond) {
  RacyRuleOff off;
  const std::string swap = dir + "/swap.bmp";
  for (const char* colour : {"red", "blue", "lime", "yellow"})
    ASSERT_EQ(std::system(("/usr/bin/convert -size 40x30 xc:" + std::string(colour) + " bmp3:" + dir + "/" + colour +
                           ".bmp.src")
                              .c_str()),
              0);
  fs::copy_file(dir + "/red.bmp.src", swap);
  CreateForm();
  SetPict1("swap.bmp");
  const auto shows = [&](const std::string& colour) {
    const std::string want = ReadFile(dir + "/" + colour + ".bmp.src");
    return PumpUntil([&] {
      TGraphic* g = form->wzDBImage1->Picture()->Graphic();
      return g && g->Source() && *g->Source() == want;
    });
  };
  ASSERT_TRUE(shows("red"));
  struct Case {
    const char* colour;
    std::string command;
  } cases[] = {
      // In place: the inode stays, and touch -r puts the mtime back; the
      // ctime still moves.
      {"blue", "cp -p " + swap + " " + swap + ".ref && cat " + dir + "/blue.bmp.src > " + swap + " && touch -r " +
                   swap + ".ref " + swap},
      // Replaced by rename, the mtime kept: a new inode.
      {"lime", "cp " + dir + "/lime.bmp.src " + swap + ".new && touch -r " + swap + " " + swap + ".new && mv " + swap +
                   ".new " + swap},
      // Rewritten in place with no care for timestamps at all.
      {"yellow", "cat " + dir + "/yellow.bmp.src > " + swap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    ASSERT_EQ(std::system(c.command.c_str()), 0);
    EXPECT_TRUE(shows(c.colour));
  }
}

// At rest, a tile whose file does not change reads it no more once it is
// settled, and sets no picture: only an open and an fstat a second.
TEST_F(PictureControl, AnUnchangedFileIsNotReadAgainAtRest) {
  RacyRuleOff off;
  CreateForm();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  ASSERT_TRUE(EachTileServesALoad());
  int changes = 0;
  auto previous = form->wzDBImage1->Picture()->OnChange;
  form->wzDBImage1->Picture()->OnChange = [&changes, previous] {
    ++changes;
    if (previous) previous();
  };
  const long reads = TFileWatch::ReadCount();
  ASSERT_TRUE(EachTileServesALoad());
  ASSERT_TRUE(EachTileServesALoad());
  EXPECT_EQ(TFileWatch::ReadCount(), reads);
  EXPECT_EQ(changes, 0);
  form->wzDBImage1->Picture()->OnChange = previous;
}

// The next record's pictures are decoded ahead at tile size: the move to it
// decodes nothing. A file changed after it was decoded ahead shows as it is
// now, never as it was.
TEST_F(PictureControl, AMoveToAPictureDecodedAheadDecodesNothingAndAChangedOneIsNeverStale) {
  RacyRuleOff off;  // the pictures are made just now
  ASSERT_EQ(std::system(("/usr/bin/convert -size 800x600 gradient:red-blue -quality 90 " + dir + "/ahead.jpg").c_str()),
            0);
  ASSERT_EQ(
      std::system(("/usr/bin/convert -size 800x600 gradient:lime-yellow -quality 90 " + dir + "/later.jpg").c_str()),
      0);
  CreateForm();
  // Only record 2 names a JPEG, so that nothing else is decoded ahead.
  TTable* table = form->Table1;
  SetEveryRecord([](int n) { return n == 2 ? "ahead.jpg" : "red.bmp"; });
  TTilePrefetch::Instance().Clear();
  table->First();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  ASSERT_TRUE(PumpUntil([] { return TTilePrefetch::Instance().Count() >= 1; }));
  TJPEGImage::ClearCache();
  const long decodes = TJPEGImage::DecodeCount();
  table->Next();
  ASSERT_TRUE(Pict1Shows("ahead.jpg"));
  ASSERT_TRUE(EachTileServesALoad());
  QImage shown = form->wzDBImage1->Widget()->grab().toImage();
  EXPECT_EQ(TJPEGImage::DecodeCount(), decodes) << "the tiles drew what was decoded ahead";
  QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
  EXPECT_GT(centre.blue(), 80);
  EXPECT_LT(centre.green(), 60);

  // Back, decoded ahead again, then the file is replaced in place.
  table->Prior();
  ASSERT_TRUE(Pict1Shows("red.bmp"));
  ASSERT_TRUE(EachTileServesALoad());
  ASSERT_EQ(std::system(("cat " + dir + "/later.jpg > " + dir + "/ahead.jpg").c_str()), 0);
  table->Next();
  const std::string later = ReadFile(dir + "/later.jpg");
  ASSERT_TRUE(PumpUntil([&] {
    TGraphic* g = form->wzDBImage1->Picture()->Graphic();
    return g && g->Source() && *g->Source() == later;
  }));
  ASSERT_TRUE(EachTileServesALoad());
  shown = form->wzDBImage1->Widget()->grab().toImage();
  centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
  EXPECT_GT(centre.green(), 150) << "the picture as it is now";
  EXPECT_LT(centre.blue(), 60);
}

// The five tiles of a field all want the same neighbours decoded ahead. They
// make them one at a time, the next record first, rather than four at once:
// on a machine of two cores four decodes at once would delay the one the
// next move needs. All four are still made.
TEST_F(PictureControl, TheTilesOfAFieldDecodeTheirNeighboursAheadOneAtATime) {
  RacyRuleOff off;
  for (int n = 1; n <= 6; ++n)
    ASSERT_EQ(std::system(("/usr/bin/convert -size 2400x1800 plasma:fractal -seed " + std::to_string(n) +
                           " -quality 90 " + dir + "/p" + std::to_string(n) + ".jpg")
                              .c_str()),
              0);
  CreateForm();
  TTable* table = form->Table1;
  SetEveryRecord([](int n) { return "p" + std::to_string(n) + ".jpg"; });
  table->First();
  table->MoveBy(2);
  ASSERT_TRUE(Pict1Shows("p3.jpg"));
  // Start the tiles afresh on record 3, with nothing decoded ahead.
  for (int n = 1; n <= 10; ++n) Tile(n)->SetActivePicture(false);
  TTilePrefetch::Instance().Clear();
  for (int n = 1; n <= 10; ++n) Tile(n)->SetActivePicture(true);
  ASSERT_TRUE(Pict1Shows("p3.jpg"));
  // Records 1, 2, 4 and 5 are held beside record 3.
  ASSERT_TRUE(PumpUntil([] { return TTilePrefetch::Instance().Count() >= 4; }));
  EXPECT_EQ(TTilePrefetch::Instance().MostMadeAtOnce(), 1);
}
