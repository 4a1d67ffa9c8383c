// The metafile player: the fixtures against inkscape's renderings of the
// same files, header facts, and single records pinned by small hand-made
// files drawn 1:1 into a 100 x 100 tile.
#include <gtest/gtest.h>

#include <QDir>
#include <cstdlib>

#include "core/errors.h"
#include "graphics_test_util.h"

using namespace gt;

namespace {

struct TFixture {
  const char* file;
  bool enhanced;
  int width, height;  // pixels at 96 dpi, from the header
};

// Made by inkscape and LibreOffice from the SVGs beside them (README there).
// inkscape's EMF frame is 3699 x 3499 hundredths of a millimetre, its WMF
// bounding box 1711 x 1611 at 1200 per inch; LibreOffice's files are
// 3362 x 3151 hundredths of a millimetre and 3363 x 3152 at 2540 per inch
// (the bezier drawing, whose page LibreOffice trims, a little less).
const TFixture kFixtures[] = {
    {"shapes-inkscape.emf", true, 140, 132},    {"shapes-inkscape.wmf", false, 137, 129},
    {"shapes-libreoffice.emf", true, 127, 119}, {"shapes-libreoffice.wmf", false, 127, 119},
    {"text-inkscape.emf", true, 140, 132},      {"text-inkscape.wmf", false, 137, 129},
    {"text-libreoffice.emf", true, 127, 119},   {"text-libreoffice.wmf", false, 127, 119},
    {"clip-inkscape.emf", true, 140, 132},      {"clip-inkscape.wmf", false, 137, 129},
    {"clip-libreoffice.emf", true, 127, 119},   {"clip-libreoffice.wmf", false, 127, 119},
    {"bezier-inkscape.emf", true, 140, 132},    {"bezier-inkscape.wmf", false, 137, 129},
    {"bezier-libreoffice.emf", true, 126, 118}, {"bezier-libreoffice.wmf", false, 126, 118},
    {"image-inkscape.emf", true, 140, 132},     {"image-inkscape.wmf", false, 137, 129},
    {"image-libreoffice.emf", true, 127, 119},  {"image-libreoffice.wmf", false, 127, 119},
};

// Mean absolute difference (0..255 per channel, after a light blur) allowed
// between our drawing and inkscape's. Files we draw as inkscape does score
// 0.1 to 3 (anti-aliasing, font hinting, dash lengths); LibreOffice's EMFs
// score up to about 10 because inkscape frames them 2.5% smaller (see the
// fixtures' README). A drawing upside down scores 27 to 90, one with red and
// blue swapped 30 to 80 on the fixtures checked for it below, and a picture
// missing one of its shapes (the triangle of shapes.svg) about 15.
constexpr double kTolerance = 12;

void Dump(const std::string& name, const QImage& img) {
  if (const char* dir = std::getenv("PT_METAFILE_DUMP")) img.save(QString("%1/%2.png").arg(dir, name.c_str()));
}

std::unique_ptr<TMetafile> Load(const std::string& bytes) {
  auto m = std::make_unique<TMetafile>();
  m->LoadFromBytes(Bytes(bytes));
  return m;
}

}  // namespace

TEST(MetafileRender, EveryFixtureMatchesInkscapesRendering) {
  for (const TFixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    TMetafile m;
    ASSERT_NO_THROW(m.LoadFromBytes(Bytes(ReadAll(MetafileDir() + f.file))));
    QImage ref = LoadFlat(MetafileDir() + f.file + ".ref.png");
    ASSERT_FALSE(ref.isNull());
    QImage tile = DrawTile(m);
    Dump(f.file, tile);
    EXPECT_LE(RenderDiff(tile, ref), kTolerance);
  }
}

TEST(MetafileRender, ComparisonCatchesFlippedAndSwappedDrawings) {
  // Pictures neither symmetric top to bottom nor in red and blue.
  for (const char* file :
       {"shapes-inkscape.emf", "shapes-libreoffice.wmf", "image-inkscape.wmf", "image-libreoffice.emf"}) {
    SCOPED_TRACE(file);
    TMetafile m;
    m.LoadFromBytes(Bytes(ReadAll(MetafileDir() + file)));
    QImage ref = LoadFlat(MetafileDir() + file + ".ref.png");
    QImage tile = DrawTile(m);
    EXPECT_GT(RenderDiff(FlipY(tile), ref), kTolerance);
    EXPECT_GT(RenderDiff(SwapRedBlue(tile), ref), kTolerance);
  }
  // And a drawing of another fixture is far off too.
  TMetafile shapes, text;
  shapes.LoadFromBytes(Bytes(ReadAll(MetafileDir() + "shapes-inkscape.emf")));
  EXPECT_GT(RenderDiff(DrawTile(shapes), LoadFlat(MetafileDir() + "text-inkscape.emf.ref.png")), kTolerance);
}

TEST(MetafileHeader, SizesAndKindsOfTheFixtures) {
  for (const TFixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    TMetafile m;
    EXPECT_TRUE(m.Empty());
    m.LoadFromBytes(Bytes(ReadAll(MetafileDir() + f.file)));
    EXPECT_FALSE(m.Empty());
    EXPECT_EQ(m.Enhanced(), f.enhanced);
    EXPECT_EQ(m.Width(), f.width);
    EXPECT_EQ(m.Height(), f.height);
    ASSERT_TRUE(m.Source());
    EXPECT_EQ(m.Source()->size(), ReadAll(MetafileDir() + f.file).size());
  }
}

TEST(MetafileHeader, WmfWithoutPlaceableHeaderIsFramedByItsWindow) {
  // The same file minus its 22-byte placeable header: LibreOffice sets the
  // window to 3363 x 3152 units, which we show at most 1024 pixels wide.
  const std::string whole = ReadAll(MetafileDir() + "shapes-libreoffice.wmf");
  auto m = Load(whole.substr(22));
  EXPECT_FALSE(m->Enhanced());
  EXPECT_EQ(m->Width(), 1024);
  EXPECT_EQ(m->Height(), 960);
  EXPECT_LE(RenderDiff(DrawTile(*m), LoadFlat(MetafileDir() + "shapes-libreoffice.wmf.ref.png")), kTolerance);
}

TEST(MetafileHeader, WmfWithoutPlaceableHeaderOrWindowIsFramedByItsDrawing) {
  TWmfWriter w;
  w.Rec(0x02FC, {0, 0x0000FF, 0, 0});  // red brush
  w.Rec(0x012D, {0});
  w.Rec(0x041B, {70, 90, 20, 10});  // rectangle (10,20)-(90,70)
  auto m = Load(w.Bytes(false));
  EXPECT_EQ(m->Width(), 80);
  EXPECT_EQ(m->Height(), 50);
  QImage t = DrawTile(*m, 100, 100);
  EXPECT_EQ(At(t, 50, 50), 0xFF0000u);
}

TEST(MetafileHeader, EmfHeaderOf88BytesAndTheLargerOnes) {
  // LibreOffice writes 108 bytes, inkscape 232 and 236 (with a description).
  // The smallest header (no pixel format, no micrometres) still loads; its
  // reference device is then taken from the whole millimetres.
  std::string emf = ReadAll(MetafileDir() + "shapes-libreoffice.emf");
  ASSERT_EQ(Get32(emf, 4), 108u);
  std::string small = emf.substr(0, 88) + emf.substr(108);
  Set32(small, 4, 88);
  Set32(small, 48, static_cast<uint32_t>(small.size()));
  auto m = Load(small);
  EXPECT_TRUE(m->Enhanced());
  EXPECT_EQ(m->Width(), 127);
  EXPECT_EQ(m->Height(), 119);
  EXPECT_LE(RenderDiff(DrawTile(*m), LoadFlat(MetafileDir() + "shapes-libreoffice.emf.ref.png")), 4);
  EXPECT_EQ(Get32(ReadAll(MetafileDir() + "text-inkscape.emf"), 4), 232u);
}

TEST(MetafileHeader, EmfWithoutFrameUsesItsBounds) {
  TEmfWriter w;
  w.frameMm = 0;  // empty frame: the bounds (0,0)-(99,99) device pixels
  auto m = Load(w.Bytes());
  EXPECT_EQ(m->Width(), 378);  // 100 mm at 96 dpi
  EXPECT_EQ(m->Height(), 378);
}

// ---- single records, EMF ----------------------------------------------------

namespace {

// Brush `ih` solid in colour `c`.
void Brush(TEmfWriter& w, uint32_t ih, uint32_t c) { w.Rec(39, {ih, 0, c, 0}); }
void NullPen(TEmfWriter& w) { w.Rec(37, {0x80000008u}); }
void Rect(TEmfWriter& w, int l, int t, int r, int b) {
  w.Rec(43, {static_cast<uint32_t>(l), static_cast<uint32_t>(t), static_cast<uint32_t>(r), static_cast<uint32_t>(b)});
}
uint32_t U(int v) { return static_cast<uint32_t>(v); }
QImage Draw100(const std::string& bytes) {
  auto m = Load(bytes);
  return DrawTile(*m, 100, 100);
}
constexpr QRgb kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
constexpr uint32_t cRed = 0x0000FF, cGreen = 0x00FF00, cBlue = 0xFF0000;  // COLORREF

}  // namespace

TEST(MetafileRecords, MapModesPlaceTheSameRectangle) {
  struct TCase {
    int mode;
    int l, t, r, b;  // logical rectangle that lands on device (20,20)-(50,50)
  };
  // Device: 1 pixel per millimetre. Metric modes have y pointing up.
  const TCase cases[] = {
      {1, 20, 20, 50, 50},            // MM_TEXT
      {2, 200, -200, 500, -500},      // MM_LOMETRIC, 0.1 mm
      {3, 2000, -2000, 5000, -5000},  // MM_HIMETRIC, 0.01 mm
      {4, 79, -79, 197, -197},        // MM_LOENGLISH, 0.01 inch
      {5, 787, -787, 1969, -1969},    // MM_HIENGLISH, 0.001 inch
      {6, 1134, -1134, 2835, -2835},  // MM_TWIPS, 1/1440 inch
      {7, 400, 400, 1000, 1000},      // MM_ISOTROPIC, window 1000 x 2000 -> 0.05
      {8, 200, 400, 500, 1000},       // MM_ANISOTROPIC, window 1000 x 2000
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TEmfWriter w;
    Brush(w, 1, cRed);
    w.Rec(37, {1});
    NullPen(w);
    w.Rec(17, {U(c.mode)});
    w.Rec(9, {1000, 2000});  // window ext
    w.Rec(11, {100, 100});   // viewport ext
    Rect(w, c.l, c.t, c.r, c.b);
    QImage t = Draw100(w.Bytes());
    EXPECT_EQ(At(t, 35, 35), kRed);
    EXPECT_EQ(At(t, 22, 48), kRed);
    EXPECT_EQ(At(t, 15, 15), kWhite);
    EXPECT_EQ(At(t, 55, 55), kWhite);
  }
}

TEST(MetafileRecords, WorldTransformAndItsMultiplicationOrder) {
  auto f = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  };
  TEmfWriter w;
  Brush(w, 1, cBlue);
  w.Rec(37, {1});
  NullPen(w);
  w.Rec(35, {f(2), f(0), f(0), f(2), f(0), f(0)});     // scale 2
  w.Rec(36, {f(1), f(0), f(0), f(1), f(5), f(5), 2});  // left-multiply a shift by 5
  Rect(w, 5, 5, 20, 20);                               // (5+5)*2 .. (20+5)*2
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 22, 22), kBlue);
  EXPECT_EQ(At(t, 48, 48), kBlue);
  EXPECT_EQ(At(t, 17, 17), kWhite);
  EXPECT_EQ(At(t, 53, 53), kWhite);
}

TEST(MetafileRecords, SaveAndRestoreWithRelativeIndexes) {
  TEmfWriter w;
  Brush(w, 1, cRed);
  Brush(w, 2, cGreen);
  Brush(w, 3, cBlue);
  NullPen(w);
  w.Rec(37, {1});
  w.Rec(33, {});  // save: red
  w.Rec(37, {2});
  w.Rec(33, {});  // save: green
  w.Rec(37, {3});
  Rect(w, 0, 0, 30, 30);  // blue
  w.Rec(34, {U(-1)});
  Rect(w, 30, 0, 60, 30);  // green
  w.Rec(33, {});
  w.Rec(37, {3});
  w.Rec(34, {U(-2)});  // back past the green save to red
  Rect(w, 60, 0, 90, 30);
  w.Rec(34, {U(-5)});      // more than were saved: ignored
  Rect(w, 0, 40, 30, 70);  // still red
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 15, 15), kBlue);
  EXPECT_EQ(At(t, 45, 15), kGreen);
  EXPECT_EQ(At(t, 75, 15), kRed);
  EXPECT_EQ(At(t, 15, 55), kRed);
}

TEST(MetafileRecords, Rop2NotCopyPenAndNop) {
  TEmfWriter w;
  Brush(w, 1, cRed);
  w.Rec(37, {1});
  NullPen(w);
  w.Rec(20, {4});  // R2_NOTCOPYPEN
  Rect(w, 0, 0, 50, 50);
  w.Rec(20, {11});  // R2_NOP
  Rect(w, 50, 50, 100, 100);
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 25, 25), 0x00FFFFu);  // not red = cyan
  EXPECT_EQ(At(t, 75, 75), kWhite);
}

TEST(MetafileRecords, HatchBrushWithOpaqueAndTransparentBackground) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    TEmfWriter w;
    w.Rec(39, {1, 2, cBlue, 4});  // BS_HATCHED, HS_CROSS
    w.Rec(37, {1});
    NullPen(w);
    w.Rec(18, {U(mode)});
    w.Rec(25, {0x00FFFF});  // yellow background
    Rect(w, 0, 0, 100, 100);
    QImage t = Draw100(w.Bytes());
    int blue = 0, yellow = 0, white = 0;
    for (int y = 10; y < 90; ++y)
      for (int x = 10; x < 90; ++x) {
        QRgb c = At(t, x, y);
        blue += c == kBlue, yellow += c == 0xFFFF00u, white += c == kWhite;
      }
    EXPECT_GT(blue, 400);
    EXPECT_GT(blue, 0);
    if (mode == 2)
      EXPECT_GT(yellow, 3000);
    else
      EXPECT_GT(white, 3000);
    EXPECT_EQ(mode == 2 ? white : yellow, 0);
  }
}

TEST(MetafileRecords, ClipRectanglesAndRegions) {
  TEmfWriter w;
  Brush(w, 1, cRed);
  w.Rec(37, {1});
  NullPen(w);
  w.Rec(30, {0, 0, 50, 100});  // intersect
  w.Rec(29, {0, 0, 50, 30});   // exclude
  Rect(w, 0, 0, 100, 100);
  // A region: copy (60,0)-(100,40), then OR (60,60)-(100,100).
  auto region = [](int l, int t, int r, int b) {
    std::string s;
    for (uint32_t v : {32u, 1u, 1u, 16u, U(l), U(t), U(r), U(b), U(l), U(t), U(r), U(b)}) Put32(s, v);
    return s;
  };
  std::string sel;
  Put32(sel, 48);
  Put32(sel, 5);  // RGN_COPY
  w.Raw(75, sel + region(60, 0, 100, 40));
  sel.clear();
  Put32(sel, 48);
  Put32(sel, 2);  // RGN_OR
  w.Raw(75, sel + region(60, 60, 100, 100));
  Brush(w, 2, cGreen);
  w.Rec(37, {2});
  Rect(w, 0, 0, 100, 100);
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 25, 60), kRed);
  EXPECT_EQ(At(t, 25, 15), kWhite);  // excluded
  EXPECT_EQ(At(t, 55, 50), kWhite);  // between the regions
  EXPECT_EQ(At(t, 80, 20), kGreen);
  EXPECT_EQ(At(t, 80, 80), kGreen);
  EXPECT_EQ(At(t, 80, 50), kWhite);
}

TEST(MetafileRecords, PathsFillClipAndAbort) {
  TEmfWriter w;
  Brush(w, 1, cRed);
  w.Rec(37, {1});
  NullPen(w);
  w.Rec(59, {});        // begin path
  w.Rec(27, {10, 10});  // move
  w.Rec(54, {90, 10});  // line
  w.Rec(54, {10, 90});
  w.Rec(61, {});                // close figure
  w.Rec(60, {});                // end path
  w.Rec(62, {0, 0, 100, 100});  // fill path
  w.Rec(59, {});
  Rect(w, 60, 60, 95, 95);
  w.Rec(60, {});
  w.Rec(68, {});  // abort: nothing drawn
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 25, 25), kRed);
  EXPECT_EQ(At(t, 80, 80), kWhite);
  EXPECT_EQ(At(t, 70, 50), kWhite);  // beyond the hypotenuse
}

TEST(MetafileRecords, PieFollowsTheArcDirection) {
  for (int dir : {1, 2}) {
    SCOPED_TRACE(dir);
    TEmfWriter w;
    Brush(w, 1, cRed);
    w.Rec(37, {1});
    NullPen(w);
    w.Rec(57, {U(dir)});
    w.Rec(47, {0, 0, 100, 100, 100, 50, 50, 0});  // from 3 o'clock to 12 o'clock
    QImage t = Draw100(w.Bytes());
    EXPECT_EQ(At(t, 70, 30), dir == 1 ? kRed : kWhite);
    EXPECT_EQ(At(t, 30, 70), dir == 1 ? kWhite : kRed);
  }
}

TEST(MetafileRecords, BezierIn16And32BitFormsDrawAlike) {
  TEmfWriter a, b;
  for (TEmfWriter* w : {&a, &b}) {
    w->Rec(38, {1, 0, 6, 0, cBlue});  // pen 6 wide
    w->Rec(37, {1});
  }
  a.Rec(2, {0, 0, 100, 100, 4, 10, 90, 30, 10, 70, 10, 90, 90});
  b.Rec(85, {0, 0, 100, 100, 4, 10 | (90u << 16), 30 | (10u << 16), 70 | (10u << 16), 90 | (90u << 16)});
  QImage ta = Draw100(a.Bytes()), tb = Draw100(b.Bytes());
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(At(ta, 50, 32), kBlue);  // the curve's top
  EXPECT_EQ(At(ta, 50, 60), kWhite);
}

TEST(MetafileRecords, TextRotatesWithTheEscapement) {
  for (int esc : {0, 900}) {
    SCOPED_TRACE(esc);
    TEmfWriter w;
    std::string font;
    Put32(font, 1);
    for (uint32_t v : {U(-20), 0u, U(esc), U(esc), 700u}) Put32(font, v);
    Put32(font, 0);  // italic, underline, strikeout, charset
    Put32(font, 0);
    for (char c : std::string("DejaVu Sans")) Put16(font, static_cast<uint8_t>(c));
    font.resize(4 + 92, '\0');
    w.Raw(82, font);
    w.Rec(37, {1});
    w.Rec(22, {24});  // TA_BASELINE
    w.Rec(18, {1});   // transparent
    std::string text;
    for (uint32_t v : {0u, 0u, 100u, 100u, 1u}) Put32(text, v);
    Put32(text, 0x3F800000);
    Put32(text, 0x3F800000);
    for (uint32_t v : {50u, 50u, 4u, 76u, 0u, 0u, 0u, 100u, 100u, 0u}) Put32(text, v);
    for (char c : std::string("WWWW")) Put16(text, static_cast<uint8_t>(c));
    w.Raw(84, text);
    QImage t = Draw100(w.Bytes());
    int x0 = 100, x1 = -1, y0 = 100, y1 = -1;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x)
        if (qGray(t.pixel(x, y)) < 128)
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    ASSERT_GE(x1, 0) << "no text drawn";
    if (esc == 0) {
      EXPECT_GT(x1 - x0, 2 * (y1 - y0));  // wide
      EXPECT_GE(x0, 49);
      EXPECT_LE(y1, 51);  // above the baseline
    } else {
      EXPECT_GT(y1 - y0, 2 * (x1 - x0));  // tall, running upwards from the reference
      EXPECT_LE(y1, 51);
      EXPECT_LE(x1, 51);
    }
  }
}

// ---- bitmaps ----------------------------------------------------------------

namespace {

// A 2 x 2 bitmap, drawn over the whole tile: quadrants in `want` order
// top-left, top-right, bottom-left, bottom-right.
struct TDibCase {
  const char* name;
  std::string bmi, bits;
};

std::string Info(int w, int h, int bpp, uint32_t compression, uint32_t colours) {
  std::string s;
  for (uint32_t v : {40u, U(w), U(h)}) Put32(s, v);
  Put16(s, 1);
  Put16(s, static_cast<uint32_t>(bpp));
  for (uint32_t v : {compression, 0u, 0u, 0u, colours, 0u}) Put32(s, v);
  return s;
}
std::string Palette(std::initializer_list<uint32_t> rgb) {
  std::string s;
  for (uint32_t c : rgb) Put32(s, c);  // 0x00RRGGBB as B, G, R, 0
  return s;
}
std::string Bytes8(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

}  // namespace

TEST(MetafileRecords, StretchDIBitsDecodesEveryDepth) {
  // Palette: red, green, blue, yellow. Rows bottom-up unless said.
  const std::string pal = Palette({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00});
  const QRgb want4[] = {kRed, kGreen, kBlue, 0xFFFF00};
  std::vector<TDibCase> cases = {
      {"8-bit", Info(2, 2, 8, 0, 4) + pal, Bytes8({2, 3, 0, 0, 0, 1, 0, 0})},
      {"4-bit", Info(2, 2, 4, 0, 4) + pal, Bytes8({0x23, 0, 0, 0, 0x01, 0, 0, 0})},
      {"RLE8", Info(2, 2, 8, 1, 4) + pal, Bytes8({1, 2, 1, 3, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0}) /* patched below */},
      {"RLE4", Info(2, 2, 4, 2, 4) + pal, Bytes8({2, 0x23, 0, 0, 2, 0x01, 0, 1})},
      {"24-bit", Info(2, 2, 24, 0, 0), Bytes8({255, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0})},
      {"24-bit top-down", Info(2, -2, 24, 0, 0), Bytes8({0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0})},
      {"32-bit", Info(2, 2, 32, 0, 0), Bytes8({255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0})},
      {"16-bit 555", Info(2, 2, 16, 0, 0), Bytes8({0x1F, 0x00, 0xE0, 0x7F, 0x00, 0x7C, 0xE0, 0x03})},
      {"16-bit 565 fields", Info(2, 2, 16, 3, 0) + Palette({0xF800, 0x07E0, 0x001F}),
       Bytes8({0x1F, 0x00, 0xE0, 0xFF, 0x00, 0xF8, 0xE0, 0x07})},
      {"32-bit fields", Info(2, 2, 32, 3, 0) + Palette({0xFF, 0xFF00, 0xFF0000}),
       Bytes8({0, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0})},
  };
  cases[2].bits = Bytes8({2, 2, 1, 3, 0, 0, 1, 0, 1, 1, 0, 1});  // RLE8: row0 "2 2"? see below
  // RLE8 rows (bottom first): run of 1 x index 2, run of 1 x index 3, end of
  // line; run of 1 x index 0, run of 1 x index 1, end of bitmap.
  cases[2].bits = Bytes8({1, 2, 1, 3, 0, 0, 1, 0, 1, 1, 0, 1});
  for (const TDibCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEmfWriter w;
    std::string rec;
    for (uint32_t v : {0u, 0u, 100u, 100u, 0u, 0u, 0u, 0u, 2u, 2u}) Put32(rec, v);
    const uint32_t offBmi = 8 + 72, offBits = offBmi + static_cast<uint32_t>(c.bmi.size());
    for (uint32_t v : {offBmi, U(static_cast<int>(c.bmi.size())), offBits, U(static_cast<int>(c.bits.size())), 0u,
                       0x00CC0020u, 100u, 100u})
      Put32(rec, v);
    std::string bits = c.bits;
    while (bits.size() % 4) bits += '\0';
    w.Raw(81, rec + c.bmi + bits);
    QImage t = Draw100(w.Bytes());
    const int px[4][2] = {{20, 20}, {80, 20}, {20, 80}, {80, 80}};
    for (int q = 0; q < 4; ++q) EXPECT_EQ(At(t, px[q][0], px[q][1]), want4[q]) << "quadrant " << q;
  }
}

TEST(MetafileRecords, WmfDibRecordsAndPatternBrush) {
  // META_STRETCHDIB with a 1-bit bitmap (black and white palette): left
  // column black, right column white.
  TWmfWriter w;
  std::string dib = Info(2, 2, 1, 0, 2) + Palette({0x000000, 0xFFFFFF}) + Bytes8({0x40, 0, 0, 0, 0x40, 0, 0, 0});
  std::vector<int> words = {0x0020, 0x00CC, 0, 2, 2, 0, 0, 100, 100, 0, 0};
  for (size_t i = 0; i < dib.size(); i += 2) words.push_back(Get16(dib, i));
  {
    std::string& b = w.body;
    Put32(b, static_cast<uint32_t>(3 + words.size()));
    Put16(b, 0x0F43);
    for (int v : words) Put16(b, static_cast<uint32_t>(v));
  }
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 20, 50), 0x000000u);
  EXPECT_EQ(At(t, 80, 50), kWhite);

  // A DIB pattern brush: 8 x 8, all blue, fills a rectangle.
  TWmfWriter p;
  std::string pat = Info(8, 8, 24, 0, 0);
  for (int i = 0; i < 8 * 8; ++i) pat += Bytes8({255, 0, 0});
  std::vector<int> pw = {5, 0};  // BS_DIBPATTERN, DIB_RGB_COLORS
  for (size_t i = 0; i < pat.size(); i += 2) pw.push_back(Get16(pat, i));
  Put32(p.body, static_cast<uint32_t>(3 + pw.size()));
  Put16(p.body, 0x0142);
  for (int v : pw) Put16(p.body, static_cast<uint32_t>(v));
  p.Rec(0x012D, {0});
  p.Rec(0x02FA, {5, 0, 0, 0, 0});  // null pen
  p.Rec(0x012D, {1});
  p.Rec(0x041B, {90, 90, 10, 10});
  QImage tp = Draw100(p.Bytes());
  EXPECT_EQ(At(tp, 50, 50), kBlue);
  EXPECT_EQ(At(tp, 5, 5), kWhite);
}

// ---- single records, WMF ----------------------------------------------------

TEST(MetafileRecords, WmfObjectTableReusesTheLowestFreeSlot) {
  TWmfWriter w;
  w.Rec(0x02FC, {0, cRed & 0xFFFF, cRed >> 16, 0});      // slot 0
  w.Rec(0x02FC, {0, cGreen & 0xFFFF, cGreen >> 16, 0});  // slot 1
  w.Rec(0x02FA, {5, 0, 0, 0, 0});                        // slot 2: null pen
  w.Rec(0x012D, {2});
  w.Rec(0x01F0, {0});                                  // free slot 0
  w.Rec(0x02FC, {0, cBlue & 0xFFFF, cBlue >> 16, 0});  // lands in slot 0
  w.Rec(0x012D, {0});
  w.Rec(0x041B, {50, 50, 0, 0});
  w.Rec(0x012D, {1});
  w.Rec(0x041B, {100, 100, 50, 50});
  w.Rec(0x012D, {7});  // nothing there: the brush stays
  w.Rec(0x041B, {100, 50, 50, 0});
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 25, 25), kBlue);
  EXPECT_EQ(At(t, 75, 75), kGreen);
  EXPECT_EQ(At(t, 25, 75), kGreen);
  EXPECT_EQ(At(t, 75, 25), kWhite);
}

TEST(MetafileRecords, WmfWindowOriginAndExtentAndRestoreDC) {
  TWmfWriter w;
  w.Rec(0x02FC, {0, cRed & 0xFFFF, cRed >> 16, 0});
  w.Rec(0x02FA, {5, 0, 0, 0, 0});
  w.Rec(0x012D, {0});
  w.Rec(0x012D, {1});
  w.Rec(0x001E, {});                          // save
  w.Rec(0x020B, {100, 100});                  // window origin (100,100)
  w.Rec(0x020C, {200, 200});                  // window extent 200 x 200 over the 100 x 100 frame
  w.Rec(0x041B, {200, 200, 100, 100});        // -> device (0,0)-(50,50)
  w.Rec(0x0127, {static_cast<int>(0xFFFF)});  // restore -1
  w.Rec(0x041B, {100, 100, 80, 80});          // back to 1:1
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 25, 25), kRed);
  EXPECT_EQ(At(t, 60, 60), kWhite);
  EXPECT_EQ(At(t, 90, 90), kRed);
}

TEST(MetafileRecords, SetDIBitsToDeviceDrawsABandOfScanLines) {
  // A bitmap 2 x 4 of which the record carries scan lines 2 and 3 (counted
  // from the bottom), placed 1:1 at (10,10).
  const std::string bmi = Info(2, 4, 24, 0, 0);
  const std::string bits = Bytes8({255, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0});
  std::string rec;
  for (uint32_t v : {0u, 0u, 100u, 100u, 10u, 10u, 0u, 2u, 2u, 2u}) Put32(rec, v);
  const uint32_t offBmi = 8 + 68, offBits = offBmi + static_cast<uint32_t>(bmi.size());
  for (uint32_t v : {offBmi, U(static_cast<int>(bmi.size())), offBits, U(static_cast<int>(bits.size())), 0u, 2u, 2u})
    Put32(rec, v);
  TEmfWriter w;
  w.Raw(80, rec + bmi + bits);
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 10, 10), kRed);
  EXPECT_EQ(At(t, 11, 10), kGreen);
  EXPECT_EQ(At(t, 10, 11), kBlue);
  EXPECT_EQ(At(t, 11, 11), 0xFFFF00u);
  EXPECT_EQ(At(t, 12, 12), kWhite);
}

// A bitmap whose colours are indices into the selected logical palette
// (2 x 1 pixels, indices 0 and 1) takes the entries the file changed, in
// both formats, whether the palette is changed before or after it is
// selected. The palette holds red and green; entry 1 becomes blue.
TEST(MetafileRecords, ChangedPaletteEntriesColourPaletteIndexBitmaps) {
  const std::string bmi = Info(2, 1, 8, 0, 2) + Bytes8({0, 0, 1, 0});  // the colour table: palette indices 0, 1
  const std::string bits = Bytes8({0, 1, 0, 0});
  auto entries = [](std::initializer_list<uint32_t> rgb) {
    std::string s;
    for (uint32_t c : rgb) Put32(s, (c >> 16) | (c & 0xFF00) | ((c & 0xFF) << 16));  // R, G, B, flags
    return s;
  };
  for (bool selectFirst : {true, false}) {
    SCOPED_TRACE(selectFirst ? "EMF, changed while selected" : "EMF, changed, then selected");
    TEmfWriter w;
    std::string create;
    Put32(create, 1);
    Put16(create, 0x300);
    Put16(create, 2);
    w.Raw(49, create + entries({kRed, kGreen}));  // EMR_CREATEPALETTE in slot 1
    std::string set;
    for (uint32_t v : {1u, 1u, 1u}) Put32(set, v);  // slot 1, from entry 1, one entry
    if (selectFirst) w.Rec(48, {1});                // EMR_SELECTPALETTE
    w.Raw(50, set + entries({kBlue}));              // EMR_SETPALETTEENTRIES
    if (!selectFirst) w.Rec(48, {1});
    std::string rec;  // EMR_STRETCHDIBITS over the whole tile, DIB_PAL_COLORS
    for (uint32_t v : {0u, 0u, 100u, 100u, 0u, 0u, 0u, 0u, 2u, 1u}) Put32(rec, v);
    const uint32_t offBmi = 8 + 72, offBits = offBmi + static_cast<uint32_t>(bmi.size());
    for (uint32_t v : {offBmi, U(static_cast<int>(bmi.size())), offBits, U(static_cast<int>(bits.size())), 1u,
                       0x00CC0020u, 100u, 100u})
      Put32(rec, v);
    w.Raw(81, rec + bmi + bits);
    QImage t = Draw100(w.Bytes());
    EXPECT_EQ(At(t, 25, 50), kRed);
    EXPECT_EQ(At(t, 75, 50), kBlue);
  }
  {
    SCOPED_TRACE("WMF, changed while selected");
    TWmfWriter w;
    auto words = [](const std::string& bytes) {
      std::vector<int> v;
      for (size_t i = 0; i < bytes.size(); i += 2) v.push_back(Get16(bytes, i));
      return v;
    };
    auto rec = [&](uint16_t fn, std::vector<int> params) {
      Put32(w.body, static_cast<uint32_t>(3 + params.size()));
      Put16(w.body, fn);
      for (int v : params) Put16(w.body, static_cast<uint32_t>(v) & 0xFFFF);
    };
    std::vector<int> create = {0x300, 2};
    for (int v : words(entries({kRed, kGreen}))) create.push_back(v);
    rec(0x00F7, create);  // META_CREATEPALETTE: slot 0
    w.Rec(0x0234, {0});   // META_SELECTPALETTE
    std::vector<int> set = {1, 1};
    for (int v : words(entries({kBlue}))) set.push_back(v);
    rec(0x0037, set);  // META_SETPALENTRIES: from entry 1, one entry
    // META_STRETCHDIB over the whole tile, DIB_PAL_COLORS.
    std::vector<int> dib = {0x0020, 0x00CC, 1, 1, 2, 0, 0, 100, 100, 0, 0};
    for (int v : words(bmi + bits)) dib.push_back(v);
    rec(0x0F43, dib);
    QImage t = Draw100(w.Bytes());
    EXPECT_EQ(At(t, 25, 50), kRed);
    EXPECT_EQ(At(t, 75, 50), kBlue);
  }
}

TEST(MetafileRecords, WmfExtTextOutWithOpaqueRectangleAndAdvances) {
  TWmfWriter w;
  // Font: height -24, bold, "DejaVu Sans".
  std::vector<int> font = {-24, 0, 0, 0, 700, 0, 0, 0, 0};
  std::string face = "DejaVu Sans";
  face.resize(32, '\0');
  for (size_t i = 0; i < face.size(); i += 2) font.push_back(Get16(face, i));
  Put32(w.body, static_cast<uint32_t>(3 + font.size()));
  Put16(w.body, 0x02FB);
  for (int v : font) Put16(w.body, static_cast<uint32_t>(v) & 0xFFFF);
  w.Rec(0x012D, {0});
  w.Rec(0x0201, {0xFFFF, 0x0000});  // background yellow (0x0000FFFF)
  w.Rec(0x012E, {0});               // TA_TOP | TA_LEFT
  // y, x, count, options (ETO_OPAQUE), rectangle, "II", advances 40 and 40.
  w.Rec(0x0A32, {20, 10, 2, 2, 5, 5, 95, 45, 'I' | ('I' << 8), 40, 40});
  QImage t = Draw100(w.Bytes());
  EXPECT_EQ(At(t, 7, 7), 0xFFFF00u);  // inside the opaque rectangle
  EXPECT_EQ(At(t, 7, 60), kWhite);    // below it
  // Two strokes 40 units apart: dark columns near x 12 and x 52, none at 30.
  auto darkIn = [&](int x0, int x1) {
    for (int x = x0; x <= x1; ++x)
      for (int y = 22; y < 40; ++y)
        if (qGray(t.pixel(x, y)) < 100) return true;
    return false;
  };
  EXPECT_TRUE(darkIn(10, 18));
  EXPECT_TRUE(darkIn(50, 58));
  EXPECT_FALSE(darkIn(25, 45));
}

// A pen is drawn in whole pixels of the device, as GDI draws it, and on a
// high-density screen those are the screen's pixels: a pen half a tile pixel
// wide is two pixels wide at a device scale of 4, not one. The ink of one
// column across a horizontal line adds up to the line's width in pixels.
TEST(MetafileRecords, PenWidthsAreWholeDevicePixels) {
  struct TCase {
    int units;     // the pen's width in the file
    int tile;      // the tile's side in logical pixels
    double scale;  // device pixels per logical pixel
    double ink;    // the width GDI draws, in device pixels
  } cases[] = {{0, 25, 4, 1}, {1, 25, 4, 1}, {2, 25, 4, 2},  {3, 25, 4, 3}, {6, 25, 4, 6},
               {2, 50, 1, 1}, {3, 50, 1, 2}, {4, 100, 1, 4}, {8, 50, 2, 8}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.units << " units on " << c.tile << " px at scale " << c.scale);
    TWmfWriter w;
    w.Rec(0x02FA, {0, c.units, 0, 0, 0});  // CreatePenIndirect: solid, black
    w.Rec(0x012D, {0});                    // SelectObject
    w.Rec(0x0214, {50, 10});               // MoveTo (y, x)
    w.Rec(0x0213, {50, 90});               // LineTo
    TMetafile m;
    m.LoadFromBytes(Bytes(w.Bytes()));
    const int side = static_cast<int>(c.tile * c.scale);
    QImage tile(side, side, QImage::Format_RGB32);
    tile.setDevicePixelRatio(c.scale);
    tile.fill(Qt::white);
    QPainter p(&tile);
    m.Draw(p, QRect(0, 0, c.tile, c.tile));
    p.end();
    double ink = 0;
    for (int y = 0; y < side; ++y) ink += (255 - qGray(tile.pixel(side / 2, y))) / 255.0;
    EXPECT_NEAR(ink, c.ink, 0.25);
  }
}
