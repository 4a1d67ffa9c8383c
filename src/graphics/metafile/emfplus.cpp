#include "graphics/metafile/emfplus.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>

#include "graphics/dib.h"
#include "graphics/metafile/dib.h"
#include "graphics/metafile/picture.h"

namespace metafile {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr uint32_t kPlusSignature = 0x2B464D45;  // "EMF+"

enum : uint16_t {
  HEADER = 0x4001,
  END_OF_FILE,
  COMMENT,
  GET_DC,
  MULTIFORMAT_START,
  MULTIFORMAT_SECTION,
  MULTIFORMAT_END,
  OBJECT,
  CLEAR,
  FILL_RECTS,
  DRAW_RECTS,
  FILL_POLYGON,
  DRAW_LINES,
  FILL_ELLIPSE,
  DRAW_ELLIPSE,
  FILL_PIE,
  DRAW_PIE,
  DRAW_ARC,
  FILL_REGION,
  FILL_PATH,
  DRAW_PATH,
  FILL_CLOSED_CURVE,
  DRAW_CLOSED_CURVE,
  DRAW_CURVE,
  DRAW_BEZIERS,
  DRAW_IMAGE,
  DRAW_IMAGE_POINTS,
  DRAW_STRING,
  SET_RENDERING_ORIGIN,
  SET_ANTIALIAS_MODE,
  SET_TEXT_RENDERING_HINT,
  SET_TEXT_CONTRAST,
  SET_INTERPOLATION_MODE,
  SET_PIXEL_OFFSET_MODE,
  SET_COMPOSITING_MODE,
  SET_COMPOSITING_QUALITY,
  SAVE,
  RESTORE,
  BEGIN_CONTAINER,
  BEGIN_CONTAINER_NO_PARAMS,
  END_CONTAINER,
  SET_WORLD_TRANSFORM,
  RESET_WORLD_TRANSFORM,
  MULTIPLY_WORLD_TRANSFORM,
  TRANSLATE_WORLD_TRANSFORM,
  SCALE_WORLD_TRANSFORM,
  ROTATE_WORLD_TRANSFORM,
  SET_PAGE_TRANSFORM,
  RESET_CLIP,
  SET_CLIP_RECT,
  SET_CLIP_PATH,
  SET_CLIP_REGION,
  OFFSET_CLIP,
  DRAW_DRIVER_STRING,
};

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

bool Finite(double v) { return std::isfinite(v) && std::fabs(v) < 1e9; }
bool Finite(const QRectF& r) { return Finite(r.x()) && Finite(r.y()) && Finite(r.width()) && Finite(r.height()); }

bool Usable(const QTransform& t) {
  const double v[] = {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()};
  for (double x : v)
    if (!Finite(x)) return false;
  const double det = t.m11() * t.m22() - t.m12() * t.m21();
  return std::fabs(det) > 1e-18;
}

double ScaleOf(const QTransform& t) { return std::sqrt(std::fabs(t.m11() * t.m22() - t.m12() * t.m21())); }

// The outlines of `text` laid out in `r` as QPainter::drawText(r, align,
// text) lays it out: lines broken at words when asked, aligned both ways;
// a rectangle without size aligns the text at its corner.
QPainterPath TextOutlines(const QFont& font, const QRectF& r, int align, const QString& text) {
  const bool sized = r.width() > 0 && r.height() > 0;
  QTextLayout layout(text, font);
  QTextOption option(Qt::Alignment(align & Qt::AlignHorizontal_Mask));
  option.setWrapMode(sized && (align & Qt::TextWordWrap) ? QTextOption::WordWrap : QTextOption::ManualWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  double height = 0, widest = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    if (sized) line.setLineWidth(r.width());
    line.setPosition(QPointF(0, height));
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  QPointF at = r.topLeft();
  if (align & Qt::AlignVCenter) at.ry() += (r.height() - height) / 2;
  if (align & Qt::AlignBottom) at.ry() += r.height() - height;
  if (!sized && (align & Qt::AlignHCenter)) at.rx() -= widest / 2;
  if (!sized && (align & Qt::AlignRight)) at.rx() -= widest;
  QPainterPath path;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont raw = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i)
      path.addPath(raw.pathForGlyph(glyphs[i]).translated(at + positions[i]));
  }
  return path;
}

QColor Argb(uint32_t v) { return QColor::fromRgba(v); }

QTransform Matrix(TSpan s, uint64_t o) {
  return QTransform(s.F32(o), s.F32(o + 4), s.F32(o + 8), s.F32(o + 12), s.F32(o + 16), s.F32(o + 20));
}

QRectF RectF(TSpan s, uint64_t o) { return QRectF(s.F32(o), s.F32(o + 4), s.F32(o + 8), s.F32(o + 12)); }

// A rectangle in float or 16-bit form; `o` moves past it.
QRectF Rect(TSpan s, uint64_t& o, bool small) {
  QRectF r = small ? QRectF(s.I16(o), s.I16(o + 2), s.I16(o + 4), s.I16(o + 6)) : RectF(s, o);
  o += small ? 8 : 16;
  return r;
}

// A 7- or 15-bit signed integer of relative points.
double RelInt(TSpan s, uint64_t& o) {
  const uint8_t b = s.U8(o);
  if (b & 0x80) {
    const uint16_t v = static_cast<uint16_t>(((b & 0x7F) << 8) | s.U8(o + 1));
    o += 2;
    return (v & 0x4000) ? static_cast<int>(v) - 0x8000 : v;
  }
  o += 1;
  return (b & 0x40) ? static_cast<int>(b) - 0x80 : b;
}

std::vector<QPointF> Points(TSpan s, uint64_t& o, uint64_t count, uint16_t flags) {
  if (count > kMaxPolyPoints) Damaged("too many points in one record");
  std::vector<QPointF> pts;
  pts.reserve(static_cast<size_t>(count));
  if (flags & F_RELATIVE) {
    QPointF at(0, 0);
    for (uint64_t i = 0; i < count; ++i) {
      const double dx = RelInt(s, o);
      const double dy = RelInt(s, o);
      at += QPointF(dx, dy);
      pts.push_back(at);
    }
    return pts;
  }
  const bool small = flags & F_INT16;
  s.Need(o, count * (small ? 4 : 8), "point list");
  for (uint64_t i = 0; i < count; ++i) {
    pts.push_back(small ? QPointF(s.I16(o), s.I16(o + 2)) : QPointF(s.F32(o), s.F32(o + 4)));
    o += small ? 4 : 8;
  }
  return pts;
}

// Cardinal spline through `pts` as Bezier segments (GDI+ puts the control
// points at tension / 3 of the chord of the neighbours).
QPainterPath Curve(const std::vector<QPointF>& pts, double tension, bool closed, size_t first, size_t segments) {
  QPainterPath path;
  const size_t n = pts.size();
  if (n < 2) return path;
  const double t = (std::isfinite(tension) ? std::clamp(tension, 0.0, 100.0) : 0.5) / 3;
  auto at = [&](int64_t i) {
    if (closed)
      return pts[static_cast<size_t>((i % static_cast<int64_t>(n) + static_cast<int64_t>(n)) %
                                     static_cast<int64_t>(n))];
    return pts[static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(n) - 1))];
  };
  const size_t count = closed ? n : std::min(segments, n - 1 - std::min(first, n - 1));
  path.moveTo(at(static_cast<int64_t>(first)));
  for (size_t k = 0; k < count; ++k) {
    const int64_t i = static_cast<int64_t>(first + k);
    const QPointF p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    path.cubicTo(p1 + (p2 - p0) * t, p2 - (p3 - p1) * t, p2);
  }
  if (closed) path.closeSubpath();
  return path;
}

// An ellipse arc from GDI+ angles (degrees, clockwise with y down, measured
// on the ellipse as drawn) to Qt's arcTo (parametric, counter-clockwise).
void AddArc(QPainterPath& path, const QRectF& box, double start, double sweep, bool pie) {
  const double rx = box.width() / 2, ry = box.height() / 2;
  if (!(rx > 0 && ry > 0) || !std::isfinite(start) || !std::isfinite(sweep)) return;
  sweep = std::clamp(sweep, -360.0, 360.0);
  auto param = [&](double deg) {
    const double a = deg * kPi / 180;
    double t = std::atan2(rx * std::sin(a), ry * std::cos(a));
    t += 2 * kPi * std::round((a - t) / (2 * kPi));
    return t * 180 / kPi;
  };
  const double t1 = param(start), t2 = param(start + sweep);
  if (pie)
    path.moveTo(box.center());
  else
    path.arcMoveTo(box, -t1);
  path.arcTo(box, -t1, -(t2 - t1));
  if (pie) path.closeSubpath();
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

thread_local int tNestedDepth = 0;
thread_local int tNestedDraws = 0;

}  // namespace

struct TEmfPlusPlayer::Impl {
  TMetaPlayer& p;
  bool seenHeader = false;
  bool playing = false;
  bool ended = false;
  bool video = true;
  QPointF dpi{96, 96};
  TPlusState st;
  std::vector<std::pair<uint32_t, TPlusState>> stack;
  std::shared_ptr<const TPlusObject> objects[kObjects];
  // An object that continues over several records.
  int pendingId = -1;
  uint16_t pendingFlags = 0;
  uint64_t pendingTotal = 0;
  std::string pending;
  int64_t pixelBudget = 2 * dib::kMaxPixels;  // bitmap pixels decoded by one play

  explicit Impl(TMetaPlayer& player) : p(player) {
    const QPointF mm = p.DevPerMm();
    if (mm.x() > 0 && mm.y() > 0) dpi = mm * 25.4;
    if (tNestedDepth == 0) tNestedDraws = 0;
  }

  // ---- coordinates --------------------------------------------------------

  double UnitPx(int unit, bool horizontal) const {
    const double d = horizontal ? dpi.x() : dpi.y();
    switch (unit) {
      case U_DISPLAY: return video ? 1 : d / 100;
      case U_POINT: return d / 72;
      case U_INCH: return d;
      case U_DOCUMENT: return d / 300;
      case U_MILLIMETER: return d / 25.4;
      default: return 1;  // world and pixel
    }
  }

  QTransform Page() const {
    return QTransform::fromScale(st.pageScale * UnitPx(st.pageUnit, true), st.pageScale * UnitPx(st.pageUnit, false));
  }
  QTransform WorldToDevice() const { return st.world * Page() * st.base; }
  QTransform WorldToOut() const { return WorldToDevice() * p.DeviceToPainter(); }

  void SetWorld(const QTransform& t) {
    if (Usable(t)) st.world = t;
  }
  void Combine(const QTransform& t, uint16_t flags) { SetWorld((flags & F_APPEND) ? st.world * t : t * st.world); }

  // ---- clipping -----------------------------------------------------------

  QPainterPath Universe() const {
    QRectF f = p.Frame().isValid() ? p.Frame() : QRectF(0, 0, 1, 1);
    QPainterPath u;
    u.addRect(f.adjusted(-4 * f.width() - 100, -4 * f.height() - 100, 4 * f.width() + 100, 4 * f.height() + 100));
    return u;
  }

  void SetClip(QPainterPath device, int mode) {
    if (!Finite(device.controlPointRect())) return;
    device = Outline(device);
    const QPainterPath cur = st.hasClip ? st.clip : Universe();
    switch (mode) {
      case 0: st.clip = device.intersected(Universe()); break;
      case 1: st.clip = cur.intersected(device); break;
      case 2: st.clip = cur.united(device); break;
      case 3: st.clip = cur.united(device).subtracted(cur.intersected(device)); break;
      case 4: st.clip = cur.subtracted(device); break;
      case 5: st.clip = device.subtracted(cur); break;
      default: return;
    }
    st.hasClip = true;
    st.clip = Outline(st.clip);
  }

  // Sets the painter's clip for the next drawing and leaves it with no
  // transform: shapes are drawn in the painter's own pixels.
  void ApplyClip() {
    QPainter* P = p.Painter();
    P->setTransform(p.PainterBase());
    P->setClipPath(p.PainterClip(), Qt::ReplaceClip);
    P->setTransform(p.DeviceToPainter());
    if (st.hasOuterClip) P->setClipPath(st.outerClip, Qt::IntersectClip);
    if (st.hasClip) P->setClipPath(st.clip, Qt::IntersectClip);
    P->setTransform(QTransform());
    P->setCompositionMode(QPainter::CompositionMode_SourceOver);
    P->setOpacity(1);
    p.PainterChanged();
  }

  // ---- objects ------------------------------------------------------------

  const TPlusObject* Obj(uint32_t id, int type) const {
    if (id >= kObjects || !objects[id] || objects[id]->type != type) return nullptr;
    return objects[id].get();
  }

  QPainterPath ReadPath(TSpan s) {
    // Version, count, flags, points, types.
    const uint64_t count = s.U32(4);
    const uint16_t flags = static_cast<uint16_t>(s.U32(8));
    if (count > kMaxPolyPoints) Damaged("path has too many points");
    uint64_t o = 12;
    std::vector<QPointF> pts = Points(s, o, count, flags & (F_INT16 | F_RELATIVE));
    std::vector<uint8_t> types;
    types.reserve(static_cast<size_t>(count));
    if (flags & 0x1000) {  // run-length types
      while (types.size() < count) {
        const uint8_t run = s.U8(o) & 0x3F;
        const uint8_t type = s.U8(o + 1);
        o += 2;
        for (int i = 0; i < run && types.size() < count; ++i) types.push_back(type);
        if (run == 0) Damaged("path point type run is empty");
      }
    } else {
      TSpan t = s.Sub(o, count, "path point types");
      types.assign(t.Data(), t.Data() + t.Size());
    }
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    for (size_t i = 0; i < pts.size(); ++i) {
      const int kind = types[i] & 7;
      if (kind == 0 || path.elementCount() == 0) {
        path.moveTo(pts[i]);
      } else if (kind == 3 && i + 2 < pts.size()) {
        path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
        i += 2;
      } else {
        path.lineTo(pts[i]);
      }
      if (types[i] & 0x80) path.closeSubpath();
    }
    return path;
  }

  // Boolean operations on paths grow with the square of their size: a
  // shape too detailed to combine is taken by its bounding box.
  static QPainterPath Outline(QPainterPath p, int limit = kMaxClipElements) {
    if (p.elementCount() <= limit) return p;
    QPainterPath r;
    r.addRect(p.controlPointRect());
    return r;
  }

  QPainterPath RegionNode(TSpan s, uint64_t& o, int& nodes, int depth) {
    if (++nodes > kMaxPlusRegionNodes || depth > 64) Damaged("region has too many nodes");
    const uint32_t type = s.U32(o);
    o += 4;
    QPainterPath r;
    r.setFillRule(Qt::WindingFill);
    switch (type) {
      case 0x10000000: {  // rectangle
        QRectF rect = RectF(s, o);
        o += 16;
        if (Finite(rect)) r.addRect(rect.normalized());
        return r;
      }
      case 0x10000001: {  // path
        const uint64_t size = s.U32(o);
        r = ReadPath(s.Sub(o + 4, size, "region path"));
        o += 4 + size;
        return r;
      }
      case 0x10000002: return r;                                        // empty
      case 0x10000003: return Universe() * WorldToDevice().inverted();  // infinite
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: {
        QPainterPath a = Outline(RegionNode(s, o, nodes, depth + 1), kMaxPlusRegionElements);
        QPainterPath b = Outline(RegionNode(s, o, nodes, depth + 1), kMaxPlusRegionElements);
        switch (type) {
          case 1: return a.intersected(b);
          case 2: return a.united(b);
          case 3: return a.united(b).subtracted(a.intersected(b));
          case 4: return a.subtracted(b);
          default: return b.subtracted(a);
        }
      }
      default: Damaged("region node type is unknown");
    }
  }

  // A brush object at `o`; `o` moves past it.
  TPlusBrush ReadBrush(TSpan s, uint64_t& o) {
    TPlusBrush b;
    const uint32_t type = s.U32(o + 4);
    o += 8;
    switch (type) {
      case 0:
        b.type = TPlusBrush::Solid;
        b.color = Argb(s.U32(o));
        o += 4;
        break;
      case 1:
        b.type = TPlusBrush::Hatch;
        b.hatch = static_cast<int>(s.U32(o));
        b.color = Argb(s.U32(o + 4));
        b.back = Argb(s.U32(o + 8));
        o += 12;
        break;
      case 2: {
        b.type = TPlusBrush::Texture;
        const uint32_t flags = s.U32(o);
        b.wrap = s.I32(o + 4);
        o += 8;
        if (flags & 0x02) {
          b.xf = Matrix(s, o);
          o += 24;
        }
        TPlusObject img;
        o += ReadImage(s.From(o, "texture image"), img);
        b.image = img.image;
        b.color = QColor(128, 128, 128);
        break;
      }
      case 3: {  // path gradient: kept as a radial blend from the centre colour
        b.type = TPlusBrush::PathGradient;
        const uint32_t flags = s.U32(o);
        b.wrap = s.I32(o + 4);
        b.color = Argb(s.U32(o + 8));
        b.center = QPointF(s.F32(o + 12), s.F32(o + 16));
        const uint64_t n = s.U32(o + 20);
        if (n > 65536) Damaged("gradient has too many colours");
        s.Need(o + 24, n * 4, "gradient colours");
        b.back = n ? Argb(s.U32(o + 24)) : b.color;
        o += 24 + n * 4;
        if (flags & 0x01) {
          const uint64_t size = s.U32(o);
          b.boundary = ReadPath(s.Sub(o + 4, size, "gradient boundary"));
          o += 4 + size;
        } else {
          const uint64_t count = s.U32(o);
          o += 4;
          std::vector<QPointF> pts = Points(s, o, count, 0);
          if (!pts.empty()) b.boundary.addPolygon(QPolygonF(QList<QPointF>(pts.begin(), pts.end())));
        }
        if (flags & 0x02) {
          b.xf = Matrix(s, o);
          o += 24;
        }
        break;
      }
      case 4: {
        b.type = TPlusBrush::Linear;
        const uint32_t flags = s.U32(o);
        b.wrap = s.I32(o + 4);
        b.rect = RectF(s, o + 8);
        b.color = Argb(s.U32(o + 24));
        b.back = Argb(s.U32(o + 28));
        o += 40;
        if (flags & 0x02) {
          b.xf = Matrix(s, o);
          o += 24;
        }
        if (flags & 0x04) {  // preset colours: positions then colours
          const uint64_t n = s.U32(o);
          if (n > 65536) Damaged("gradient has too many colours");
          s.Need(o + 4, n * 8, "gradient colours");
          for (uint64_t i = 0; i < n; ++i) {
            const double pos = s.F32(o + 4 + i * 4);
            if (std::isfinite(pos)) b.stops.append({std::clamp(pos, 0.0, 1.0), Argb(s.U32(o + 4 + n * 4 + i * 4))});
          }
          o += 4 + n * 8;
        } else if (flags & 0x08) {  // blend factors along the gradient
          const uint64_t n = s.U32(o);
          if (n > 65536) Damaged("gradient has too many factors");
          s.Need(o + 4, n * 8, "gradient factors");
          for (uint64_t i = 0; i < n; ++i) {
            const double pos = s.F32(o + 4 + i * 4), f = s.F32(o + 4 + n * 4 + i * 4);
            if (!std::isfinite(pos) || !std::isfinite(f)) continue;
            const double k = std::clamp(f, 0.0, 1.0);
            QColor c;
            c.setRgbF(b.color.redF() + (b.back.redF() - b.color.redF()) * k,
                      b.color.greenF() + (b.back.greenF() - b.color.greenF()) * k,
                      b.color.blueF() + (b.back.blueF() - b.color.blueF()) * k,
                      b.color.alphaF() + (b.back.alphaF() - b.color.alphaF()) * k);
            b.stops.append({std::clamp(pos, 0.0, 1.0), c});
          }
          o += 4 + n * 8;
        }
        break;
      }
      default: Damaged("brush type is unknown");
    }
    return b;
  }

  // An image object; returns its size in bytes as far as it is known.
  uint64_t ReadImage(TSpan s, TPlusObject& img) {
    const uint32_t type = s.U32(4);
    img.type = OBJ_IMAGE;
    if (type == 1) {
      const int64_t w = s.I32(8), h = s.I32(12), stride = s.I32(16);
      const uint32_t format = s.U32(20), kind = s.U32(24);
      if (w <= 0 || h <= 0 || w > dib::kMaxSide || h > dib::kMaxSide || w * h > dib::kMaxPixels)
        Damaged("image size is out of range");
      img.imageSize = QSizeF(static_cast<double>(w), static_cast<double>(h));
      TSpan data = s.From(28, "image data");
      if (kind == 1) {
        img.image = Compressed(data, w, h);
      } else {
        img.image = Pixels(data, w, h, stride, format);
      }
      return s.Size();
    }
    if (type == 2) {
      const uint64_t size = s.U32(12);
      TSpan data = s.Sub(16, size, "metafile image");
      if (tNestedDepth < kMaxNestedMetafileDepth) {
        ++tNestedDepth;
        try {
          auto m = std::make_shared<TMetaPicture>();
          m->Load(std::make_shared<const std::string>(reinterpret_cast<const char*>(data.Data()), data.Size()));
          if (m->Width() > 0 && m->Height() > 0) {
            img.imageSize = QSizeF(m->Width(), m->Height());
            img.metafile = std::move(m);
          }
        } catch (const EInvalidGraphic&) {
          // A damaged metafile image draws nothing, like any undecodable image.
        }
        --tNestedDepth;
      }
      return 16 + size;
    }
    return s.Size();  // unknown image kinds draw nothing
  }

  bool TakePixels(int64_t w, int64_t h) {
    if (!p.Painter() || w * h > pixelBudget) return false;
    pixelBudget -= w * h;
    return true;
  }

  QImage Compressed(TSpan data, int64_t w, int64_t h) {
    if (!TakePixels(w, h)) return QImage();
    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data.Data()), static_cast<qsizetype>(data.Size()));
    QBuffer buf(&bytes);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf);
    const QSize size = reader.size();
    if (!size.isValid() || static_cast<int64_t>(size.width()) * size.height() > dib::kMaxPixels) return QImage();
    return reader.read();
  }

  QImage Pixels(TSpan data, int64_t w, int64_t h, int64_t stride, uint32_t format) {
    const int bpp = static_cast<int>((format >> 8) & 0xFF);
    uint64_t o = 0;
    QList<QRgb> palette;
    if (format & 0x00010000) {  // indexed: a palette first
      const uint64_t n = data.U32(4);
      if (n > 256) Damaged("image palette is too large");
      data.Need(8, n * 4, "image palette");
      for (uint64_t i = 0; i < n; ++i) palette.append(data.U32(8 + i * 4));
      o = 8 + n * 4;
    }
    const int64_t rowBytes = (w * bpp + 7) / 8;
    const int64_t pitch = std::abs(stride);
    if (bpp == 0 || pitch < rowBytes) Damaged("image stride is too small");
    data.Need(o, static_cast<uint64_t>(pitch) * static_cast<uint64_t>(h), "image pixels");
    if (!TakePixels(w, h)) return QImage();
    QImage img(static_cast<int>(w), static_cast<int>(h), QImage::Format_ARGB32);
    if (img.isNull()) return img;
    const uint8_t* base = data.Data() + o;
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* row = base + (stride < 0 ? (h - 1 - y) : y) * pitch;
      QRgb* out = reinterpret_cast<QRgb*>(img.scanLine(static_cast<int>(y)));
      for (int64_t x = 0; x < w; ++x) {
        QRgb c = 0xFF000000u;
        switch (format) {
          case 0x0026200A:    // 32 bpp ARGB
          case 0x00022009:    // 32 bpp RGB
          case 0x000E200B: {  // 32 bpp premultiplied ARGB
            const uint8_t* q = row + x * 4;
            c = qRgba(q[2], q[1], q[0], format == 0x00022009 ? 255 : q[3]);
            if (format == 0x000E200B) c = qUnpremultiply(c);
            break;
          }
          case 0x00021808: {  // 24 bpp RGB
            const uint8_t* q = row + x * 3;
            c = qRgb(q[2], q[1], q[0]);
            break;
          }
          case 0x00021005:    // 16 bpp RGB 555
          case 0x00061007: {  // 16 bpp ARGB 1555
            const uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
            c = qRgba(((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31,
                      format == 0x00061007 && !(v & 0x8000) ? 0 : 255);
            break;
          }
          case 0x00021006: {  // 16 bpp RGB 565
            const uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
            c = qRgb(((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63, (v & 31) * 255 / 31);
            break;
          }
          case 0x00030101:  // 1, 4 and 8 bpp indexed
          case 0x00030402:
          case 0x00030803: {
            const int64_t bit = x * bpp;
            const int index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
            c = index < palette.size() ? palette[index] : 0xFF000000u;
            break;
          }
          default: return QImage();  // grey, 48 and 64 bpp: not drawn
        }
        out[x] = c;
      }
    }
    return img;
  }

  void ReadObject(int id, int type, TSpan s) {
    auto obj = std::make_shared<TPlusObject>();
    obj->type = type;
    switch (type) {
      case OBJ_BRUSH: {
        uint64_t o = 0;
        obj->brush = ReadBrush(s, o);
        break;
      }
      case OBJ_PEN: {
        TPlusPen& pen = obj->pen;
        const uint32_t flags = s.U32(8);
        pen.unit = static_cast<int>(s.U32(12));
        pen.width = s.F32(16);
        uint64_t o = 20;
        if (flags & 0x0001) o += 24;  // pen transform: not applied
        if (flags & 0x0002) {
          pen.startCap = s.I32(o);
          o += 4;
        }
        if (flags & 0x0004) {
          pen.endCap = s.I32(o);
          o += 4;
        }
        if (flags & 0x0008) {
          pen.join = s.I32(o);
          o += 4;
        }
        if (flags & 0x0010) {
          pen.miter = s.F32(o);
          o += 4;
        }
        if (flags & 0x0020) {
          pen.style = s.I32(o);
          o += 4;
        }
        if (flags & 0x0040) o += 4;  // dashed line cap
        if (flags & 0x0080) {
          pen.dashOffset = s.F32(o);
          o += 4;
        }
        if (flags & 0x0100) {
          const uint64_t n = s.U32(o);
          if (n > 1024) Damaged("pen has too many dashes");
          s.Need(o + 4, n * 4, "pen dashes");
          for (uint64_t i = 0; i < n; ++i) pen.dashes.push_back(s.F32(o + 4 + i * 4));
          o += 4 + n * 4;
        }
        if (flags & 0x0200) o += 4;  // alignment
        if (flags & 0x0400) {        // compound line: drawn as one line
          const uint64_t n = s.U32(o);
          if (n > 1024) Damaged("pen has too many compound lines");
          o += 4 + n * 4;
        }
        if (flags & 0x0800) o += 4 + s.U32(o);  // custom start cap
        if (flags & 0x1000) o += 4 + s.U32(o);  // custom end cap
        pen.brush = ReadBrush(s, o);
        break;
      }
      case OBJ_PATH: obj->path = ReadPath(s); break;
      case OBJ_REGION: {
        const uint64_t count = s.U32(4);
        if (count > static_cast<uint64_t>(kMaxPlusRegionNodes)) Damaged("region has too many nodes");
        uint64_t o = 8;
        int nodes = 0;
        obj->path = RegionNode(s, o, nodes, 0);
        break;
      }
      case OBJ_IMAGE: ReadImage(s, *obj); break;
      case OBJ_FONT: {
        TPlusFont& f = obj->font;
        f.em = s.F32(4);
        f.unit = static_cast<int>(s.U32(8));
        f.style = s.I32(12);
        const uint64_t n = s.U32(20);
        if (n > 256) Damaged("font name is too long");
        s.Need(24, n * 2, "font name");
        for (uint64_t i = 0; i < n; ++i) f.family += QChar(s.U16(24 + i * 2));
        break;
      }
      case OBJ_FORMAT:
        obj->format.flags = s.U32(4);
        obj->format.align = static_cast<int>(s.U32(12));
        obj->format.lineAlign = static_cast<int>(s.U32(16));
        obj->format.leading = std::isfinite(s.F32(36)) ? std::clamp<double>(s.F32(36), 0, 10) : 0;
        obj->format.trailing = std::isfinite(s.F32(40)) ? std::clamp<double>(s.F32(40), 0, 10) : 0;
        break;
      default: obj->type = 0; break;  // image attributes, line caps: not used
    }
    objects[id] = std::move(obj);
  }

  void Object(uint16_t flags, TSpan data) {
    const int id = flags & 0xFF;
    const int type = (flags >> 8) & 0x7F;
    if (id >= kObjects) return;
    if (flags & F_CONTINUE) {
      // Each part starts with the object's total size.
      const uint64_t total = data.U32(0);
      if (total > kMaxPlusObjectBytes) Damaged("object is too large");
      if (pendingId != id || pendingFlags != (flags & 0x7FFF)) {
        pending.clear();
        pendingId = id;
        pendingFlags = flags & 0x7FFF;
        pendingTotal = total;
      }
      TSpan part = data.From(4, "object part");
      if (pending.size() + part.Size() > pendingTotal) Damaged("object parts exceed the object's size");
      pending.append(reinterpret_cast<const char*>(part.Data()), part.Size());
      if (pending.size() < pendingTotal) return;
    } else if (pendingId == id && pendingFlags == flags) {
      pending.append(reinterpret_cast<const char*>(data.Data()), data.Size());
    } else {
      pendingId = -1;
      pending.clear();
      ReadObject(id, type, data);
      return;
    }
    const std::string whole = std::move(pending);
    pending.clear();
    pendingId = -1;
    ReadObject(id, type, TSpan(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()));
  }

  // ---- drawing ------------------------------------------------------------

  QBrush MakeBrush(const TPlusBrush& b, const QTransform& worldToOut) const {
    QBrush q;
    switch (b.type) {
      case TPlusBrush::Solid: return QBrush(b.color);
      case TPlusBrush::Hatch: {
        // The six line hatches, then 5% to 90% dot densities; the rest of
        // the patterns are drawn as a half-tone.
        static const Qt::BrushStyle styles[] = {
            Qt::HorPattern,       Qt::VerPattern,    Qt::FDiagPattern,  Qt::BDiagPattern,  Qt::CrossPattern,
            Qt::DiagCrossPattern, Qt::Dense7Pattern, Qt::Dense7Pattern, Qt::Dense6Pattern, Qt::Dense6Pattern,
            Qt::Dense5Pattern,    Qt::Dense5Pattern, Qt::Dense4Pattern, Qt::Dense3Pattern, Qt::Dense3Pattern,
            Qt::Dense2Pattern,    Qt::Dense2Pattern, Qt::Dense1Pattern};
        return QBrush(b.color, b.hatch >= 0 && b.hatch < 18 ? styles[b.hatch] : Qt::Dense4Pattern);
      }
      case TPlusBrush::Texture: {
        if (b.image.isNull()) return QBrush(b.color);
        q = QBrush(b.image);
        q.setTransform(b.xf * worldToOut);
        return q;
      }
      case TPlusBrush::Linear: {
        QLinearGradient g(b.rect.topLeft(), b.rect.topRight());
        if (b.stops.size() >= 2)
          g.setStops(b.stops);
        else
          g.setStops({{0, b.color}, {1, b.back}});
        g.setSpread(b.wrap == 4   ? QGradient::PadSpread
                    : b.wrap == 0 ? QGradient::RepeatSpread
                                  : QGradient::ReflectSpread);
        q = QBrush(g);
        q.setTransform(b.xf * worldToOut);
        return q;
      }
      case TPlusBrush::PathGradient: {
        const QRectF box = b.boundary.boundingRect();
        double r = 0;
        for (const QPointF& c : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()})
          r = std::max(r, std::hypot(c.x() - b.center.x(), c.y() - b.center.y()));
        QRadialGradient g(b.center, r > 0 ? r : 1);
        g.setStops({{0, b.color}, {1, b.back}});
        q = QBrush(g);
        q.setTransform(b.xf * worldToOut);
        return q;
      }
    }
    return q;
  }

  QPen MakePen(const TPlusPen& pen, const QTransform& worldToOut, double pathLength) const {
    const double toOut = ScaleOf(p.DeviceToPainter());
    double devWidth = pen.unit == U_WORLD ? pen.width * ScaleOf(WorldToDevice())
                                          : pen.width * UnitPx(pen.unit, true) * ScaleOf(st.base);
    if (!std::isfinite(devWidth) || devWidth < 1) devWidth = 1;  // at least one device pixel
    const QRectF f = p.Frame();
    devWidth = std::min(devWidth, (f.width() + f.height()) * kMaxPenWidthRatio + 1);
    QPen q(MakeBrush(pen.brush, worldToOut), devWidth * toOut);
    static const Qt::PenCapStyle caps[] = {Qt::FlatCap, Qt::SquareCap, Qt::RoundCap, Qt::FlatCap};
    q.setCapStyle(pen.startCap >= 0 && pen.startCap < 4 ? caps[pen.startCap] : Qt::FlatCap);
    static const Qt::PenJoinStyle joins[] = {Qt::MiterJoin, Qt::BevelJoin, Qt::RoundJoin, Qt::MiterJoin};
    q.setJoinStyle(pen.join >= 0 && pen.join < 4 ? joins[pen.join] : Qt::MiterJoin);
    q.setMiterLimit(std::isfinite(pen.miter) ? std::clamp(pen.miter, 1.0, 100.0) : 10.0);
    QList<qreal> dashes;
    switch (pen.style) {
      case 1: dashes = {3, 1}; break;
      case 2: dashes = {1, 1}; break;
      case 3: dashes = {3, 1, 1, 1}; break;
      case 4: dashes = {3, 1, 1, 1, 1, 1}; break;
      case 5:
        for (double d : pen.dashes) dashes.append(std::isfinite(d) ? std::clamp(d, 0.01, 1e4) : 1.0);
        if (dashes.size() % 2) dashes += QList<qreal>(dashes);
        break;
      default: break;
    }
    if (!dashes.isEmpty()) {
      double pattern = 0;
      for (qreal d : dashes) pattern += d;
      pattern *= q.widthF();
      if (pattern > 0 && pathLength / pattern < kMaxDashes) {
        q.setDashPattern(dashes);
        if (std::isfinite(pen.dashOffset)) q.setDashOffset(pen.dashOffset);
      }
    }
    return q;
  }

  // Fill and/or stroke a path in world units.
  void Draw(QPainterPath path, const TPlusBrush* brush, const TPlusPen* pen) {
    const QTransform dev = WorldToDevice();
    const QRectF bounds = dev.mapRect(path.controlPointRect());
    if (!Finite(bounds)) return;
    p.AddDeviceBounds(bounds);
    QPainter* P = p.Painter();
    if (!P || (!brush && !pen)) return;
    const QTransform out = WorldToOut();
    ApplyClip();
    QPainterPath o = out.map(path);
    o.setFillRule(path.fillRule());
    if (brush) {
      if (brush->type == TPlusBrush::Hatch) P->fillPath(o, brush->back);
      P->fillPath(o, MakeBrush(*brush, out));
    }
    if (pen) {
      double length = 0;
      for (int i = 1; i < o.elementCount(); ++i) {
        const QPainterPath::Element a = o.elementAt(i - 1), b = o.elementAt(i);
        length += std::hypot(b.x - a.x, b.y - a.y);
      }
      P->strokePath(o, MakePen(*pen, out, length));
    }
  }

  // The brush of a fill record: a colour (flag) or an object.
  std::optional<TPlusBrush> BrushOf(uint16_t flags, uint32_t field) const {
    if (flags & F_COLOR) {
      TPlusBrush b;
      b.color = Argb(field);
      return b;
    }
    if (const TPlusObject* o = Obj(field, OBJ_BRUSH)) return o->brush;
    return std::nullopt;
  }

  const TPlusPen* PenOf(uint32_t id) const {
    const TPlusObject* o = Obj(id, OBJ_PEN);
    return o ? &o->pen : nullptr;
  }

  void Fill(uint16_t flags, uint32_t brushField, const QPainterPath& path) {
    std::optional<TPlusBrush> b = BrushOf(flags, brushField);
    if (b) Draw(path, &*b, nullptr);
  }

  void Stroke(uint16_t flags, const QPainterPath& path) {
    if (const TPlusPen* pen = PenOf(flags & 0xFF)) Draw(path, nullptr, pen);
  }

  static QPainterPath Poly(const std::vector<QPointF>& pts, bool closed) {
    QPainterPath path;
    if (pts.empty()) return path;
    path.moveTo(pts[0]);
    for (size_t i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
    if (closed) path.closeSubpath();
    return path;
  }

  // Draws `img` (or a metafile image) so that `src` (image pixels) lands on
  // the parallelogram `to` maps the unit square onto (world units).
  void Image(const TPlusObject& img, const QRectF& src, const QTransform& to) {
    const QTransform unitToDev = to * WorldToDevice();
    const QRectF bounds = unitToDev.mapRect(QRectF(0, 0, 1, 1));
    if (!Finite(bounds)) return;
    p.AddDeviceBounds(bounds);
    QPainter* P = p.Painter();
    if (!P || !(src.width() != 0 && src.height() != 0) || !Finite(src)) return;
    // Source pixels -> unit square -> world -> painter.
    const QTransform srcToUnit =
        QTransform::fromTranslate(-src.x(), -src.y()) * QTransform::fromScale(1 / src.width(), 1 / src.height());
    const QTransform full = srcToUnit * to * WorldToOut();
    if (!Usable(full)) return;
    ApplyClip();
    if (!img.image.isNull()) {
      const QRectF part = src.normalized().intersected(QRectF(img.image.rect()));
      if (part.isEmpty()) return;
      P->setTransform(full);
      P->drawImage(part.topLeft(), img.image, part);
      P->setTransform(QTransform());
    } else if (img.metafile && tNestedDraws < kMaxNestedMetafileDraws && tNestedDepth < kMaxNestedMetafileDepth) {
      ++tNestedDraws;
      ++tNestedDepth;
      // Drawn at about its output size, so that its text and pens size right.
      const double s = std::max(1.0, ScaleOf(full));
      const QSizeF size = img.imageSize * s;
      const QRect target(0, 0, std::max(1, static_cast<int>(std::min(size.width(), 1e5))),
                         std::max(1, static_cast<int>(std::min(size.height(), 1e5))));
      const QTransform t =
          QTransform::fromScale(img.imageSize.width() / target.width(), img.imageSize.height() / target.height()) *
          full;
      P->save();
      P->setTransform(full);
      P->setClipRect(src.normalized(), Qt::IntersectClip);
      P->setTransform(t);
      img.metafile->Draw(*P, target);
      P->restore();
      --tNestedDepth;
    }
  }

  QFont MakeFont(const TPlusFont& f, int pixels) const {
    QFont q(f.family.isEmpty() ? QStringLiteral("Sans Serif") : f.family);
    q.setPixelSize(pixels);
    q.setBold(f.style & 1);
    q.setItalic(f.style & 2);
    q.setUnderline(f.style & 4);
    q.setStrikeOut(f.style & 8);
    return q;
  }

  // The font's em in world units, or 0 when it cannot be drawn.
  double EmWorld(const TPlusFont& f) const {
    const double s = ScaleOf(WorldToDevice());
    // Other units than world ones are on the page, which a container scales.
    const double emDev = f.unit == U_WORLD ? f.em * s : f.em * UnitPx(f.unit, false) * ScaleOf(st.base);
    const double em = emDev / s;
    return std::isfinite(em) && em > 0 && em < 1e7 ? em : 0;
  }

  void Text(uint16_t flags, uint32_t brushField, uint32_t formatId, const QString& text, const QRectF& layout) {
    const TPlusObject* fo = Obj(flags & 0xFF, OBJ_FONT);
    std::optional<TPlusBrush> brush = BrushOf(flags, brushField);
    if (!fo || !brush || !Finite(layout)) return;
    const double em = EmWorld(fo->font);
    if (em <= 0) return;
    const TPlusObject* fmt = Obj(formatId, OBJ_FORMAT);
    const TPlusFormat format = fmt ? fmt->format : TPlusFormat();  // the default has margins of 1/6 em
    const bool sized = layout.width() > 0 && layout.height() > 0;
    // The text goes between the margins at the start and end of its lines.
    QRectF lines = layout;
    if (sized)
      lines.adjust(format.leading * em, 0, -format.trailing * em, 0);
    else if (format.align == 0)
      lines.translate(format.leading * em, 0);
    else if (format.align == 2)
      lines.translate(-format.trailing * em, 0);
    {
      QRectF box = layout;
      if (!sized) {
        const double w = 0.6 * em * static_cast<double>(std::min<qsizetype>(text.size(), kMaxTextLength));
        box = QRectF(layout.x(), layout.y(), w, 1.2 * em);
        if (format.align == 1) box.translate(-w / 2, 0);
        if (format.align == 2) box.translate(-w, 0);
      }
      p.AddDeviceBounds(WorldToDevice().mapRect(box));
    }
    QPainter* P = p.Painter();
    if (!P || text.isEmpty()) return;
    const QTransform out = WorldToOut();
    const double emOut = em * ScaleOf(out);
    if (!std::isfinite(emOut) || emOut < 0.5 || emOut > 1e5) return;
    const int pxs = static_cast<int>(std::clamp(std::round(emOut), 1.0, 2000.0));
    const double k = pxs / em;  // font pixels per world unit
    ApplyClip();
    P->save();
    if (sized && !(format.flags & 0x4000)) {  // clipped to the layout rectangle unless NoClip
      P->setTransform(out);
      P->setClipRect(layout, Qt::IntersectClip);
    }
    P->setTransform(QTransform::fromScale(1 / k, 1 / k) * out);
    P->setFont(MakeFont(fo->font, pxs));
    // Brush coordinates are world units; the painter's are font pixels.
    P->setPen(QPen(MakeBrush(*brush, QTransform::fromScale(k, k)), 0));
    int align = format.align == 1 ? Qt::AlignHCenter : format.align == 2 ? Qt::AlignRight : Qt::AlignLeft;
    align |= format.lineAlign == 1 ? Qt::AlignVCenter : format.lineAlign == 2 ? Qt::AlignBottom : Qt::AlignTop;
    if (sized && !(format.flags & 0x1000)) align |= Qt::TextWordWrap;
    const QRectF r(lines.x() * k, lines.y() * k, lines.width() * k, lines.height() * k);
    if (GlyphsAsOutlines(P->transform(), pxs))
      P->fillPath(TextOutlines(P->font(), r, align, text.left(kMaxTextLength)), P->pen().brush());
    else
      P->drawText(r, align | Qt::TextDontClip, text.left(kMaxTextLength));
    P->restore();
  }

  void DriverText(uint16_t flags, TSpan s) {
    const uint32_t brushField = s.U32(0), options = s.U32(4), hasMatrix = s.U32(8);
    const uint64_t n = s.U32(12);
    if (n > kMaxPolyPoints) Damaged("too many glyphs");
    TSpan glyphs = s.Sub(16, n * 2, "glyphs");
    uint64_t o = 16 + n * 2;
    const bool realized = options & 4;
    std::vector<QPointF> pos = Points(s, o, n, 0);
    QTransform m;
    if (hasMatrix) m = Matrix(s, o);
    const TPlusObject* fo = Obj(flags & 0xFF, OBJ_FONT);
    std::optional<TPlusBrush> brush = BrushOf(flags, brushField);
    if (!fo || !brush || n == 0 || !Usable(m)) return;
    const double em = EmWorld(fo->font);
    if (em <= 0) return;
    const QTransform dev = m * WorldToDevice();
    QRectF box(pos[0], QSizeF(0.6 * em * static_cast<double>(n), 0));
    for (const QPointF& q : pos) box = box.united(QRectF(q, QSizeF(0.6 * em, 0)));
    box.adjust(0, -em, 0, 0.3 * em);
    p.AddDeviceBounds(dev.mapRect(box));
    QPainter* P = p.Painter();
    if (!P) return;
    const QTransform out = m * WorldToOut();
    const double emOut = em * ScaleOf(out);
    if (!std::isfinite(emOut) || emOut < 0.5 || emOut > 1e5) return;
    const int pxs = static_cast<int>(std::clamp(std::round(emOut), 1.0, 2000.0));
    const double k = pxs / em;
    ApplyClip();
    const QFont font = MakeFont(fo->font, pxs);
    QFontMetricsF fm(font);
    P->setTransform(QTransform::fromScale(1 / k, 1 / k) * out);
    P->setFont(font);
    P->setPen(QPen(MakeBrush(*brush, QTransform::fromScale(k, k)), 0));
    // The glyph codes are taken as characters: glyph indices of a font we
    // may not have would draw nothing sensible.
    const bool outlines = GlyphsAsOutlines(P->transform(), pxs);
    QPointF at = pos[0] * k;
    for (uint64_t i = 0; i < n && i < static_cast<uint64_t>(kMaxTextLength); ++i) {
      const QString ch(QChar(glyphs.U16(i * 2)));
      if (!realized) at = pos[i] * k;
      if (outlines) {
        QPainterPath glyph;
        glyph.addText(at, font, ch);
        P->fillPath(glyph, P->pen().brush());
      } else {
        P->drawText(at, ch);
      }
      if (realized) at.rx() += fm.horizontalAdvance(ch);
    }
    P->setTransform(QTransform());
  }

  // ---- records ------------------------------------------------------------

  void Record(uint16_t type, uint16_t flags, TSpan s) {
    if (type == HEADER) {
      if (seenHeader) return;
      seenHeader = true;
      playing = !(flags & 1);  // dual files are drawn from their EMF records
      video = s.U32(4) & 1;
      const double dx = s.U32(8), dy = s.U32(12);
      if (dx >= 1 && dy >= 1 && dx <= 100000 && dy <= 100000) dpi = QPointF(dx, dy);
      return;
    }
    if (!playing || ended) return;
    switch (type) {
      case END_OF_FILE: ended = true; break;
      case OBJECT: Object(flags, s); break;
      case CLEAR: {
        if (QPainter* P = p.Painter()) {
          ApplyClip();
          P->fillPath(Universe() * p.DeviceToPainter(), Argb(s.U32(0)));
        }
        break;
      }
      case FILL_RECTS:
      case DRAW_RECTS: {
        const bool fill = type == FILL_RECTS;
        uint64_t o = fill ? 4 : 0;
        const uint64_t n = s.U32(o);
        o += 4;
        if (n > kMaxPolyPoints) Damaged("too many rectangles");
        s.Need(o, n * ((flags & F_INT16) ? 8 : 16), "rectangles");
        QPainterPath path;
        for (uint64_t i = 0; i < n; ++i) {
          const QRectF r = Rect(s, o, flags & F_INT16);
          if (Finite(r)) path.addRect(r);
        }
        if (fill)
          Fill(flags, s.U32(0), path);
        else
          Stroke(flags, path);
        break;
      }
      case FILL_POLYGON: {
        uint64_t o = 8;
        Fill(flags, s.U32(0), Poly(Points(s, o, s.U32(4), flags), true));
        break;
      }
      case DRAW_LINES: {
        uint64_t o = 4;
        Stroke(flags, Poly(Points(s, o, s.U32(0), flags), flags & F_CLOSED));
        break;
      }
      case FILL_ELLIPSE:
      case DRAW_ELLIPSE: {
        uint64_t o = type == FILL_ELLIPSE ? 4 : 0;
        QPainterPath path;
        const QRectF r = Rect(s, o, flags & F_INT16);
        if (Finite(r)) path.addEllipse(r);
        if (type == FILL_ELLIPSE)
          Fill(flags, s.U32(0), path);
        else
          Stroke(flags, path);
        break;
      }
      case FILL_PIE:
      case DRAW_PIE:
      case DRAW_ARC: {
        uint64_t o = type == FILL_PIE ? 4 : 0;
        const double start = s.F32(o), sweep = s.F32(o + 4);
        o += 8;
        const QRectF r = Rect(s, o, flags & F_INT16);
        QPainterPath path;
        if (Finite(r)) AddArc(path, r.normalized(), start, sweep, type != DRAW_ARC);
        if (type == FILL_PIE)
          Fill(flags, s.U32(0), path);
        else
          Stroke(flags, path);
        break;
      }
      case FILL_REGION:
        if (const TPlusObject* r = Obj(flags & 0xFF, OBJ_REGION)) Fill(flags, s.U32(0), r->path);
        break;
      case FILL_PATH:
        if (const TPlusObject* r = Obj(flags & 0xFF, OBJ_PATH)) Fill(flags, s.U32(0), r->path);
        break;
      case DRAW_PATH:
        if (const TPlusObject* r = Obj(flags & 0xFF, OBJ_PATH)) {
          if (const TPlusPen* pen = PenOf(s.U32(0))) Draw(r->path, nullptr, pen);
        }
        break;
      case FILL_CLOSED_CURVE: {
        uint64_t o = 12;
        QPainterPath path = Curve(Points(s, o, s.U32(8), flags), s.F32(4), true, 0, 0);
        path.setFillRule((flags & F_WINDING) ? Qt::WindingFill : Qt::OddEvenFill);
        Fill(flags, s.U32(0), path);
        break;
      }
      case DRAW_CLOSED_CURVE: {
        uint64_t o = 8;
        Stroke(flags, Curve(Points(s, o, s.U32(4), flags), s.F32(0), true, 0, 0));
        break;
      }
      case DRAW_CURVE: {
        uint64_t o = 16;
        std::vector<QPointF> pts = Points(s, o, s.U32(12), flags);
        Stroke(flags, Curve(pts, s.F32(0), false, s.U32(4), s.U32(8)));
        break;
      }
      case DRAW_BEZIERS: {
        uint64_t o = 4;
        std::vector<QPointF> pts = Points(s, o, s.U32(0), flags);
        QPainterPath path;
        if (pts.size() >= 4) {
          path.moveTo(pts[0]);
          for (size_t i = 1; i + 2 < pts.size(); i += 3) path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
        }
        Stroke(flags, path);
        break;
      }
      case DRAW_IMAGE: {
        const QRectF src = RectF(s, 8);
        uint64_t o = 24;
        const QRectF dst = Rect(s, o, flags & F_INT16);
        const TPlusObject* img = Obj(flags & 0xFF, OBJ_IMAGE);
        if (img && Finite(dst)) Image(*img, src, QTransform(dst.width(), 0, 0, dst.height(), dst.x(), dst.y()));
        break;
      }
      case DRAW_IMAGE_POINTS: {
        const QRectF src = RectF(s, 8);
        const uint64_t n = s.U32(24);
        if (n != 3) Damaged("image points are not three");
        uint64_t o = 28;
        std::vector<QPointF> pts = Points(s, o, n, flags);
        const TPlusObject* img = Obj(flags & 0xFF, OBJ_IMAGE);
        const QPointF a = pts[0], b = pts[1], c = pts[2];
        if (img) Image(*img, src, QTransform(b.x() - a.x(), b.y() - a.y(), c.x() - a.x(), c.y() - a.y(), a.x(), a.y()));
        break;
      }
      case DRAW_STRING: {
        const uint64_t n = s.U32(8);
        if (n > (1u << 20)) Damaged("text is too long");
        TSpan chars = s.Sub(28, n * 2, "text");
        QString text;
        text.resize(static_cast<qsizetype>(n));
        for (uint64_t i = 0; i < n; ++i) text[static_cast<qsizetype>(i)] = QChar(chars.U16(i * 2));
        Text(flags, s.U32(0), s.U32(4), text, RectF(s, 12));
        break;
      }
      case DRAW_DRIVER_STRING: DriverText(flags, s); break;
      case SAVE: Push(s.U32(0), false); break;
      case RESTORE:
      case END_CONTAINER: Pop(s.U32(0)); break;
      case BEGIN_CONTAINER: {
        const QRectF dst = RectF(s, 0), src = RectF(s, 16);
        const uint32_t id = s.U32(32);
        // The container maps its source rectangle onto the destination, given
        // in the record's unit on the enclosing page.
        const int unit = (flags >> 8) & 0xFF;
        const double k =
            unit == U_WORLD || unit == U_PIXEL ? 1 : UnitPx(unit, true) / (st.pageScale * UnitPx(st.pageUnit, true));
        const QTransform outer = WorldToDevice();
        Push(id, true);
        if (src.width() != 0 && src.height() != 0 && Finite(dst) && Finite(src)) {
          const QTransform m = QTransform::fromTranslate(-src.x(), -src.y()) *
                               QTransform::fromScale(dst.width() * k / src.width(), dst.height() * k / src.height()) *
                               QTransform::fromTranslate(dst.x() * k, dst.y() * k);
          if (Usable(m * outer)) st.base = m * outer;
        }
        break;
      }
      case BEGIN_CONTAINER_NO_PARAMS: Push(s.U32(0), true); break;
      case SET_WORLD_TRANSFORM: SetWorld(Matrix(s, 0)); break;
      case RESET_WORLD_TRANSFORM: st.world = QTransform(); break;
      case MULTIPLY_WORLD_TRANSFORM: Combine(Matrix(s, 0), flags); break;
      case TRANSLATE_WORLD_TRANSFORM: Combine(QTransform::fromTranslate(s.F32(0), s.F32(4)), flags); break;
      case SCALE_WORLD_TRANSFORM: Combine(QTransform::fromScale(s.F32(0), s.F32(4)), flags); break;
      case ROTATE_WORLD_TRANSFORM: {
        const double a = s.F32(0);
        if (std::isfinite(a)) Combine(QTransform().rotate(std::fmod(a, 360.0)), flags);
        break;
      }
      case SET_PAGE_TRANSFORM: {
        const double scale = s.F32(0);
        const int unit = flags & 0xFF;
        if (unit <= U_MILLIMETER && unit != U_WORLD && std::isfinite(scale) && scale > 1e-6 && scale < 1e6) {
          st.pageUnit = unit;
          st.pageScale = scale;
        }
        break;
      }
      case RESET_CLIP:
        st.hasClip = false;
        st.clip = QPainterPath();
        break;
      case SET_CLIP_RECT: {
        QPainterPath r;
        const QRectF rect = RectF(s, 0);
        if (Finite(rect)) r.addRect(rect.normalized());
        SetClip(WorldToDevice().map(r), (flags >> 8) & 0xF);
        break;
      }
      case SET_CLIP_PATH:
      case SET_CLIP_REGION: {
        const TPlusObject* o = Obj(flags & 0xFF, type == SET_CLIP_PATH ? OBJ_PATH : OBJ_REGION);
        if (o) {
          QPainterPath dev = WorldToDevice().map(o->path);
          dev.setFillRule(o->path.fillRule());
          SetClip(dev, (flags >> 8) & 0xF);
        }
        break;
      }
      case OFFSET_CLIP: {
        if (!st.hasClip) break;
        const QTransform t = WorldToDevice();
        const QPointF d = t.map(QPointF(s.F32(0), s.F32(4))) - t.map(QPointF(0, 0));
        if (Finite(d.x()) && Finite(d.y())) st.clip.translate(d);
        break;
      }
      default: break;  // rendering hints, compositing, effects, the unknown
    }
  }

  void Push(uint32_t id, bool container) {
    if (stack.size() >= kMaxPlusSaveDepth) return;
    stack.emplace_back(id, st);
    if (container) {
      // A container starts with identity world and page transforms on top
      // of the current mapping, and no clip of its own inside the current
      // clip.
      st.base = WorldToDevice();
      st.world = QTransform();
      st.pageUnit = U_PIXEL;
      st.pageScale = 1;
      if (st.hasClip) {
        st.outerClip = st.hasOuterClip ? st.outerClip.intersected(st.clip) : st.clip;
        st.hasOuterClip = true;
      }
      st.hasClip = false;
      st.clip = QPainterPath();
    }
  }

  void Pop(uint32_t id) {
    for (size_t i = stack.size(); i-- > 0;) {
      if (stack[i].first == id) {
        st = std::move(stack[i].second);
        stack.resize(i);
        return;
      }
    }
  }
};

TEmfPlusPlayer::TEmfPlusPlayer(TMetaPlayer& player) : d(std::make_unique<Impl>(player)) {}
TEmfPlusPlayer::~TEmfPlusPlayer() = default;

bool TEmfPlusPlayer::Playing() const { return d->playing && !d->ended; }

void TEmfPlusPlayer::Comment(TSpan r) {
  // Type, size, data size, then the identifier and the EMF+ records.
  if (r.Size() < 16 || r.U32(12) != kPlusSignature) return;
  const uint64_t dataSize = r.U32(8);
  if (dataSize < 4) return;
  const TSpan records = r.Sub(16, std::min<uint64_t>(dataSize - 4, r.Size() - 16), "EMF+ records");
  uint64_t at = 0;
  while (records.Has(at, 12)) {
    if (d->seenHeader && !d->playing) return;  // a dual file: its EMF records draw
    const uint16_t type = records.U16(at), flags = records.U16(at + 2);
    const uint64_t size = records.U32(at + 4), dataLen = records.U32(at + 8);
    if (size < 12 || !records.Has(at, size) || dataLen > size - 12) Damaged("an EMF+ record runs past its comment");
    d->Record(type, flags, records.Sub(at + 12, dataLen, "EMF+ record"));
    at += size;
  }
}

}  // namespace metafile
