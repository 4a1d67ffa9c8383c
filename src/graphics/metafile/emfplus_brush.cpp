// EMF+ brush objects: solid, hatch, texture, linear and path gradients.

#include <QLinearGradient>
#include <QRadialGradient>
#include <algorithm>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

// Decodes one brush object from `s` at offset `o` into a TPlusBrush and advances `o` past every
// byte it reads; MakeBrush later turns that record into a QBrush in output coordinates. Each kind
// keeps only what a QBrush can show. A path gradient keeps its centre colour and first surround
// colour and is drawn as a radial blend. Linear blend factors become explicit gradient stops. An
// unknown type goes to Damaged.
TPlusBrush TPlusGraphics::ReadBrush(TSpan s, uint64_t& o) {
  TPlusBrush b;
  // The brush type sits 4 bytes in, and `o` then skips both header words.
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
      // Flag 0x02 adds a 24-byte transform after the fixed fields, in each kind that reads it.
      if (flags & 0x02) {
        b.xf = Matrix(s, o);
        o += 24;
      }
      TPlusObject img;
      // ReadImage returns the bytes the image takes, so `o` lands just after it.
      o += ReadImage(s.From(o, "texture image"), img);
      b.image = img.image;
      // MakeBrush fills with this grey when the image did not decode.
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
      // The cap keeps n * 4 small before Need checks it against the span.
      if (n > 65536) Damaged("gradient has too many colours");
      s.Need(o + 24, n * 4, "gradient colours");
      // Only the first surround colour is kept; with none, both ends of the blend are the centre
      // colour.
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
      // This is 16 bytes of rectangle and 8 of colours, then 8 more bytes that are skipped unread.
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
          // A stop with a non-finite position is dropped along with its colour; other positions
          // are clamped to 0..1.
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
          // Each factor mixes the start and end colours channel by channel: start (1,0,0) and end
          // (0,0,1) at factor 0.25 give (0.75,0,0.25).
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

// `worldToOut` maps the brush's world units to the painter's and is applied after the brush's own
// transform.
QBrush TPlusGraphics::MakeBrush(const TPlusBrush& b, const QTransform& worldToOut) const {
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
      // Indices outside 0..17 fall back to the half-tone.
      return QBrush(b.color, b.hatch >= 0 && b.hatch < 18 ? styles[b.hatch] : Qt::Dense4Pattern);
    }
    case TPlusBrush::Texture: {
      if (b.image.isNull()) return QBrush(b.color);
      q = QBrush(b.image);
      q.setTransform(b.xf * worldToOut);
      return q;
    }
    case TPlusBrush::Linear: {
      // The gradient runs left to right along the rectangle's top edge.
      QLinearGradient g(b.rect.topLeft(), b.rect.topRight());
      // With fewer than two stops, a plain start-to-end blend is used.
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
      // The radius reaches the farthest corner of the boundary's box: a centre at (2,3) in the box
      // (0,0)-(10,10) gives hypot(8,7) ≈ 10.6. A zero radius becomes 1.
      QRadialGradient g(b.center, r > 0 ? r : 1);
      g.setStops({{0, b.color}, {1, b.back}});
      q = QBrush(g);
      q.setTransform(b.xf * worldToOut);
      return q;
    }
  }
  return q;
}

}  // namespace metafile
