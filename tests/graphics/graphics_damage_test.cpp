// Damaged files: cut short, bytes flipped in the headers, absurd sizes. Each
// fails to load with its format's error class, and the picture keeps the
// graphic it had.
#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "graphics/bitmap.h"
#include "graphics_test_util.h"

namespace {

// TKind picks which exception the test expects: Bitmap means EInvalidGraphic, and Jpeg means EJPEG
// whose message must also begin with "JPEG error #".
enum class TKind { Bitmap, Jpeg };  // EInvalidGraphic or EJPEG

// TDamage describes one case: the fixture to read, the extension for the damaged copy, and the
// edit applied in place to the file's bytes.
struct TDamage {
  std::string name;
  const char* fixture;
  const char* extension;
  std::function<void(std::string&)> damage;
  TKind kind;
};

// Put16 writes little-endian, low byte first, as BMP and ICO fields are stored: Put16(b, 26, 2)
// sets b[26] = 2 and b[27] = 0. Callers must keep at + 1 inside b, because operator[] does not
// check bounds.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
// Put32 writes four little-endian bytes: 0xFFFFFF00 becomes 00 FF FF FF, which a signed 32-bit
// field reads as -256.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Put16BE writes big-endian, high byte first, as JPEG segment fields are stored: 65535 becomes FF
// FF.
void Put16BE(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v & 0xFF);
}
// Offset of the first marker `code` (0xFFcode) in a JPEG file.
size_t Marker(const std::string& b, uint8_t code) {
  // The scan starts at 2 to step over the FFD8 start-of-image marker. The first matching byte pair
  // wins, and npos means no match.
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (static_cast<uint8_t>(b[i]) == 0xFF && static_cast<uint8_t>(b[i + 1]) == code) return i;
  return std::string::npos;
}
// Sof returns the first baseline (C0) or progressive (C2) frame header. Because npos is the
// largest size_t, min picks whichever marker exists. From this offset, +2 is the segment length,
// +4 the precision, +5 the height, +7 the width and +9 the component count.
size_t Sof(const std::string& b) {
  size_t a = Marker(b, 0xC0), p = Marker(b, 0xC2);
  return std::min(a, p);
}
// Cut clamps n to the size, so a cut past the end leaves the bytes as they were.
auto Cut(size_t n) {
  return [n](std::string& b) { b.resize(std::min(n, b.size())); };
}
// CutFromEnd requires n <= b.size(); a larger n would wrap the unsigned subtraction.
auto CutFromEnd(size_t n) {
  return [n](std::string& b) { b.resize(b.size() - n); };
}
// The fraction truncates toward zero: 1000 bytes at 0.3 keep 300.
auto CutFraction(double f) {
  return [f](std::string& b) { b.resize(static_cast<size_t>(static_cast<double>(b.size()) * f)); };
}

// Each of the three helpers captures v by reference and adds the extension and expected kind for
// its format.
std::vector<TDamage> Cases() {
  std::vector<TDamage> v;
  auto bmp = [&](std::string name, const char* fixture, std::function<void(std::string&)> d) {
    v.push_back({name, fixture, "bmp", d, TKind::Bitmap});
  };
  auto ico = [&](std::string name, const char* fixture, std::function<void(std::string&)> d) {
    v.push_back({name, fixture, "ico", d, TKind::Bitmap});
  };
  auto jpg = [&](std::string name, const char* fixture, std::function<void(std::string&)> d) {
    v.push_back({name, fixture, "jpg", d, TKind::Jpeg});
  };
  // Bitmaps cut short, wherever the cut falls.
  for (const char* f : {"bmp_os2_8.bmp", "bmp_v3_1.bmp", "bmp_v3_8.bmp", "bmp_v3_24.bmp", "bmp_v3_rle8.bmp",
                        "bmp_v4_32_alpha.bmp", "bmp_v5_565.bmp"}) {
    // These cuts fall inside the 14-byte file header or the info header that starts at offset 14.
    for (size_t n : {0, 1, 2, 10, 14, 20, 30}) bmp(std::string(f) + " cut at " + std::to_string(n), f, Cut(n));
    for (double fr : {0.05, 0.3, 0.5, 0.9}) bmp(std::string(f) + " cut at " + std::to_string(fr), f, CutFraction(fr));
    bmp(std::string(f) + " last bytes cut", f, CutFromEnd(3));
  }
  // Header fields made absurd.
  const char* b = "bmp_v3_8.bmp";
  // BMP offsets used below: 10 pixel-data offset, 14 info-header size, 18 width, 22 height, 26
  // planes, 28 bit count, 30 compression, 46 colours used.
  bmp("magic", b, [](std::string& s) { s[1] = 'X'; });
  bmp("header size 0", b, [](std::string& s) { Put32(s, 14, 0); });
  bmp("header size huge", b, [](std::string& s) { Put32(s, 14, 0x7FFFFFF0); });
  bmp("width 0", b, [](std::string& s) { Put32(s, 18, 0); });
  bmp("width negative", b, [](std::string& s) { Put32(s, 18, 0xFFFFFF00); });
  bmp("width huge", b, [](std::string& s) { Put32(s, 18, 0x7FFFFFFF); });
  bmp("height 0", b, [](std::string& s) { Put32(s, 22, 0); });
  bmp("height most negative", b, [](std::string& s) { Put32(s, 22, 0x80000000u); });
  bmp("height huge", b, [](std::string& s) { Put32(s, 22, 100000); });
  // The comma operator runs both writes. Each 30000 is plausible alone, but together they give
  // 900,000,000 pixels.
  bmp("area huge", b, [](std::string& s) { Put32(s, 18, 30000), Put32(s, 22, 30000); });
  bmp("planes 2", b, [](std::string& s) { Put16(s, 26, 2); });
  bmp("bits 7", b, [](std::string& s) { Put16(s, 28, 7); });
  bmp("bits 0", b, [](std::string& s) { Put16(s, 28, 0); });
  bmp("compression 9", b, [](std::string& s) { Put32(s, 30, 9); });
  bmp("jpeg inside", b, [](std::string& s) { Put32(s, 30, 4); });
  bmp("colours 100000", b, [](std::string& s) { Put32(s, 46, 100000); });
  bmp("pixel offset past end", b, [](std::string& s) { Put32(s, 10, 0xFFFFFFF0u); });
  bmp("rle8 claimed by 24 bits", "bmp_v3_24.bmp", [](std::string& s) { Put32(s, 30, 1); });
  // Casting -90 stores it in two's complement, a negative height meaning top-down rows, which the
  // BMP format does not allow for RLE.
  bmp("top-down rle", "bmp_v3_rle8.bmp", [](std::string& s) { Put32(s, 22, static_cast<uint32_t>(-90)); });
  bmp("rle8 stream cut before its end", "bmp_v3_rle8.bmp", CutFromEnd(40));
  bmp("os2 width 0", "bmp_os2_24.bmp", [](std::string& s) { Put16(s, 18, 0); });
  bmp("os2 bits 5", "bmp_os2_24.bmp", [](std::string& s) { Put16(s, 24, 5); });

  // Icons.
  for (const char* f : {"ico_multi.ico", "ico_andmask.ico", "ico_png256.ico", "ico_depths.ico"}) {
    for (size_t n : {0, 3, 6, 10, 22, 40}) ico(std::string(f) + " cut at " + std::to_string(n), f, Cut(n));
    for (double fr : {0.3, 0.9}) ico(std::string(f) + " cut at " + std::to_string(fr), f, CutFraction(fr));
    ico(std::string(f) + " last bytes cut", f, CutFromEnd(3));
  }
  // ICO layout: 0 reserved, 2 type, 4 picture count, then 16-byte directory entries from 6, each
  // with its data size at +8 and its offset at +12.
  const char* i = "ico_multi.ico";
  ico("reserved", i, [](std::string& s) { Put16(s, 0, 1); });
  ico("type 3", i, [](std::string& s) { Put16(s, 2, 3); });
  ico("no pictures", i, [](std::string& s) { Put16(s, 4, 0); });
  ico("directory past the end", i, [](std::string& s) { Put16(s, 4, 60000); });
  ico("entry offset past the end", i, [](std::string& s) { Put32(s, 6 + 12, 0xFFFFFF00u); });
  ico("entry size past the end", i, [](std::string& s) { Put32(s, 6 + 8, 0x7FFFFFFF); });
  ico("entry size too small for its pixels", i, [](std::string& s) { Put32(s, 6 + 8, 200); });
  // Fields from 70 follow the info-header layout: +4 width, +8 height, +14 bits, +16 compression.
  ico("picture width huge", i, [](std::string& s) { Put32(s, 70 + 4, 0x7FFFFFFF); });
  // An icon's info header counts the colour rows and the mask rows together, so an odd height
  // cannot be split between them.
  ico("picture height odd", i, [](std::string& s) { Put32(s, 70 + 8, 127); });
  ico("picture bits 7", i, [](std::string& s) { Put16(s, 70 + 14, 7); });
  ico("picture compressed", i, [](std::string& s) { Put32(s, 70 + 16, 1); });
  // The PNG picture: its stream cut short inside a whole directory, and a
  // flipped byte in the compressed data.
  ico("png stream cut", "ico_png256.ico", [](std::string& s) {
    // Halving the file and then setting the entry's size to everything after offset 22 (6 + one
    // 16-byte entry) keeps the directory consistent, so only the PNG stream is short.
    s.resize(s.size() / 2);
    Put32(s, 6 + 8, static_cast<uint32_t>(s.size() - 22));
  });
  // 22 + 12 is the first letter of the IHDR chunk type, after the 8-byte signature and the 4-byte
  // chunk length.
  ico("png header damaged", "ico_png256.ico", [](std::string& s) { s[22 + 12] = 'X'; });
  ico("png size lies", "ico_png256.ico", [](std::string& s) { Put32(s, 22 + 16, 0x00FFFFFF); });
  ico("png data flipped", "ico_png256.ico", [](std::string& s) {
    // Inverting every bit of these 60 bytes corrupts the compressed data while leaving the headers
    // before it intact.
    for (size_t k = 200; k < 260; ++k) s[k] = static_cast<char>(~s[k]);
  });

  // JPEG: only the header is read at load, so damage must hit it.
  for (const char* f :
       {"jpeg_baseline.jpg", "jpeg_progressive.jpg", "jpeg_cmyk.jpg", "jpeg_arith.jpg", "jpeg_grey.jpg"}) {
    for (size_t n : {0, 1, 2, 3, 30, 100}) jpg(std::string(f) + " cut at " + std::to_string(n), f, Cut(n));
    // Keeps everything before the start-of-scan marker.
    jpg(std::string(f) + " cut before the scan", f, [](std::string& s) { s.resize(Marker(s, 0xDA)); });
    // Six bytes in, the cut lands inside the height field.
    jpg(std::string(f) + " cut inside the frame header", f, [](std::string& s) { s.resize(Sof(s) + 6); });
  }
  const char* j = "jpeg_baseline.jpg";
  // Replaces the D8 of the start-of-image marker.
  jpg("no start of image", j, [](std::string& s) { s[1] = 0x00; });
  jpg("precision 7", j, [](std::string& s) { s[Sof(s) + 4] = 7; });
  jpg("height 0", j, [](std::string& s) { Put16BE(s, Sof(s) + 5, 0); });
  jpg("width 0", j, [](std::string& s) { Put16BE(s, Sof(s) + 7, 0); });
  jpg("no components", j, [](std::string& s) { s[Sof(s) + 9] = 0; });
  // 65535 exceeds the largest dimension libjpeg accepts.
  jpg("size beyond the library", j, [](std::string& s) {
    Put16BE(s, Sof(s) + 5, 65535);
    Put16BE(s, Sof(s) + 7, 65535);
  });
  jpg("size beyond our cap", j, [](std::string& s) {
    Put16BE(s, Sof(s) + 5, 60000);
    Put16BE(s, Sof(s) + 7, 60000);
  });
  jpg("frame header length 2", j, [](std::string& s) { Put16BE(s, Sof(s) + 2, 2); });
  // SOS + 5 is the first component selector, after the marker, the 2-byte length and the component
  // count.
  jpg("scan of unknown component", j, [](std::string& s) { s[Marker(s, 0xDA) + 5] = 99; });
  // DQT + 4 holds the precision and table id; libjpeg accepts table ids 0 to 3 only.
  jpg("quantisation table index 9", j, [](std::string& s) { s[Marker(s, 0xDB) + 4] = 9; });
  // Bitmap bytes under a .jpg name must still fail with EJPEG.
  jpg("not a jpeg at all", j, [](std::string& s) { s = gt::ReadAll(gt::Fixture("bmp_v3_8.bmp")); });
  return v;
}

TEST(Damage, EveryDamagedFileFailsAndTheOldGraphicStays) {
  QTemporaryDir dir;
  int index = 0;
  const QImage oldTile = gt::Reference(gt::Fixture("bmp_v3_24.bmp"), 0);
  for (const TDamage& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string bytes = gt::ReadAll(gt::Fixture(c.fixture));
    ASSERT_FALSE(bytes.empty());
    c.damage(bytes);
    // The index gives every case its own file name, so no written copy overwrites another.
    std::string path = dir.filePath(QString("damaged%1.%2").arg(index++).arg(c.extension)).toStdString();
    gt::WriteAll(path, bytes);

    TPicture picture;
    // The sound graphic is loaded before OnChange is set, so only a change caused by the damaged
    // load would count.
    picture.LoadFromFile(gt::Fixture("bmp_v3_24.bmp"));
    TGraphic* old = picture.Graphic();
    int changes = 0;
    picture.OnChange = [&] { ++changes; };
    bool rightClass = false;
    try {
      picture.LoadFromFile(path);
      ADD_FAILURE() << "loaded";
    } catch (const EJPEG& e) {
      // rfind with position 0 is a starts-with test on the message.
      rightClass = c.kind == TKind::Jpeg && e.Message().rfind("JPEG error #", 0) == 0;
    } catch (const EInvalidGraphic& e) {
      rightClass = c.kind == TKind::Bitmap;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected " << e.what();
    }
    EXPECT_TRUE(rightClass);
    // The pointer must be the same object, so a failed load neither replaces nor rebuilds the
    // graphic.
    EXPECT_EQ(picture.Graphic(), old);
    EXPECT_EQ(changes, 0);
    // What stays on the tile is the old picture.
    EXPECT_LE(gt::MeanDiff(gt::DrawTile(*picture.Graphic()), oldTile), 3) << "old graphic drawn";
  }
}

}  // namespace
