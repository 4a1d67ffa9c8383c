#include "app_test_support.h"

namespace {

class PictureControl : public SampleFolder {
 protected:
  void SetPict1(const std::string& value) {
    form->Table1->Edit();
    form->Table1->FieldByName("PICT1")->SetAsString(value);
    form->Table1->Post();
  }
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
    ASSERT_TRUE(PumpUntil([&] { return refresher.Served() >= 1; })) << name;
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
  EXPECT_EQ(Shown(form->wzDBImage1), "green.JPG");
}
