#pragma once
// Checks on coordinates and transforms read from a metafile, shared by the
// GDI and EMF+ players. Values from a file may be infinite, NaN or far too
// large for the rasteriser; a shape or transform that fails these checks is
// not drawn.

#include <QPainterPath>
#include <QRectF>
#include <QTransform>
#include <cmath>

namespace metafile {

// Beyond this a coordinate or transform entry is not drawn with.
inline constexpr double kMaxCoordinate = 1e9;

// Finite: not infinite or NaN. GDI shapes are checked only for this: a
// huge rectangle (a background, an "everything" clip) still draws.
inline bool Finite(const QRectF& r) {
  return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

// Bounded: finite and below kMaxCoordinate. EMF+ coordinates are floats
// that reach 1e38, so its shapes are checked for this.
inline bool Bounded(double v) { return std::isfinite(v) && std::fabs(v) < kMaxCoordinate; }
inline bool Bounded(const QRectF& r) {
  return Bounded(r.x()) && Bounded(r.y()) && Bounded(r.width()) && Bounded(r.height());
}

// A transform that can be drawn with: bounded entries, affine, and not
// collapsing the plane.
inline bool Usable(const QTransform& t) {
  const double v[] = {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()};
  for (double x : v)
    if (!Bounded(x)) return false;
  const double det = t.m11() * t.m22() - t.m12() * t.m21();
  return std::isfinite(det) && std::fabs(det) > 1e-18 && t.type() != QTransform::TxProject;
}

// Length scale of a transform's linear part (square root of the area factor).
inline double ScaleOf(const QTransform& t) { return std::sqrt(std::fabs(t.m11() * t.m22() - t.m12() * t.m21())); }

// A rectangle as a path (normalized: a rectangle given right to left or
// bottom to top covers the same area).
inline QPainterPath RectPath(const QRectF& r) {
  QPainterPath p;
  p.addRect(r.normalized());
  return p;
}

}  // namespace metafile
