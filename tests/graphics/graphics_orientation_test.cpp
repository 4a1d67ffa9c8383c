// Photos the right way up: the EXIF Orientation tag, written by exiftool,
// turns the picture upright in a tile (stretched), in a full decode (the
// viewer) and in its size; each compared with ImageMagick's -auto-orient.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <atomic>
#include <string>

#include "core/errors.h"
#include "graphics/jpeg.h"
#include "graphics_test_util.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

// ImageMagick's upright rendering of `path`, resized to w x h when given.
QImage AutoOriented(const std::string& path, int w = 0, int h = 0) {
  QProcess p;
  QStringList args{QString::fromStdString(path), "-auto-orient"};
  if (w > 0) args << "-resize" << QString("%1x%2!").arg(w).arg(h);
  args << "png:-";
  p.start("/usr/bin/convert", args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QImage img;
  img.loadFromData(p.readAllStandardOutput(), "PNG");
  return img.convertToFormat(QImage::Format_RGB32);
}

class Orientation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wider than high, and no two corners alike.
    Sh("/usr/bin/convert -size 160x96 xc:white -fill red -draw 'rectangle 0,0 79,47' -fill blue -draw "
       "'rectangle 80,0 159,23' -fill green -draw 'rectangle 0,48 39,95' -quality 95 " +
       temp.File("base.jpg"));
  }
  // A copy of the base photo tagged with orientation `n` by exiftool.
  std::string Tagged(int n) {
    const std::string file = temp.File("o" + std::to_string(n) + ".jpg");
    Sh("cp " + temp.File("base.jpg") + " " + file +
       " && exiftool -q -overwrite_original -Orientation#=" + std::to_string(n) + " " + file);
    return file;
  }
  void Sh(const std::string& command) {
    const std::string out = ptest::CommandOutput(command + "; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << command << "\n" << out;
  }
  ptest::TempDir temp;
};

TEST_F(Orientation, AllEightShowUprightInTheTileAndTheFullDecode) {
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE("Orientation " + std::to_string(n));
    const std::string file = Tagged(n);
    TJPEGImage jpeg;
    jpeg.LoadFromBytes(gt::Bytes(gt::ReadAll(file)));
    EXPECT_EQ(jpeg.Orientation(), n);
    const QImage upright = AutoOriented(file);
    ASSERT_FALSE(upright.isNull());
    EXPECT_EQ(QSize(jpeg.Width(), jpeg.Height()), upright.size()) << "the upright size";
    // The viewer's full decode.
    const QImage full = jpeg.Decode().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(full.size(), upright.size());
    EXPECT_LT(gt::MeanDiff(full, upright), 3.0);
    // A tile, stretched, from a decode at a reduced DCT scale.
    const QImage tile = gt::DrawTile(jpeg, 37, 29);
    EXPECT_LT(gt::MeanDiff(tile, AutoOriented(file, 37, 29)), 6.0);
    TJPEGImage::ClearCache();
  }
}

// Damaged or absurd EXIF blocks are ignored: the picture shows as stored.
TEST_F(Orientation, ADamagedOrAbsurdBlockLeavesThePictureAsStored) {
  const std::string stored = gt::ReadAll(Tagged(6));
  // The Orientation entry's place in the block exiftool wrote.
  const size_t exif = stored.find(std::string("Exif\0\0", 6));
  ASSERT_NE(exif, std::string::npos);
  const size_t tiff = exif + 6;
  const bool little = stored[tiff] == 'I';
  auto at16 = [&](size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(stored[k]); };
    return little ? b(i) | b(i + 1) << 8 : b(i) << 8 | b(i + 1);
  };
  auto put16 = [&](std::string& s, size_t i, unsigned v) {
    s[i + (little ? 0 : 1)] = static_cast<char>(v & 0xff);
    s[i + (little ? 1 : 0)] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::string& s, size_t i, uint32_t v) {
    put16(s, i + (little ? 0 : 2), v & 0xffff);
    put16(s, i + (little ? 2 : 0), v >> 16);
  };
  const size_t ifd = tiff + 8;  // exiftool puts IFD0 right after the header
  size_t entry = 0;
  for (int i = 0; i < at16(ifd); ++i)
    if (at16(ifd + 2 + 12 * size_t(i)) == 0x0112) entry = ifd + 2 + 12 * size_t(i);
  ASSERT_NE(entry, 0u);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"orientation 0", stored},
               {"orientation 9", stored},
               {"IFD0 offset beyond the block", stored},
               {"entry count beyond the block", stored},
               {"orientation as a LONG", stored}};
  put16(cases[0].bytes, entry + 8, 0);
  put16(cases[1].bytes, entry + 8, 9);
  put32(cases[2].bytes, tiff + 4, 0x7ffffff0);
  put16(cases[3].bytes, ifd, 0xfff0);
  put16(cases[4].bytes, entry + 2, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TJPEGImage jpeg;
    jpeg.LoadFromBytes(gt::Bytes(c.bytes));
    EXPECT_EQ(jpeg.Orientation(), 1);
    EXPECT_EQ(QSize(jpeg.Width(), jpeg.Height()), QSize(160, 96));
    EXPECT_EQ(jpeg.Decode().size(), QSize(160, 96));
    TJPEGImage::ClearCache();
  }
}

}  // namespace

namespace {

// The decode a tile's prefetch makes ahead: upright, at the tile's size; and
// a stop request leaves nothing half made.
TEST_F(Orientation, ADecodeAheadIsUprightAtTheTileSizeAndStopsOnRequest) {
  const std::string file = Tagged(8);
  const std::string bytes = gt::ReadAll(file);
  const QImage ahead = TJPEGImage::DecodeScaled(bytes, QSize(29, 37), nullptr);
  ASSERT_EQ(ahead.size(), QSize(29, 37));
  EXPECT_LT(gt::MeanDiff(ahead.convertToFormat(QImage::Format_RGB32), AutoOriented(file, 29, 37)), 6.0);
  // Seeded into a picture of the same bytes, it is what the draw shows,
  // without a decode.
  TJPEGImage jpeg;
  jpeg.LoadFromBytes(gt::Bytes(bytes));
  jpeg.Seed(QSize(29, 37), ahead);
  const long decodes = TJPEGImage::DecodeCount();
  EXPECT_EQ(gt::DrawTile(jpeg, 29, 37), ahead.convertToFormat(QImage::Format_RGB32));
  EXPECT_EQ(TJPEGImage::DecodeCount(), decodes);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(TJPEGImage::DecodeScaled(bytes, QSize(29, 37), &stop).isNull());
  TJPEGImage::ClearCache();
}

}  // namespace
