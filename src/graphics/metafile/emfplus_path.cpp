// EMF+ paths: point lists (absolute, 16-bit or relative), path objects,
// curves and arcs, and drawing a path with a brush and a pen.

#include <QPainter>
#include <algorithm>
#include <numbers>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

constexpr double kPi = std::numbers::pi;

// A 7- or 15-bit signed integer of relative points.
static double RelInt(TSpan s, uint64_t& o) {
  // The high bit of the first byte picks the form. Clear: the byte is a 7-bit value with bit 6 as
  // sign. Set: its low 7 bits and the next byte make 15 bits with bit 14 as sign, so bytes 0xFF
  // 0xFF give 0x7FFF - 0x8000 = -1 and bytes 0xBF 0xFF give 0x3FFF = 16383.
  const uint8_t b = s.U8(o);
  if (b & 0x80) {
    const uint16_t v = static_cast<uint16_t>(((b & 0x7F) << 8) | s.U8(o + 1));
    o += 2;
    return (v & 0x4000) ? static_cast<int>(v) - 0x8000 : v;
  }
  o += 1;
  // One-byte form: 0x7F has bit 6 set and gives 127 - 128 = -1, while 0x3F gives 63.
  return (b & 0x40) ? static_cast<int>(b) - 0x80 : b;
}

std::vector<QPointF> Points(TSpan s, uint64_t& o, uint64_t count, uint16_t flags) {
  // The count is checked before reserve sizes the vector from it.
  if (count > kMaxPolyPoints) Damaged("too many points in one record");
  std::vector<QPointF> pts;
  pts.reserve(static_cast<size_t>(count));
  // Relative points: each point is the running sum of the deltas from the origin, so deltas (5,5)
  // then (1,-1) give the points (5,5) and (6,4). Each delta takes one or two bytes, so the list
  // has no fixed length to check up front.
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
  // Fixed forms take 4 bytes a point (two 16-bit integers) or 8 (two floats), and the whole list
  // must fit before any point is read.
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
  // Tension is clamped to 0..100, and a non-finite value becomes 0.5, then it is divided by 3. At
  // tension 0.5 each control point lies 1/6 of the neighbours' chord away from its end point.
  const double t = (std::isfinite(tension) ? std::clamp(tension, 0.0, 100.0) : 0.5) / 3;
  // at() wraps the index around a closed curve and clamps it to the ends of an open one. The first
  // and last segments of an open curve therefore repeat their end point as the missing neighbour.
  auto at = [&](int64_t i) {
    if (closed)
      return pts[static_cast<size_t>((i % static_cast<int64_t>(n) + static_cast<int64_t>(n)) %
                                     static_cast<int64_t>(n))];
    return pts[static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(n) - 1))];
  };
  // A closed curve draws all n segments and comes back to the first point. An open one draws at
  // most `segments`, stopping at the last point: n = 5, first = 3 and segments = 4 give min(4, 5 -
  // 1 - 3) = 1 segment.
  const size_t count = closed ? n : std::min(segments, n - 1 - std::min(first, n - 1));
  path.moveTo(at(static_cast<int64_t>(first)));
  for (size_t k = 0; k < count; ++k) {
    const int64_t i = static_cast<int64_t>(first + k);
    const QPointF p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    // The segment runs from p1 to p2. It leaves p1 along p2 - p0 and reaches p2 along p3 - p1,
    // both scaled by t.
    path.cubicTo(p1 + (p2 - p0) * t, p2 - (p3 - p1) * t, p2);
  }
  if (closed) path.closeSubpath();
  return path;
}

// An ellipse arc from GDI+ angles (degrees, clockwise with y down, measured
// on the ellipse as drawn) to Qt's arcTo (parametric, counter-clockwise).
void AddArc(QPainterPath& path, const QRectF& box, double start, double sweep, bool pie) {
  const double rx = box.width() / 2, ry = box.height() / 2;
  // A box with no width or height, or a non-finite angle, adds nothing. A sweep beyond one turn is
  // clamped to one turn either way.
  if (!(rx > 0 && ry > 0) || !std::isfinite(start) || !std::isfinite(sweep)) return;
  sweep = std::clamp(sweep, -360.0, 360.0);
  auto param = [&](double deg) {
    const double a = deg * kPi / 180;
    // A ray at drawn angle a meets the ellipse at (rx cos t, ry sin t) where tan t = rx sin a /
    // (ry cos a). atan2 keeps the quadrant of a.
    double t = std::atan2(rx * std::sin(a), ry * std::cos(a));
    // atan2 gives a value in -pi..pi. Adding whole turns brings t to the turn of a, so 400 degrees
    // stays near 400 rather than 40, and a 360-degree sweep keeps its full turn.
    t += 2 * kPi * std::round((a - t) / (2 * kPi));
    return t * 180 / kPi;
  };
  const double t1 = param(start), t2 = param(start + sweep);
  // A pie starts at the centre, so closing the subpath draws both radii. An arc moves to its start
  // point on the ellipse.
  if (pie)
    path.moveTo(box.center());
  else
    path.arcMoveTo(box, -t1);
  // Qt counts angles counter-clockwise, so both the start and the sweep are negated.
  path.arcTo(box, -t1, -(t2 - t1));
  if (pie) path.closeSubpath();
}

QPainterPath ReadPath(TSpan s) {
  // Version, count, flags, points, types.
  const uint64_t count = s.U32(4);
  // Count is at offset 4 and flags at 8. The points start at 12 and the point types follow them.
  const uint16_t flags = static_cast<uint16_t>(s.U32(8));
  if (count > kMaxPolyPoints) Damaged("path has too many points");
  uint64_t o = 12;
  std::vector<QPointF> pts = Points(s, o, count, flags & (F_INT16 | F_RELATIVE));
  std::vector<uint8_t> types;
  types.reserve(static_cast<size_t>(count));
  // Run-length types come in pairs of bytes: the run length in the low 6 bits, then the type. A
  // run longer than the points still needed is cut at count.
  if (flags & 0x1000) {  // run-length types
    while (types.size() < count) {
      const uint8_t run = s.U8(o) & 0x3F;
      const uint8_t type = s.U8(o + 1);
      o += 2;
      for (int i = 0; i < run && types.size() < count; ++i) types.push_back(type);
      // A zero run would not advance types.size() and the loop would never end, so it is reported.
      if (run == 0) Damaged("path point type run is empty");
    }
  } else {
    TSpan t = s.Sub(o, count, "path point types");
    types.assign(t.Data(), t.Data() + t.Size());
  }
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  for (size_t i = 0; i < pts.size(); ++i) {
    // The low 3 bits give the point kind: 0 starts a figure, 3 starts a Bezier using this point
    // and the next two, and any other kind draws a line. A point that comes first, whatever its
    // kind, also starts a figure.
    const int kind = types[i] & 7;
    if (kind == 0 || path.elementCount() == 0) {
      path.moveTo(pts[i]);
    } else if (kind == 3 && i + 2 < pts.size()) {
      path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
      i += 2;
    } else {
      path.lineTo(pts[i]);
    }
    // Bit 0x80 closes the figure after this point. After a Bezier, i is the curve's third point,
    // so it is that point's flag that is read.
    if (types[i] & 0x80) path.closeSubpath();
  }
  return path;
}

QPainterPath Poly(const std::vector<QPointF>& pts, bool closed) {
  QPainterPath path;
  if (pts.empty()) return path;
  path.moveTo(pts[0]);
  for (size_t i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
  if (closed) path.closeSubpath();
  return path;
}

void TPlusGraphics::Draw(QPainterPath path, const TPlusBrush* brush, const TPlusPen* pen) {
  const QTransform dev = WorldToDevice();
  // The device bounds of the control points are checked and added to the drawn bounds first, even
  // with no painter (the dry run) and with no brush or pen.
  const QRectF bounds = dev.mapRect(path.controlPointRect());
  if (!Bounded(bounds)) return;
  p.AddDeviceBounds(bounds);
  QPainter* P = p.Painter();
  if (!P || (!brush && !pen)) return;
  const QTransform out = WorldToOut();
  // ApplyClip leaves the painter with no transform, so the path is mapped to output pixels here,
  // keeping its fill rule.
  ApplyClip();
  QPainterPath o = out.map(path);
  o.setFillRule(path.fillRule());
  if (brush) {
    // A hatch brush fills its background colour first, then draws its lines over it.
    if (brush->type == TPlusBrush::Hatch) P->fillPath(o, brush->back);
    P->fillPath(o, MakeBrush(*brush, out));
  }
  if (pen) {
    double length = 0;
    // The length of the control polygon in output pixels lets MakePen judge whether a dash pattern
    // is too fine to draw.
    for (int i = 1; i < o.elementCount(); ++i) {
      const QPainterPath::Element a = o.elementAt(i - 1), b = o.elementAt(i);
      length += std::hypot(b.x - a.x, b.y - a.y);
    }
    P->strokePath(o, MakePen(*pen, out, length));
  }
}

}  // namespace metafile
