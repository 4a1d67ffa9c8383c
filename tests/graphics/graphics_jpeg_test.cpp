// JPEG specifics: decoding at draw time, DCT-scaled decoding, the shared
// cache of decoded pictures and its bound, and the once-only report of a
// decoding error that surfaces when the picture is drawn.
#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "graphics/jpeg.h"
#include "graphics_test_util.h"

namespace {

// The progressive fixture with the table index of the DHT segment that
// follows its first scan made impossible: the header reads fine, decoding
// the pixels fails.
std::string BrokenAfterHeader() {
  std::string b = gt::ReadAll(gt::Fixture("jpeg_progressive.jpg"));
  size_t sos = b.find("\xFF\xDA");
  size_t dht = b.find("\xFF\xC4", sos);
  b[dht + 4] = 0x37;
  return b;
}

// `bytes` with a comment segment after the start-of-image marker: a distinct
// file showing the same picture.
std::string WithComment(const std::string& bytes, const std::string& text) {
  std::string seg = "\xFF\xFE";
  seg += static_cast<char>((text.size() + 2) >> 8);
  seg += static_cast<char>((text.size() + 2) & 0xFF);
  return bytes.substr(0, 2) + seg + text + bytes.substr(2);
}

TEST(Jpeg, LoadReadsTheHeaderOnlyAndDrawDecodes) {
  TJPEGImage::ClearCache();
  long before = TJPEGImage::DecodeCount();
  TJPEGImage jpeg;
  jpeg.LoadFromBytes(gt::Bytes(WithComment(gt::ReadAll(gt::Fixture("jpeg_large.JPG")), "load")));
  EXPECT_EQ(jpeg.Width(), 400);
  EXPECT_EQ(jpeg.Height(), 300);
  EXPECT_EQ(jpeg.Components(), 3);
  EXPECT_EQ(TJPEGImage::DecodeCount(), before);
  gt::DrawTile(jpeg);
  EXPECT_EQ(TJPEGImage::DecodeCount(), before + 1);
  // The same graphic drawn into the same tile again: no decode, same pixels.
  QImage again = gt::DrawTile(jpeg);
  EXPECT_EQ(TJPEGImage::DecodeCount(), before + 1);
  EXPECT_LE(gt::MeanDiff(again, gt::Reference(gt::Fixture("jpeg_large.JPG"), 0)), 3);
}

TEST(Jpeg, DecodesAtTheSmallestDctScaleCoveringTheTarget) {
  TJPEGImage jpeg;
  jpeg.LoadFromFile(gt::Fixture("jpeg_large.JPG"));
  EXPECT_EQ(jpeg.Decode().size(), QSize(400, 300));
  // 137 x 129 needs 4/8 of 400 x 300: 3/8 would give 150 x 113.
  EXPECT_EQ(jpeg.Decode(137, 129).size(), QSize(200, 150));
  EXPECT_EQ(jpeg.Decode(50, 30).size(), QSize(50, 38));
  EXPECT_EQ(jpeg.Decode(1000, 1000).size(), QSize(400, 300));
  // What a scaled decode shows matches the full decode scaled down.
  QImage full = jpeg.Decode().scaled(137, 129, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage dct = jpeg.Decode(137, 129).scaled(137, 129, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  EXPECT_LE(gt::MeanDiff(dct, full), 1.5);
}

TEST(Jpeg, DecodeErrorAtDrawIsThrownOnceForThatContent) {
  TJPEGImage::ClearCache();
  QTemporaryDir dir;
  std::string path = dir.filePath("broken.jpg").toStdString();
  gt::WriteAll(path, BrokenAfterHeader());

  TPicture picture;
  ASSERT_NO_THROW(picture.LoadFromFile(path));  // the header is sound
  QImage tile(gt::kTileW, gt::kTileH, QImage::Format_RGB32);
  tile.fill(Qt::white);
  QImage white = tile;
  {
    QPainter p(&tile);
    try {
      picture.Graphic()->Draw(p, tile.rect());
      ADD_FAILURE() << "first draw did not report";
    } catch (const EJPEG& e) {
      EXPECT_EQ(e.Message(), Format("JPEG error #%d", JERR_DHT_INDEX));
    }
    // Repaints draw nothing and say nothing.
    EXPECT_NO_THROW(picture.Graphic()->Draw(p, tile.rect()));
  }
  EXPECT_EQ(tile, white);
  // The tile re-reads the same file: still silent.
  picture.LoadFromFile(path);
  EXPECT_NO_THROW(gt::DrawTile(*picture.Graphic()));
  // Another tile showing the same file: silent too.
  TPicture other;
  other.LoadFromFile(path);
  EXPECT_EQ(gt::DrawTile(*other.Graphic()), white);
  // A repaired file shows.
  gt::WriteAll(path, gt::ReadAll(gt::Fixture("jpeg_progressive.jpg")));
  picture.LoadFromFile(path);
  EXPECT_LE(gt::MeanDiff(gt::DrawTile(*picture.Graphic()), gt::Reference(gt::Fixture("jpeg_progressive.jpg"), 0)), 3);
}

TEST(Jpeg, WarningsAreIgnoredAndATruncatedBodyStillDraws) {
  // Cut in the middle of the scan data: the header is whole, libjpeg only
  // warns about the early end, and the top of the picture shows.
  std::string b = gt::ReadAll(gt::Fixture("jpeg_baseline.jpg"));
  b.resize(b.find("\xFF\xDA") + (b.size() - b.find("\xFF\xDA")) / 2);
  TJPEGImage jpeg;
  ASSERT_NO_THROW(jpeg.LoadFromBytes(gt::Bytes(b)));
  QImage tile;
  ASSERT_NO_THROW(tile = gt::DrawTile(jpeg));
  QImage ref = gt::Reference(gt::Fixture("jpeg_baseline.jpg"), 0);
  QImage topTile = tile.copy(0, 0, gt::kTileW, 30), topRef = ref.copy(0, 0, gt::kTileW, 30);
  EXPECT_LE(gt::MeanDiff(topTile, topRef), 3);
}

// The shared cache is bounded: stepping through many different pictures
// keeps at most its limit, and the oldest ones are decoded again.
TEST(Jpeg, SharedCacheStaysWithinItsBound) {
  TJPEGImage::ClearCache();
  std::string base = gt::ReadAll(gt::Fixture("jpeg_large.JPG"));
  long start = TJPEGImage::DecodeCount();
  const int kFiles = 80;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      TJPEGImage jpeg;
      jpeg.LoadFromBytes(gt::Bytes(WithComment(base, "file " + std::to_string(i))));
      gt::DrawTile(jpeg);
      EXPECT_LE(TJPEGImage::CacheBytes(), TJPEGImage::CacheLimit());
    }
  }
  // Second round: more files than the cache keeps, so each decoded again.
  EXPECT_EQ(TJPEGImage::DecodeCount(), start + 2 * kFiles);

  // A few files cycled (a record stepper over a small table): decoded once.
  long cycled = TJPEGImage::DecodeCount();
  for (int round = 0; round < 5; ++round)
    for (int i = 0; i < 4; ++i) {
      TJPEGImage jpeg;
      jpeg.LoadFromBytes(gt::Bytes(WithComment(base, "cycle " + std::to_string(i))));
      gt::DrawTile(jpeg);
    }
  EXPECT_EQ(TJPEGImage::DecodeCount(), cycled + 4);
}

}  // namespace

TEST(Jpeg, AVerifyBeforehandLeavesTheErrorForTheFirstDraw) {
  // The picture dialog checks a file before a tile shows it: the check fails
  // with the decoder's error but marks nothing, so the tile still reports
  // the error, once.
  TJPEGImage::ClearCache();
  QTemporaryDir dir;
  std::string path = dir.filePath("broken.jpg").toStdString();
  gt::WriteAll(path, WithComment(BrokenAfterHeader(), "verify"));
  const std::string expected = Format("JPEG error #%d", JERR_DHT_INDEX);
  TPicture preview;
  preview.LoadFromFile(path);
  for (int i = 0; i < 2; ++i) {
    try {
      preview.Graphic()->Verify();
      ADD_FAILURE() << "verify passed damaged data";
    } catch (const EJPEG& e) {
      EXPECT_EQ(e.Message(), expected);
    }
  }
  TPicture tile;
  tile.LoadFromFile(path);
  try {
    gt::DrawTile(*tile.Graphic());
    ADD_FAILURE() << "the tile's first draw did not report";
  } catch (const EJPEG& e) {
    EXPECT_EQ(e.Message(), expected);
  }
  EXPECT_NO_THROW(gt::DrawTile(*tile.Graphic())) << "reported once";
  // Sound data verifies without a sound.
  TPicture good;
  good.LoadFromFile(gt::Fixture("jpeg_progressive.jpg"));
  EXPECT_NO_THROW(good.Graphic()->Verify());
}

TEST(Jpeg, ADecodeThatRanOutOfMemoryIsTriedAgainAtTheNextLoad) {
  TJPEGImage::ClearCache();
  QTemporaryDir dir;
  std::string path = dir.filePath("progressive.jpg").toStdString();
  // A progressive file keeps every coefficient while it decodes: more than
  // the limit below allows.
  gt::WriteAll(path, WithComment(gt::ReadAll(gt::Fixture("jpeg_progressive.jpg")), "memory"));
  const QImage reference = gt::Reference(gt::Fixture("jpeg_progressive.jpg"), 0);
  TPicture picture;
  picture.LoadFromFile(path);
  TJPEGImage::SetDecoderMemoryLimit(4096);
  QImage blank(gt::kTileW, gt::kTileH, QImage::Format_RGB32);
  blank.fill(Qt::white);
  try {
    gt::DrawTile(*picture.Graphic());
    ADD_FAILURE() << "decoded within 4 KiB";
  } catch (const EJPEG& e) {
    // Out of memory, or out of the room a decode may take without a
    // temporary file.
    EXPECT_TRUE(e.Message() == Format("JPEG error #%d", JERR_NO_BACKING_STORE) ||
                e.Message() == Format("JPEG error #%d", JERR_OUT_OF_MEMORY))
        << e.Message();
  }
  TJPEGImage::SetDecoderMemoryLimit(0);
  // Memory is back; the failure holds until the file is loaded again, and
  // then the decode is tried again, without a second report.
  EXPECT_EQ(gt::DrawTile(*picture.Graphic()), blank);
  picture.LoadFromFile(path);
  QImage shown;
  ASSERT_NO_THROW(shown = gt::DrawTile(*picture.Graphic()));
  EXPECT_LE(gt::MeanDiff(shown, reference), 3);

  // A damaged file is not tried again: the reload stays blank and silent.
  std::string broken = dir.filePath("broken.jpg").toStdString();
  gt::WriteAll(broken, WithComment(BrokenAfterHeader(), "memory"));
  picture.LoadFromFile(broken);
  EXPECT_THROW(gt::DrawTile(*picture.Graphic()), EJPEG);
  long decodes = TJPEGImage::DecodeCount();
  picture.LoadFromFile(broken);
  EXPECT_EQ(gt::DrawTile(*picture.Graphic()), blank);
  EXPECT_EQ(TJPEGImage::DecodeCount(), decodes);
}

TEST(Jpeg, WorkPreparedOnOtherThreadsDecodesEachContentOnceAndDrawsWaitForIt) {
  TJPEGImage::ClearCache();
  const std::vector<std::string> names = {"jpeg_large.JPG", "jpeg_progressive.jpg", "jpeg_prog420.jpeg",
                                          "jpeg_rgb.jpg"};
  std::vector<QImage> references;
  for (const auto& name : names) references.push_back(gt::Reference(gt::Fixture(name), 0));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Four tiles for each of four files, each file with bytes of its own
    // this round, so nothing is decoded yet.
    std::vector<std::unique_ptr<TJPEGImage>> tiles;
    for (int i = 0; i < 16; ++i) {
      auto jpeg = std::make_unique<TJPEGImage>();
      jpeg->LoadFromBytes(
          gt::Bytes(WithComment(gt::ReadAll(gt::Fixture(names[i % 4])), "round " + std::to_string(round))));
      tiles.push_back(std::move(jpeg));
    }
    const long before = TJPEGImage::DecodeCount();
    std::vector<TGraphic::TPrepareWork> work;
    for (auto& t : tiles) work.push_back(t->PrepareDraw(QSize(gt::kTileW, gt::kTileH)));
    std::vector<std::thread> threads;
    for (auto& w : work) threads.emplace_back(w, nullptr);
    // Drawn at once, while the threads work: each draw shows its own
    // picture whole, whoever decoded it.
    for (int i = 0; i < 16; ++i) EXPECT_LE(gt::MeanDiff(gt::DrawTile(*tiles[i]), references[i % 4]), 3) << names[i % 4];
    for (auto& t : threads) t.join();
    EXPECT_EQ(TJPEGImage::DecodeCount() - before, 4);
  }
}

TEST(Jpeg, PreparedWorkStoppedOnTheWayLeavesNothingHalfDone) {
  TJPEGImage::ClearCache();
  TJPEGImage jpeg;
  jpeg.LoadFromBytes(gt::Bytes(WithComment(gt::ReadAll(gt::Fixture("jpeg_large.JPG")), "stopped")));
  std::atomic<bool> stop{true};
  jpeg.PrepareDraw(QSize(gt::kTileW, gt::kTileH))(&stop);
  // The draw makes what the stopped work did not, and shows it whole.
  const long before = TJPEGImage::DecodeCount();
  EXPECT_LE(gt::MeanDiff(gt::DrawTile(jpeg), gt::Reference(gt::Fixture("jpeg_large.JPG"), 0)), 3);
  EXPECT_EQ(TJPEGImage::DecodeCount(), before + 1);
}

TEST(Jpeg, PreparedWorkWaitingForAnotherThreadsDecodeEndsWhenStopped) {
  // A big grey picture, made here by libjpeg, whose full-size decode takes
  // a while on any machine.
  const int side = 6000;
  std::string bytes;
  {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = c.image_height = side;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(side);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) row[x] = static_cast<unsigned char>((x * 7 + y * 13 + (x * y) % 251) & 0xFF);
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    bytes.assign(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&c);
    std::free(out);
  }
  TJPEGImage::ClearCache();
  TJPEGImage first, second;  // two tiles showing one file: one content
  first.LoadFromBytes(gt::Bytes(bytes));
  second.LoadFromBytes(gt::Bytes(bytes));
  const QSize full(side, side);
  const long before = TJPEGImage::DecodeCount();
  std::atomic<bool> firstDone{false};
  std::thread decoder([&] {
    first.PrepareDraw(full)(nullptr);
    firstDone = true;
  });
  while (TJPEGImage::DecodeCount() == before) std::this_thread::yield();
  // The second tile's work waits for the first one's decode; told to stop,
  // it gives up the wait at once instead of outliving the decode.
  TGraphic::TPrepareWork work = second.PrepareDraw(full);
  if (!work) {  // nothing to do: the decode is done already
    decoder.join();
    FAIL() << "the first decode ended before the second tile's work began";
  }
  std::atomic<bool> stop{false};
  bool decodeStillRunning = false;
  std::thread waiter([&] {
    work(&stop);
    decodeStillRunning = !firstDone;
  });
  stop = true;
  waiter.join();
  decoder.join();
  EXPECT_TRUE(decodeStillRunning);
  EXPECT_EQ(TJPEGImage::DecodeCount(), before + 1);  // the stopped work decoded nothing
}
