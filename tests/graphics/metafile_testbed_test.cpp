// The libuemf test bed: one metafile per record group, written by a
// third-party library (fixtures/pictures/metafiles/uemf, README there), drawn
// into a tile and compared with an independent renderer's picture of the
// same file. Where neither independent renderer draws a record as the format
// defines it, the tile is probed at points whose colour the record fixes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "graphics_test_util.h"

using namespace gt;

namespace {

constexpr double kTolerance = 12;  // as for the other metafile fixtures

std::string BedDir() { return MetafileDir() + "uemf/"; }

std::unique_ptr<TMetafile> LoadBed(const std::string& file) {
  auto m = std::make_unique<TMetafile>();
  m->LoadFromBytes(Bytes(ReadAll(BedDir() + file)));
  return m;
}

void Dump(const std::string& name, const QImage& img) {
  if (const char* dir = std::getenv("PT_METAFILE_DUMP")) img.save(QString("%1/%2.png").arg(dir, name.c_str()));
}

// A placeable WMF that sets MM_TEXT itself draws in its bounding box, with
// the same picture as the group drawn in the header's default mapping (it
// used to draw its first shapes many times too large, the rest off the tile,
// and nothing at all with a device scale of 4).
TEST(MetafileTestBed, PlaceableWmfThatSetsMmTextStaysInItsBox) {
  auto own = LoadBed("mapmode-text.wmf");
  auto plain = LoadBed("state.wmf");
  EXPECT_EQ(own->Width(), plain->Width());
  EXPECT_EQ(own->Height(), plain->Height());
  EXPECT_LE(RenderDiff(DrawTile(*own), DrawTile(*plain)), 2);
  for (double scale : {1.0, 4.0}) {
    QImage tile(int(kTileW * scale), int(kTileH * scale), QImage::Format_RGB32);
    tile.setDevicePixelRatio(scale);
    tile.fill(Qt::white);
    QPainter p(&tile);
    own->Draw(p, QRect(0, 0, kTileW, kTileH));
    p.end();
    QImage back = tile.scaled(kTileW, kTileH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    back.setDevicePixelRatio(1);
    EXPECT_LE(RenderDiff(back.convertToFormat(QImage::Format_RGB32), DrawTile(*plain)), 4) << "scale " << scale;
  }
}

// A group file drawn 1:1 (its 400 x 400 drawing onto a 400 x 400 tile), so
// that a point of the drawing is the same pixel of the tile.
QImage Full(const std::string& file) {
  auto m = LoadBed(file);
  QImage tile = DrawTile(*m, 400, 400);
  Dump("bed-full-" + file, tile);
  return tile;
}

// Each channel within `tol` of the expected colour.
::testing::AssertionResult Near(const QImage& img, int x, int y, QRgb want, int tol = 10) {
  const QRgb got = img.pixel(x, y);
  if (std::abs(qRed(got) - qRed(want)) <= tol && std::abs(qGreen(got) - qGreen(want)) <= tol &&
      std::abs(qBlue(got) - qBlue(want)) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "at (" << x << ", " << y << ") " << std::hex << (got & 0xFFFFFF) << " where "
                                       << (want & 0xFFFFFF) << " was expected";
}

QRgb Bits(uint32_t v) { return qRgb((v >> 16) & 255, (v >> 8) & 255, v & 255); }
uint32_t Val(QRgb c) { return c & 0xFFFFFF; }

}  // namespace

// Which reference each file has and why: README.md in the test bed's folder.
// Files without an entry here are probed below (no independent renderer
// draws their records as the format defines them).
TEST(MetafileTestBed, GroupsMatchTheirReferences) {
  const char* files[] = {"transform.emf", "fonts.emf", "state.wmf", "fonts.wmf", "mapmode-text.wmf"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    auto m = LoadBed(f);
    QImage tile = DrawTile(*m);
    Dump(std::string("bed-") + f, tile);
    QImage ref = LoadFlat(BedDir() + f + ".ref.png");
    ASSERT_FALSE(ref.isNull());
    EXPECT_LE(RenderDiff(tile, ref), kTolerance);
  }
}

// The files against GDI's own rendering of them (Wine's, README.md), at
// the tile size and drawn 1:1 at 400 x 400. A size is left out where Wine
// is known to draw the file's records wrongly there (README.md says which
// and why; probes below cover those records).
TEST(MetafileTestBed, GroupsMatchGdi) {
  struct TCase {
    const char* file;
    bool tile, full;
  };
  const TCase cases[] = {
      {"state.emf", true, true},      {"state.wmf", true, true},    {"transform.emf", true, true},
      {"fonts.emf", true, true},      {"fonts.wmf", true, true},    {"pens.emf", true, true},
      {"pens.wmf", true, true},       {"paths.emf", false, true},   {"rop2.emf", true, true},
      {"rop2.wmf", false, true},      {"blits.emf", false, true},   {"dibs.emf", true, true},
      {"dibs.wmf", true, true},       {"gradient.emf", true, true}, {"regions.emf", true, true},
      {"flood.emf", false, true},     {"flood.wmf", false, true},   {"combined.emf", false, true},
      {"transform.wmf", false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = LoadBed(c.file);
    if (c.tile) {
      const QImage tile = DrawTile(*m);
      Dump(std::string("gdi-tile-") + c.file, tile);
      EXPECT_LE(RenderDiff(tile, LoadFlat(BedDir() + c.file + ".wine.png")), kTolerance) << "tile";
    }
    if (c.full) {
      const QImage full = DrawTile(*m, 400, 400);
      Dump(std::string("gdi-400-") + c.file, full);
      EXPECT_LE(RenderDiff(full, LoadFlat(BedDir() + c.file + ".wine400.png")), kTolerance) << "400 x 400";
    }
  }
}

// The combined WMF sets viewports in device units, which GDI resolves
// against the bitmap it plays into: drawn 1:1, its 1000 x 1000 units onto as
// many pixels, GDI's device units are the file's own.
TEST(MetafileTestBed, CombinedWmfDrawnOneToOneMatchesGdi) {
  auto m = LoadBed("combined.wmf");
  const QImage full = DrawTile(*m, 1000, 1000);
  Dump("gdi-1000-combined.wmf", full);
  EXPECT_LE(RenderDiff(full, LoadFlat(BedDir() + "combined.wmf.wine1000.png")), kTolerance);
}

// The combined file drawn into a tile with a device scale of 4 (the real
// world's file drew nothing there) against GDI's rendering at four times
// the tile size.
TEST(MetafileTestBed, CombinedFileAtDeviceScaleFourMatchesGdi) {
  auto m = LoadBed("combined.emf");
  QImage tile(kTileW * 4, kTileH * 4, QImage::Format_RGB32);
  tile.setDevicePixelRatio(4);
  tile.fill(Qt::white);
  QPainter p(&tile);
  m->Draw(p, QRect(0, 0, kTileW, kTileH));
  p.end();
  tile.setDevicePixelRatio(1);
  Dump("gdi-4x-combined.emf", tile);
  EXPECT_LE(RenderDiff(tile, LoadFlat(BedDir() + "combined.emf.wine4x.png")), kTolerance);
}

// Every ROP2 mode on black, white, red and azure bands: the pen colour
// (0, 200, 100) combined bit by bit with what is below.
TEST(MetafileTestBed, Rop2ModesCombinePenAndDestinationBits) {
  for (const char* f : {"rop2.emf", "rop2.wmf"}) {
    SCOPED_TRACE(f);
    const QImage img = Full(f);
    const uint32_t pen = 0x00C864;
    const uint32_t bands[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x0080FF};
    for (int m = 1; m <= 16; ++m) {
      for (int b = 0; b < 4; ++b) {
        const uint32_t d = bands[b], p = pen;
        uint32_t want = 0;
        switch (m) {
          case 1: want = 0; break;
          case 2: want = ~(d | p); break;
          case 3: want = d & ~p; break;
          case 4: want = ~p; break;
          case 5: want = p & ~d; break;
          case 6: want = ~d; break;
          case 7: want = d ^ p; break;
          case 8: want = ~(d & p); break;
          case 9: want = d & p; break;
          case 10: want = ~(d ^ p); break;
          case 11: want = d; break;
          case 12: want = d | ~p; break;
          case 13: want = p; break;
          case 14: want = p | ~d; break;
          case 15: want = d | p; break;
          case 16: want = 0xFFFFFF; break;
        }
        const int x = static_cast<int>(5 + (m - 1) * 24.5 + 10), y = b * 100 + 50;
        EXPECT_TRUE(Near(img, x, y, Bits(want & 0xFFFFFF), 3)) << "mode " << m;
      }
    }
  }
}

// StretchBlt with each source operation over striped ground, the pattern
// operations, BitBlt through a source transform, MaskBlt and PlgBlt.
TEST(MetafileTestBed, BlitOperationsSourceTransformMaskAndParallelogram) {
  const QImage img = Full("blits.emf");
  const QRgb stripe = qRgb(120, 120, 255), white = qRgb(255, 255, 255);
  auto ground = [&](int x) { return (x % 50) < 25 ? stripe : white; };
  const QRgb red = qRgb(230, 30, 30), green = qRgb(30, 170, 30), blue = qRgb(30, 30, 230);
  const uint32_t rops[] = {0xCC, 0x88, 0xEE, 0x66, 0x33, 0x44, 0xBB, 0x11};
  for (int i = 0; i < 8; ++i) {
    const int cx = 10 + (i % 4) * 95, cy = 10 + (i / 4) * 85;
    // Points in the red quadrant, left of the black diagonal (bitmap row 5,
    // columns 0 to 3), over stripes and over white.
    for (int dx : {2, 6, 10, 14, 18}) {
      const int x = cx + dx, y = cy + 24;
      if ((x % 25) < 4 || (x % 25) > 21) continue;  // stripe edges
      const uint32_t s = Val(red), d = Val(ground(x));
      uint32_t want = 0;
      switch (rops[i]) {
        case 0xCC: want = s; break;
        case 0x88: want = s & d; break;
        case 0xEE: want = s | d; break;
        case 0x66: want = s ^ d; break;
        case 0x33: want = ~s; break;
        case 0x44: want = s & ~d; break;
        case 0xBB: want = ~s | d; break;
        case 0x11: want = ~(s | d); break;
      }
      EXPECT_TRUE(Near(img, x, y, Bits(want & 0xFFFFFF), 12)) << "rop " << std::hex << rops[i];
    }
  }
  // PATCOPY, PATINVERT, DSTINVERT, BLACKNESS, WHITENESS with an orange brush.
  const uint32_t orange = 0xFAA000;
  for (int i = 0; i < 5; ++i) {
    for (int dx : {8, 20, 32, 44, 52}) {
      const int x = 10 + i * 78 + dx, y = 210;
      if ((x % 25) < 3 || (x % 25) > 22) continue;
      const uint32_t d = Val(ground(x));
      const uint32_t want[] = {orange, orange ^ d, ~d & 0xFFFFFF, 0, 0xFFFFFF};
      EXPECT_TRUE(Near(img, x, y, Bits(want[i]), 6)) << "pattern rop " << i;
    }
  }
  // The source transform scales the 16-pixel bitmap onto 64 units.
  EXPECT_TRUE(Near(img, 10 + 48, 250 + 12, green, 20));
  EXPECT_TRUE(Near(img, 10 + 12, 250 + 48, blue, 20));
  // MaskBlt: the mask's black rows (the top quarter) keep the ground.
  EXPECT_TRUE(Near(img, 100 + 42, 250 + 6, ground(142), 20));
  EXPECT_TRUE(Near(img, 100 + 50, 250 + 26, green, 20));
  // PlgBlt: the bitmap's corners on the parallelogram's.
  EXPECT_TRUE(Near(img, 269, 272, red, 30));
  EXPECT_TRUE(Near(img, 350, 317, qRgb(240, 220, 20), 30));
}

TEST(MetafileTestBed, GradientsRunBetweenTheirVertexColours) {
  const QImage img = Full("gradient.emf");
  EXPECT_TRUE(Near(img, 25, 100, qRgb(250, 0, 5), 16));     // horizontal: red at the left
  EXPECT_TRUE(Near(img, 185, 100, qRgb(5, 0, 250), 16));    // blue at the right
  EXPECT_TRUE(Near(img, 105, 100, qRgb(128, 0, 128), 16));  // and between
  EXPECT_TRUE(Near(img, 295, 25, qRgb(250, 253, 0), 16));   // vertical: yellow at the top
  EXPECT_TRUE(Near(img, 295, 175, qRgb(4, 162, 0), 16));    // green at the bottom
  EXPECT_TRUE(Near(img, 200, 320, qRgb(85, 85, 85), 16));   // triangles: the vertices' mean at the centroid
  EXPECT_TRUE(Near(img, 320, 260, qRgb(0, 85, 85), 16));
  EXPECT_TRUE(Near(img, 60, 370, qRgb(220, 25, 20), 30));  // near the red vertex
}

TEST(MetafileTestBed, RegionsFillFramePaintAndInvert) {
  const QImage img = Full("regions.emf");
  EXPECT_TRUE(Near(img, 50, 50, qRgb(220, 40, 40)));  // FillRgn
  EXPECT_TRUE(Near(img, 150, 150, qRgb(220, 40, 40)));
  EXPECT_TRUE(Near(img, 150, 50, qRgb(255, 255, 255)));  // outside both rectangles
  EXPECT_TRUE(Near(img, 300, 60, qRgb(255, 255, 255)));  // FrameRgn leaves the inside
  int framed = 0;                                        // and draws the border
  for (int x = 221; x < 228; ++x)
    for (int y = 30; y < 90; ++y) framed += qBlue(img.pixel(x, y)) > 150 && qRed(img.pixel(x, y)) < 100;
  EXPECT_GT(framed, 20);
  EXPECT_TRUE(Near(img, 50, 210, qRgb(40, 170, 60)));     // PaintRgn, outside the inverted area
  EXPECT_TRUE(Near(img, 150, 250, qRgb(215, 85, 195)));   // InvertRgn over it
  EXPECT_TRUE(Near(img, 200, 250, qRgb(0, 0, 0)));        // over white
  EXPECT_TRUE(Near(img, 200, 350, qRgb(255, 255, 255)));  // over black
  EXPECT_TRUE(Near(img, 340, 280, qRgb(0, 0, 0)));        // second rectangle, over white
}

TEST(MetafileTestBed, NestedStateAndEveryClipKind) {
  const QImage img = Full("state.emf");
  const QRgb ground = qRgb(235, 235, 235);
  EXPECT_TRUE(Near(img, 50, 50, qRgb(250, 200, 0)));    // clip (hole included) moved by OffsetClipRgn
  EXPECT_TRUE(Near(img, 30, 30, qRgb(220, 40, 40)));    // out of the moved clip
  EXPECT_TRUE(Near(img, 90, 90, qRgb(220, 40, 40)));    // the moved hole
  EXPECT_TRUE(Near(img, 150, 100, qRgb(40, 40, 200)));  // the excluded rectangle's surroundings
  EXPECT_TRUE(Near(img, 100, 100, qRgb(220, 40, 40)));  // the excluded rectangle
  EXPECT_TRUE(Near(img, 140, 165, qRgb(0, 150, 60)));   // RestoreDC(-2) back to the first clip
  EXPECT_TRUE(Near(img, 140, 190, ground));             // which still holds
  EXPECT_TRUE(Near(img, 240, 40, qRgb(0, 120, 200)));   // region: a minus b
  EXPECT_TRUE(Near(img, 280, 80, ground));              // a and b: out of both XOR and DIFF
  EXPECT_TRUE(Near(img, 300, 120, qRgb(150, 0, 150)));  // b only: XOR
  EXPECT_TRUE(Near(img, 250, 170, qRgb(0, 120, 200)));  // OR'ed rectangle
  EXPECT_TRUE(Near(img, 100, 288, qRgb(200, 60, 0)));   // path clip AND rectangle
  EXPECT_TRUE(Near(img, 200, 288, ground));             // cut by the rectangle
  EXPECT_TRUE(Near(img, 40, 240, ground));              // outside the ellipse
  EXPECT_TRUE(Near(img, 290, 350, qRgb(20, 20, 20)));   // meta region AND clip
  EXPECT_TRUE(Near(img, 220, 350, ground));
  EXPECT_TRUE(Near(img, 360, 350, ground));
  EXPECT_TRUE(Near(img, 350, 230, qRgb(255, 140, 200)));  // after RestoreDC: no clip
}

TEST(MetafileTestBed, PathRecordsWidenFlattenAbortAndText) {
  const QImage img = Full("paths.emf");
  EXPECT_TRUE(Near(img, 300, 230, qRgb(0, 150, 80)));  // widened line, filled
  EXPECT_TRUE(Near(img, 300, 222, qRgb(0, 150, 80)));  // as wide as the pen
  EXPECT_TRUE(Near(img, 300, 250, qRgb(255, 255, 255)));
  EXPECT_TRUE(Near(img, 250, 290, qRgb(0, 150, 80)));     // flattened ellipse
  EXPECT_TRUE(Near(img, 200, 200, qRgb(255, 255, 255)));  // the aborted path filled nothing
  EXPECT_TRUE(Near(img, 50, 80, qRgb(90, 170, 250)));     // lines, bezier and arc, filled
  EXPECT_TRUE(Near(img, 110, 140, qRgb(255, 255, 255)));  // the arc's side cut out
  EXPECT_TRUE(Near(img, 330, 60, qRgb(250, 150, 40)));    // PolyDraw
  int yellow = 0, purple = 0;                             // text in a path: filled and stroked
  for (int y = 320; y < 398; ++y)
    for (int x = 20; x < 200; ++x) {
      const QRgb c = img.pixel(x, y);
      yellow += qRed(c) > 220 && qGreen(c) > 190 && qBlue(c) < 60;
      purple += qRed(c) > 90 && qRed(c) < 150 && qGreen(c) < 40 && qBlue(c) > 90;
    }
  EXPECT_GT(yellow, 800);
  EXPECT_GT(purple, 200);
}

// Flood fills read back what the picture has drawn so far (here into an
// image): up to a border colour, and over a surface colour.
TEST(MetafileTestBed, FloodFillsStopAtTheBorderAndKeepToTheSurface) {
  for (const char* f : {"flood.emf", "flood.wmf"}) {
    SCOPED_TRACE(f);
    const QImage img = Full(f);
    EXPECT_TRUE(Near(img, 100, 40, qRgb(0, 180, 60)));  // inside the ring
    EXPECT_TRUE(Near(img, 40, 100, qRgb(0, 180, 60)));
    EXPECT_TRUE(Near(img, 100, 100, qRgb(255, 255, 255)));  // inside the inner square: beyond a border
    EXPECT_TRUE(Near(img, 10, 10, qRgb(255, 255, 255)));    // outside the ring
    EXPECT_TRUE(Near(img, 200, 300, qRgb(255, 255, 255)));
    EXPECT_TRUE(Near(img, 240, 160, qRgb(250, 140, 0)));  // the blue surface refilled
    EXPECT_TRUE(Near(img, 300, 100, qRgb(255, 255, 0)));  // the yellow square kept
  }
}

// At the tile size the ring's border is a pixel or two wide: drawn with
// antialiasing it would hold hardly a pixel of the border colour and the
// fill would run out over the whole tile.
TEST(MetafileTestBed, FloodFillStaysInsideAThinBorderAtTheTileSize) {
  for (const char* f : {"flood.emf", "flood.wmf"}) {
    SCOPED_TRACE(f);
    auto m = LoadBed(f);
    const QImage img = DrawTile(*m);
    auto at = [&](int x, int y) { return QPoint(x * kTileW / 400, y * kTileH / 400); };
    const struct {
      QPoint p;
      QRgb want;
    } probes[] = {
        {at(100, 40), qRgb(0, 180, 60)},     {at(40, 100), qRgb(0, 180, 60)},  // inside the ring
        {at(100, 100), qRgb(255, 255, 255)}, {at(10, 10), qRgb(255, 255, 255)}, {at(200, 300), qRgb(255, 255, 255)},
        {at(240, 160), qRgb(250, 140, 0)},   {at(300, 100), qRgb(255, 255, 0)},
    };
    for (const auto& pr : probes) EXPECT_TRUE(Near(img, pr.p.x(), pr.p.y(), pr.want));
  }
}

// Pattern brushes start at the brush origin: the second rectangle's pattern
// is the first one's moved by (4, 4).
TEST(MetafileTestBed, BrushOriginMovesThePattern) {
  const QImage img = Full("pens.emf");
  int same = 0, unshifted = 0, n = 0;
  for (int y = 270; y < 370; y += 3)
    for (int x = 140; x < 220; x += 3) {
      ++n;
      same += img.pixel(x, y) == img.pixel(x - 4 - 112, y - 4);
      unshifted += img.pixel(x, y) == img.pixel(x - 112, y);
    }
  EXPECT_EQ(same, n);
  EXPECT_LT(unshifted, n / 2);
}

// Palette-index bitmaps take their colours from the selected logical palette.
TEST(MetafileTestBed, PaletteIndexBitmapsUseTheSelectedPalette) {
  {
    const QImage img = Full("dibs.emf");
    EXPECT_TRUE(Near(img, 205 + 12, 150 + 12, qRgb(230, 30, 30), 12));  // index 0 (top left in the picture)
    EXPECT_TRUE(Near(img, 205 + 48, 150 + 12, qRgb(30, 170, 30), 12));
    EXPECT_TRUE(Near(img, 205 + 12, 150 + 48, qRgb(30, 30, 230), 12));
    EXPECT_TRUE(Near(img, 205 + 48, 150 + 48, qRgb(240, 220, 20), 12));
  }
  {
    const QImage img = Full("dibs.wmf");
    EXPECT_TRUE(Near(img, 260 + 12, 90 + 12, qRgb(230, 30, 30), 12));
    EXPECT_TRUE(Near(img, 260 + 48, 90 + 48, qRgb(240, 220, 20), 12));
  }
}
// The strings, their opaque background and their advances, in both formats
// (the reference comparison alone would let a missing word of the WMF pass),
// and in the combined files' first text cell, where the groups before it
// have left other colours and modes behind (the cell is drawn at the same
// scale: 200 of the file's 1000 units on 400 pixels).
TEST(MetafileTestBed, TextDrawsStringsBackgroundsAndAdvances) {
  struct TCase {
    const char* file;
    int size;     // of the tile
    QPoint cell;  // where the text group lies on it
  };
  const TCase cases[] = {{"fonts.emf", 400, {0, 0}},
                         {"fonts.wmf", 400, {0, 0}},
                         {"combined.emf", 2000, {800, 0}},
                         {"combined.wmf", 2000, {800, 0}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = LoadBed(c.file);
    const QImage img = DrawTile(*m, c.size, c.size).copy(QRect(c.cell, QSize(400, 400)));
    Dump(std::string("text-") + c.file, img);
    auto count = [&](QRect area, auto pred) {
      int n = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += pred(img.pixel(x, y));
      return n;
    };
    auto near = [](QRgb c, int r, int g, int b) {
      return std::abs(qRed(c) - r) < 40 && std::abs(qGreen(c) - g) < 40 && std::abs(qBlue(c) - b) < 40;
    };
    // "Opaque" on its yellow background, "Box" on light blue (a rectangle in
    // the EMF, the text cell in the WMF).
    EXPECT_GT(count(QRect(20, 130, 120, 40), [&](QRgb c) { return near(c, 250, 230, 60); }), 1000);
    EXPECT_GT(count(QRect(20, 130, 120, 40), [&](QRgb c) { return near(c, 0, 0, 160); }), 150);
    EXPECT_GT(count(QRect(220, 130, 170, 40), [&](QRgb c) { return near(c, 140, 220, 255); }), 800);
    // "WIDE" spread by its advances over 180 units: its last letter lies
    // past where the font's own advances would end.
    EXPECT_GT(count(QRect(20, 190, 60, 30), [&](QRgb c) { return near(c, 0, 120, 0); }), 40);
    EXPECT_GT(count(QRect(150, 190, 50, 30), [&](QRgb c) { return near(c, 0, 120, 0); }), 40);
    // The rotated words in dark red, at the bottom right.
    EXPECT_GT(count(QRect(230, 300, 170, 100), [&](QRgb c) { return near(c, 160, 0, 0); }), 150);
  }
}

// GDI stretches a bitmap by repeating its pixels and averages them only in
// HALFTONE mode: a two-pixel bitmap (red, blue) stretched over 100 pixels
// stays two hard-edged halves unless the file asks for HALFTONE.
TEST(MetafileTestBed, StretchedBitmapsAreSmoothedOnlyInHalftoneMode) {
  struct TCase {
    const char* name;
    int mode;  // 0: no SetStretchBltMode record
    bool smooth;
  };
  const TCase cases[] = {{"default", 0, false}, {"COLORONCOLOR", 3, false}, {"HALFTONE", 4, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEmfWriter w;
    if (c.mode) w.Rec(21, {static_cast<uint32_t>(c.mode)});  // EMR_SETSTRETCHBLTMODE
    std::string bmi;
    for (uint32_t v : {40u, 2u, 2u}) Put32(bmi, v);
    Put16(bmi, 1);
    Put16(bmi, 24);
    for (int i = 0; i < 6; ++i) Put32(bmi, 0);
    std::string bits;
    for (int row = 0; row < 2; ++row) {
      for (int v : {0, 0, 255, 255, 0, 0, 0, 0}) bits += static_cast<char>(v);  // red, blue (B, G, R), padding
    }
    std::string rec;
    for (uint32_t v : {0u, 0u, 99u, 99u, 0u, 0u, 0u, 0u, 2u, 2u}) Put32(rec, v);
    const uint32_t offBmi = 8 + 72, offBits = offBmi + static_cast<uint32_t>(bmi.size());
    for (uint32_t v : {offBmi, static_cast<uint32_t>(bmi.size()), offBits, static_cast<uint32_t>(bits.size()), 0u,
                       0x00CC0020u, 100u, 100u})
      Put32(rec, v);
    w.Raw(81, rec + bmi + bits);  // EMR_STRETCHDIBITS
    TMetafile m;
    m.LoadFromBytes(Bytes(w.Bytes()));
    const QImage img = DrawTile(m, 100, 100);
    int blended = 0;
    for (int x = 0; x < 100; ++x) {
      const QRgb px = img.pixel(x, 50) & 0xFFFFFF;
      blended += px != 0xFF0000 && px != 0x0000FF;
    }
    EXPECT_TRUE(Near(img, 20, 50, qRgb(255, 0, 0), 2));
    EXPECT_TRUE(Near(img, 80, 50, qRgb(0, 0, 255), 2));
    if (c.smooth)
      EXPECT_GT(blended, 10);
    else
      EXPECT_LE(blended, 1);
  }
}

// A font under a mapping that scales y twice as much as x ("Tall" in
// fonts.emf, a record in GDI's compatible mode): its height follows y, its
// characters keep their proportions and only their advances follow x, as
// in GDI's rendering of the file.
TEST(MetafileTestBed, CompatibleTextKeepsItsProportionsUnderAnAnisotropicMapping) {
  const QRect area(10, 330, 80, 50);
  const QImage ours = Full("fonts.emf").copy(area);
  const QImage gdi = LoadFlat(BedDir() + "fonts.emf.wine400.png").copy(area);
  auto ink = [](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += qGray(img.pixel(x, y)) < 128;
    return n;
  };
  const int want = ink(gdi);
  ASSERT_GT(want, 200);
  EXPECT_NEAR(ink(ours), want, want / 5);
  EXPECT_LE(RenderDiff(ours, gdi), kTolerance);
}

// Records whose contents GDI reads leniently (README.md in the test bed's
// folder): each file loads, draws what inkscape draws, and loses only the
// record GDI cannot use either. inkscape reads a Bitmap16's rows bottom-up,
// where GDI keeps a device-dependent bitmap's rows top-down, so for those two
// files inkscape's picture is compared upside down (the bitmap sits in the
// middle of a plain picture). inkscape also takes the short Bitmap16's rows
// 30 bytes apart (two-byte alignment) where its WidthBytes says 32, which
// skews its picture by two thirds of a pixel a row and draws a tenth row
// out of the ninth: that file is allowed 18. The probes are in the 400 x
// 400 drawing.
TEST(MetafileTestBed, LenientRecordsDrawAsGdiReadsThem) {
  struct TProbe {
    int x, y;
    QRgb colour;
  };
  struct TCase {
    const char* file;
    int skipped;
    bool flipRef;
    double tolerance;
    std::vector<TProbe> probes;
  };
  const QRgb red = qRgb(230, 30, 30), green = qRgb(30, 170, 30), blue = qRgb(30, 30, 230), ground = qRgb(200, 200, 255);
  const TCase cases[] = {
      // 100 colours where 8 bits imply 256: entry 10 blue, entry 60 green,
      // index 150 (the bottom two rows) black.
      {"lenient-colour-table.emf",
       0,
       false,
       kTolerance,
       {{100, 100, qRgb(220, 30, 30)}, {240, 250, qRgb(0, 0, 255)}, {340, 250, qRgb(0, 160, 0)}, {290, 370, 0}}},
      // Nine rows of ten are there: the tenth is not drawn.
      {"lenient-bitmap16-short.wmf",
       0,
       true,
       18,
       {{155, 95, red}, {305, 95, green}, {95, 305, blue}, {200, 336, ground}}},
      {"lenient-bitmap16-16bpp.wmf",
       0,
       true,
       kTolerance,
       {{155, 95, red}, {305, 95, green}, {95, 305, blue}, {305, 336, qRgb(240, 220, 20)}}},
      // The pattern's zero bits take the text colour.
      {"lenient-pattern-brush.wmf", 0, false, kTolerance, {{200, 200, qRgb(0, 0, 200)}, {60, 340, qRgb(0, 0, 200)}}},
      // The region is left out; selected as the clip, its slot clips nothing.
      {"lenient-odd-region.wmf", 1, false, kTolerance, {{75, 75, qRgb(220, 30, 30)}, {200, 200, qRgb(220, 30, 30)}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = LoadBed(c.file);
    EXPECT_EQ(m->SkippedRecords(), c.skipped);
    const QImage tile = DrawTile(*m);
    Dump(std::string("bed-") + c.file, tile);
    QImage ref = LoadFlat(BedDir() + c.file + ".ref.png");
    ASSERT_FALSE(ref.isNull());
    if (c.flipRef) ref = FlipY(ref);
    EXPECT_LE(RenderDiff(tile, ref), c.tolerance);
    const QImage full = Full(c.file);
    for (const TProbe& p : c.probes) EXPECT_TRUE(Near(full, p.x, p.y, p.colour, 12));
  }
}
