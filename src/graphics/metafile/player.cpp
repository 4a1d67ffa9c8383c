#include "graphics/metafile/player.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "graphics/metafile/dib.h"
#include "graphics/metafile/geometry.h"

namespace metafile {

QColor ColorRef(uint32_t c) { return QColor(c & 255, (c >> 8) & 255, (c >> 16) & 255); }

namespace {

constexpr double kPi = std::numbers::pi;

QPainterPath RectPath(const QRectF& r) {
  QPainterPath p;
  p.addRect(r.normalized());
  return p;
}

std::shared_ptr<TMetaObject> MakeBrush(int style, QColor c) {
  auto o = std::make_shared<TMetaObject>();
  o->kind = TMetaObject::Brush;
  o->brush.style = style;
  o->brush.color = c;
  return o;
}
std::shared_ptr<TMetaObject> MakePen(int style, QColor c) {
  auto o = std::make_shared<TMetaObject>();
  o->kind = TMetaObject::Pen;
  o->pen.style = style;
  o->pen.color = c;
  return o;
}

const TMetaObject& DefaultPen() {
  static const TObjectRef p = MakePen(PS_SOLID, Qt::black);
  return *p;
}
const TMetaObject& DefaultBrush() {
  static const TObjectRef b = MakeBrush(BS_SOLID, Qt::white);
  return *b;
}
const TMetaObject& DefaultFont() {
  static const TObjectRef f = [] {
    auto o = std::make_shared<TMetaObject>();
    o->kind = TMetaObject::Font;
    o->font.height = 0;
    o->font.face = QStringLiteral("Sans Serif");
    return o;
  }();
  return *f;
}

}  // namespace

TMetaPlayer::TMetaPlayer(QPainter* painter, const QRectF& frame, const QRectF& target, QPointF devPerMm)
    : P(painter), FFrame(frame), FDevPerMm(devPerMm) {
  if (frame.width() > 0 && frame.height() > 0) {
    D = QTransform::fromTranslate(-frame.x(), -frame.y()) *
        QTransform::fromScale(target.width() / frame.width(), target.height() / frame.height()) *
        QTransform::fromTranslate(target.x(), target.y());
  }
  if (P) {
    FBase = P->transform();
    FBaseClip.addRect(target);
    if (P->hasClipping()) FBaseClip = FBaseClip.intersected(P->clipPath());
    P->setRenderHint(QPainter::Antialiasing, true);
    P->setRenderHint(QPainter::SmoothPixmapTransform, true);
    P->setRenderHint(QPainter::TextAntialiasing, true);
  }
}

TMetaPlayer::~TMetaPlayer() = default;

// ---- device context -------------------------------------------------------

void TMetaPlayer::SetMapMode(int mode) {
  if (mode >= MM_TEXT && mode <= MM_ANISOTROPIC) dc.mapMode = mode;
}

void TMetaPlayer::SetWindowExt(QPointF e) {
  if (e.x() != 0 && e.y() != 0 && std::isfinite(e.x()) && std::isfinite(e.y())) dc.windowExt = e;
}

void TMetaPlayer::SetViewportExt(QPointF e) {
  if (e.x() != 0 && e.y() != 0 && std::isfinite(e.x()) && std::isfinite(e.y())) dc.viewportExt = e;
}

void TMetaPlayer::ScaleWindowExt(double xn, double xd, double yn, double yd) {
  if (xd == 0 || yd == 0) return;
  SetWindowExt(QPointF(dc.windowExt.x() * xn / xd, dc.windowExt.y() * yn / yd));
}

void TMetaPlayer::ScaleViewportExt(double xn, double xd, double yn, double yd) {
  if (xd == 0 || yd == 0) return;
  SetViewportExt(QPointF(dc.viewportExt.x() * xn / xd, dc.viewportExt.y() * yn / yd));
}

void TMetaPlayer::SetWorldTransform(const QTransform& t) {
  if (Usable(t)) dc.world = t;
}

void TMetaPlayer::ModifyWorldTransform(const QTransform& t, uint32_t mode) {
  switch (mode) {
    case 1: dc.world = QTransform(); break;          // MWT_IDENTITY
    case 2: SetWorldTransform(t * dc.world); break;  // MWT_LEFTMULTIPLY
    case 3: SetWorldTransform(dc.world * t); break;  // MWT_RIGHTMULTIPLY
    case 4: SetWorldTransform(t); break;             // MWT_SET
    default: break;
  }
}

QTransform TMetaPlayer::LogicalToDevice() const {
  double sx = 1, sy = 1;
  const double mmx = FDevPerMm.x(), mmy = FDevPerMm.y();
  switch (dc.mapMode) {
    case MM_LOMETRIC:
      sx = mmx * 0.1;
      sy = -mmy * 0.1;
      break;
    case MM_HIMETRIC:
      sx = mmx * 0.01;
      sy = -mmy * 0.01;
      break;
    case MM_LOENGLISH:
      sx = mmx * 0.254;
      sy = -mmy * 0.254;
      break;
    case MM_HIENGLISH:
      sx = mmx * 0.0254;
      sy = -mmy * 0.0254;
      break;
    case MM_TWIPS:
      sx = mmx * 25.4 / 1440;
      sy = -mmy * 25.4 / 1440;
      break;
    case MM_ISOTROPIC:
    case MM_ANISOTROPIC:
      sx = dc.viewportExt.x() / dc.windowExt.x();
      sy = dc.viewportExt.y() / dc.windowExt.y();
      if (dc.mapMode == MM_ISOTROPIC) {
        double s = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(s, sx);
        sy = std::copysign(s, sy);
      }
      break;
    default: break;
  }
  QTransform page(sx, 0, 0, sy, dc.viewportOrg.x() - dc.windowOrg.x() * sx, dc.viewportOrg.y() - dc.windowOrg.y() * sy);
  return dc.world * page;
}

void TMetaPlayer::Save() {
  if (FStack.size() >= kMaxSaveDepth) return;
  FStack.push_back(dc);
}

void TMetaPlayer::Restore(int n) {
  size_t index;
  if (n < 0) {
    if (static_cast<size_t>(-static_cast<int64_t>(n)) > FStack.size()) return;
    index = FStack.size() - static_cast<size_t>(-static_cast<int64_t>(n));
  } else if (n > 0) {
    if (static_cast<size_t>(n) > FStack.size()) return;
    index = static_cast<size_t>(n) - 1;
  } else {
    return;
  }
  dc = std::move(FStack[index]);
  FStack.resize(index);
  FClipDirty = true;
}

// ---- objects --------------------------------------------------------------

void TMetaPlayer::InitObjects(size_t count) { FObjects.assign(std::min(count, kMaxObjects), nullptr); }

void TMetaPlayer::CreateObjectAt(uint64_t index, TObjectRef obj) {
  if (index == 0 || index >= kMaxObjects) return;  // index 0 is the metafile itself
  if (index >= FObjects.size()) FObjects.resize(static_cast<size_t>(index) + 1);
  FObjects[static_cast<size_t>(index)] = std::move(obj);
}

void TMetaPlayer::CreateObjectFirstFree(TObjectRef obj) {
  for (auto& slot : FObjects)
    if (!slot) {
      slot = std::move(obj);
      return;
    }
  if (FObjects.size() < kMaxObjects) FObjects.push_back(std::move(obj));
}

const TMetaObject* TMetaPlayer::Object(uint64_t index) const {
  return index < FObjects.size() ? FObjects[static_cast<size_t>(index)].get() : nullptr;
}

void TMetaPlayer::SelectObject(uint64_t index) {
  if (index >= FObjects.size() || !FObjects[static_cast<size_t>(index)]) return;
  const TObjectRef& o = FObjects[static_cast<size_t>(index)];
  switch (o->kind) {
    case TMetaObject::Pen: dc.pen = o; break;
    case TMetaObject::Brush: dc.brush = o; break;
    case TMetaObject::Font: dc.font = o; break;
    case TMetaObject::Region: SelectClip(LogicalToDevice().map(o->region), RGN_COPY); break;
    case TMetaObject::Palette: dc.palette = o; break;
    default: break;
  }
}

void TMetaPlayer::SelectPalette(uint64_t index) {
  const TMetaObject* o = Object(index);
  if (o && o->kind == TMetaObject::Palette)
    dc.palette = FObjects[static_cast<size_t>(index)];
  else if (index & 0x80000000u)
    dc.palette = nullptr;  // the stock default palette
}

void TMetaPlayer::SelectStock(uint32_t id) {
  static const TObjectRef stock[] = {MakeBrush(BS_SOLID, Qt::white),
                                     MakeBrush(BS_SOLID, QColor(192, 192, 192)),
                                     MakeBrush(BS_SOLID, QColor(128, 128, 128)),
                                     MakeBrush(BS_SOLID, QColor(64, 64, 64)),
                                     MakeBrush(BS_SOLID, Qt::black),
                                     MakeBrush(BS_NULL, Qt::black),
                                     MakePen(PS_SOLID, Qt::white),
                                     MakePen(PS_SOLID, Qt::black),
                                     MakePen(PS_NULL, Qt::black)};
  if (id == 18) id = 0;  // DC_BRUSH
  if (id == 19) id = 7;  // DC_PEN
  if (id < 9) {
    const TObjectRef& o = stock[id];
    if (o->kind == TMetaObject::Pen)
      dc.pen = o;
    else
      dc.brush = o;
  } else if (id >= 10 && id <= 17 && id != 15) {
    dc.font = nullptr;  // the default font
  }
}

void TMetaPlayer::DeleteObject(uint64_t index) {
  if (index < FObjects.size()) FObjects[static_cast<size_t>(index)] = nullptr;
}

QImage TMetaPlayer::DecodeBrushPattern(TSpan bmi, TSpan bits, uint32_t usage, bool packed, bool mono) {
  static const std::vector<QRgb> kMono = {qRgb(0, 0, 0), qRgb(255, 255, 255)};
  const std::vector<QRgb>* pal = Palette();
  if (mono && usage != DIB_RGB_COLORS) pal = &kMono;
  TDibInfo info;
  QImage img =
      packed ? DecodePackedDib(bmi, usage, false, &info, pal) : DecodeDib(bmi, bits, usage, false, false, &info, pal);
  if (!Drawing() || info.compression == 4 || info.compression == 5) return QImage();
  int64_t px = info.width * info.height;
  if (px > FBrushBudget || info.width > 1024 || info.height > 1024) return QImage();
  FBrushBudget -= px;
  return packed ? DecodePackedDib(bmi, usage, true, nullptr, pal)
                : DecodeDib(bmi, bits, usage, true, false, nullptr, pal);
}

// ---- clipping -------------------------------------------------------------

QPainterPath TMetaPlayer::ClipUniverse() const {
  QRectF f = FFrame.isValid() ? FFrame : QRectF(0, 0, 1, 1);
  return RectPath(f.adjusted(-4 * f.width() - 100, -4 * f.height() - 100, 4 * f.width() + 100, 4 * f.height() + 100));
}

void TMetaPlayer::SelectClip(const QPainterPath& devicePath, int mode, bool reset) {
  FClipDirty = true;
  if (reset) {
    if (mode == RGN_COPY) {
      dc.hasClip = false;
      dc.clip = QPainterPath();
    }
    return;
  }
  const QPainterPath cur = dc.hasClip ? dc.clip : ClipUniverse();
  QPainterPath shape = devicePath;
  if (!Finite(shape.controlPointRect())) return;
  // Boolean operations on paths grow with the square of their size: a clip
  // too detailed to combine is taken by its outline.
  if (shape.elementCount() > kMaxClipElements) shape = RectPath(shape.controlPointRect());
  switch (mode) {
    case RGN_COPY: dc.clip = shape.intersected(ClipUniverse()); break;
    case RGN_AND: dc.clip = cur.intersected(shape); break;
    case RGN_OR: dc.clip = cur.united(shape); break;
    case RGN_XOR: dc.clip = cur.united(shape).subtracted(cur.intersected(shape)); break;
    case RGN_DIFF: dc.clip = cur.subtracted(shape); break;
    default: return;
  }
  dc.hasClip = true;
  // A hostile file could grow the clip without bound: keep its outline.
  if (dc.clip.elementCount() > kMaxClipElements) dc.clip = RectPath(dc.clip.controlPointRect());
}

void TMetaPlayer::IntersectClipRect(const QRectF& r) { SelectClip(LogicalToDevice().map(RectPath(r)), RGN_AND); }

void TMetaPlayer::ExcludeClipRect(const QRectF& r) { SelectClip(LogicalToDevice().map(RectPath(r)), RGN_DIFF); }

void TMetaPlayer::OffsetClip(QPointF d) {
  if (!dc.hasClip) return;
  QTransform t = LogicalToDevice();
  QPointF dd = t.map(d) - t.map(QPointF(0, 0));
  if (!std::isfinite(dd.x()) || !std::isfinite(dd.y())) return;
  dc.clip.translate(dd);
  FClipDirty = true;
}

void TMetaPlayer::SetMetaRgn() {
  if (!dc.hasClip) return;
  dc.meta = dc.hasMeta ? dc.meta.intersected(dc.clip) : dc.clip;
  dc.hasMeta = true;
  dc.hasClip = false;
  dc.clip = QPainterPath();
  FClipDirty = true;
}

void TMetaPlayer::ApplyClip() {
  if (!FClipDirty) return;
  P->setTransform(FBase);
  P->setClipPath(FBaseClip, Qt::ReplaceClip);
  P->setTransform(D * FBase);
  if (dc.hasMeta) P->setClipPath(dc.meta, Qt::IntersectClip);
  if (dc.hasClip) P->setClipPath(dc.clip, Qt::IntersectClip);
  FClipDirty = false;
}

// ---- pens, brushes, raster operations -------------------------------------

QColor TMetaPlayer::RopColor(QColor c) const {
  switch (dc.rop2) {
    case 1: return Qt::black;                                               // R2_BLACK
    case 16: return Qt::white;                                              // R2_WHITE
    case 4: return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue());  // R2_NOTCOPYPEN
    default: return c;
  }
}

void TMetaPlayer::ApplyRop() {
  QPainter::CompositionMode m = QPainter::CompositionMode_SourceOver;
  if (P->paintEngine() && P->paintEngine()->hasFeature(QPaintEngine::RasterOpModes)) {
    switch (dc.rop2) {
      case 2: m = QPainter::RasterOp_NotSourceAndNotDestination; break;
      case 3: m = QPainter::RasterOp_NotSourceAndDestination; break;
      case 5: m = QPainter::RasterOp_SourceAndNotDestination; break;
      case 6: m = QPainter::RasterOp_NotDestination; break;
      case 7: m = QPainter::RasterOp_SourceXorDestination; break;
      case 8: m = QPainter::RasterOp_NotSourceOrNotDestination; break;
      case 9: m = QPainter::RasterOp_SourceAndDestination; break;
      case 10: m = QPainter::RasterOp_NotSourceXorDestination; break;
      case 12: m = QPainter::RasterOp_NotSourceOrDestination; break;
      case 14: m = QPainter::RasterOp_SourceOrNotDestination; break;
      case 15: m = QPainter::RasterOp_SourceOrDestination; break;
      default: break;
    }
  }
  P->setCompositionMode(m);
}

bool TMetaPlayer::SetupPen(double scale, double pathLength) {
  const TMetaPen& pen = (dc.pen ? *dc.pen : DefaultPen()).pen;
  if (pen.style == PS_NULL) {
    P->setPen(Qt::NoPen);
    return false;
  }
  QPen qp(RopColor(pen.color));
  const double dscale = ScaleOf(D * FBase);
  double devWidth = pen.width * scale;
  // A pen wider than the picture covers it whole; wider still only makes
  // Qt's stroker slow (offset curves of a curve far tighter than the pen).
  const double maxWidth = (FFrame.width() + FFrame.height()) * kMaxPenWidthRatio;
  if (!std::isfinite(devWidth) || devWidth > maxWidth) devWidth = maxWidth;
  // GDI draws a geometric pen in whole pixels of the device, one at least;
  // on a high-density screen those are the screen's own pixels.
  const double dpr = P->device() ? P->device()->devicePixelRatioF() : 1.0;
  const double pixels = devWidth * dscale * dpr;
  const bool cosmetic = pen.width <= 0 || pixels < 1;
  const double width = cosmetic ? 1.0 / dpr : std::round(pixels) / dpr;  // in the painter's units
  if (cosmetic) {
    qp.setCosmetic(true);
    qp.setWidthF(1);
  } else {
    qp.setWidthF(width);
  }
  switch (pen.flags & 0xF00) {
    case 0x100: qp.setCapStyle(Qt::SquareCap); break;
    case 0x200: qp.setCapStyle(Qt::FlatCap); break;
    default: qp.setCapStyle(Qt::RoundCap); break;
  }
  switch (pen.flags & 0xF000) {
    case 0x1000: qp.setJoinStyle(Qt::BevelJoin); break;
    case 0x2000: qp.setJoinStyle(Qt::MiterJoin); break;
    default: qp.setJoinStyle(Qt::RoundJoin); break;
  }
  qp.setMiterLimit(std::clamp(dc.miterLimit, 1.0, 100.0));
  QList<qreal> dashes;
  if (cosmetic) {
    switch (pen.style) {
      case PS_DASH: dashes = {18, 6}; break;
      case PS_DOT: dashes = {3, 3}; break;
      case PS_DASHDOT: dashes = {9, 6, 3, 6}; break;
      case PS_DASHDOTDOT: dashes = {9, 3, 3, 3, 3, 3}; break;
      case PS_ALTERNATE: dashes = {1, 1}; break;
      default: break;
    }
  } else {
    switch (pen.style) {
      case PS_DASH: dashes = {3, 1}; break;
      case PS_DOT: dashes = {1, 1}; break;
      case PS_DASHDOT: dashes = {3, 1, 1, 1}; break;
      case PS_DASHDOTDOT: dashes = {3, 1, 1, 1, 1, 1}; break;
      default: break;
    }
  }
  if (pen.style == PS_USERSTYLE && !pen.dashes.empty()) {
    double sum = 0;
    for (double d : pen.dashes) {
      // Lengths are logical for a geometric pen (and Qt counts them in pen
      // widths), device pixels for a cosmetic one.
      double v = cosmetic ? d * scale * dscale : d * scale * dscale / width;
      v = std::clamp(std::isfinite(v) ? v : 1.0, 0.01, 1e4);
      dashes.append(v);
      sum += d;
    }
    if (sum <= 0) dashes.clear();
    if (dashes.size() % 2) dashes += QList<qreal>(dashes);
  }
  if (!dashes.isEmpty()) {
    // Qt strokes every dash of the path, even far outside the picture: a
    // tiny pattern along a long path is drawn solid instead.
    double pattern = 0;
    for (qreal d : dashes) pattern += d;
    pattern *= cosmetic ? 1.0 : width;
    if (!(pattern > 0) || !(pathLength / pattern < kMaxDashes)) dashes.clear();
  }
  if (!dashes.isEmpty()) {
    if (cosmetic || qp.capStyle() == Qt::FlatCap) {
      qp.setDashPattern(dashes);
    } else {
      // Qt adds the caps to every dash; take them off again.
      for (qsizetype i = 0; i < dashes.size(); ++i) dashes[i] = std::max(0.01, dashes[i] + ((i % 2) ? 1 : -1));
      qp.setDashPattern(dashes);
    }
  }
  P->setPen(qp);
  return true;
}

QTransform TMetaPlayer::BrushOrigin() const {
  const QPointF o = (D * FBase).map(QPointF(0, 0)) + dc.brushOrg;
  if (!std::isfinite(o.x()) || !std::isfinite(o.y()) || std::fabs(o.x()) > 1e6 || std::fabs(o.y()) > 1e6)
    return QTransform();
  return QTransform::fromTranslate(o.x(), o.y());
}

bool TMetaPlayer::SetupBrush(const TMetaObject* obj) {
  const TMetaBrush& b = (obj ? *obj : DefaultBrush()).brush;
  P->setBackgroundMode(dc.bkMode == OPAQUE ? Qt::OpaqueMode : Qt::TransparentMode);
  P->setBackground(dc.bkColor);
  switch (b.style) {
    case BS_NULL: P->setBrush(Qt::NoBrush); return false;
    case BS_HATCHED: {
      static const Qt::BrushStyle hatches[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                               Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
      QBrush qb(RopColor(b.color), b.hatch >= 0 && b.hatch < 6 ? hatches[b.hatch] : Qt::SolidPattern);
      qb.setTransform(BrushOrigin());
      P->setBrush(qb);
      return true;
    }
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT: {
      if (b.pattern.isNull()) {
        P->setBrush(QColor(128, 128, 128));
        return true;
      }
      QImage img = b.pattern;
      if (b.mono) {
        // Monochrome patterns take the text colour for black and the
        // background colour for white.
        img = img.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y) {
          QRgb* l = reinterpret_cast<QRgb*>(img.scanLine(y));
          for (int x = 0; x < img.width(); ++x) l[x] = qGray(l[x]) < 128 ? dc.textColor.rgb() : dc.bkColor.rgb();
        }
      }
      // Shapes are filled in output pixels (see DrawDevicePath), so the
      // pattern is laid in output pixels too, as GDI lays it on the device,
      // from the picture's corner moved by the brush origin.
      QBrush qb(img);
      qb.setTransform(BrushOrigin());
      P->setBrush(qb);
      return true;
    }
    default: P->setBrush(RopColor(b.color)); return true;
  }
}

// ---- primitives -----------------------------------------------------------

void TMetaPlayer::Grow(const QRectF& r) {
  if (!Finite(r)) return;
  FBounds = FBounds.isNull() ? r : FBounds.united(r);
}

void TMetaPlayer::DrawDevicePath(const QPainterPath& device, bool fill, bool stroke, double penScale) {
  Grow(device.controlPointRect());
  if (!P || !Finite(device.controlPointRect())) return;
  if (dc.rop2 == 11) return;  // R2_NOP
  ApplyClip();
  // Drawn in the painter's own pixels: Qt then strokes and flattens curves at
  // output resolution however much the picture is stretched (a stroke under
  // a strongly stretching transform is flattened far too finely), and pens
  // stay round on the output as GDI keeps them round on the device.
  const QTransform out = D * FBase;
  P->setTransform(QTransform());
  const bool hasBrush = fill && SetupBrush(dc.brush.get());
  if (!fill) P->setBrush(Qt::NoBrush);
  double length = 0;  // of the control polygon, in output pixels (at least the path's)
  if (stroke) {
    for (int i = 1; i < device.elementCount(); ++i) {
      const QPainterPath::Element a = device.elementAt(i - 1), b = device.elementAt(i);
      length += std::hypot(b.x - a.x, b.y - a.y);
    }
    length *= ScaleOf(out);
  }
  const bool hasPen = stroke && SetupPen(penScale, length);
  if (!stroke) P->setPen(Qt::NoPen);
  if (!hasBrush && !hasPen) return;
  ApplyRop();
  QPainterPath p = out.map(device);
  p.setFillRule(dc.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
  // A mix mode that reads the destination: drawn antialiased, the raster
  // operation would mix every pixel the shape touches, widening it by up to
  // a pixel on each side; GDI mixes the pixels whose centres it covers.
  const bool readsDestination = dc.rop2 != 1 && dc.rop2 != 4 && dc.rop2 != 13 && dc.rop2 != 16;
  const bool smooth = P->testRenderHint(QPainter::Antialiasing);
  if (readsDestination) P->setRenderHint(QPainter::Antialiasing, false);
  P->drawPath(p);
  P->setRenderHint(QPainter::Antialiasing, smooth);
}

void TMetaPlayer::AddToPath(const QPainterPath& device, bool closed) {
  if (FPath.elementCount() + device.elementCount() > kMaxPathElements) return;
  FPath.addPath(device);
  FFigureOpen = !closed && device.elementCount() > 0;
}

void TMetaPlayer::FigureTo(QPointF deviceStart) {
  if (!FFigureOpen) {
    if (FPath.elementCount() >= kMaxPathElements) return;
    FPath.moveTo(deviceStart);
    FFigureOpen = true;
  }
}

void TMetaPlayer::Shape(const QPainterPath& logical, bool fill, bool stroke) {
  const QTransform t = LogicalToDevice();
  QPainterPath dev = t.map(logical);
  if (FInPath) {
    AddToPath(dev, fill);
    return;
  }
  DrawDevicePath(dev, fill, stroke, ScaleOf(t));
}

void TMetaPlayer::MoveTo(QPointF p) {
  dc.cp = p;
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::LineTo(QPointF p) {
  if (FInPath) {
    const QTransform t = LogicalToDevice();
    FigureTo(t.map(dc.cp));
    if (FPath.elementCount() < kMaxPathElements) FPath.lineTo(t.map(p));
  } else {
    QPainterPath l;
    l.moveTo(dc.cp);
    l.lineTo(p);
    Shape(l, false, true);
  }
  dc.cp = p;
}

void TMetaPlayer::Polyline(const std::vector<QPointF>& pts) {
  if (pts.size() < 2) return;
  QPainterPath l;
  l.moveTo(pts[0]);
  for (size_t i = 1; i < pts.size(); ++i) l.lineTo(pts[i]);
  Shape(l, false, true);
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::PolylineTo(const std::vector<QPointF>& pts) {
  if (pts.empty()) return;
  if (FInPath) {
    const QTransform t = LogicalToDevice();
    FigureTo(t.map(dc.cp));
    if (FPath.elementCount() + static_cast<int64_t>(pts.size()) <= kMaxPathElements)
      for (const QPointF& p : pts) FPath.lineTo(t.map(p));
  } else {
    QPainterPath l;
    l.moveTo(dc.cp);
    for (const QPointF& p : pts) l.lineTo(p);
    Shape(l, false, true);
  }
  dc.cp = pts.back();
}

void TMetaPlayer::PolyBezier(const std::vector<QPointF>& pts) {
  if (pts.size() < 4) return;
  QPainterPath l;
  l.moveTo(pts[0]);
  for (size_t i = 1; i + 2 < pts.size(); i += 3) l.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
  Shape(l, false, true);
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::PolyBezierTo(const std::vector<QPointF>& pts) {
  if (pts.size() < 3) return;
  if (FInPath) {
    const QTransform t = LogicalToDevice();
    FigureTo(t.map(dc.cp));
    if (FPath.elementCount() + static_cast<int64_t>(pts.size()) <= kMaxPathElements)
      for (size_t i = 0; i + 2 < pts.size(); i += 3) FPath.cubicTo(t.map(pts[i]), t.map(pts[i + 1]), t.map(pts[i + 2]));
  } else {
    QPainterPath l;
    l.moveTo(dc.cp);
    for (size_t i = 0; i + 2 < pts.size(); i += 3) l.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
    Shape(l, false, true);
  }
  dc.cp = pts[pts.size() - 1 - (pts.size() % 3)];
}

void TMetaPlayer::PolyDraw(const std::vector<QPointF>& pts, const std::vector<uint8_t>& types) {
  enum { PT_CLOSEFIGURE = 1, PT_LINETO = 2, PT_BEZIERTO = 4, PT_MOVETO = 6 };
  QPainterPath l;
  l.moveTo(dc.cp);
  for (size_t i = 0; i < pts.size() && i < types.size(); ++i) {
    const uint8_t t = types[i] & ~PT_CLOSEFIGURE;
    if (t == PT_MOVETO) {
      l.moveTo(pts[i]);
    } else if (t == PT_LINETO) {
      l.lineTo(pts[i]);
    } else if (t == PT_BEZIERTO && i + 2 < pts.size()) {
      l.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
      i += 2;
    } else {
      break;  // a malformed sequence ends the figure, as GDI rejects it
    }
    if (types[std::min(i, types.size() - 1)] & PT_CLOSEFIGURE) l.closeSubpath();
  }
  if (l.elementCount() > 1) {
    Shape(l, false, true);
    dc.cp = l.currentPosition();
  }
}

void TMetaPlayer::Polygon(const std::vector<QPointF>& pts) {
  if (pts.size() < 2) return;
  QPainterPath l;
  l.moveTo(pts[0]);
  for (size_t i = 1; i < pts.size(); ++i) l.lineTo(pts[i]);
  l.closeSubpath();
  Shape(l, true, true);
}

void TMetaPlayer::PolyPolygon(const std::vector<std::vector<QPointF>>& polys) {
  QPainterPath l;
  for (const auto& pts : polys) {
    if (pts.size() < 2) continue;
    l.moveTo(pts[0]);
    for (size_t i = 1; i < pts.size(); ++i) l.lineTo(pts[i]);
    l.closeSubpath();
  }
  if (l.elementCount()) Shape(l, true, true);
}

void TMetaPlayer::PolyPolyline(const std::vector<std::vector<QPointF>>& polys) {
  QPainterPath l;
  for (const auto& pts : polys) {
    if (pts.size() < 2) continue;
    l.moveTo(pts[0]);
    for (size_t i = 1; i < pts.size(); ++i) l.lineTo(pts[i]);
  }
  if (l.elementCount()) Shape(l, false, true);
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::Rectangle(const QRectF& r) { Shape(RectPath(r), true, true); }

void TMetaPlayer::RoundRect(const QRectF& r, QPointF corner) {
  QPainterPath l;
  l.addRoundedRect(r.normalized(), std::fabs(corner.x()) / 2, std::fabs(corner.y()) / 2);
  Shape(l, true, true);
}

void TMetaPlayer::Ellipse(const QRectF& r) {
  QPainterPath l;
  l.addEllipse(r.normalized());
  Shape(l, true, true);
}

void TMetaPlayer::ArcShape(const QRectF& boxIn, QPointF start, QPointF end, ArcKind kind) {
  const QRectF box = boxIn.normalized();
  const double rx = box.width() / 2, ry = box.height() / 2;
  const QPointF c = box.center();
  if (rx <= 0 || ry <= 0) return;
  // Angles of the radials as Qt measures them on the ellipse (degrees,
  // counter-clockwise as seen with y pointing down).
  auto angle = [&](QPointF p) { return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180 / kPi; };
  const double a1 = angle(start), a2 = angle(end);
  double sweep;
  if (dc.arcDirection == AD_CLOCKWISE) {
    sweep = std::fmod(a1 - a2 + 720, 360.0);
    if (sweep <= 1e-9) sweep = 360;
    sweep = -sweep;
  } else {
    sweep = std::fmod(a2 - a1 + 720, 360.0);
    if (sweep <= 1e-9) sweep = 360;
  }
  QPainterPath l;
  const QPointF p1(c.x() + rx * std::cos(a1 * kPi / 180), c.y() - ry * std::sin(a1 * kPi / 180));
  switch (kind) {
    case Arc: l.moveTo(p1); break;
    case ArcTo:
      l.moveTo(dc.cp);
      l.lineTo(p1);
      break;
    case Chord: l.moveTo(p1); break;
    case Pie:
      l.moveTo(c);
      l.lineTo(p1);
      break;
  }
  l.arcTo(box, a1, sweep);
  if (kind == Chord || kind == Pie) l.closeSubpath();
  if (kind == ArcTo) {
    dc.cp = l.currentPosition();
    if (FInPath) {
      QPainterPath dev = LogicalToDevice().map(l);
      FigureTo(dev.elementAt(0));
      if (FPath.elementCount() + dev.elementCount() <= kMaxPathElements) FPath.connectPath(dev);
      return;
    }
  }
  Shape(l, kind == Chord || kind == Pie, true);
}

void TMetaPlayer::AngleArc(QPointF center, double radius, double start, double sweep) {
  if (!std::isfinite(radius) || !std::isfinite(start) || !std::isfinite(sweep)) return;
  sweep = std::clamp(sweep, -3600.0, 3600.0);
  QRectF box(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius);
  QPainterPath l;
  l.moveTo(dc.cp);
  l.arcTo(box, start, sweep);
  dc.cp = l.currentPosition();
  if (FInPath) {
    QPainterPath dev = LogicalToDevice().map(l);
    FigureTo(dev.elementAt(0));
    if (FPath.elementCount() + dev.elementCount() <= kMaxPathElements) FPath.connectPath(dev);
    return;
  }
  Shape(l, false, true);
}

void TMetaPlayer::SetPixel(QPointF p, QColor c) {
  QPointF d = LogicalToDevice().map(p);
  QRectF r(std::floor(d.x()), std::floor(d.y()), 1, 1);
  Grow(r);
  if (!P || !Finite(r)) return;
  ApplyClip();
  P->setTransform(D * FBase);
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  P->fillRect(r, c);
}

void TMetaPlayer::FillRegion(const QPainterPath& logicalRegion, const TMetaObject* brush, bool frame,
                             QPointF frameSize) {
  const QTransform t = LogicalToDevice();
  QPainterPath dev = t.map(logicalRegion);
  Grow(dev.controlPointRect());
  if (!P || dc.rop2 == 11 || !Finite(dev.controlPointRect())) return;
  ApplyClip();
  const QTransform out = D * FBase;
  P->setTransform(QTransform());
  if (!SetupBrush(brush)) return;
  P->setPen(Qt::NoPen);
  ApplyRop();
  if (frame) {
    // A border of the given width inside the region.
    QPainterPathStroker s;
    double w = 2 * std::max(std::fabs(frameSize.x()), std::fabs(frameSize.y())) * ScaleOf(t);
    s.setWidth(std::min(w, (FFrame.width() + FFrame.height()) * kMaxPenWidthRatio));
    P->drawPath(out.map(s.createStroke(dev).intersected(dev)));
  } else {
    P->drawPath(out.map(dev));
  }
}

void TMetaPlayer::InvertRegion(const QPainterPath& logicalRegion) {
  QPainterPath dev = LogicalToDevice().map(logicalRegion);
  Grow(dev.controlPointRect());
  if (!P || !Finite(dev.controlPointRect())) return;
  ApplyClip();
  P->setTransform(QTransform());
  if (P->paintEngine() && P->paintEngine()->hasFeature(QPaintEngine::RasterOpModes))
    P->setCompositionMode(QPainter::RasterOp_NotDestination);
  P->setPen(Qt::NoPen);
  P->setBrush(Qt::black);
  P->drawPath((D * FBase).map(dev));
}

// ---- paths ----------------------------------------------------------------

void TMetaPlayer::BeginPath() {
  FPath = QPainterPath();
  FInPath = true;
  FFigureOpen = false;
}

void TMetaPlayer::CloseFigure() {
  if (!FInPath || FPath.elementCount() == 0) return;
  FPath.closeSubpath();
  FFigureOpen = false;
}

void TMetaPlayer::AbortPath() {
  FPath = QPainterPath();
  FInPath = false;
  FFigureOpen = false;
}

void TMetaPlayer::FillPath() {
  QPainterPath p = FPath;
  AbortPath();
  DrawDevicePath(p, true, false, ScaleOf(LogicalToDevice()));
}

void TMetaPlayer::StrokePath() {
  QPainterPath p = FPath;
  AbortPath();
  DrawDevicePath(p, false, true, ScaleOf(LogicalToDevice()));
}

void TMetaPlayer::StrokeAndFillPath() {
  QPainterPath p = FPath;
  AbortPath();
  DrawDevicePath(p, true, true, ScaleOf(LogicalToDevice()));
}

void TMetaPlayer::SelectClipPath(int mode) {
  QPainterPath p = FPath;
  AbortPath();
  p.setFillRule(dc.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
  SelectClip(p, mode);
}

void TMetaPlayer::WidenPath() {
  const TMetaPen& pen = (dc.pen ? *dc.pen : DefaultPen()).pen;
  double w = pen.width * ScaleOf(LogicalToDevice());
  if (!std::isfinite(w) || w < 1) w = 1;
  w = std::min(w, 4 * (FFrame.width() + FFrame.height()) + 10);
  QPainterPathStroker s;
  s.setWidth(w);
  FPath = s.createStroke(FPath);
  if (FPath.elementCount() > kMaxPathElements) FPath = RectPath(FPath.boundingRect());
  FFigureOpen = false;
}

// ---- text -----------------------------------------------------------------

void TMetaPlayer::TextOut(QPointF ref, const QString& textIn, const std::vector<double>& dx, uint32_t options,
                          const QRectF* rect, bool compatible) {
  const QString text = textIn.left(kMaxTextLength);
  const QTransform t = LogicalToDevice();
  if (dc.textAlign & TA_UPDATECP) ref = dc.cp;
  if (rect && (options & ETO_OPAQUE) && !FInPath) {
    QPainterPath r = t.map(RectPath(*rect));
    Grow(r.controlPointRect());
    if (P && Finite(r.controlPointRect())) {
      ApplyClip();
      P->setTransform(D * FBase);
      P->setCompositionMode(QPainter::CompositionMode_SourceOver);
      P->fillPath(r, dc.bkColor);
    }
  }
  const TMetaFont& f = (dc.font ? *dc.font : DefaultFont()).font;
  const double a = f.escapement / 10.0 * kPi / 180;
  const double det = t.m11() * t.m22() - t.m12() * t.m21();
  QPointF b, n;  // logical baseline direction and "down" direction
  if (det < 0) {
    b = QPointF(std::cos(a), std::sin(a));
    n = QPointF(std::sin(a), -std::cos(a));
  } else {
    b = QPointF(std::cos(a), -std::sin(a));
    n = QPointF(std::sin(a), std::cos(a));
  }
  auto vec = [&](QPointF v) { return QPointF(t.m11() * v.x() + t.m21() * v.y(), t.m12() * v.x() + t.m22() * v.y()); };
  const QPointF devB = vec(b), devN = vec(n);
  const double lenN = std::hypot(devN.x(), devN.y());
  if (!(lenN > 0) || !std::isfinite(lenN)) return;

  // Em height in logical units.
  std::optional<QFont> font;  // made only when drawing: loading needs no font database
  if (P) font.emplace(f.face.isEmpty() ? QStringLiteral("Sans Serif") : f.face);
  double em;
  if (f.height < 0) {
    em = -f.height;
  } else if (f.height > 0) {
    double ratio = 0.85;
    if (P) {
      QFont& qf = *font;
      qf.setPixelSize(100);
      QFontMetricsF m(qf);
      double cell = m.ascent() + m.descent();
      if (cell > 0) ratio = 100 / cell;
    }
    em = f.height * ratio;
  } else {
    em = 12 / (lenN * std::max(ScaleOf(D), 1e-9));  // the default font: 12 output pixels
  }
  if (!P) {
    // Following the records only: bounds from an estimate of the text's
    // size, without fonts (loading needs no GUI and may run on any thread).
    double w = 0;
    if (dx.empty())
      w = 0.6 * em * static_cast<double>(text.size());
    else
      for (double d : dx) w += d;
    double x0 = (dc.textAlign & TA_CENTER) == TA_CENTER ? -w / 2 : (dc.textAlign & TA_CENTER) == TA_RIGHT ? -w : 0;
    QPolygonF box;
    for (double x : {x0, x0 + w})
      for (double y : {-em, em}) box << t.map(ref + b * x + n * y);
    if (std::isfinite(em) && std::isfinite(w)) Grow(box.boundingRect());
    if (dc.textAlign & TA_UPDATECP) dc.cp = ref + b * ((dc.textAlign & TA_CENTER) == TA_RIGHT ? -w : w);
    return;
  }
  const double emOut = em * lenN * ScaleOf(D);
  if (!std::isfinite(emOut) || emOut < 0.5) return;
  const int pxs = static_cast<int>(std::clamp(std::round(emOut), 1.0, 2000.0));
  const double k = pxs / em;  // font pixels per logical unit
  QFont& qf = *font;
  qf.setPixelSize(pxs);
  qf.setWeight(static_cast<QFont::Weight>(std::clamp(f.weight <= 0 ? 400 : f.weight, 100, 900)));
  qf.setItalic(f.italic);
  qf.setUnderline(f.underline);
  qf.setStrikeOut(f.strikeout);
  QFontMetricsF fm(qf);
  if (f.width != 0) {
    double avg = fm.averageCharWidth();
    if (avg > 0) {
      qf.setStretch(static_cast<int>(std::clamp(std::round(100 * std::fabs(f.width) * k / avg), 1.0, 4000.0)));
      fm = QFontMetricsF(qf);
    }
  }
  double width = 0;
  if (!dx.empty()) {
    for (double d : dx) width += d * k;
  } else {
    width = fm.horizontalAdvance(text);
  }
  double x0 = 0, y0 = 0;
  switch (dc.textAlign & TA_CENTER) {
    case TA_CENTER: x0 = -width / 2; break;
    case TA_RIGHT: x0 = -width; break;
    default: break;
  }
  switch (dc.textAlign & TA_BASELINE) {
    case TA_BASELINE: break;
    case TA_BOTTOM: y0 = -fm.descent(); break;
    default: y0 = fm.ascent(); break;  // TA_TOP
  }
  const QPointF dref = t.map(ref);
  // Font pixels -> device units: along the baseline as the mapping scales
  // it (the advances), across it as it scales the height.
  const QTransform g(devB.x() / k, devB.y() / k, devN.x() / k, devN.y() / k, dref.x(), dref.y());
  if (!Usable(g)) return;
  // The shapes of the characters: in compatible mode scaled alike both ways
  // (by the height's scale), in the baseline's direction.
  const double lenB = std::hypot(devB.x(), devB.y());
  const bool uniform = compatible && lenB > 0 && std::fabs(lenB - lenN) > 1e-6 * lenN;
  const QTransform shape = uniform ? QTransform(devB.x() / lenB * lenN / k, devB.y() / lenB * lenN / k, devN.x() / k,
                                                devN.y() / k, dref.x(), dref.y())
                                   : g;
  // Without advances the characters follow one another as the font places
  // them, so the whole line takes the shapes' scale.
  const QTransform line = dx.empty() ? shape : g;
  const QRectF box(x0, y0 - fm.ascent(), width, fm.ascent() + fm.descent());
  Grow(line.mapRect(box));
  if (dc.textAlign & TA_UPDATECP) {
    const double advance = (dx.empty() && uniform ? width * lenN / lenB : width) / k;
    dc.cp = ref + b * ((dc.textAlign & TA_CENTER) == TA_RIGHT ? -advance : advance);
  }
  if (!P || text.isEmpty()) return;
  // A character at font-pixel offset x along the line: drawn at the origin
  // of the returned transform.
  auto charAt = [&](double x) {
    const QPointF at = line.map(QPointF(x, 0));
    return QTransform(shape.m11(), shape.m12(), shape.m21(), shape.m22(), at.x(), at.y());
  };

  if (FInPath) {
    // Inside a path bracket text adds its glyph outlines to the path.
    QPainterPath dev;
    if (!dx.empty()) {
      double x = x0;
      for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype len = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        QPainterPath glyph;
        glyph.addText(QPointF(0, y0), qf, text.mid(i, len));
        dev.addPath(charAt(x).map(glyph));
        if (static_cast<size_t>(i) < dx.size()) x += dx[static_cast<size_t>(i)] * k;
        if (len == 2 && static_cast<size_t>(i + 1) < dx.size()) x += dx[static_cast<size_t>(i + 1)] * k;
        i += len - 1;
      }
    } else {
      QPainterPath glyphs;
      glyphs.addText(QPointF(x0, y0), qf, text);
      dev = line.map(glyphs);
    }
    if (FPath.elementCount() + dev.elementCount() <= kMaxPathElements) FPath.addPath(dev);
    FFigureOpen = false;
    return;
  }

  ApplyClip();
  P->save();
  P->setTransform(D * FBase);
  if (rect && (options & ETO_CLIPPED)) P->setClipPath(t.map(RectPath(*rect)), Qt::IntersectClip);
  P->setTransform(line * D * FBase);
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (dc.bkMode == OPAQUE) P->fillRect(box, dc.bkColor);
  // The background is filled above, in the text's own box: the painter's
  // background, left by the last brush, must not paint behind the glyphs.
  P->setBackgroundMode(Qt::TransparentMode);
  // Glyph pixels -> output pixels.
  const QTransform gOut = shape * D * FBase;
  if (!(pxs * StretchOf(gOut).most < 1e6)) {
    P->restore();  // far larger than any tile: nothing of it would show
    FClipDirty = true;
    return;
  }
  const bool outlines = GlyphsAsOutlines(gOut, pxs);
  auto draw = [&](QPointF at, const QString& s) {
    if (outlines) {
      QPainterPath glyphs;
      glyphs.addText(at, qf, s);
      P->fillPath(glyphs, dc.textColor);
    } else {
      P->drawText(at, s);
    }
  };
  P->setFont(qf);
  P->setPen(dc.textColor);
  if (!dx.empty()) {
    double x = x0;
    for (qsizetype i = 0; i < text.size(); ++i) {
      qsizetype len = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
      if (uniform) {
        P->setTransform(charAt(x) * D * FBase);
        draw(QPointF(0, y0), text.mid(i, len));
      } else {
        draw(QPointF(x, y0), text.mid(i, len));
      }
      if (static_cast<size_t>(i) < dx.size()) x += dx[static_cast<size_t>(i)] * k;
      if (len == 2 && static_cast<size_t>(i + 1) < dx.size()) x += dx[static_cast<size_t>(i + 1)] * k;
      i += len - 1;
    }
  } else {
    draw(QPointF(x0, y0), text);
  }
  P->restore();
  FClipDirty = true;
}

// ---- bitmaps --------------------------------------------------------------

void TMetaPlayer::Blit(const QRectF& dest, const QImage& img, QRectF src, uint32_t rop, double opacity) {
  if (dest.width() == 0 || dest.height() == 0) return;
  BlitMapped(QTransform(dest.width(), 0, 0, dest.height(), dest.x(), dest.y()), img, src, rop, opacity);
}

void TMetaPlayer::BlitParallelogram(const QPointF (&c)[3], const QImage& img, QRectF src, uint32_t rop) {
  const QPointF u = c[1] - c[0], v = c[2] - c[0];
  BlitMapped(QTransform(u.x(), u.y(), v.x(), v.y(), c[0].x(), c[0].y()), img, src, rop, 1);
}

void TMetaPlayer::BlitMapped(const QTransform& m, const QImage& img, QRectF src, uint32_t rop, double opacity) {
  const QTransform t = LogicalToDevice();
  const QRectF unit(0, 0, 1, 1);
  const QPainterPath area = t.map(m.map(RectPath(unit)));
  Grow(area.controlPointRect());
  if (!P) return;
  if (!Usable(m) || !Usable(t) || !Finite(area.controlPointRect())) return;
  const QTransform full = m * t * D;
  ApplyClip();
  P->setPen(Qt::NoPen);
  const bool raster = P->paintEngine() && P->paintEngine()->hasFeature(QPaintEngine::RasterOpModes);
  if (img.isNull()) {
    P->setTransform(QTransform());
    const QPainterPath out = (D * FBase).map(area);
    P->setCompositionMode(QPainter::CompositionMode_SourceOver);
    switch (rop) {
      case 0x00F00021:  // PATCOPY
        if (SetupBrush(dc.brush.get())) P->drawPath(out);
        break;
      case 0x005A0049:  // PATINVERT
        if (raster) P->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        if (SetupBrush(dc.brush.get())) P->drawPath(out);
        break;
      case 0x00000042: P->fillPath(out, Qt::black); break;  // BLACKNESS
      case 0x00FF0062: P->fillPath(out, Qt::white); break;  // WHITENESS
      case 0x00550009:                                      // DSTINVERT
        if (raster) {
          P->setCompositionMode(QPainter::RasterOp_NotDestination);
          P->fillPath(out, Qt::black);
        }
        break;
      default: break;
    }
    P->setCompositionMode(QPainter::CompositionMode_SourceOver);
    return;
  }
  src = src.normalized().intersected(QRectF(img.rect()));
  if (src.isEmpty()) return;
  QImage source = img;
  QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
  switch (rop) {
    case 0x00330008: source.invertPixels(); break;  // NOTSRCCOPY
    case 0x008800C6:
      if (raster) mode = QPainter::RasterOp_SourceAndDestination;
      break;  // SRCAND
    case 0x00EE0086:
      if (raster) mode = QPainter::RasterOp_SourceOrDestination;
      break;  // SRCPAINT
    case 0x00660046:
      if (raster) mode = QPainter::RasterOp_SourceXorDestination;
      break;  // SRCINVERT
    case 0x00440328:
      if (raster) mode = QPainter::RasterOp_SourceAndNotDestination;
      break;  // SRCERASE
    case 0x001100A6:
      if (raster) mode = QPainter::RasterOp_NotSourceAndNotDestination;
      break;  // NOTSRCERASE
    case 0x00BB0226:
      if (raster) mode = QPainter::RasterOp_NotSourceOrDestination;
      break;  // MERGEPAINT
    default: break;
  }
  if (!Usable(full)) return;
  P->setTransform(full * FBase);
  P->setCompositionMode(mode);
  P->setOpacity(std::clamp(opacity, 0.0, 1.0));
  P->setRenderHint(QPainter::SmoothPixmapTransform, dc.stretchMode == HALFTONE);
  P->drawImage(unit, source, src);
  P->setRenderHint(QPainter::SmoothPixmapTransform, true);
  P->setOpacity(1);
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  P->setTransform(D * FBase);
}

// ---- gradients and flood fill -----------------------------------------------

namespace {
// The output pixels worth painting: the painter's own clip (the tile).
QRect OutputArea(const QPainterPath& baseClip, const QTransform& base, const QRectF& shape) {
  const QRectF r = base.map(baseClip).boundingRect().intersected(shape);
  if (!Finite(r) || r.isEmpty()) return QRect();
  return r.toAlignedRect();
}
}  // namespace

void TMetaPlayer::GradientRect(const QRectF& r, QColor from, QColor to, bool vertical) {
  const QTransform t = LogicalToDevice();
  const QPainterPath dev = t.map(RectPath(r));
  Grow(dev.controlPointRect());
  if (!P || !Finite(dev.controlPointRect())) return;
  ApplyClip();
  const QTransform out = D * FBase;
  // The colours run from the rectangle's left (top) edge to its right
  // (bottom) edge as the record lists them: `from` at the first corner.
  const QPointF a = out.map(t.map(QPointF(r.left(), r.top())));
  const QPointF b = out.map(t.map(vertical ? QPointF(r.left(), r.bottom()) : QPointF(r.right(), r.top())));
  if (!std::isfinite(a.x()) || !std::isfinite(b.x()) || !std::isfinite(a.y()) || !std::isfinite(b.y())) return;
  // A record may hold a million rectangles: they share the budget of shaded
  // pixels with the triangles.
  const QRect area = OutputArea(FBaseClip, FBase, out.map(dev).boundingRect());
  const int64_t pixels = static_cast<int64_t>(area.width()) * area.height();
  if (area.isEmpty() || pixels > FShadeBudget) return;
  FShadeBudget -= pixels;
  QLinearGradient g(a, b);
  g.setColorAt(0, from);
  g.setColorAt(1, to);
  P->setTransform(QTransform());
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  P->fillPath(out.map(dev), g);
}

void TMetaPlayer::GradientTriangle(const QPointF (&p)[3], const QColor (&c)[3]) {
  const QTransform t = LogicalToDevice();
  QPolygonF dev;
  for (const QPointF& q : p) dev << t.map(q);
  Grow(dev.boundingRect());
  if (!P || !Finite(dev.boundingRect())) return;
  const QTransform out = D * FBase;
  const QPolygonF o = out.map(dev);
  // Colours interpolated over the triangle (barycentric), pixel by pixel in
  // the part of it that lies on the tile.
  const QRect area = OutputArea(FBaseClip, FBase, o.boundingRect());
  const int64_t pixels = static_cast<int64_t>(area.width()) * area.height();
  if (area.isEmpty() || pixels > FShadeBudget) return;
  FShadeBudget -= pixels;
  const double x0 = o[0].x(), y0 = o[0].y(), x1 = o[1].x(), y1 = o[1].y(), x2 = o[2].x(), y2 = o[2].y();
  const double det = (y1 - y2) * (x0 - x2) + (x2 - x1) * (y0 - y2);
  if (!(std::fabs(det) > 1e-9)) return;
  QImage img(area.size(), QImage::Format_ARGB32_Premultiplied);
  if (img.isNull()) return;
  for (int y = 0; y < img.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    const double py = area.top() + y + 0.5;
    for (int x = 0; x < img.width(); ++x) {
      const double px = area.left() + x + 0.5;
      double l0 = ((y1 - y2) * (px - x2) + (x2 - x1) * (py - y2)) / det;
      double l1 = ((y2 - y0) * (px - x2) + (x0 - x2) * (py - y2)) / det;
      l0 = std::clamp(l0, 0.0, 1.0);
      l1 = std::clamp(l1, 0.0, 1.0 - l0);
      const double l2 = 1 - l0 - l1;
      auto mix = [&](int a, int b, int cc) { return static_cast<int>(std::lround(l0 * a + l1 * b + l2 * cc)); };
      line[x] = qRgb(mix(c[0].red(), c[1].red(), c[2].red()), mix(c[0].green(), c[1].green(), c[2].green()),
                     mix(c[0].blue(), c[1].blue(), c[2].blue()));
    }
  }
  ApplyClip();
  P->save();
  P->setTransform(QTransform());
  QPainterPath tri;
  tri.addPolygon(o);
  tri.closeSubpath();
  P->setClipPath(tri, Qt::IntersectClip);
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  P->drawImage(area.topLeft(), img);
  P->restore();
  FClipDirty = true;
}

void TMetaPlayer::FloodFill(QPointF p, QColor color, bool surface) {
  if (!P || !P->device() || P->device()->devType() != QInternal::Image) return;
  // Only a picture drawn into an image can be read back.
  QImage* dev = static_cast<QImage*>(P->device());
  const double dpr = dev->devicePixelRatio();
  const QTransform toPixels = D * FBase * QTransform::fromScale(dpr, dpr);
  const QPointF at = toPixels.map(LogicalToDevice().map(p));
  // The picture's own rectangle, in device pixels of the image.
  const QRect area =
      (FBase * QTransform::fromScale(dpr, dpr)).map(FBaseClip).boundingRect().toAlignedRect().intersected(dev->rect());
  if (!Bounded(at.x()) || !Bounded(at.y())) return;  // far off the picture (and past an int)
  const QPoint start(static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y())));
  const int64_t pixels = static_cast<int64_t>(area.width()) * area.height();
  if (!area.contains(start) || pixels > FShadeBudget) return;
  FShadeBudget -= pixels;
  const QRgb key = color.rgb() & 0xFFFFFF;
  // The area as it is drawn so far: read in place when the image holds
  // 32-bit pixels, else from a converted copy.
  const bool direct = dev->format() == QImage::Format_RGB32 || dev->format() == QImage::Format_ARGB32 ||
                      dev->format() == QImage::Format_ARGB32_Premultiplied;
  const QImage copy = direct ? QImage() : dev->copy(area).convertToFormat(QImage::Format_RGB32);
  const int w = area.width(), h = area.height();
  auto inside = [&](int x, int y) {
    const QRgb c = direct ? reinterpret_cast<const QRgb*>(dev->constScanLine(y + area.top()))[x + area.left()]
                          : reinterpret_cast<const QRgb*>(copy.constScanLine(y))[x];
    return ((c & 0xFFFFFF) == key) == surface;
  };
  const QPoint s0 = start - area.topLeft();
  if (!inside(s0.x(), s0.y())) return;
  std::vector<uint8_t> done(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  int minX = s0.x(), maxX = s0.x(), minY = s0.y(), maxY = s0.y();
  // Span by span: each seed grows along its row, then seeds the runs of
  // fillable pixels above and below.
  std::vector<QPoint> todo{s0};
  while (!todo.empty()) {
    const QPoint q = todo.back();
    todo.pop_back();
    const int y = q.y();
    uint8_t* row = done.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    if (row[q.x()] || !inside(q.x(), y)) continue;
    int l = q.x(), r = q.x();
    while (l > 0 && !row[l - 1] && inside(l - 1, y)) --l;
    while (r + 1 < w && !row[r + 1] && inside(r + 1, y)) ++r;
    std::fill(row + l, row + r + 1, uint8_t(1));
    minX = std::min(minX, l);
    maxX = std::max(maxX, r);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    for (int ny : {y - 1, y + 1}) {
      if (ny < 0 || ny >= h) continue;
      const uint8_t* next = done.data() + static_cast<size_t>(ny) * static_cast<size_t>(w);
      bool run = false;
      for (int i = l; i <= r; ++i) {
        const bool open = !next[i] && inside(i, ny);
        if (open && !run) todo.push_back(QPoint(i, ny));
        run = open;
      }
    }
  }
  // The brush over the filled pixels' box, cleared where nothing was filled.
  const QRect box(minX, minY, maxX - minX + 1, maxY - minY + 1);
  QImage fill(box.size(), QImage::Format_ARGB32_Premultiplied);
  fill.fill(Qt::transparent);
  {
    QPainter f(&fill);
    QPainter* keep = P;
    P = &f;
    const bool has = SetupBrush(dc.brush.get());
    P = keep;
    if (!has) return;
    f.setPen(Qt::NoPen);
    f.setBrushOrigin(-(area.topLeft() + box.topLeft()));
    f.drawRect(fill.rect());
  }
  for (int y = 0; y < box.height(); ++y) {
    const uint8_t* row = done.data() + static_cast<size_t>(y + box.top()) * static_cast<size_t>(w) + box.left();
    QRgb* line = reinterpret_cast<QRgb*>(fill.scanLine(y));
    for (int x = 0; x < box.width(); ++x)
      if (!row[x]) line[x] = 0;
  }
  ApplyClip();
  P->save();
  P->setTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  P->drawImage(area.topLeft() + box.topLeft(), fill);
  P->restore();
  FClipDirty = true;
}

TStretch StretchOf(const QTransform& t) {
  const double a = t.m11(), b = t.m12(), c = t.m21(), d = t.m22();
  const double sq = a * a + b * b + c * c + d * d, det = std::fabs(a * d - b * c);
  const double most = std::sqrt(sq / 2 + std::sqrt(std::max(0.0, sq * sq / 4 - det * det)));
  return {most, most > 0 ? det / most : 0};
}

bool GlyphsAsOutlines(const QTransform& glyphToOut, double pixels) {
  const TStretch s = StretchOf(glyphToOut);
  return !(pixels * s.most <= 256) || !(s.most <= 8 * s.least);
}

}  // namespace metafile
