// A metafile whose structure is broken (header, record sizes, end record)
// fails to load with EInvalidGraphic and leaves the graphic as it was; a
// record whose contents cannot be used is left out and the rest draws;
// unknown records are skipped; whatever loads also draws.
#include <gtest/gtest.h>

#include <QDir>
#include <random>

#include "core/errors.h"
#include "graphics_test_util.h"

using namespace gt;

namespace {

const char* const kFiles[] = {
    "shapes-inkscape.emf",
    "shapes-inkscape.wmf",
    "shapes-libreoffice.emf",
    "shapes-libreoffice.wmf",
    "text-inkscape.emf",
    "text-inkscape.wmf",
    "text-libreoffice.emf",
    "text-libreoffice.wmf",
    "clip-inkscape.emf",
    "clip-inkscape.wmf",
    "clip-libreoffice.emf",
    "clip-libreoffice.wmf",
    "bezier-inkscape.emf",
    "bezier-inkscape.wmf",
    "bezier-libreoffice.emf",
    "bezier-libreoffice.wmf",
    "image-inkscape.emf",
    "image-inkscape.wmf",
    "image-libreoffice.emf",
    "image-libreoffice.wmf",
    // The libuemf test bed's groups with bitmaps, masks, palettes,
    // gradients, regions and paths.
    "uemf/blits.emf",
    "uemf/dibs.emf",
    "uemf/combined.emf",
    "uemf/regions.emf",
    "uemf/paths.emf",
    "uemf/state.emf",
    "uemf/dibs.wmf",
    "uemf/pens.wmf",
};

bool IsEmf(const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".emf"; }

// Offsets of the records: (offset, type or function, size in bytes).
struct TRecPos {
  size_t at;
  uint32_t type;
  size_t size;
};
std::vector<TRecPos> Records(const std::string& s, bool emf) {
  std::vector<TRecPos> out;
  if (emf) {
    for (size_t at = Get32(s, 4); at + 8 <= s.size();) {
      out.push_back({at, Get32(s, at), Get32(s, at + 4)});
      if (Get32(s, at) == 14) break;
      at += Get32(s, at + 4);
    }
  } else {
    size_t at = (Get32(s, 0) == 0x9AC6CDD7 ? 22 : 0) + 18;
    while (at + 6 <= s.size()) {
      out.push_back({at, Get16(s, at + 4), size_t(Get32(s, at)) * 2});
      if (Get16(s, at + 4) == 0) break;
      at += size_t(Get32(s, at)) * 2;
    }
  }
  return out;
}

// The record at `r` turned into one nobody draws (its size stays).
std::string Unknown(std::string s, const TRecPos& r, bool emf) {
  if (emf)
    Set32(s, r.at, 250);
  else
    Set16(s, r.at + 4, 0x0999);
  return s;
}

// `bad` loads with one record left out, and draws as `without` does.
void ExpectLeftOut(const std::string& bad, const std::string& without) {
  TMetafile m, w;
  ASSERT_NO_THROW(m.LoadFromBytes(Bytes(bad)));
  EXPECT_EQ(m.SkippedRecords(), 1);
  w.LoadFromBytes(Bytes(without));
  EXPECT_EQ(DrawTile(m), DrawTile(w));
}

void ExpectInvalid(const std::string& bytes, const char* what) {
  SCOPED_TRACE(what);
  TMetafile m;
  EXPECT_THROW(m.LoadFromBytes(Bytes(bytes)), EInvalidGraphic);
  EXPECT_TRUE(m.Empty());
}

}  // namespace

TEST(MetafileDamage, CutFilesFailToLoad) {
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    const std::string s = ReadAll(MetafileDir() + file);
    for (double part : {0.0, 0.01, 0.1, 0.5, 0.9}) ExpectInvalid(s.substr(0, size_t(s.size() * part)), "cut");
    ExpectInvalid(s.substr(0, s.size() - 2), "last two bytes missing");
    // The end record gone, or cut in half.
    const auto recs = Records(s, IsEmf(file));
    ExpectInvalid(s.substr(0, recs.back().at), "no end record");
    ExpectInvalid(s.substr(0, recs.back().at + 3), "half an end record");
  }
}

TEST(MetafileDamage, BadRecordSizesFailToLoad) {
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    const std::string s = ReadAll(MetafileDir() + file);
    const bool emf = IsEmf(file);
    const auto recs = Records(s, emf);
    ASSERT_GT(recs.size(), 4u);
    for (size_t k : {size_t(1), recs.size() / 2}) {
      const size_t at = recs[k].at;
      std::string zero = s, odd = s, huge = s;
      if (emf) {
        Set32(zero, at + 4, 0);
        Set32(odd, at + 4, static_cast<uint32_t>(recs[k].size + 2));
        Set32(huge, at + 4, 0x7FFFFFF0);
      } else {
        Set32(zero, at, 0);
        Set32(huge, at, 0x7FFFFFF0);
      }
      ExpectInvalid(zero, "zero record size");
      if (emf) ExpectInvalid(odd, "record size not a multiple of four");
      ExpectInvalid(huge, "record size past the end");
    }
  }
}

// A count far past its record spoils that record only: it is left out.
TEST(MetafileDamage, HugeCountsLeaveTheirRecordOut) {
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    bool checked = false;
    const std::string s = ReadAll(MetafileDir() + file);
    const bool emf = IsEmf(file);
    {
      TMetafile whole;
      whole.LoadFromBytes(Bytes(s));
      EXPECT_EQ(whole.SkippedRecords(), 0);  // the fixtures themselves lose nothing
    }
    for (const TRecPos& r : Records(s, emf)) {
      std::string bad = s;
      if (emf && ((r.type >= 2 && r.type <= 6) || (r.type >= 85 && r.type <= 89))) {
        Set32(bad, r.at + 24, 0x10000000);  // point count
      } else if (emf && (r.type == 8 || r.type == 91)) {
        Set32(bad, r.at + 24, 0x7FFFFFFF);  // polygon count
      } else if (emf && r.type == 81) {
        Set32(bad, r.at + 8 + 52, 0x7FFFFFFF);  // bitmap header size in bytes
      } else if (emf && r.type == 84) {
        Set32(bad, r.at + 44, 0x40000000);  // characters
      } else if (!emf && (r.type == 0x0324 || r.type == 0x0325 || r.type == 0x0538)) {
        Set16(bad, r.at + 6, 0x7FFF);  // points or polygons
      } else if (!emf && r.type == 0x0521) {
        Set16(bad, r.at + 6, 0x7FFF);  // characters
      } else {
        continue;
      }
      ExpectLeftOut(bad, Unknown(s, r, emf));
      checked = true;
      break;
    }
    // Every converted drawing has a record with a count (the test bed's
    // groups without one are covered by the test below).
    if (std::string(file).rfind("uemf/", 0) != 0) {
      EXPECT_TRUE(checked);
    }
  }
}

// The records of gradients, masks, parallelograms, palettes and regions with
// a count or size far past their end: each is left out, the rest draws.
TEST(MetafileDamage, HugeCountsInBitmapPaletteGradientAndRegionRecordsAreLeftOut) {
  struct TCase {
    const char* file;
    uint32_t type;
    size_t field;  // from the record's start
    bool word;     // a 16-bit field
    uint32_t value;
  } cases[] = {
      {"uemf/gradient.emf", 118, 24, false, 0x7FFFFFFF},  // vertices
      {"uemf/gradient.emf", 118, 28, false, 0x7FFFFFFF},  // triangles or rectangles
      {"uemf/blits.emf", 78, 88, false, 0x7FFFFFF0},      // MaskBlt: source header size
      {"uemf/blits.emf", 78, 116, false, 0x7FFFFFF0},     // MaskBlt: mask header size
      {"uemf/blits.emf", 78, 124, false, 0x7FFFFFF0},     // MaskBlt: mask pixel bytes
      {"uemf/blits.emf", 79, 100, false, 0x7FFFFFF0},     // PlgBlt: source header size
      {"uemf/dibs.emf", 49, 14, true, 0xFFFF},            // CreatePalette: entries
      {"uemf/dibs.emf", 50, 16, false, 0x7FFFFFFF},       // SetPaletteEntries: entries
      {"uemf/regions.emf", 71, 24, false, 0x7FFFFFF0},    // FillRgn: region bytes
      {"uemf/regions.emf", 72, 24, false, 0x7FFFFFF0},    // FrameRgn
      {"uemf/regions.emf", 73, 24, false, 0x7FFFFFF0},    // InvertRgn
      {"uemf/regions.emf", 74, 24, false, 0x7FFFFFF0},    // PaintRgn
      {"uemf/dibs.wmf", 0x00F7, 8, true, 0x7FFF},         // CreatePalette: entries
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " record " + std::to_string(c.type) + " field " + std::to_string(c.field));
    const std::string s = ReadAll(MetafileDir() + c.file);
    int hit = 0;
    for (const TRecPos& r : Records(s, IsEmf(c.file))) {
      if (r.type != c.type) continue;
      std::string bad = s;
      if (c.word)
        Set16(bad, r.at + c.field, static_cast<uint16_t>(c.value));
      else
        Set32(bad, r.at + c.field, c.value);
      ExpectLeftOut(bad, Unknown(s, r, IsEmf(c.file)));
      ++hit;
    }
    EXPECT_GT(hit, 0);
  }
}

// One damaged record between two good ones: a red square, a polygon whose
// point count runs past its record, a blue square. Both squares draw and the
// polygon is counted as left out; the same file with the polygon's record
// size broken fails to load.
TEST(MetafileDamage, DamagedRecordBetweenTwoGoodOnesIsLeftOutButABrokenChainFails) {
  TEmfWriter e;
  e.Rec(39, {1, 0, 0x0000FF, 0});  // CreateBrushIndirect: red
  e.Rec(37, {1});                  // SelectObject
  e.Rec(43, {10, 10, 40, 40});     // Rectangle
  const size_t emfBad = e.body.size() + 108;
  e.Rec(3, {0, 0, 100, 100, 1000});  // Polygon: 1000 points, none there
  e.Rec(39, {2, 0, 0xFF0000, 0});    // blue
  e.Rec(37, {2});
  e.Rec(43, {60, 60, 90, 90});
  TWmfWriter w;
  w.Rec(0x02FC, {0, 0x00FF, 0, 0});  // CreateBrushIndirect: red, slot 0
  w.Rec(0x012D, {0});                // SelectObject
  w.Rec(0x041B, {40, 40, 10, 10});   // Rectangle (bottom, right, top, left)
  const size_t wmfBad = w.body.size() + 22 + 18;
  w.Rec(0x0324, {1000});             // Polygon: 1000 points, none there
  w.Rec(0x02FC, {0, 0, 0x00FF, 0});  // blue, slot 1
  w.Rec(0x012D, {1});
  w.Rec(0x041B, {90, 90, 60, 60});
  struct TCase {
    const char* what;
    std::string bytes;
    size_t bad;
    bool emf;
  } cases[] = {{"emf", e.Bytes(), emfBad, true}, {"wmf", w.Bytes(), wmfBad, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TMetafile m;
    ASSERT_NO_THROW(m.LoadFromBytes(Bytes(c.bytes)));
    EXPECT_EQ(m.SkippedRecords(), 1);
    const QImage tile = DrawTile(m, 100, 100);
    EXPECT_EQ(At(tile, 25, 25), 0xFF0000u);
    EXPECT_EQ(At(tile, 75, 75), 0x0000FFu);
    EXPECT_EQ(At(tile, 50, 50), 0xFFFFFFu);
    std::string broken = c.bytes;
    if (c.emf)
      Set32(broken, c.bad + 4, Get32(broken, c.bad + 4) + 2);  // not a multiple of four
    else
      Set32(broken, c.bad, 0x7FFFFFF0);  // past the end
    ExpectInvalid(broken, "broken record chain");
  }
}

TEST(MetafileDamage, BrokenHeadersFailToLoad) {
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    const std::string s = ReadAll(MetafileDir() + file);
    if (IsEmf(file)) {
      std::string sig = s, big = s, small = s;
      sig[41] ^= 0x55;                                        // " EMF" signature
      Set32(big, 48, static_cast<uint32_t>(s.size() + 100));  // longer than the file
      Set32(small, 4, 40);                                    // header record shorter than a header
      ExpectInvalid(sig, "signature");
      ExpectInvalid(big, "byte count past the end");
      ExpectInvalid(small, "header size");
    } else {
      const size_t h = Get32(s, 0) == 0x9AC6CDD7 ? 22 : 0;
      std::string words = s, version = s, inch = s;
      Set16(words, h + 2, 7);
      Set16(version, h + 4, 0x0200);
      Set16(inch, 14, 0);
      ExpectInvalid(words, "header size");
      ExpectInvalid(version, "version");
      ExpectInvalid(inch, "units per inch");
    }
  }
  ExpectInvalid("", "empty");
  ExpectInvalid("GIF89a", "another format");
}

TEST(MetafileDamage, FlippedBytesLoadOrFailCleanlyAndWhatLoadsDraws) {
  // Random damage anywhere: each variant either loads and draws, or fails
  // with EInvalidGraphic. (The fuzz targets go much further.)
  std::mt19937 rng(4711);
  int failed = 0, loaded = 0;
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    const std::string s = ReadAll(MetafileDir() + file);
    for (int v = 0; v < 40; ++v) {
      std::string bad = s;
      const int flips = 1 + int(rng() % 8);
      for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      TMetafile m;
      try {
        m.LoadFromBytes(Bytes(bad));
      } catch (const EInvalidGraphic&) {
        ++failed;
        continue;
      }
      ++loaded;
      EXPECT_NO_THROW(DrawTile(m, 40, 30));
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(loaded, 0);
}

TEST(MetafileDamage, FailedLoadKeepsThePreviousPicture) {
  TMetafile m;
  m.LoadFromBytes(Bytes(ReadAll(MetafileDir() + "shapes-inkscape.wmf")));
  const QImage before = DrawTile(m);
  const TFileBytes source = m.Source();
  const std::string emf = ReadAll(MetafileDir() + "text-inkscape.emf");
  EXPECT_THROW(m.LoadFromBytes(Bytes(emf.substr(0, emf.size() / 2))), EInvalidGraphic);
  EXPECT_FALSE(m.Empty());
  EXPECT_FALSE(m.Enhanced());
  EXPECT_EQ(m.Width(), 137);
  EXPECT_EQ(m.Source(), source);
  EXPECT_EQ(DrawTile(m), before);
  // And a good load replaces it.
  m.LoadFromBytes(Bytes(emf));
  EXPECT_TRUE(m.Enhanced());
  EXPECT_NE(DrawTile(m), before);
}

TEST(MetafileDamage, UnknownRecordsAndCommentsAreSkipped) {
  for (const char* file :
       {"shapes-inkscape.emf", "text-libreoffice.emf", "shapes-inkscape.wmf", "text-libreoffice.wmf"}) {
    SCOPED_TRACE(file);
    const std::string s = ReadAll(MetafileDir() + file);
    const bool emf = IsEmf(file);
    const auto recs = Records(s, emf);
    std::string unknown;
    if (emf) {
      // An unknown type, and an EMF+ comment whose content is nonsense.
      Put32(unknown, 250);
      Put32(unknown, 16);
      Put32(unknown, 0xDEADBEEF);
      Put32(unknown, 0xFFFFFFFF);
      Put32(unknown, 70);
      Put32(unknown, 24);
      Put32(unknown, 12);
      Put32(unknown, 0x2B464D45);  // "EMF+"
      Put32(unknown, 0x7FFFFFFF);
      Put32(unknown, 0x7FFFFFFF);
    } else {
      Put32(unknown, 5);
      Put16(unknown, 0x0999);
      Put16(unknown, 0xFFFF);
      Put16(unknown, 0x7FFF);
    }
    const size_t at = recs[recs.size() / 2].at;
    std::string with = s.substr(0, at) + unknown + s.substr(at);
    if (emf) Set32(with, 48, static_cast<uint32_t>(with.size()));
    TMetafile a, b;
    a.LoadFromBytes(Bytes(s));
    ASSERT_NO_THROW(b.LoadFromBytes(Bytes(with)));
    EXPECT_EQ(DrawTile(a), DrawTile(b));
  }
}

TEST(MetafileDamage, FuzzCorporaReplay) {
  // Every input the fuzz targets kept, crashes included: load, and draw
  // what loads.
  for (const char* dir : {"wmf", "emf"}) {
    int files = 0;
    QDir d(QString("%1/tests/fuzz/corpus/%2").arg(PT_SOURCE_DIR, dir));
    for (const QString& name : d.entryList(QDir::Files)) {
      SCOPED_TRACE(name.toStdString());
      TMetafile m;
      try {
        m.LoadFromBytes(Bytes(ReadAll(d.filePath(name).toStdString())));
      } catch (const EInvalidGraphic&) {
        ++files;
        continue;
      }
      EXPECT_NO_THROW(DrawTile(m, 48, 48));
      ++files;
    }
    EXPECT_GT(files, 0) << "corpus " << dir << " is missing";
  }
}
