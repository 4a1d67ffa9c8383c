// The registry of picture formats, the dialog filter and the picture
// container's load, replace and failure rules.
#include <gtest/gtest.h>

#include <QDir>

#include "core/errors.h"
#include "graphics/bitmap.h"
#include "graphics/icon.h"
#include "graphics/jpeg.h"
#include "graphics/metafile.h"
#include "graphics_test_util.h"

namespace {

// Runs before any test below registers a format of its own.
TEST(Registry, FormatsInRegistrationOrder) {
  // The registry is shared by the whole process, and RegisterFileFormat further down adds to this
  // same list; the count of six and this order only hold because gtest runs tests in the order
  // they are defined unless shuffling is on.
  const auto& f = TPicture::Formats();
  ASSERT_EQ(f.size(), 6u);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"wmf", "Metafiles"}, {"emf", "Enhanced Metafiles"}, {"ico", "Icons"},
      {"bmp", "Bitmaps"},   {"jpeg", "JPEG Image File"},   {"jpg", "JPEG Image File"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(f[i].extension, expected[i].first);
    EXPECT_EQ(f[i].description, expected[i].second);
  }
  // Each makes a graphic of its class.
  EXPECT_NE(dynamic_cast<TMetafile*>(f[0].factory().get()), nullptr);
  // Both "wmf" and "emf" build a TMetafile. Each factory() call returns a new unique_ptr, which is
  // destroyed at the end of its own expression.
  EXPECT_NE(dynamic_cast<TMetafile*>(f[1].factory().get()), nullptr);
  EXPECT_NE(dynamic_cast<TIcon*>(f[2].factory().get()), nullptr);
  EXPECT_NE(dynamic_cast<TBitmap*>(f[3].factory().get()), nullptr);
  EXPECT_NE(dynamic_cast<TJPEGImage*>(f[4].factory().get()), nullptr);
  EXPECT_NE(dynamic_cast<TJPEGImage*>(f[5].factory().get()), nullptr);
}

TEST(Registry, DialogFilterHasTheSevenChoicesInOrder) {
  // The expected list shows the layout: an "All" entry joining every pattern, then one entry per
  // format in reverse registration order, so "jpg", registered last, comes first. Six formats give
  // 1 + 6 = 7 entries.
  auto filter = TPicture::GraphicFilter();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"All (*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf)", "*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf"},
      {"JPEG Image File (*.jpg)", "*.jpg"},
      {"JPEG Image File (*.jpeg)", "*.jpeg"},
      {"Bitmaps (*.bmp)", "*.bmp"},
      {"Icons (*.ico)", "*.ico"},
      {"Enhanced Metafiles (*.emf)", "*.emf"},
      {"Metafiles (*.wmf)", "*.wmf"}};
  ASSERT_EQ(filter.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(filter[i].label, expected[i].first);
    EXPECT_EQ(filter[i].patterns, expected[i].second);
  }
}

TEST(Registry, LookupIgnoresCaseAndTakesTheTextAfterTheLastDot) {
  struct {
    const char* path;
    const char* extension;
    const char* description;  // nullptr: not registered
  } cases[] = {
      {"/p/a.JPG", "jpg", "JPEG Image File"},
      {"/p/a.Jpeg", "jpeg", "JPEG Image File"},
      {"/p/a.b.BMP", "bmp", "Bitmaps"},
      {"/p/x.tar.ico", "ico", "Icons"},
      {"/p/a.EmF", "emf", "Enhanced Metafiles"},
      {"/p/a.gif", "gif", nullptr},
      {"/p.d/noext", "", nullptr},
      {"/p/trailing.", "", nullptr},
      {"/p/a.jpg.txt", "txt", nullptr},
  };
  // Only a dot after the last slash counts: "/p.d/noext" has no extension, "/p/trailing." gives an
  // empty one, and "/p/a.jpg.txt" gives "txt", so its inner ".jpg" does not make it a JPEG. An
  // empty extension matches no format.
  for (auto& c : cases) {
    EXPECT_EQ(TPicture::FileExtension(c.path), c.extension) << c.path;
    const TPicture::Format* f = TPicture::FindFormat(TPicture::FileExtension(c.path));
    if (c.description) {
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_EQ(f->description, c.description);
    } else {
      EXPECT_EQ(f, nullptr) << c.path;
    }
  }
}

// ---------------------------------------------------------------- container

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is installed before any load, so every change a test triggers is counted.
    picture.OnChange = [this] { ++changes; };
    // Each test gets its own temporary directory, and QTemporaryDir removes it when the fixture is
    // destroyed.
    dir = std::make_unique<QTemporaryDir>();
  }
  // Only builds a path inside the temporary directory; no file is created.
  std::string Temp(const std::string& name) { return dir->filePath(QString::fromStdString(name)).toStdString(); }
  // Writes a fixture's bytes under a new name, so the test chooses the extension that selects the
  // reader, whatever the content is.
  std::string Copy(const std::string& fixture, const std::string& name) {
    std::string path = Temp(name);
    gt::WriteAll(path, gt::ReadAll(gt::Fixture(fixture)));
    return path;
  }
  TPicture picture;
  int changes = 0;
  std::unique_ptr<QTemporaryDir> dir;
};

TEST_F(PictureTest, SuccessfulLoadReplacesTheGraphicAndReportsTheChange) {
  picture.LoadFromFile(gt::Fixture("bmp_v3_24.bmp"));
  EXPECT_NE(dynamic_cast<TBitmap*>(picture.Graphic()), nullptr);
  // Each successful load reports exactly one change, including when the class of the graphic
  // changes from one load to the next.
  EXPECT_EQ(changes, 1);
  picture.LoadFromFile(gt::Fixture("jpeg_baseline.jpg"));
  EXPECT_NE(dynamic_cast<TJPEGImage*>(picture.Graphic()), nullptr);
  EXPECT_EQ(changes, 2);
  picture.LoadFromFile(gt::Fixture("ico_multi.ico"));
  EXPECT_NE(dynamic_cast<TIcon*>(picture.Graphic()), nullptr);
  EXPECT_EQ(changes, 3);
  // A capital extension is the same format.
  picture.LoadFromFile(gt::Fixture("jpeg_large.JPG"));
  EXPECT_NE(dynamic_cast<TJPEGImage*>(picture.Graphic()), nullptr);
  EXPECT_EQ(picture.Width(), 400);
  EXPECT_EQ(changes, 4);
}

TEST_F(PictureTest, AssigningNoGraphicClearsAndReportsTheChange) {
  picture.LoadFromFile(gt::Fixture("bmp_v3_24.bmp"));
  picture.SetGraphic(nullptr);
  EXPECT_EQ(picture.Graphic(), nullptr);
  EXPECT_EQ(picture.Width(), 0);
  EXPECT_EQ(picture.Height(), 0);
  // One change from the load plus one from assigning nullptr gives 2. With no graphic, both sizes
  // read 0.
  EXPECT_EQ(changes, 2);
}

// Each failure raises its error, keeps the old graphic and reports nothing.
TEST_F(PictureTest, FailedLoadsKeepTheOldGraphic) {
  picture.LoadFromFile(gt::Fixture("bmp_v3_24.bmp"));
  TGraphic* old = picture.Graphic();
  // The old pointer is compared by identity after each failure. Resetting the counter means only a
  // report made by a failed load would show.
  changes = 0;

  std::string gif = Copy("jpeg_baseline.jpg", "photo.gif");
  std::string missing = Temp("missing.bmp");
  std::string folder = Temp("folder.bmp");
  // A directory named folder.bmp passes the extension check but cannot be opened as a file.
  QDir().mkpath(QString::fromStdString(folder));
  std::string empty = Temp("empty.jpg");
  // A zero-byte .jpg gets past the extension and open checks and is rejected by the JPEG reader.
  // Its message is not compared, which the empty text signals.
  gt::WriteAll(empty, "");
  // JPEG bytes under a .bmp name: the extension alone picks the reader, so the bitmap reader
  // rejects them.
  std::string wrongKind = Copy("jpeg_baseline.jpg", "photo.bmp");

  // exceptionTag is an exception object used only for its type E. Any other std::exception counts
  // as a failure, and the graphic and the change count are checked after every attempt.
  auto expectFailure = [&](const std::string& path, auto exceptionTag, const std::string& text) {
    using E = decltype(exceptionTag);
    try {
      picture.LoadFromFile(path);
      ADD_FAILURE() << path << " loaded";
    } catch (const E& e) {
      if (!text.empty()) {
        EXPECT_EQ(e.Message(), text) << path;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << path << ": wrong exception " << typeid(e).name() << " " << e.what();
    }
    EXPECT_EQ(picture.Graphic(), old) << path;
    EXPECT_EQ(changes, 0) << path;
  };
  expectFailure(gif, EInvalidGraphic(""), "Unknown picture file extension (.gif)");
  // With no extension at all, the message still prints the dot with nothing after it.
  expectFailure(Temp("noext"), EInvalidGraphic(""), "Unknown picture file extension (.)");
  expectFailure(missing, EFOpenError(""), "Cannot open file " + missing);
  expectFailure(folder, EFOpenError(""), "Cannot open file " + folder);
  expectFailure(empty, EJPEG(""), "");
  expectFailure(wrongKind, EInvalidGraphic(""), "Bitmap image is not valid");
  // The unknown extension is reported before the file is looked at.
  expectFailure(Temp("missing.gif"), EInvalidGraphic(""), "Unknown picture file extension (.gif)");
}

// A tile re-reads its file every second: identical bytes give a new graphic
// and a change report, but nothing is decoded again; a changed file shows.
TEST_F(PictureTest, ReloadOfIdenticalBytesSharesTheDecodedJpeg) {
  // Empties the shared JPEG cache so earlier tests' decodes cannot satisfy this load.
  TJPEGImage::ClearCache();
  std::string path = Copy("jpeg_baseline.jpg", "tile.jpg");
  picture.LoadFromFile(path);
  QImage first = gt::DrawTile(*picture.Graphic());
  // The count is read after the first load, so the five reloads must add zero decodes.
  long decodes = TJPEGImage::DecodeCount();

  for (int i = 0; i < 5; ++i) {
    TGraphic* before = picture.Graphic();
    picture.LoadFromFile(path);
    // Every reload makes a new graphic object, even from identical bytes.
    EXPECT_NE(picture.Graphic(), before);
    QImage again = gt::DrawTile(*picture.Graphic());
    EXPECT_EQ(again, first);
  }
  // The first load plus five reloads makes 6 changes.
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(TJPEGImage::DecodeCount(), decodes);

  // Another file in its place: decoded and shown.
  gt::WriteAll(path, gt::ReadAll(gt::Fixture("jpeg_grey.jpg")));
  picture.LoadFromFile(path);
  QImage changed = gt::DrawTile(*picture.Graphic());
  // The new bytes cost exactly one decode.
  EXPECT_EQ(TJPEGImage::DecodeCount(), decodes + 1);
  // A difference above 10 shows the tile changed; within 3 of ImageMagick's grey rendering shows
  // it is the new picture.
  EXPECT_GT(gt::MeanDiff(changed, first), 10);
  EXPECT_LE(gt::MeanDiff(changed, gt::Reference(gt::Fixture("jpeg_grey.jpg"), 0)), 3);
}

TEST_F(PictureTest, ReloadOfIdenticalBytesSharesBitmapAndIconPixels) {
  for (const char* fixture : {"bmp_v3_24.bmp", "ico_multi.ico"}) {
    std::string name = std::string("tile_") + fixture;
    std::string path = Copy(fixture, name);
    picture.LoadFromFile(path);
    // Copies of a QImage share their buffer, so comparing constBits compares the decoded pixels
    // themselves, not copies of them.
    QImage before = static_cast<TRasterGraphic*>(picture.Graphic())->Image();
    picture.LoadFromFile(path);
    QImage after = static_cast<TRasterGraphic*>(picture.Graphic())->Image();
    // The same pixel buffer: not decoded again.
    EXPECT_EQ(before.constBits(), after.constBits()) << fixture;
    // A changed file is decoded.
    std::string bytes = gt::ReadAll(path);
    // The replacement is of the same kind, so the extension still picks the same reader.
    gt::WriteAll(path,
                 gt::ReadAll(gt::Fixture(std::string(fixture) == "bmp_v3_24.bmp" ? "bmp_v4_24.bmp" : "ico_8.ico")));
    picture.LoadFromFile(path);
    // before still holds the old buffer, so its address cannot be reused by the new decode. A
    // different pointer therefore means new pixels.
    EXPECT_NE(static_cast<TRasterGraphic*>(picture.Graphic())->Image().constBits(), before.constBits());
  }
}

// Several tiles showing one file decode it once.
TEST(PictureShare, TilesShowingOneFileDecodeItOnce) {
  TJPEGImage::ClearCache();
  // The cache is shared across TPicture objects: five separate pictures loading one file add a
  // single decode.
  long decodes = TJPEGImage::DecodeCount();
  std::vector<std::unique_ptr<TPicture>> tiles;
  QImage first;
  for (int i = 0; i < 5; ++i) {
    tiles.push_back(std::make_unique<TPicture>());
    tiles.back()->LoadFromFile(gt::Fixture("jpeg_progressive.jpg"));
    QImage tile = gt::DrawTile(*tiles.back()->Graphic());
    if (i == 0) first = tile;
    EXPECT_EQ(tile, first);
  }
  EXPECT_EQ(TJPEGImage::DecodeCount(), decodes + 1);
}

// Registered last: a later registration of an extension wins the lookup and
// comes first in the filter.
TEST(RegistryChange, NewestRegistrationWins) {
  // TFake differs from TBitmap only in its type, so a dynamic_cast shows which factory ran.
  struct TFake : TBitmap {};
  // Registered in capitals and looked up as "FakeX", so extensions compare without case. The older
  // entry stays in the registry alongside the newer one.
  TPicture::RegisterFileFormat("FAKEX", "Old fakes", [] { return std::make_unique<TBitmap>(); });
  TPicture::RegisterFileFormat("fakex", "New fakes", [] { return std::unique_ptr<TGraphic>(new TFake); });
  const TPicture::Format* f = TPicture::FindFormat("FakeX");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->description, "New fakes");
  auto filter = TPicture::GraphicFilter();
  // An "All" entry, six built-in formats and two fakes make 9.
  ASSERT_EQ(filter.size(), 9u);
  // Extensions appear in lower case, newest first, and the duplicate "fakex" is listed twice.
  EXPECT_EQ(filter[0].label, "All (*.fakex;*.fakex;*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf)");
  EXPECT_EQ(filter[1].label, "New fakes (*.fakex)");
  EXPECT_EQ(filter[2].label, "Old fakes (*.fakex)");

  QTemporaryDir dir;
  std::string path = dir.filePath("a.FAKEX").toStdString();
  gt::WriteAll(path, gt::ReadAll(gt::Fixture("bmp_v3_24.bmp")));
  TPicture picture;
  picture.LoadFromFile(path);
  // The bytes are a real bitmap, which TFake can read since it derives from TBitmap. Its type
  // shows the newest registration built the graphic.
  EXPECT_NE(dynamic_cast<TFake*>(picture.Graphic()), nullptr);
}

}  // namespace
