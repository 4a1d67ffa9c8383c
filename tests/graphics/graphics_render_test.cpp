// Every raster fixture drawn into a tile, compared with ImageMagick's
// rendering of the same file resized to the tile.
//
// Tolerance: the mean absolute difference per channel (0..255) after a 3x3
// box blur must stay within kTolerance. The two renderings use different
// resampling filters (ImageMagick's Lanczos/Mitchell against Qt's area
// averaging, and for JPEG libjpeg's DCT scaling) and different rounding of
// 5-bit and 6-bit channels, which costs a level or two along edges: correct
// renderings measure 0.1 to 0.7. The tolerance leaves room for other
// versions of both libraries. A flipped Y axis or swapped red and blue
// moves the gradient and the marks and costs more than twice the tolerance
// on every fixture, which the test checks as well (the swap only on colour
// pictures).
#include <gtest/gtest.h>

#include "derived.h"
#include "graphics/bitmap.h"
#include "graphics/icon.h"
#include "graphics/jpeg.h"
#include "graphics_test_util.h"

namespace {

constexpr double kTolerance = 3.0;

struct TCase {
  const char* file;
  int frame;  // ImageMagick's frame of the picture the tile must show
  // The reference is made from another file showing the same picture, where
  // ImageMagick misreads this one.
  const char* reference = nullptr;
  bool colour = true;  // false: grey or black and white, so no swap check
  // ImageMagick reads a 1-bit alpha of 1 as half transparent: compare the
  // colours alone.
  bool ignoreAlpha = false;
};

const TCase kCases[] = {
    {"bmp_os2_24.bmp", 0},
    {"bmp_os2_8.bmp", 0},
    {"bmp_v3_1.bmp", 0, nullptr, false},
    {"bmp_v3_4.bmp", 0},
    {"bmp_v3_8.bmp", 0},
    {"bmp_v3_24.bmp", 0},
    {"bmp_v3_rle8.bmp", 0},
    {"bmp_v5_565.bmp", 0},
    {"bmp_v4_24.bmp", 0},
    {"bmp_v4_32_alpha.bmp", 0},
    {"bmp_v5_24.bmp", 0},
    {"bmp_v5_32.bmp", 0},
    {"bmp_v5_1555.bmp", 0, nullptr, true, true},
    // ImageMagick renders its own mask-less file black.
    {"bmp_v3_565_nomasks.bmp", 0, "bmp_v5_565.bmp"},
    {"ico_multi.ico", 0},
    {"ico_png256.ico", 0},
    {"ico_andmask.ico", 0},
    {"ico_8.ico", 0},
    {"ico_depths.ico", 1},
    {"jpeg_baseline.jpg", 0},
    {"jpeg_progressive.jpg", 0},
    {"jpeg_prog420.jpeg", 0},
    {"jpeg_grey.jpg", 0, nullptr, false},
    {"jpeg_cmyk.jpg", 0},
    {"jpeg_ycck.jpg", 0},
    {"jpeg_arith.jpg", 0},
    {"jpeg_rgb.jpg", 0},
    {"jpeg_large.JPG", 0},
};

class RenderTest : public ::testing::TestWithParam<TCase> {};

void ExpectLikeReference(const std::string& path, int frame, const std::string& refPath = {}, bool colour = true,
                         bool ignoreAlpha = false) {
  TPicture picture;
  ASSERT_NO_THROW(picture.LoadFromFile(path)) << path;
  ASSERT_NE(picture.Graphic(), nullptr);
  QImage tile = gt::DrawTile(*picture.Graphic());
  QImage ref = gt::Reference(refPath.empty() ? path : refPath, frame, gt::kTileW, gt::kTileH, ignoreAlpha);
  ASSERT_FALSE(ref.isNull()) << "convert failed on " << path;
  double d = gt::MeanDiff(tile, ref);
  EXPECT_LE(d, kTolerance) << path;
  // The comparison must be able to fail.
  EXPECT_GT(gt::MeanDiff(gt::FlipY(tile), ref), 2 * kTolerance) << path << " flipped";
  if (colour) {
    EXPECT_GT(gt::MeanDiff(gt::SwapRedBlue(tile), ref), 2 * kTolerance) << path << " swapped";
  }
  std::printf("  %-24s diff %.2f\n", path.substr(path.rfind('/') + 1).c_str(), d);
}

TEST_P(RenderTest, TileLooksLikeImageMagicksRendering) {
  const TCase& c = GetParam();
  ExpectLikeReference(gt::Fixture(c.file), c.frame, c.reference ? gt::Fixture(c.reference) : "", c.colour,
                      c.ignoreAlpha);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RenderTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.file;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// Variants ImageMagick cannot write, derived from its files.
TEST(RenderDerived, TopDownAndRle4BitmapsLookLikeImageMagicksRendering) {
  QTemporaryDir dir;
  struct {
    const char* name;
    std::string bytes;
  } variants[] = {
      {"topdown_24.bmp", gt::TopDown(gt::ReadAll(gt::Fixture("bmp_v3_24.bmp")))},
      {"topdown_8.bmp", gt::TopDown(gt::ReadAll(gt::Fixture("bmp_v3_8.bmp")))},
      {"topdown_1.bmp", gt::TopDown(gt::ReadAll(gt::Fixture("bmp_v3_1.bmp")))},
      {"rle4.bmp", gt::Rle4(gt::ReadAll(gt::Fixture("bmp_v3_4.bmp")))},
  };
  for (auto& v : variants) {
    std::string path = dir.filePath(v.name).toStdString();
    gt::WriteAll(path, v.bytes);
    SCOPED_TRACE(v.name);
    ExpectLikeReference(path, 0, {}, std::string(v.name) != "topdown_1.bmp");
  }
}

// The pictures keep their full size and the icon shows its best picture.
TEST(RenderSizes, GraphicsReportTheFullSizeOfTheChosenPicture) {
  struct {
    const char* file;
    int w, h;
  } cases[] = {{"bmp_v3_24.bmp", 120, 90}, {"ico_multi.ico", 64, 64},    {"ico_png256.ico", 256, 256},
               {"ico_depths.ico", 32, 32}, {"jpeg_large.JPG", 400, 300}, {"jpeg_cmyk.jpg", 120, 90}};
  for (auto& c : cases) {
    TPicture picture;
    picture.LoadFromFile(gt::Fixture(c.file));
    EXPECT_EQ(picture.Width(), c.w) << c.file;
    EXPECT_EQ(picture.Height(), c.h) << c.file;
  }
}

// ico_depths holds a 16-colour and a true-colour picture of one size: the
// true-colour one is shown, so the gradient is smooth.
TEST(RenderSizes, IconWithTwoDepthsShowsTheTrueColourPicture) {
  TIcon icon;
  icon.LoadFromFile(gt::Fixture("ico_depths.ico"));
  EXPECT_EQ(icon.Count(), 2);
  QImage img = icon.Image();
  std::set<QRgb> colours;
  for (int y = 0; y < img.height(); ++y) colours.insert(img.pixel(img.width() - 1, y));
  EXPECT_GT(colours.size(), 16u);
}

// The AND mask makes the top-left square of ico_andmask transparent: the
// tile shows white there, and the picture elsewhere.
TEST(RenderSizes, AndMaskMakesPixelsTransparent) {
  TIcon icon;
  icon.LoadFromFile(gt::Fixture("ico_andmask.ico"));
  QImage img = icon.Image();
  EXPECT_EQ(qAlpha(img.pixel(2, 2)), 0);
  EXPECT_EQ(qAlpha(img.pixel(40, 40)), 255);
  QImage tile = gt::DrawTile(icon);
  EXPECT_EQ(tile.pixel(5, 5), qRgb(255, 255, 255));
}

}  // namespace
