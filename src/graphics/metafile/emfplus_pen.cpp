// EMF+ pen objects: width and unit, caps, joins, dashes and the brush
// they are drawn with.

#include <algorithm>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

TPlusPen ReadPen(TSpan s, TPlusGraphics& g) {
  TPlusPen pen;
  // Flags are at 8, unit at 12 and width at 16. Each flag bit adds one optional field, in this
  // order. Every field, kept or skipped, must move `o` by its size, or the brush that ends the
  // object is read from the wrong place.
  const uint32_t flags = s.U32(8);
  pen.unit = static_cast<int>(s.U32(12));
  pen.width = s.F32(16);
  uint64_t o = 20;
  // The transform is a 3x2 float matrix of 24 bytes.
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
    // The dash count is capped before Need multiplies it by 4.
    if (n > 1024) Damaged("pen has too many dashes");
    s.Need(o + 4, n * 4, "pen dashes");
    for (uint64_t i = 0; i < n; ++i) pen.dashes.push_back(s.F32(o + 4 + i * 4));
    o += 4 + n * 4;
  }
  if (flags & 0x0200) o += 4;  // alignment
  // A compound line is a count followed by that many floats, all skipped.
  if (flags & 0x0400) {        // compound line: drawn as one line
    const uint64_t n = s.U32(o);
    if (n > 1024) Damaged("pen has too many compound lines");
    o += 4 + n * 4;
  }
  // A custom cap starts with its own byte size, which is skipped along with its data.
  if (flags & 0x0800) o += 4 + s.U32(o);  // custom start cap
  if (flags & 0x1000) o += 4 + s.U32(o);  // custom end cap
  // The pen's brush comes after all the optional fields.
  pen.brush = g.ReadBrush(s, o);
  return pen;
}

QPen TPlusGraphics::MakePen(const TPlusPen& pen, const QTransform& worldToOut, double pathLength) const {
  const double toOut = ScaleOf(p.DeviceToPainter());
  // A world-unit width scales with the whole world-to-device transform. Any other unit goes
  // through its pixel size and the container base only, so world and page transforms do not change
  // it.
  double devWidth = pen.unit == U_WORLD ? pen.width * ScaleOf(WorldToDevice())
                                        : pen.width * UnitPx(pen.unit, true) * ScaleOf(st.base);
  // The width is kept between one device pixel and the frame's width plus height times
  // kMaxPenWidthRatio, plus one. It is then converted to painter pixels.
  if (!std::isfinite(devWidth) || devWidth < 1) devWidth = 1;  // at least one device pixel
  const QRectF f = p.Frame();
  devWidth = std::min(devWidth, (f.width() + f.height()) * kMaxPenWidthRatio + 1);
  QPen q(MakeBrush(pen.brush, worldToOut), devWidth * toOut);
  static const Qt::PenCapStyle caps[] = {Qt::FlatCap, Qt::SquareCap, Qt::RoundCap, Qt::FlatCap};
  // Cap and join codes outside 0..3 fall back to flat caps and miter joins.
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
      // Custom dash lengths are clamped to 0.01..1e4 pen widths. An odd count is doubled so dashes
      // and gaps alternate: {2, 1, 3} becomes {2, 1, 3, 2, 1, 3}.
      for (double d : pen.dashes) dashes.append(std::isfinite(d) ? std::clamp(d, 0.01, 1e4) : 1.0);
      if (dashes.size() % 2) dashes += QList<qreal>(dashes);
      break;
    default: break;
  }
  if (!dashes.isEmpty()) {
    double pattern = 0;
    for (qreal d : dashes) pattern += d;
    pattern *= q.widthF();
    // The pattern length in painter pixels is the sum times the pen width. If the path would
    // repeat it kMaxDashes times or more, the pen stays solid.
    if (pattern > 0 && pathLength / pattern < kMaxDashes) {
      q.setDashPattern(dashes);
      if (std::isfinite(pen.dashOffset)) q.setDashOffset(pen.dashOffset);
    }
  }
  return q;
}

}  // namespace metafile
