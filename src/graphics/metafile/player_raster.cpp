// Raster operations of the metafile player: the binary raster operations
// of pens and brushes, bitmaps blitted with their ternary raster
// operations, gradient fills and flood fills.

#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <vector>

#include "graphics/metafile/geometry.h"
#include "graphics/metafile/player.h"

namespace metafile {

// ---- raster operations of pens and brushes ---------------------------------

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

// ---- bitmaps --------------------------------------------------------------

namespace {
// The composition mode that mixes a bitmap into the destination as the
// ternary raster operation `rop` does, where the paint engine can (the
// others draw the source over: SRCCOPY, and NOTSRCCOPY with the source
// inverted first).
QPainter::CompositionMode SourceRop(uint32_t rop) {
  switch (rop) {
    case 0x008800C6: return QPainter::RasterOp_SourceAndDestination;        // SRCAND
    case 0x00EE0086: return QPainter::RasterOp_SourceOrDestination;         // SRCPAINT
    case 0x00660046: return QPainter::RasterOp_SourceXorDestination;        // SRCINVERT
    case 0x00440328: return QPainter::RasterOp_SourceAndNotDestination;     // SRCERASE
    case 0x001100A6: return QPainter::RasterOp_NotSourceAndNotDestination;  // NOTSRCERASE
    case 0x00BB0226: return QPainter::RasterOp_NotSourceOrDestination;      // MERGEPAINT
    default: return QPainter::CompositionMode_SourceOver;
  }
}
}  // namespace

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
  if (rop == 0x00330008) source.invertPixels();  // NOTSRCCOPY
  const QPainter::CompositionMode mode = raster ? SourceRop(rop) : QPainter::CompositionMode_SourceOver;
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

}  // namespace metafile
