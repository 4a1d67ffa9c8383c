#pragma once
// The drawing side shared by the WMF and EMF players: the device context
// (with its save/restore stack), the object table and the primitives, drawn
// onto a QPainter. Coordinates go logical -> (world) -> page -> device, the
// device being the metafile's reference device; one more transform maps the
// picture's frame in device units onto the target rectangle.
// player.cpp holds the device context and the shared drawing state;
// player_text.cpp the text output, player_raster.cpp the raster operations
// (mix modes, bitmaps, gradients, flood fill).
//
// Without a painter the player only follows the state: loading runs every
// record through it that way, which counts the records whose contents
// cannot be used (they are left out, as GDI leaves them out) and frames
// pictures that have no frame of their own.

#include <QBrush>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QString>
#include <QTransform>
#include <memory>
#include <vector>

#include "graphics/metafile/reader.h"

class QPainter;

namespace metafile {

// Caps against hostile files.
constexpr size_t kMaxObjects = 65536;                   // object table entries
constexpr size_t kMaxSaveDepth = 1024;                  // SaveDC nesting
constexpr uint64_t kMaxPolyPoints = 1u << 20;           // points in one record
constexpr int64_t kMaxBrushPixels = 64 * 1024 * 1024;   // pattern brushes of one play
constexpr int64_t kMaxShadedPixels = 16 * 1024 * 1024;  // gradient triangles and flood fills of one play
constexpr int kMaxPathElements = 1 << 20;               // elements of a recorded path
constexpr int kMaxClipElements = 20000;                 // elements of a clip path
constexpr double kMaxDashes = 20000;                    // dashes along one stroked path
constexpr double kMaxPenWidthRatio = 0.5;               // widest pen, to the frame's width plus height
constexpr qsizetype kMaxTextLength = 8192;              // characters of one text record drawn
constexpr uint64_t kMaxRegionRects = 4096;              // rectangles of a region kept one by one

// GDI constants used by both formats.
enum { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC };
enum { TRANSPARENT = 1, OPAQUE = 2 };
enum { ALTERNATE = 1, WINDING = 2 };
enum { BLACKONWHITE = 1, WHITEONBLACK = 2, COLORONCOLOR = 3, HALFTONE = 4 };
enum { RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5 };
enum : uint32_t {
  TA_UPDATECP = 1,
  TA_RIGHT = 2,
  TA_CENTER = 6,
  TA_BOTTOM = 8,
  TA_BASELINE = 24,
  ETO_OPAQUE = 2,
  ETO_CLIPPED = 4,
  ETO_PDY = 0x2000
};
enum { AD_COUNTERCLOCKWISE = 1, AD_CLOCKWISE = 2 };
enum { PS_SOLID = 0, PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT, PS_NULL, PS_INSIDEFRAME, PS_USERSTYLE, PS_ALTERNATE };
enum { BS_SOLID = 0, BS_NULL = 1, BS_HATCHED = 2, BS_PATTERN = 3, BS_DIBPATTERN = 5, BS_DIBPATTERNPT = 6 };

QColor ColorRef(uint32_t c);

struct TMetaPen {
  int style = PS_SOLID;  // PS_* low nibble
  uint32_t flags = 0;    // end cap, join, geometric
  double width = 0;      // logical units; 0 = one device pixel
  QColor color = Qt::black;
  std::vector<double> dashes;  // PS_USERSTYLE lengths, logical units
};

struct TMetaBrush {
  int style = BS_SOLID;
  QColor color = Qt::white;
  int hatch = 0;
  QImage pattern;     // BS_PATTERN / BS_DIBPATTERN (may be null: drawn grey)
  bool mono = false;  // 1-bit pattern coloured by text and background colour
};

struct TMetaFont {
  double height = 0;  // logical; negative = character height, positive = cell height
  double width = 0;
  int escapement = 0;  // tenths of a degree, counter-clockwise
  int weight = 400;
  bool italic = false, underline = false, strikeout = false;
  int charset = 0;
  QString face;
};

struct TMetaObject {
  enum Kind { Pen, Brush, Font, Palette, Region, Other } kind = Other;
  TMetaPen pen;
  TMetaBrush brush;
  TMetaFont font;
  QPainterPath region;        // logical units (WMF regions)
  std::vector<QRgb> palette;  // logical palette entries
};
using TObjectRef = std::shared_ptr<const TMetaObject>;

// A font object from the LOGFONT fields both formats share, read from `at`
// on: height, width, escapement, orientation and weight as integers of
// `intSize` bytes (2 in a WMF record, 4 in an EMF one), then italic,
// underline, strikeout and the character set. The face name, which each
// format stores in its own way, is the caller's to add.
std::shared_ptr<TMetaObject> LogFontObject(TSpan r, uint64_t at, int intSize);

// The advances of the `chars` characters of a text from those a record
// stores, one per code unit or byte: the same list when the counts agree,
// else their sum spread evenly (the bytes of a double-byte character decode
// to one character).
std::vector<double> CharAdvances(std::vector<double> stored, qsizetype chars);

// Everything SaveDC saves.
struct TMetaDC {
  int mapMode = MM_TEXT;
  QPointF windowOrg{0, 0}, windowExt{1, 1}, viewportOrg{0, 0}, viewportExt{1, 1};
  QTransform world;
  TObjectRef pen, brush, font, palette;
  QPointF brushOrg{0, 0};  // device units
  int bkMode = OPAQUE;
  QColor bkColor = Qt::white, textColor = Qt::black;
  uint32_t textAlign = 0;
  int polyFillMode = ALTERNATE;
  // SetStretchBltMode: GDI stretches bitmaps by dropping or repeating
  // pixels, and averages them only in HALFTONE mode.
  int stretchMode = BLACKONWHITE;
  int rop2 = 13;  // R2_COPYPEN
  int arcDirection = AD_COUNTERCLOCKWISE;
  double miterLimit = 10;
  QPointF cp;  // current position, logical
  bool hasClip = false;
  QPainterPath clip;  // device units
  bool hasMeta = false;
  QPainterPath meta;
};

class TMetaPlayer {
 public:
  // `painter` null: follow the records without drawing. `frame` is the
  // picture's frame in device units, `target` where it goes on the painter.
  // `devPerMm`: device units per millimetre (for the fixed map modes).
  TMetaPlayer(QPainter* painter, const QRectF& frame, const QRectF& target, QPointF devPerMm);
  ~TMetaPlayer();

  bool Drawing() const { return P != nullptr; }

  // Device context.
  void SetMapMode(int mode);
  void SetWindowOrg(QPointF p) { dc.windowOrg = p; }
  void OffsetWindowOrg(QPointF d) { SetWindowOrg(dc.windowOrg + d); }
  void SetWindowExt(QPointF e);
  void SetViewportOrg(QPointF p) { dc.viewportOrg = p; }
  void OffsetViewportOrg(QPointF d) { SetViewportOrg(dc.viewportOrg + d); }
  void SetViewportExt(QPointF e);
  void ScaleWindowExt(double xn, double xd, double yn, double yd);
  void ScaleViewportExt(double xn, double xd, double yn, double yd);
  void SetWorldTransform(const QTransform& t);
  void ModifyWorldTransform(const QTransform& t, uint32_t mode);
  void Save();
  void Restore(int n);
  QTransform LogicalToDevice() const;
  // Modes and colours, as the records set them.
  void SetBkMode(int mode) { dc.bkMode = mode; }
  void SetBkColor(QColor c) { dc.bkColor = c; }
  void SetTextColor(QColor c) { dc.textColor = c; }
  void SetTextAlign(uint32_t align) { dc.textAlign = align; }
  void SetPolyFillMode(int mode) { dc.polyFillMode = mode; }
  void SetStretchBltMode(int mode) { dc.stretchMode = mode; }
  void SetRop2(int rop) { dc.rop2 = rop; }
  void SetArcDirection(int direction) { dc.arcDirection = direction; }
  void SetMiterLimit(double limit) { dc.miterLimit = limit; }
  void SetBrushOrg(QPointF deviceOrigin) { dc.brushOrg = deviceOrigin; }
  // The character set of the selected font (0, ANSI, for the default font).
  int FontCharset() const { return dc.font ? dc.font->font.charset : 0; }

  // Object table. WMF places new objects in the lowest free slot; EMF names
  // the slot.
  void InitObjects(size_t count);
  void CreateObjectAt(uint64_t index, TObjectRef obj);
  void CreateObjectFirstFree(TObjectRef obj);
  void SelectObject(uint64_t index);
  void SelectStock(uint32_t id);
  void DeleteObject(uint64_t index);
  const TMetaObject* Object(uint64_t index) const;
  // `mono`: a two-colour pattern whose bits, not colours, count (0 black,
  // 1 white), as monochrome brushes are.
  QImage DecodeBrushPattern(TSpan bmi, TSpan bits, uint32_t usage, bool packed, bool mono = false);
  // The selected logical palette (null: the default one).
  void SelectPalette(uint64_t index);
  const std::vector<QRgb>* Palette() const { return dc.palette ? &dc.palette->palette : nullptr; }
  // Puts `palette` in slot `index` in place of the palette there; where
  // that one was selected, the new one is.
  void ReplacePalette(uint64_t index, TObjectRef palette);
  // Sets entries of the selected palette from `start` on (a changed copy is
  // selected; the object table keeps the palette it holds).
  void SetSelectedPaletteEntries(uint64_t start, const std::vector<QRgb>& entries);

  // Clipping (rectangles in logical units, regions in device units).
  void IntersectClipRect(const QRectF& r);
  void ExcludeClipRect(const QRectF& r);
  void OffsetClip(QPointF d);
  void SelectClip(const QPainterPath& devicePath, int mode, bool reset = false);
  void SetMetaRgn();

  // Primitives (logical units).
  void MoveTo(QPointF p);
  void LineTo(QPointF p);
  void Polyline(const std::vector<QPointF>& pts);
  void PolylineTo(const std::vector<QPointF>& pts);
  void PolyBezier(const std::vector<QPointF>& pts);
  void PolyBezierTo(const std::vector<QPointF>& pts);
  void PolyDraw(const std::vector<QPointF>& pts, const std::vector<uint8_t>& types);
  void Polygon(const std::vector<QPointF>& pts);
  void PolyPolygon(const std::vector<std::vector<QPointF>>& polys);
  void PolyPolyline(const std::vector<std::vector<QPointF>>& polys);
  void Rectangle(const QRectF& r);
  void RoundRect(const QRectF& r, QPointF corner);
  void Ellipse(const QRectF& r);
  enum ArcKind { Arc, ArcTo, Chord, Pie };
  void ArcShape(const QRectF& box, QPointF start, QPointF end, ArcKind kind);
  void AngleArc(QPointF center, double radius, double start, double sweep);
  void SetPixel(QPointF p, QColor c);
  void FillRegion(const QPainterPath& logicalRegion, const TMetaObject* brush, bool frame, QPointF frameSize);
  void InvertRegion(const QPainterPath& logicalRegion);
  // Fills the region with the selected brush.
  void PaintRegion(const QPainterPath& logicalRegion) { FillRegion(logicalRegion, dc.brush.get(), false, {}); }

  // Paths.
  void BeginPath();
  void EndPath() { FInPath = false; }
  void CloseFigure();
  void AbortPath();
  void FillPath();
  void StrokePath();
  void StrokeAndFillPath();
  void SelectClipPath(int mode);
  void WidenPath();

  // Text: `dx` advances in logical units (empty: the font's own).
  // `compatible`: GDI's compatible graphics mode (every WMF, and EMF text
  // records that say so): the font is made at its height on the device with
  // its own proportions, so a mapping that scales x and y differently moves
  // the characters apart or together but does not stretch their shapes.
  void TextOut(QPointF ref, const QString& text, const std::vector<double>& dx, uint32_t options, const QRectF* rect,
               bool compatible = false);
  // Bitmaps: `dest` logical, `src` in bitmap pixels, `rop` a ternary raster
  // operation. A null image with a pattern rop fills with the brush.
  void Blit(const QRectF& dest, const QImage& img, QRectF src, uint32_t rop, double opacity = 1);
  // The bitmap's `src` rectangle onto the parallelogram whose upper-left,
  // upper-right and lower-left corners are `corners` (logical).
  void BlitParallelogram(const QPointF (&corners)[3], const QImage& img, QRectF src, uint32_t rop);
  // Gradients (logical corners; colours at the vertices).
  void GradientRect(const QRectF& r, QColor from, QColor to, bool vertical);
  void GradientTriangle(const QPointF (&p)[3], const QColor (&c)[3]);
  // Fills from `p` the area of `color` (surface) or up to `color`
  // (border), within what has been drawn on the picture's own rectangle.
  void FloodFill(QPointF p, QColor color, bool surface);

  // Device bounds of everything drawn (for pictures without a frame).
  const QRectF& DrawnBounds() const { return FBounds; }

  // A record whose contents could not be used was left out.
  void RecordSkipped() { ++FSkipped; }
  int Skipped() const { return FSkipped; }

  // For the EMF+ player, which keeps its own state and draws in device units:
  // the painter (null when only following), device -> painter, the painter's
  // own transform and clip, the frame, and a way to grow the drawn bounds and
  // to make the next GDI drawing set its clip again.
  QPainter* Painter() const { return P; }
  QTransform DeviceToPainter() const { return D * FBase; }
  const QTransform& PainterBase() const { return FBase; }
  const QPainterPath& PainterClip() const { return FBaseClip; }
  const QRectF& Frame() const { return FFrame; }
  QPointF DevPerMm() const { return FDevPerMm; }
  void AddDeviceBounds(const QRectF& deviceRect) { Grow(deviceRect); }
  void PainterChanged() { FClipDirty = true; }

 private:
  TMetaDC dc;

  void Shape(const QPainterPath& logical, bool fill, bool stroke);
  void AddToPath(const QPainterPath& device, bool closed);
  void DrawDevicePath(const QPainterPath& device, bool fill, bool stroke, double penScale);
  void FigureTo(QPointF deviceStart);
  bool SetupPen(double scale, double pathLength);
  bool SetupBrush(const TMetaObject* brush);
  QTransform BrushOrigin() const;
  void ApplyClip();
  void ApplyRop();
  void Grow(const QRectF& deviceRect);
  QPainterPath ClipUniverse() const;
  QColor RopColor(QColor c) const;
  void BlitMapped(const QTransform& unitToLogical, const QImage& img, QRectF src, uint32_t rop, double opacity);
  void FillWithImage(const QPainterPath& devicePath, const QImage& img, const QTransform& imgToOut);

  QPainter* P;
  QRectF FFrame;
  QTransform D;            // device -> painter
  QTransform FBase;        // painter's own transform
  QPainterPath FBaseClip;  // painter's own clip, in its coordinates
  QPointF FDevPerMm;
  std::vector<TMetaDC> FStack;
  std::vector<TObjectRef> FObjects;
  bool FInPath = false;
  bool FFigureOpen = false;
  QPainterPath FPath;  // device units
  int64_t FBrushBudget = kMaxBrushPixels;
  int64_t FShadeBudget = kMaxShadedPixels;  // pixels computed one by one
  bool FClipDirty = true;
  QRectF FBounds;
  int FSkipped = 0;
};

// The most and the least that `t` stretches a length (the singular values
// of its linear part).
struct TStretch {
  double most, least;
};
TStretch StretchOf(const QTransform& t);

// True when glyphs `pixels` font pixels high, drawn through `glyphToOut`,
// are to be filled as outlines: Qt's glyph cache renders each glyph as a
// bitmap under the transform, and for a very large or strongly stretched
// glyph that bitmap is huge or fails to render (Qt then reads from a null
// buffer).
bool GlyphsAsOutlines(const QTransform& glyphToOut, double pixels);

}  // namespace metafile
