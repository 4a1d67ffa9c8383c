// EMF+ font objects and the two text records drawn with them.

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

// Reads font objects and draws EMF+ text with them, either as a string laid out in a rectangle
// (Text) or as glyphs at given points (DriverText). Both convert the font's em to world units with
// EmWorld. Both add an estimated device box to the player's bounds before asking for a painter.
// They then scale the painter to font pixels, so that a QFont with a whole pixel size spans one
// em. When GlyphsAsOutlines says so, glyphs are filled as paths instead of drawn as text.
TPlusFont ReadFont(TSpan s) {
  TPlusFont f;
  f.em = s.F32(4);
  f.unit = static_cast<int>(s.U32(8));
  f.style = s.I32(12);
  const uint64_t n = s.U32(20);
  if (n > 256) Damaged("font name is too long");
  // The 256-character cap bounds the name before Need checks its UTF-16 units.
  s.Need(24, n * 2, "font name");
  for (uint64_t i = 0; i < n; ++i) f.family += QChar(s.U16(24 + i * 2));
  return f;
}

// The outlines of `text` laid out in `r` as QPainter::drawText(r, align,
// text) lays it out: lines broken at words when asked, aligned both ways;
// a rectangle without size aligns the text at its corner.
static QPainterPath TextOutlines(const QFont& font, const QRectF& r, int align, const QString& text) {
  const bool sized = r.width() > 0 && r.height() > 0;
  QTextLayout layout(text, font);
  // Horizontal alignment is left to QTextLayout within the line width; vertical alignment is
  // applied afterwards from the total height.
  QTextOption option(Qt::Alignment(align & Qt::AlignHorizontal_Mask));
  option.setWrapMode(sized && (align & Qt::TextWordWrap) ? QTextOption::WordWrap : QTextOption::ManualWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  double height = 0, widest = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Without a size, lines get no set width, so they break only at explicit line breaks.
    if (sized) line.setLineWidth(r.width());
    line.setPosition(QPointF(0, height));
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  QPointF at = r.topLeft();
  // For example, a 100-unit-high rectangle holding 30 units of lines moves the text down 35 when
  // centred and 70 at the bottom.
  if (align & Qt::AlignVCenter) at.ry() += (r.height() - height) / 2;
  if (align & Qt::AlignBottom) at.ry() += r.height() - height;
  // With no width to align within, the text shifts left by half the widest line for centre, or by
  // all of it for right.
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

QFont TPlusGraphics::MakeFont(const TPlusFont& f, int pixels) const {
  // A font with no family falls back to a generic sans serif. Style bits 1, 2, 4 and 8 give bold,
  // italic, underline and strike-out.
  QFont q(f.family.isEmpty() ? QStringLiteral("Sans Serif") : f.family);
  q.setPixelSize(pixels);
  q.setBold(f.style & 1);
  q.setItalic(f.style & 2);
  q.setUnderline(f.style & 4);
  q.setStrikeOut(f.style & 8);
  return q;
}

// The font's em in world units, or 0 when it cannot be drawn.

double TPlusGraphics::EmWorld(const TPlusFont& f) const {
  const double s = ScaleOf(WorldToDevice());
  // Other units than world ones are on the page, which a container scales.
  const double emDev = f.unit == U_WORLD ? f.em * s : f.em * UnitPx(f.unit, false) * ScaleOf(st.base);
  const double em = emDev / s;
  // Non-finite, non-positive or huge sizes give 0, which callers treat as nothing to draw.
  return std::isfinite(em) && em > 0 && em < 1e7 ? em : 0;
}

void TPlusGraphics::Text(const TPlusFont* font, const std::optional<TPlusBrush>& brush, const TPlusFormat& format,
                         const QString& text, const QRectF& layout) {
  if (!font || !brush || !Bounded(layout)) return;
  const double em = EmWorld(*font);
  if (em <= 0) return;
  const bool sized = layout.width() > 0 && layout.height() > 0;
  // The text goes between the margins at the start and end of its lines.
  QRectF lines = layout;
  // A sized layout shrinks its lines by both margins. In an unsized layout, left text moves right
  // by the leading margin and right text moves left by the trailing one. With em 10 and leading
  // 0.5, that is 5 world units.
  if (sized)
    lines.adjust(format.leading * em, 0, -format.trailing * em, 0);
  else if (format.align == 0)
    lines.translate(format.leading * em, 0);
  else if (format.align == 2)
    lines.translate(-format.trailing * em, 0);
  {
    QRectF box = layout;
    if (!sized) {
      // The guess is 0.6 em per character by 1.2 em: 5 characters at em 10 give a 30 by 12 box,
      // which the alignment then places.
      const double w = 0.6 * em * static_cast<double>(std::min<qsizetype>(text.size(), kMaxTextLength));
      box = QRectF(layout.x(), layout.y(), w, 1.2 * em);
      if (format.align == 1) box.translate(-w / 2, 0);
      if (format.align == 2) box.translate(-w, 0);
    }
    // Bounds are added before the painter check, so empty text and passes without a painter still
    // count.
    p.AddDeviceBounds(WorldToDevice().mapRect(box));
  }
  QPainter* P = p.Painter();
  if (!P || text.isEmpty()) return;
  const QTransform out = WorldToOut();
  const double emOut = em * ScaleOf(out);
  // Text under half a pixel or over 1e5 pixels is skipped.
  if (!std::isfinite(emOut) || emOut < 0.5 || emOut > 1e5) return;
  const int pxs = static_cast<int>(std::clamp(std::round(emOut), 1.0, 2000.0));
  // For example, an em of 12 world units at 2 output pixels per unit gives pxs 24 and k 2.
  const double k = pxs / em;  // font pixels per world unit
  ApplyClip();
  P->save();
  if (sized && !(format.flags & 0x4000)) {  // clipped to the layout rectangle unless NoClip
    P->setTransform(out);
    P->setClipRect(layout, Qt::IntersectClip);
  }
  // From here the painter works in font pixels, k of them per world unit.
  P->setTransform(QTransform::fromScale(1 / k, 1 / k) * out);
  P->setFont(MakeFont(*font, pxs));
  // Brush coordinates are world units; the painter's are font pixels.
  P->setPen(QPen(MakeBrush(*brush, QTransform::fromScale(k, k)), 0));
  int align = format.align == 1 ? Qt::AlignHCenter : format.align == 2 ? Qt::AlignRight : Qt::AlignLeft;
  align |= format.lineAlign == 1 ? Qt::AlignVCenter : format.lineAlign == 2 ? Qt::AlignBottom : Qt::AlignTop;
  // Setting flag 0x1000 turns word wrap off.
  if (sized && !(format.flags & 0x1000)) align |= Qt::TextWordWrap;
  const QRectF r(lines.x() * k, lines.y() * k, lines.width() * k, lines.height() * k);
  // TextDontClip leaves clipping to the clip rectangle set above, if any.
  if (GlyphsAsOutlines(P->transform(), pxs))
    P->fillPath(TextOutlines(P->font(), r, align, text.left(kMaxTextLength)), P->pen().brush());
  else
    P->drawText(r, align | Qt::TextDontClip, text.left(kMaxTextLength));
  P->restore();
}

void TPlusGraphics::DriverText(TSpan s, const TPlusFont* font, const std::optional<TPlusBrush>& brush) {
  const uint32_t options = s.U32(4), hasMatrix = s.U32(8);
  const uint64_t n = s.U32(12);
  if (n > kMaxPolyPoints) Damaged("too many glyphs");
  TSpan glyphs = s.Sub(16, n * 2, "glyphs");
  uint64_t o = 16 + n * 2;
  // With option bit 4 set, only the first position is used and each later glyph follows at the
  // font's advance; otherwise each glyph goes at its own position.
  const bool realized = options & 4;
  std::vector<QPointF> pos = Points(s, o, n, 0);
  QTransform m;
  if (hasMatrix) m = Matrix(s, o);
  // The n == 0 return comes before pos[0] is read below.
  if (!font || !brush || n == 0 || !Usable(m)) return;
  const double em = EmWorld(*font);
  if (em <= 0) return;
  const QTransform dev = m * WorldToDevice();
  QRectF box(pos[0], QSizeF(0.6 * em * static_cast<double>(n), 0));
  for (const QPointF& q : pos) box = box.united(QRectF(q, QSizeF(0.6 * em, 0)));
  // The box covers 0.6 em per glyph from each point, then one em above the baseline and 0.3 em
  // below it.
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
  const QFont qfont = MakeFont(*font, pxs);
  QFontMetricsF fm(qfont);
  P->setTransform(QTransform::fromScale(1 / k, 1 / k) * out);
  P->setFont(qfont);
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
      glyph.addText(at, qfont, ch);
      P->fillPath(glyph, P->pen().brush());
    } else {
      P->drawText(at, ch);
    }
    if (realized) at.rx() += fm.horizontalAdvance(ch);
  }
  // Only the transform is reset here, so the pen and font set above stay on the painter.
  P->setTransform(QTransform());
}

}  // namespace metafile
