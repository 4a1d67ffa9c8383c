#pragma once
// The parts of the EMF+ player: the objects that EMF+ records define (one
// file each for brushes, pens, paths, regions, images, fonts and string
// formats, with their readers), the graphics state they are drawn through
// (emfplus_state.cpp) and, in emfplus.cpp, the record dispatch.

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QTransform>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "graphics/dib.h"
#include "graphics/metafile/emfplus.h"
#include "graphics/metafile/geometry.h"
#include "graphics/metafile/picture.h"

namespace metafile {

// Record flags.
constexpr uint16_t F_COLOR = 0x8000;     // the brush field is a colour, not an object
constexpr uint16_t F_CONTINUE = 0x8000;  // object: continues in the next record
constexpr uint16_t F_INT16 = 0x4000;     // points and rectangles in 16-bit integers
constexpr uint16_t F_CLOSED = 0x2000;    // DrawLines: close the figure
constexpr uint16_t F_WINDING = 0x2000;   // FillClosedCurve: winding fill
constexpr uint16_t F_APPEND = 0x2000;    // world transform records: post-multiply
constexpr uint16_t F_RELATIVE = 0x0800;  // points relative to the one before

enum TObjType { OBJ_BRUSH = 1, OBJ_PEN, OBJ_PATH, OBJ_REGION, OBJ_IMAGE, OBJ_FONT, OBJ_FORMAT };
enum TUnit { U_WORLD = 0, U_DISPLAY, U_PIXEL, U_POINT, U_INCH, U_DOCUMENT, U_MILLIMETER };

constexpr int kObjects = 64;

inline QColor Argb(uint32_t v) { return QColor::fromRgba(v); }

inline QTransform Matrix(TSpan s, uint64_t o) {
  return QTransform(s.F32(o), s.F32(o + 4), s.F32(o + 8), s.F32(o + 12), s.F32(o + 16), s.F32(o + 20));
}

inline QRectF RectF(TSpan s, uint64_t o) { return QRectF(s.F32(o), s.F32(o + 4), s.F32(o + 8), s.F32(o + 12)); }

// A rectangle in float or 16-bit form; `o` moves past it.
inline QRectF Rect(TSpan s, uint64_t& o, bool small) {
  QRectF r = small ? QRectF(s.I16(o), s.I16(o + 2), s.I16(o + 4), s.I16(o + 6)) : RectF(s, o);
  o += small ? 8 : 16;
  return r;
}

struct TPlusBrush {
  enum { Solid, Hatch, Texture, PathGradient, Linear } type = Solid;
  QColor color = Qt::black, back = Qt::white;
  int hatch = 0;
  QImage image;
  QTransform xf;
  QRectF rect;
  QGradientStops stops;
  QPainterPath boundary;
  QPointF center;
  int wrap = 0;
};

struct TPlusPen {
  double width = 1;
  int unit = U_WORLD;
  int startCap = 0, endCap = 0, join = 0;
  double miter = 10;
  int style = 0;
  std::vector<double> dashes;
  double dashOffset = 0;
  TPlusBrush brush;
};

struct TPlusFont {
  double em = 12;
  int unit = U_WORLD;
  int style = 0;
  QString family;
};

struct TPlusFormat {
  uint32_t flags = 0;
  int align = 0, lineAlign = 0;
  double leading = 1.0 / 6, trailing = 1.0 / 6;  // margins, in ems
};

struct TPlusObject {
  int type = 0;
  TPlusBrush brush;
  TPlusPen pen;
  QPainterPath path;  // paths and regions, world units
  QImage image;
  QSizeF imageSize;  // pixels
  std::shared_ptr<TMetaPicture> metafile;
  TPlusFont font;
  TPlusFormat format;
};

struct TPlusState {
  QTransform world;  // world -> page
  QTransform base;   // container -> device (identity outside containers)
  int pageUnit = U_DISPLAY;
  double pageScale = 1;
  bool hasClip = false;
  QPainterPath clip;  // device units
  bool hasOuterClip = false;
  QPainterPath outerClip;  // the clip of the enclosing container
};

// Metafile images inside metafile images: how deep the current drawing is,
// and how many have been drawn by the outermost picture.
extern thread_local int tNestedDepth;
extern thread_local int tNestedDraws;

// The graphics state of one play (world and page transforms, containers,
// clip) and the drawing of objects through it, in device units onto the
// GDI player's painter.
class TPlusGraphics {
 public:
  explicit TPlusGraphics(TMetaPlayer& player);

  TMetaPlayer& p;
  bool video = true;  // the header's reference device is a display
  QPointF dpi{96, 96};
  TPlusState st;
  std::vector<std::pair<uint32_t, TPlusState>> stack;
  int64_t pixelBudget = 2 * dib::kMaxPixels;  // bitmap pixels decoded by one play

  // Coordinates and clipping (emfplus_state.cpp).
  double UnitPx(int unit, bool horizontal) const;
  QTransform Page() const;
  QTransform WorldToDevice() const;
  QTransform WorldToOut() const;
  void SetWorld(const QTransform& t);
  void Combine(const QTransform& t, uint16_t flags);
  QPainterPath Universe() const;
  void SetClip(QPainterPath device, int mode);
  void ApplyClip();
  void Push(uint32_t id, bool container);
  void Pop(uint32_t id);

  // Fill and/or stroke a path in world units (emfplus_path.cpp).
  void Draw(QPainterPath path, const TPlusBrush* brush, const TPlusPen* pen);

  // Brushes (emfplus_brush.cpp): a brush object at `o`; `o` moves past it.
  TPlusBrush ReadBrush(TSpan s, uint64_t& o);
  QBrush MakeBrush(const TPlusBrush& b, const QTransform& worldToOut) const;

  // Pens (emfplus_pen.cpp).
  QPen MakePen(const TPlusPen& pen, const QTransform& worldToOut, double pathLength) const;

  // Regions (emfplus_region.cpp), in world units.
  QPainterPath ReadRegion(TSpan s);
  QPainterPath RegionNode(TSpan s, uint64_t& o, int& nodes, int depth);

  // Images (emfplus_image.cpp).
  uint64_t ReadImage(TSpan s, TPlusObject& img);
  bool TakePixels(int64_t w, int64_t h);
  QImage Compressed(TSpan data, int64_t w, int64_t h);
  QImage Pixels(TSpan data, int64_t w, int64_t h, int64_t stride, uint32_t format);
  void Image(const TPlusObject& img, const QRectF& src, const QTransform& to);

  // Fonts and text (emfplus_font.cpp).
  QFont MakeFont(const TPlusFont& f, int pixels) const;
  double EmWorld(const TPlusFont& f) const;
  void Text(const TPlusFont* font, const std::optional<TPlusBrush>& brush, const TPlusFormat& format,
            const QString& text, const QRectF& layout);
  void DriverText(TSpan s, const TPlusFont* font, const std::optional<TPlusBrush>& brush);
};

// Paths and point lists (emfplus_path.cpp).
std::vector<QPointF> Points(TSpan s, uint64_t& o, uint64_t count, uint16_t flags);
QPainterPath ReadPath(TSpan s);
QPainterPath Curve(const std::vector<QPointF>& pts, double tension, bool closed, size_t first, size_t segments);
void AddArc(QPainterPath& path, const QRectF& box, double start, double sweep, bool pie);
QPainterPath Poly(const std::vector<QPointF>& pts, bool closed);

// Boolean operations on paths grow with the square of their size: a shape
// too detailed to combine is taken by its bounding box (emfplus_state.cpp).
QPainterPath Outline(QPainterPath p, int limit = kMaxClipElements);

// The objects that need no graphics state to be read.
TPlusPen ReadPen(TSpan s, TPlusGraphics& g);  // emfplus_pen.cpp
TPlusFont ReadFont(TSpan s);                  // emfplus_font.cpp
TPlusFormat ReadFormat(TSpan s);              // emfplus_format.cpp

}  // namespace metafile
