// Text output for the metafile player: TextOut lays a line of text out in
// the selected font as GDI does (alignment, escapement, advances, the
// compatible graphics mode) and draws it, adds its outlines to an open path,
// or, when only following the records, estimates its bounds.

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "graphics/metafile/geometry.h"
#include "graphics/metafile/player.h"

namespace metafile {

namespace {

constexpr double kPi = std::numbers::pi;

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

std::vector<double> CharAdvances(std::vector<double> stored, qsizetype chars) {
  if (static_cast<uint64_t>(chars) == stored.size()) return stored;
  double sum = 0;
  for (double d : stored) sum += d;
  return std::vector<double>(static_cast<size_t>(chars), chars == 0 ? 0 : sum / chars);
}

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
