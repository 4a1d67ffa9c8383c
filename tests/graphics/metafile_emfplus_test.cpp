// EMF+ records: files written by libuemf, one per record group, drawn into a
// tile and compared with LibreOffice's rendering of the same file; the
// records LibreOffice does not draw as GDI+ does are probed pixel by pixel;
// dual files draw their EMF records unless those draw nothing; damaged EMF+
// records are left out and the rest draws.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/errors.h"
#include "graphics_test_util.h"

using namespace gt;

namespace {

std::string Dir() { return MetafileDir() + "emfplus/"; }

// Every picture is a 400 x 376 pixel page; the tile is 137 x 129.
QPoint TileAt(double x, double y) {
  return QPoint(static_cast<int>(x * kTileW / 400.0), static_cast<int>(y * kTileH / 376.0));
}

// Mean difference (0..255, after a light blur) allowed against LibreOffice's
// rendering, per file. Our drawings score 0.2 to 2 on the shapes, 5 on the
// text (glyph shapes and LibreOffice's text placement); without the
// drawing of any one record group they score above it (the test
// SkippingARecordGroupFailsItsComparison prints the figures).
struct TRef {
  const char* file;
  double tolerance;
};
const TRef kRefs[] = {{"shapes.emf", 4}, {"transform.emf", 3}, {"clip.emf", 4},
                      {"image.emf", 4},  {"text.emf", 5.5},    {"dual.emf", 2}};

double ToleranceOf(const std::string& file) {
  for (const TRef& r : kRefs)
    if (file == r.file) return r.tolerance;
  return 0;
}

void Dump(const std::string& name, const QImage& img) {
  if (const char* dir = std::getenv("PT_METAFILE_DUMP")) img.save(QString("%1/%2.png").arg(dir, name.c_str()));
}

QImage Tile(const std::string& bytes) {
  TMetafile m;
  m.LoadFromBytes(Bytes(bytes));
  return DrawTile(m);
}

bool Near(QRgb c, QRgb want, int tol = 60) {
  return std::abs(qRed(c) - qRed(want)) + std::abs(qGreen(c) - qGreen(want)) + std::abs(qBlue(c) - qBlue(want)) <= tol;
}

// The EMF+ records of a file: (offset in the file, type, flags, size).
struct TPlusRec {
  size_t at;
  uint16_t type, flags;
  uint32_t size;
};
std::vector<TPlusRec> PlusRecords(const std::string& s) {
  std::vector<TPlusRec> out;
  for (size_t at = Get32(s, 4); at + 8 <= s.size();) {
    const uint32_t type = Get32(s, at), size = Get32(s, at + 4);
    if (type == 70 && Get32(s, at + 12) == 0x2B464D45) {
      const size_t end = at + 12 + Get32(s, at + 8);
      for (size_t p = at + 16; p + 12 <= end;) {
        out.push_back({p, Get16(s, p), Get16(s, p + 2), Get32(s, p + 4)});
        p += Get32(s, p + 4);
      }
    }
    if (type == 14 || size == 0) break;
    at += size;
  }
  return out;
}

// The file with the EMF+ records of the given types turned into a record
// type nobody draws (their sizes stay, so the file stays whole).
std::string Without(std::string s, std::initializer_list<uint16_t> types) {
  for (const TPlusRec& r : PlusRecords(s))
    for (uint16_t t : types)
      if (r.type == t) Set16(s, r.at, 0x40FF);
  return s;
}

// The file with the EMF comment that holds the EMF+ record at `plusAt`
// turned into an EMF record type nobody draws.
std::string WithoutComment(std::string s, size_t plusAt) {
  for (size_t at = Get32(s, 4); at + 8 <= s.size() && Get32(s, at + 4) != 0; at += Get32(s, at + 4))
    if (at < plusAt && plusAt < at + Get32(s, at + 4)) Set32(s, at, 250);
  return s;
}

}  // namespace

TEST(EmfPlusRender, EveryRecordGroupMatchesLibreOfficesRendering) {
  for (const TRef& r : kRefs) {
    const char* file = r.file;
    SCOPED_TRACE(file);
    const std::string bytes = ReadAll(Dir() + file);
    TMetafile m;
    ASSERT_NO_THROW(m.LoadFromBytes(Bytes(bytes)));
    EXPECT_EQ(m.Width(), 400);
    EXPECT_EQ(m.Height(), 376);
    const QImage ref = LoadFlat(Dir() + file + std::string(".ref.png"));
    ASSERT_FALSE(ref.isNull());
    const QImage tile = DrawTile(m);
    Dump(std::string("emfplus-") + file, tile);
    const double diff = RenderDiff(tile, ref);
    std::printf("%s: mean difference %.2f\n", file, diff);
    EXPECT_LE(diff, r.tolerance);
    // The references are not blank: an empty tile is far off.
    QImage blank(kTileW, kTileH, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_GT(RenderDiff(blank, ref), 2 * r.tolerance);
  }
}

TEST(EmfPlusRender, SkippingARecordGroupFailsItsComparison) {
  // Each group of records, taken out of its file, leaves a tile that the
  // comparison rejects.
  struct TCase {
    const char* file;
    std::initializer_list<uint16_t> types;
    const char* what;
  };
  const TCase cases[] = {
      {"shapes.emf", {0x400A, 0x400B}, "rectangles"},
      {"shapes.emf", {0x400E, 0x400F, 0x4010, 0x4011, 0x4012}, "ellipses, pies and arcs"},
      {"shapes.emf", {0x400C, 0x400D, 0x4019}, "polygons, lines and beziers"},
      {"shapes.emf", {0x4014, 0x4015}, "paths"},
      {"transform.emf", {0x402A, 0x402C, 0x402D, 0x402E, 0x402F}, "world transforms"},
      {"transform.emf", {0x4025, 0x4026}, "save and restore"},
      {"transform.emf", {0x4027, 0x4029}, "containers"},
      {"transform.emf", {0x4030}, "page transform"},
      {"clip.emf", {0x4032}, "clip rectangles"},
      {"clip.emf", {0x4033, 0x4034, 0x4035}, "clip paths, regions and offset"},
      {"clip.emf", {0x4013}, "region fill"},
      {"image.emf", {0x401A}, "DrawImage"},
      {"image.emf", {0x401B}, "DrawImagePoints"},
      {"text.emf", {0x401C}, "DrawString"},
      {"text.emf", {0x4036}, "DrawDriverString"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const QImage ref = LoadFlat(Dir() + c.file + std::string(".ref.png"));
    const QImage t = Tile(Without(ReadAll(Dir() + c.file), c.types));
    const double diff = RenderDiff(t, ref);
    std::printf("%s without %s: mean difference %.2f\n", c.file, c.what, diff);
    EXPECT_GT(diff, ToleranceOf(c.file));
  }
}

TEST(EmfPlusRender, HatchBrushAndCardinalSplines) {
  const QImage tile = Tile(ReadAll(Dir() + "curves.emf"));
  Dump("emfplus-curves.emf", tile);
  // The hatched rectangle: black lines on yellow.
  int black = 0, yellow = 0;
  for (int y = TileAt(0, 30).y(); y < TileAt(0, 150).y(); ++y)
    for (int x = TileAt(30, 0).x(); x < TileAt(170, 0).x(); ++x) {
      const QRgb c = tile.pixel(x, y);
      if (qRed(c) < 110 && qGreen(c) < 110) ++black;
      if (Near(c, qRgb(255, 255, 0))) ++yellow;
    }
  EXPECT_GT(black, 50);
  EXPECT_GT(yellow, 200);
  // The closed curve through the corners of a square bulges out of it: at
  // tension 1 its top reaches y = 162.5 midway.
  const QRgb green = qRgb(0, 180, 120);
  EXPECT_TRUE(Near(tile.pixel(TileAt(200, 180)), green));
  EXPECT_TRUE(Near(tile.pixel(TileAt(200, 275)), green));
  EXPECT_FALSE(Near(tile.pixel(TileAt(200, 150)), green));
  // The open curve passes through its inner points.
  const QRgb blue = qRgb(0, 0, 160);
  for (QPointF p : {QPointF(260, 32), QPointF(320, 98)}) {
    SCOPED_TRACE(p.x());
    bool hit = false;
    const QPoint c = TileAt(p.x(), p.y());
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) hit |= Near(tile.pixel(c.x() + dx, c.y() + dy), blue, 150);
    EXPECT_TRUE(hit);
  }
}

TEST(EmfPlusDual, DualFileDrawsItsEmfRecordsAndEmfPlusOnlyItsEmfPlusRecords) {
  // dual.emf: EMF+ fills a red disc, its EMF records a blue rectangle.
  std::string dual = ReadAll(Dir() + "dual.emf");
  const QPoint discOnly = TileAt(70, 188), both = TileAt(200, 188);
  QImage tile = Tile(dual);
  EXPECT_TRUE(Near(tile.pixel(discOnly), qRgb(255, 255, 255), 10));
  EXPECT_TRUE(Near(tile.pixel(both), qRgb(0, 0, 255), 10));
  // The same file with the header's dual flag cleared: the EMF+ records
  // draw, then the EMF records after GetDC draw over them.
  const std::vector<TPlusRec> recs = PlusRecords(dual);
  ASSERT_FALSE(recs.empty());
  ASSERT_EQ(recs[0].type, 0x4001);
  ASSERT_EQ(recs[0].flags, 1);
  Set16(dual, recs[0].at + 2, 0);
  tile = Tile(dual);
  EXPECT_TRUE(Near(tile.pixel(discOnly), qRgb(255, 0, 0), 10));
  EXPECT_TRUE(Near(tile.pixel(both), qRgb(0, 0, 255), 10));
}

// A dual file whose EMF records draw nothing (header, comments and end only)
// is drawn from its EMF+ records, as GDI+ and LibreOffice draw it: a red
// square at 10,10 of 50 x 50; the second file adds an image object holding a
// PNG whose width and height the object leaves at 0 (the PNG's 24 x 24
// quadrants), drawn at 100,100 of 200 x 200.
TEST(EmfPlusDual, DualFileWithoutEmfDrawingIsDrawnFromItsEmfPlusRecords) {
  for (const char* file : {"dual-plus-only.emf", "dual-plus-image.emf"}) {
    SCOPED_TRACE(file);
    TMetafile m;
    ASSERT_NO_THROW(m.LoadFromBytes(Bytes(ReadAll(Dir() + file))));
    EXPECT_EQ(m.SkippedRecords(), 0);
    const QImage tile = DrawTile(m);
    Dump(std::string("emfplus-") + file, tile);
    EXPECT_LE(RenderDiff(tile, LoadFlat(Dir() + file + std::string(".ref.png"))), 2);
    EXPECT_TRUE(Near(tile.pixel(TileAt(35, 35)), qRgb(255, 0, 0), 10));
    EXPECT_TRUE(Near(tile.pixel(TileAt(80, 80)), qRgb(255, 255, 255), 10));
  }
  const QImage image = Tile(ReadAll(Dir() + "dual-plus-image.emf"));
  EXPECT_TRUE(Near(image.pixel(TileAt(150, 150)), qRgb(255, 0, 0)));
  EXPECT_TRUE(Near(image.pixel(TileAt(250, 150)), qRgb(0, 192, 0)));
  EXPECT_TRUE(Near(image.pixel(TileAt(150, 250)), qRgb(0, 0, 255)));
  EXPECT_TRUE(Near(image.pixel(TileAt(250, 250)), qRgb(255, 255, 0)));
  // A dual file with EMF drawing keeps drawing that (dual.emf above); an
  // image that says no size and holds no picture is left out.
  std::string noPicture = ReadAll(Dir() + "dual-plus-image.emf");
  for (const TPlusRec& r : PlusRecords(noPicture))
    if (r.type == 0x4008) Set32(noPicture, r.at + 12 + 28 + 4, 0x12345678);  // the PNG's signature
  TMetafile m;
  ASSERT_NO_THROW(m.LoadFromBytes(Bytes(noPicture)));
  EXPECT_EQ(m.SkippedRecords(), 1);
  const QImage rest = DrawTile(m);
  EXPECT_TRUE(Near(rest.pixel(TileAt(35, 35)), qRgb(255, 0, 0), 10));
  EXPECT_TRUE(Near(rest.pixel(TileAt(150, 150)), qRgb(255, 255, 255), 10));
}

TEST(EmfPlusDual, LibreOfficesDualFilesStillMatchTheirReferences) {
  // LibreOffice writes an EMF+ header and GetDC before its EMF records.
  for (const char* file : {"shapes-libreoffice.emf", "text-libreoffice.emf"}) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadAll(MetafileDir() + file);
    ASSERT_FALSE(PlusRecords(bytes).empty());
    EXPECT_LE(RenderDiff(Tile(bytes), LoadFlat(MetafileDir() + file + ".ref.png")), 12);
  }
}

TEST(EmfPlusObjects, ObjectContinuedOverTwoRecordsIsJoined) {
  // image.emf's 128 x 128 ARGB bitmap is split over two object records.
  const std::string bytes = ReadAll(Dir() + "image.emf");
  int parts = 0;
  for (const TPlusRec& r : PlusRecords(bytes))
    if (r.type == 0x4008 && (r.flags & 0x8000) && (r.flags & 0xFF) == 0) ++parts;
  ASSERT_EQ(parts, 2);
  const QImage tile = Tile(bytes);
  // Its four quadrants, drawn at (10,10)-(120,120).
  EXPECT_TRUE(Near(tile.pixel(TileAt(35, 35)), qRgb(255, 0, 0)));
  EXPECT_TRUE(Near(tile.pixel(TileAt(95, 35)), qRgb(0, 192, 0)));
  EXPECT_TRUE(Near(tile.pixel(TileAt(35, 95)), qRgb(0, 0, 255)));
  EXPECT_TRUE(Near(tile.pixel(TileAt(95, 95)), qRgb(255, 255, 0)));
}

// A damaged EMF+ record is left out and the records after it draw: the
// picture is the one of the file without that record (its type made one
// nobody draws).
TEST(EmfPlusDamage, DamagedRecordsAreLeftOutAndTheRestDraws) {
  const std::string shapes = ReadAll(Dir() + "shapes.emf");
  const std::vector<TPlusRec> recs = PlusRecords(shapes);
  auto first = [&](uint16_t type) {
    for (const TPlusRec& r : recs)
      if (r.type == type) return r;
    ADD_FAILURE() << "no record " << type;
    return recs[0];
  };
  struct TCase {
    const char* what;
    std::string bytes;    // damaged
    std::string without;  // the damaged records turned into unknown ones
  };
  std::vector<TCase> damaged;
  {
    std::string s = shapes;  // a record larger than its comment: the comment is left out
    Set32(s, first(0x400A).at + 4, 0x10000);
    damaged.push_back({"record size", s, WithoutComment(shapes, first(0x400A).at)});
  }
  {
    std::string s = shapes;  // a point count far beyond the record
    Set32(s, first(0x400C).at + 16, 0x00FFFFFF);
    std::string w = shapes;
    Set16(w, first(0x400C).at, 0x40FF);
    damaged.push_back({"point count", s, w});
  }
  {
    std::string s = shapes;  // the data size larger than the record: the comment is left out
    Set32(s, first(0x400A).at + 8, first(0x400A).size);
    damaged.push_back({"data size", s, WithoutComment(shapes, first(0x400A).at)});
  }
  {
    const std::string image = ReadAll(Dir() + "image.emf");  // a continued object larger than it says
    std::string s = image, w = image;
    for (const TPlusRec& r : PlusRecords(s))
      if (r.type == 0x4008 && (r.flags & 0x8000)) {
        Set32(s, r.at + 12, 100);
        Set16(w, r.at, 0x40FF);
      }
    damaged.push_back({"continued object size", s, w});
  }
  {
    const std::string clip = ReadAll(Dir() + "clip.emf");  // a region node of no known type
    std::string s = clip, w = clip;
    for (const TPlusRec& r : PlusRecords(s))
      if (r.type == 0x4008 && ((r.flags >> 8) & 0x7F) == 4) {
        Set32(s, r.at + 12 + 8, 0x77);
        Set16(w, r.at, 0x40FF);
      }
    damaged.push_back({"region node", s, w});
  }
  for (const TCase& c : damaged) {
    SCOPED_TRACE(c.what);
    TMetafile m;
    ASSERT_NO_THROW(m.LoadFromBytes(Bytes(c.bytes)));
    EXPECT_GE(m.SkippedRecords(), 1);
    const QImage tile = DrawTile(m);
    EXPECT_EQ(tile, Tile(c.without));
    QImage blank(kTileW, kTileH, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_GT(RenderDiff(tile, blank), 2);  // the rest of the file draws
  }
  // An unknown record type is skipped: the drawing is the same.
  // (The page transform of shapes.emf sets what the default is.)
  std::string unknown = shapes;
  Set16(unknown, first(0x4030).at, 0x40FE);
  EXPECT_LE(RenderDiff(Tile(unknown), Tile(shapes)), 0.01);
}

TEST(EmfPlusContainers, CombinedFileDrawsEachGroupInItsCell) {
  // combined.emf: the groups twice over, each in a container that maps its
  // 400 x 376 page onto a 100 x 94 cell of a 4 x 4 grid. Each cell looks
  // like the group's own file drawn into a tile of the cell's size.
  TMetafile all;
  all.LoadFromBytes(Bytes(ReadAll(Dir() + "combined.emf")));
  const QImage big = DrawTile(all, 400, 376);
  Dump("emfplus-combined.emf", big);
  // Hatch patterns are laid in output pixels from the tile's corner, so the
  // hatched cell differs by the pattern's phase; the rest by anti-aliasing
  // (the reference device, 1080 pixels on 286 mm, scales y by 1.0009, so the
  // lower rows sit up to a quarter pixel off).
  constexpr double kCellTolerance = 5;
  const char* const cells[] = {"shapes.emf", "curves.emf", "transform.emf", "clip.emf",
                               "image.emf",  "text.emf",   "shapes.emf",    "clip.emf"};
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    TMetafile one;
    one.LoadFromBytes(Bytes(ReadAll(Dir() + cells[i % 8])));
    const QImage cell = big.copy((i % 4) * 100, (i / 4) * 94, 100, 94);
    const double diff = RenderDiff(cell, DrawTile(one, 100, 94));
    TMetafile other;
    other.LoadFromBytes(Bytes(ReadAll(Dir() + cells[(i + 3) % 8])));
    const double otherDiff = RenderDiff(cell, DrawTile(other, 100, 94));
    std::printf("cell %d %s: %.2f, against %s %.2f\n", i, cells[i % 8], diff, cells[(i + 3) % 8], otherDiff);
    EXPECT_LE(diff, kCellTolerance) << cells[i % 8];
    // And the comparison tells the groups apart.
    EXPECT_GT(otherDiff, 2 * kCellTolerance) << cells[(i + 3) % 8];
  }
}

TEST(EmfPlusObjects, TextureBrushAndMetafileImage) {
  // objects.emf: a rectangle filled with a texture brush (the 24 x 24 PNG
  // of four colour quadrants, tiled) and an EMF file (a blue rectangle on
  // the middle half of its page) drawn by DrawImage into (100,200)-(300,360).
  const QImage tile = Tile(ReadAll(Dir() + "objects.emf"));
  Dump("emfplus-objects.emf", tile);
  int counts[4] = {0, 0, 0, 0};
  const QRgb colours[4] = {qRgb(255, 0, 0), qRgb(0, 192, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};
  for (int y = TileAt(0, 25).y(); y < TileAt(0, 165).y(); ++y)
    for (int x = TileAt(25, 0).x(); x < TileAt(175, 0).x(); ++x)
      for (int c = 0; c < 4; ++c) counts[c] += Near(tile.pixel(x, y), colours[c]);
  for (int c = 0; c < 4; ++c) EXPECT_GT(counts[c], 100) << c;
  // The texture is laid from the world origin and repeats every 24 units:
  // the middles of the red and the yellow quadrant of the tile at (48,24).
  EXPECT_TRUE(Near(tile.pixel(TileAt(48 + 6, 24 + 6)), colours[0], 90));
  EXPECT_TRUE(Near(tile.pixel(TileAt(48 + 18, 24 + 18)), colours[3], 90));
  // The metafile image, scaled into its rectangle.
  EXPECT_TRUE(Near(tile.pixel(TileAt(200, 280)), qRgb(0, 0, 255), 30));
  EXPECT_TRUE(Near(tile.pixel(TileAt(112, 280)), qRgb(255, 255, 255), 30));
  EXPECT_TRUE(Near(tile.pixel(TileAt(200, 190)), qRgb(255, 255, 255), 30));
}

TEST(EmfPlusText, TextStretchedFarOutOfShapeIsFilledAsOutlinesInItsPlace) {
  // Drawn ten times as wide as high, the glyphs are stretched too far for
  // Qt's glyph cache and are filled as outlines. Squeezed back to the tile,
  // the drawing matches the tile drawn as usual.
  const std::string bytes = ReadAll(Dir() + "text.emf");
  TMetafile m;
  ASSERT_NO_THROW(m.LoadFromBytes(Bytes(bytes)));
  const QImage tile = DrawTile(m);
  const QImage wide = DrawTile(m, kTileW * 10, kTileH);
  const QImage squeezed =
      wide.scaled(kTileW, kTileH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(tile.format());
  Dump("emfplus-text-squeezed", squeezed);
  const double diff = RenderDiff(squeezed, tile);
  std::printf("text.emf ten times as wide, squeezed back: mean difference %.2f\n", diff);
  EXPECT_LE(diff, 3);
  QImage blank(kTileW, kTileH, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_GT(RenderDiff(blank, tile), 6);  // the text is there to compare
}
