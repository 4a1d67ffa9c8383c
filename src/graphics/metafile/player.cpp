/*
 * Turns the calls of the WMF and EMF record players into drawing on a QPainter, keeping a GDI-like
 * device context in `dc`: map mode, window and viewport, world transform, selected pen, brush,
 * font and palette, clip, meta region and current point. Logical coordinates go through
 * LogicalToDevice into device units, then through D (frame onto target) and the painter's starting
 * transform FBase into output pixels, where shapes are filled and stroked with no painter
 * transform set. Objects live in a table of shared references that selections copy, and Save and
 * Restore copy the whole context. Between BeginPath and a fill, stroke, widen or clip, shapes are
 * gathered in device units in FPath instead of drawn. With no painter, the state is still kept and
 * the drawn bounds still grow, but nothing is painted.
 */
#include "graphics/metafile/player.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPainterPathStroker>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "graphics/metafile/dib.h"
#include "graphics/metafile/geometry.h"

namespace metafile {

// COLORREF order: red in the low byte, then green, then blue, and the top byte is ignored.
// 0x00FF8000 gives red 0, green 0x80, blue 0xFF.
QColor ColorRef(uint32_t c) { return QColor(c & 255, (c >> 8) & 255, (c >> 16) & 255); }

std::shared_ptr<TMetaObject> LogFontObject(TSpan r, uint64_t at, int intSize) {
  // The font's integers are 2 or 4 bytes wide. Height, width and escapement are at indexes 0 to 2
  // and weight at 4, with index 3 skipped. The italic, underline, strikeout and charset bytes
  // follow the fifth integer, at byte offset 10 or 20.
  auto integer = [&](uint64_t i) -> int {
    const uint64_t o = at + i * uint64_t(intSize);
    return intSize == 2 ? r.I16(o) : r.I32(o);
  };
  auto o = std::make_shared<TMetaObject>();
  o->kind = TMetaObject::Font;
  TMetaFont& f = o->font;
  f.height = integer(0);
  f.width = integer(1);
  f.escapement = integer(2);
  f.weight = integer(4);
  const uint64_t flags = at + 5 * uint64_t(intSize);
  f.italic = r.U8(flags) != 0;
  f.underline = r.U8(flags + 1) != 0;
  f.strikeout = r.U8(flags + 2) != 0;
  f.charset = r.U8(flags + 3);
  return o;
}

namespace {

constexpr double kPi = std::numbers::pi;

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

// A figure of lines through `pts` (two at least), added to `l`.
void AddLines(QPainterPath& l, const std::vector<QPointF>& pts) {
  l.moveTo(pts[0]);
  for (size_t i = 1; i < pts.size(); ++i) l.lineTo(pts[i]);
}

const TMetaObject& DefaultPen() {
  // This pen is used when none is selected.
  static const TObjectRef p = MakePen(PS_SOLID, Qt::black);
  return *p;
}
const TMetaObject& DefaultBrush() {
  static const TObjectRef b = MakeBrush(BS_SOLID, Qt::white);
  return *b;
}

}  // namespace

TMetaPlayer::TMetaPlayer(QPainter* painter, const QRectF& frame, const QRectF& target, QPointF devPerMm)
    : P(painter), FFrame(frame), FDevPerMm(devPerMm) {
  // D maps the frame onto the target. With frame (100,100,200,100) and target (0,0,400,200), the
  // point (300,200) becomes (200,100), scales to (400,200) and stays there. A frame with no area
  // leaves D as it is.
  if (frame.width() > 0 && frame.height() > 0) {
    D = QTransform::fromTranslate(-frame.x(), -frame.y()) *
        QTransform::fromScale(target.width() / frame.width(), target.height() / frame.height()) *
        QTransform::fromTranslate(target.x(), target.y());
  }
  if (P) {
    // The painter's starting transform and clip are kept, and every clip reset goes back to them,
    // so drawing stays inside the target.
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
  // Mode numbers outside MM_TEXT..MM_ANISOTROPIC are ignored.
  if (mode >= MM_TEXT && mode <= MM_ANISOTROPIC) dc.mapMode = mode;
}

void TMetaPlayer::SetWindowExt(QPointF e) {
  // A zero or non-finite extent would divide by zero in LogicalToDevice, so it is refused and the
  // old extent stays.
  if (e.x() != 0 && e.y() != 0 && std::isfinite(e.x()) && std::isfinite(e.y())) dc.windowExt = e;
}

void TMetaPlayer::SetViewportExt(QPointF e) {
  if (e.x() != 0 && e.y() != 0 && std::isfinite(e.x()) && std::isfinite(e.y())) dc.viewportExt = e;
}

void TMetaPlayer::ScaleWindowExt(double xn, double xd, double yn, double yd) {
  // The scaled extent goes through SetWindowExt's check, so a zero numerator leaves the extent as
  // it was.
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
    // Row-vector order: t * world applies t before the current world transform, and world * t
    // applies it after.
    case 2: SetWorldTransform(t * dc.world); break;  // MWT_LEFTMULTIPLY
    case 3: SetWorldTransform(dc.world * t); break;  // MWT_RIGHTMULTIPLY
    case 4: SetWorldTransform(t); break;             // MWT_SET
    default: break;
  }
}

QTransform TMetaPlayer::LogicalToDevice() const {
  double sx = 1, sy = 1;
  const double mmx = FDevPerMm.x(), mmy = FDevPerMm.y();
  // The fixed map modes: millimetres to the unit, as a product and a
  // quotient (y grows upwards in them).
  double mm = 0, per = 1;
  // A fixed mode gives a size in millimetres per logical unit: MM_LOMETRIC at 96/25.4 device units
  // a mm gives sx about 0.378 and sy about -0.378. Twips are 25.4 mm over 1440.
  switch (dc.mapMode) {
    case MM_LOMETRIC: mm = 0.1; break;
    case MM_HIMETRIC: mm = 0.01; break;
    case MM_LOENGLISH: mm = 0.254; break;
    case MM_HIENGLISH: mm = 0.0254; break;
    case MM_TWIPS:
      mm = 25.4;
      per = 1440;
      break;
    case MM_ISOTROPIC:
    case MM_ANISOTROPIC:
      // The scale is viewport extent over window extent on each axis, and both extents are nonzero
      // because the setters refuse zero. Isotropic mode takes the smaller magnitude for both axes
      // and keeps each sign, so sx 2 and sy -3 become 2 and -2.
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
  if (mm != 0) {
    sx = mmx * mm / per;
    sy = -mmy * mm / per;
  }
  // The window origin lands on the viewport origin: device x = (x - windowOrg.x) * sx +
  // viewportOrg.x. The world transform applies before the page mapping.
  QTransform page(sx, 0, 0, sy, dc.viewportOrg.x() - dc.windowOrg.x() * sx, dc.viewportOrg.y() - dc.windowOrg.y() * sy);
  return dc.world * page;
}

void TMetaPlayer::Save() {
  // Saves past kMaxSaveDepth are dropped, so a later relative Restore reaches an older state.
  if (FStack.size() >= kMaxSaveDepth) return;
  FStack.push_back(dc);
}

void TMetaPlayer::Restore(int n) {
  size_t index;
  // A negative n counts back from the newest save, and a positive n is an absolute index from 1.
  // With three saves, -1 restores index 2 and leaves two saves, while 1 restores index 0 and
  // leaves none. Zero or an out-of-range n does nothing.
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
  // The restored context may hold another clip, so the painter's clip is set again before the next
  // draw.
  FClipDirty = true;
}

// ---- objects --------------------------------------------------------------

void TMetaPlayer::InitObjects(size_t count) { FObjects.assign(std::min(count, kMaxObjects), nullptr); }

void TMetaPlayer::CreateObjectAt(uint64_t index, TObjectRef obj) {
  if (index == 0 || index >= kMaxObjects) return;  // index 0 is the metafile itself
  // An index beyond the table grows the table up to kMaxObjects.
  if (index >= FObjects.size()) FObjects.resize(static_cast<size_t>(index) + 1);
  FObjects[static_cast<size_t>(index)] = std::move(obj);
}

void TMetaPlayer::CreateObjectFirstFree(TObjectRef obj) {
  // The first empty slot is reused, so deleted indexes are taken again in order. When no slot is
  // empty, the table grows by one up to kMaxObjects, and past that the object is dropped.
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
  // An empty or out-of-range index leaves the selection as it was. The context keeps its own
  // reference, so deleting the object later does not undo the selection.
  if (index >= FObjects.size() || !FObjects[static_cast<size_t>(index)]) return;
  const TObjectRef& o = FObjects[static_cast<size_t>(index)];
  switch (o->kind) {
    case TMetaObject::Pen: dc.pen = o; break;
    case TMetaObject::Brush: dc.brush = o; break;
    case TMetaObject::Font: dc.font = o; break;
    // Selecting a region sets the clip: its logical path is mapped with the current transform and
    // replaces the clip.
    case TMetaObject::Region: SelectClip(LogicalToDevice().map(o->region), RGN_COPY); break;
    case TMetaObject::Palette: dc.palette = o; break;
    default: break;
  }
}

void TMetaPlayer::SelectPalette(uint64_t index) {
  const TMetaObject* o = Object(index);
  // An index that holds no palette but has the high bit set selects the default palette (null);
  // other indexes change nothing.
  if (o && o->kind == TMetaObject::Palette)
    dc.palette = FObjects[static_cast<size_t>(index)];
  else if (index & 0x80000000u)
    dc.palette = nullptr;  // the stock default palette
}

void TMetaPlayer::ReplacePalette(uint64_t index, TObjectRef palette) {
  // Checked before the slot is replaced: if the old palette was selected, the new one is selected
  // in its place.
  const bool selected = dc.palette && dc.palette.get() == Object(index);
  CreateObjectAt(index, palette);
  if (selected) dc.palette = std::move(palette);
}

void TMetaPlayer::SetSelectedPaletteEntries(uint64_t start, const std::vector<QRgb>& entries) {
  if (!dc.palette) return;
  // The selected palette is copied before its entries change, so the table's object and any saved
  // context keep the old entries. Entries past the palette's end are dropped.
  auto o = std::make_shared<TMetaObject>(*dc.palette);
  for (uint64_t i = 0; i < entries.size() && start + i < o->palette.size(); ++i) o->palette[start + i] = entries[i];
  dc.palette = o;
}

void TMetaPlayer::SelectStock(uint32_t id) {
  // Stock ids 0 to 4 are solid brushes from white to black, 5 is the null brush, and 6 to 8 are
  // the white, black and null pens.
  static const TObjectRef stock[] = {MakeBrush(BS_SOLID, Qt::white),
                                     MakeBrush(BS_SOLID, QColor(192, 192, 192)),
                                     MakeBrush(BS_SOLID, QColor(128, 128, 128)),
                                     MakeBrush(BS_SOLID, QColor(64, 64, 64)),
                                     MakeBrush(BS_SOLID, Qt::black),
                                     MakeBrush(BS_NULL, Qt::black),
                                     MakePen(PS_SOLID, Qt::white),
                                     MakePen(PS_SOLID, Qt::black),
                                     MakePen(PS_NULL, Qt::black)};
  // The DC brush and DC pen are taken as the white brush and the black pen.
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
  // A monochrome pattern whose colours do not come as RGB is decoded in black and white, so
  // SetupBrush can map dark pixels to the text colour and light ones to the background.
  if (mono && usage != DIB_RGB_COLORS) pal = &kMono;
  TDibInfo info;
  QImage img =
      packed ? DecodePackedDib(bmi, usage, false, &info, pal) : DecodeDib(bmi, bits, usage, false, false, &info, pal);
  // The first decode's image is discarded: it serves to fill info. Pixels are decoded again only
  // while drawing, never for compression 4 or 5, and only up to 1024 by 1024.
  if (!Drawing() || info.compression == 4 || info.compression == 5) return QImage();
  int64_t px = info.width * info.height;
  if (px > FBrushBudget || info.width > 1024 || info.height > 1024) return QImage();
  // Each decoded pattern draws down FBrushBudget, so the patterns of one play share one pixel
  // allowance.
  FBrushBudget -= px;
  return packed ? DecodePackedDib(bmi, usage, true, nullptr, pal)
                : DecodeDib(bmi, bits, usage, true, false, nullptr, pal);
}

// ---- clipping -------------------------------------------------------------

QPainterPath TMetaPlayer::ClipUniverse() const {
  // Four frame sizes plus 100 units beyond each side stand for "everything", so combining with it
  // stays finite.
  QRectF f = FFrame.isValid() ? FFrame : QRectF(0, 0, 1, 1);
  return RectPath(f.adjusted(-4 * f.width() - 100, -4 * f.height() - 100, 4 * f.width() + 100, 4 * f.height() + 100));
}

void TMetaPlayer::SelectClip(const QPainterPath& devicePath, int mode, bool reset) {
  FClipDirty = true;
  // A reset with RGN_COPY removes the clip; a reset with any other mode changes nothing.
  if (reset) {
    if (mode == RGN_COPY) {
      dc.hasClip = false;
      dc.clip = QPainterPath();
    }
    return;
  }
  const QPainterPath cur = dc.hasClip ? dc.clip : ClipUniverse();
  QPainterPath shape = devicePath;
  // Only non-finite shapes are refused here: a huge GDI clip still applies.
  if (!Finite(shape.controlPointRect())) return;
  // Boolean operations on paths grow with the square of their size: a clip
  // too detailed to combine is taken by its outline.
  if (shape.elementCount() > kMaxClipElements) shape = RectPath(shape.controlPointRect());
  switch (mode) {
    // RGN_COPY intersects the shape with the universe so later differences and exclusive-ors have
    // a bounded area to work on.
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

// The rectangle is mapped by the current transform, so under a rotation it becomes a turned
// quadrilateral rather than a rectangle.
void TMetaPlayer::IntersectClipRect(const QRectF& r) { SelectClip(LogicalToDevice().map(RectPath(r)), RGN_AND); }

void TMetaPlayer::ExcludeClipRect(const QRectF& r) { SelectClip(LogicalToDevice().map(RectPath(r)), RGN_DIFF); }

void TMetaPlayer::OffsetClip(QPointF d) {
  if (!dc.hasClip) return;
  QTransform t = LogicalToDevice();
  // The offset is a logical vector: the mapped point minus the mapped origin gives its device
  // length and direction without the translation.
  QPointF dd = t.map(d) - t.map(QPointF(0, 0));
  if (!std::isfinite(dd.x()) || !std::isfinite(dd.y())) return;
  dc.clip.translate(dd);
  FClipDirty = true;
}

void TMetaPlayer::SetMetaRgn() {
  if (!dc.hasClip) return;
  // The meta region accumulates: it becomes its own intersection with the current clip, and the
  // clip is then emptied, so later clips work inside the meta region.
  dc.meta = dc.hasMeta ? dc.meta.intersected(dc.clip) : dc.clip;
  dc.hasMeta = true;
  dc.hasClip = false;
  dc.clip = QPainterPath();
  FClipDirty = true;
}

void TMetaPlayer::ApplyClip() {
  // Clips are set again only after a change. The base clip goes under the painter's starting
  // transform, then the meta region and clip, which are in device units, under D * FBase.
  if (!FClipDirty) return;
  P->setTransform(FBase);
  P->setClipPath(FBaseClip, Qt::ReplaceClip);
  P->setTransform(D * FBase);
  if (dc.hasMeta) P->setClipPath(dc.meta, Qt::IntersectClip);
  if (dc.hasClip) P->setClipPath(dc.clip, Qt::IntersectClip);
  FClipDirty = false;
}

// ---- pens and brushes -----------------------------------------------------

bool TMetaPlayer::SetupPen(double scale, double pathLength) {
  const TMetaPen& pen = (dc.pen ? *dc.pen : DefaultPen()).pen;
  if (pen.style == PS_NULL) {
    P->setPen(Qt::NoPen);
    return false;
  }
  QPen qp(RopColor(pen.color));
  const double dscale = ScaleOf(D * FBase);
  // `scale` is the logical-to-device scale of the shape being drawn, so devWidth is in device
  // units.
  double devWidth = pen.width * scale;
  // A pen wider than the picture covers it whole; wider still only makes
  // Qt's stroker slow (offset curves of a curve far tighter than the pen).
  const double maxWidth = (FFrame.width() + FFrame.height()) * kMaxPenWidthRatio;
  if (!std::isfinite(devWidth) || devWidth > maxWidth) devWidth = maxWidth;
  // GDI draws a geometric pen in whole pixels of the device, one at least;
  // on a high-density screen those are the screen's own pixels.
  const double dpr = P->device() ? P->device()->devicePixelRatioF() : 1.0;
  // Device units go to output pixels and then to physical pixels. A 2.4-pixel pen at ratio 2 is
  // 4.8 physical pixels, rounded to 5 and set as 2.5 painter units.
  const double pixels = devWidth * dscale * dpr;
  // A width of zero or less, or under one physical pixel, gives a cosmetic pen one pixel wide.
  const bool cosmetic = pen.width <= 0 || pixels < 1;
  const double width = cosmetic ? 1.0 / dpr : std::round(pixels) / dpr;  // in the painter's units
  if (cosmetic) {
    qp.setCosmetic(true);
    qp.setWidthF(1);
  } else {
    qp.setWidthF(width);
  }
  // End-cap bits 0x100 give square caps and 0x200 flat ones, anything else round. Join bits 0x1000
  // give bevel and 0x2000 miter, anything else round.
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
    // Cosmetic patterns are counted in pixels, geometric ones in pen widths.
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
    // The pattern is dropped when the file's own lengths sum to zero or less. An odd count is
    // doubled so dashes and gaps alternate.
    if (sum <= 0) dashes.clear();
    if (dashes.size() % 2) dashes += QList<qreal>(dashes);
  }
  if (!dashes.isEmpty()) {
    // Qt strokes every dash of the path, even far outside the picture: a
    // tiny pattern along a long path is drawn solid instead.
    double pattern = 0;
    for (qreal d : dashes) pattern += d;
    pattern *= cosmetic ? 1.0 : width;
    // pathLength over pattern is how many times the pattern repeats. A non-positive pattern, or
    // too many repeats, leaves the pen solid.
    if (!(pattern > 0) || !(pathLength / pattern < kMaxDashes)) dashes.clear();
  }
  if (!dashes.isEmpty()) {
    // Cosmetic and flat-capped pens take the pattern as it is. Otherwise each dash is shortened by
    // one pen width and each gap widened by one, with 0.01 at least, so {3, 1} becomes {2, 2}.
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
  // The brush origin in output pixels is the picture's corner after D and the painter base, moved
  // by brushOrg. A non-finite origin, or one beyond 1e6, falls back to no offset.
  const QPointF o = (D * FBase).map(QPointF(0, 0)) + dc.brushOrg;
  if (!std::isfinite(o.x()) || !std::isfinite(o.y()) || std::fabs(o.x()) > 1e6 || std::fabs(o.y()) > 1e6)
    return QTransform();
  return QTransform::fromTranslate(o.x(), o.y());
}

bool TMetaPlayer::SetupBrush(const TMetaObject* obj) {
  const TMetaBrush& b = (obj ? *obj : DefaultBrush()).brush;
  // Background mode and colour set here fill the gaps of hatches.
  P->setBackgroundMode(dc.bkMode == OPAQUE ? Qt::OpaqueMode : Qt::TransparentMode);
  P->setBackground(dc.bkColor);
  switch (b.style) {
    case BS_NULL: P->setBrush(Qt::NoBrush); return false;
    case BS_HATCHED: {
      static const Qt::BrushStyle hatches[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                               Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
      // A hatch index outside 0..5 fills solid in the brush colour.
      QBrush qb(RopColor(b.color), b.hatch >= 0 && b.hatch < 6 ? hatches[b.hatch] : Qt::SolidPattern);
      qb.setTransform(BrushOrigin());
      P->setBrush(qb);
      return true;
    }
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT: {
      // A null pattern image fills mid grey instead of nothing.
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
          // Dark pixels (grey below 128) take the text colour and light ones the background
          // colour.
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
  // Non-finite rectangles are left out. The first rectangle starts the bounds and later ones
  // extend them.
  FBounds = FBounds.isNull() ? r : FBounds.united(r);
}

void TMetaPlayer::DrawDevicePath(const QPainterPath& device, bool fill, bool stroke, double penScale) {
  // Bounds grow before the painter check, so the dry run with no painter still measures the
  // drawing.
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
  // The brush is set up only for a fill. A null brush returns false and draws no interior.
  const bool hasBrush = fill && SetupBrush(dc.brush.get());
  if (!fill) P->setBrush(Qt::NoBrush);
  double length = 0;  // of the control polygon, in output pixels (at least the path's)
  if (stroke) {
    for (int i = 1; i < device.elementCount(); ++i) {
      const QPainterPath::Element a = device.elementAt(i - 1), b = device.elementAt(i);
      length += std::hypot(b.x - a.x, b.y - a.y);
    }
    // The length of the control polygon in device units, scaled to output pixels, is what SetupPen
    // uses to limit dashes.
    length *= ScaleOf(out);
  }
  const bool hasPen = stroke && SetupPen(penScale, length);
  if (!stroke) P->setPen(Qt::NoPen);
  // With neither brush nor pen visible, nothing is drawn and the raster operation is not applied.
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
  // The antialiasing hint is restored after the draw so later drawing keeps its own setting.
  P->setRenderHint(QPainter::Antialiasing, smooth);
}

void TMetaPlayer::AddToPath(const QPainterPath& device, bool closed) {
  // A path past kMaxPathElements takes no more shapes. The figure stays open after an open shape
  // (a stroke) so a later LineTo continues it, and a filled shape leaves it closed.
  if (FPath.elementCount() + device.elementCount() > kMaxPathElements) return;
  FPath.addPath(device);
  FFigureOpen = !closed && device.elementCount() > 0;
}

void TMetaPlayer::FigureTo(QPointF deviceStart) {
  // A new figure starts at the current point only when none is open, so successive LineTo calls
  // join into one figure.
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
    // Within a path, a filled shape counts as a closed figure.
    AddToPath(dev, fill);
    return;
  }
  // The pen width is scaled by the transform's length scale, so a logical pen of width 2 under a
  // transform that doubles lengths is 4 device units wide.
  DrawDevicePath(dev, fill, stroke, ScaleOf(t));
}

void TMetaPlayer::MoveTo(QPointF p) {
  dc.cp = p;
  // In a path, a move ends the open figure, so the next line starts a new one at the new point.
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::LineTo(QPointF p) {
  if (FInPath) {
    const QTransform t = LogicalToDevice();
    // The device current point starts the figure if none is open; the line then continues it.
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
  AddLines(l, pts);
  Shape(l, false, true);
  // Polyline neither uses nor moves the current point, and within a path the next *To call starts
  // a new figure.
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::PolylineTo(const std::vector<QPointF>& pts) {
  if (pts.empty()) return;
  if (FInPath) {
    const QTransform t = LogicalToDevice();
    FigureTo(t.map(dc.cp));
    // Either every point is added or none, so a partial list never pushes the path past
    // kMaxPathElements.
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
  // The points after the first come in threes (two control points, then the end point). One or two
  // points left over are ignored.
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
  // The current point becomes the end of the last whole curve: 7 points give index 7 - 1 - 1 = 5,
  // the end of the second curve.
  dc.cp = pts[pts.size() - 1 - (pts.size() % 3)];
}

void TMetaPlayer::PolyDraw(const std::vector<QPointF>& pts, const std::vector<uint8_t>& types) {
  enum { PT_CLOSEFIGURE = 1, PT_LINETO = 2, PT_BEZIERTO = 4, PT_MOVETO = 6 };
  QPainterPath l;
  l.moveTo(dc.cp);
  for (size_t i = 0; i < pts.size() && i < types.size(); ++i) {
    // The close-figure bit is masked off to find the point kind and tested on its own later.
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
    // After a Bezier, i is the curve's third point, and its flags decide whether to close.
    if (types[std::min(i, types.size() - 1)] & PT_CLOSEFIGURE) l.closeSubpath();
  }
  // A figure that is only the starting move draws nothing and keeps the current point.
  if (l.elementCount() > 1) {
    Shape(l, false, true);
    dc.cp = l.currentPosition();
  }
}

void TMetaPlayer::Polygon(const std::vector<QPointF>& pts) {
  if (pts.size() < 2) return;
  QPainterPath l;
  AddLines(l, pts);
  l.closeSubpath();
  Shape(l, true, true);
}

void TMetaPlayer::PolyPolygon(const std::vector<std::vector<QPointF>>& polys) {
  QPainterPath l;
  for (const auto& pts : polys) {
    if (pts.size() < 2) continue;
    AddLines(l, pts);
    l.closeSubpath();
  }
  if (l.elementCount()) Shape(l, true, true);
}

void TMetaPlayer::PolyPolyline(const std::vector<std::vector<QPointF>>& polys) {
  QPainterPath l;
  for (const auto& pts : polys) {
    if (pts.size() < 2) continue;
    AddLines(l, pts);
  }
  if (l.elementCount()) Shape(l, false, true);
  if (FInPath) FFigureOpen = false;
}

void TMetaPlayer::Rectangle(const QRectF& r) { Shape(RectPath(r), true, true); }

void TMetaPlayer::RoundRect(const QRectF& r, QPointF corner) {
  QPainterPath l;
  // The corner is the full size of the rounding ellipse, halved into Qt's radii: a corner of
  // (20,10) gives radii 10 and 5.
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
    // Clockwise, the sweep runs from a1 down to a2. With a1 at 90 and a2 at 0, fmod(90 + 720, 360)
    // = 90, so the sweep is -90. A sweep of zero becomes a full turn.
    sweep = std::fmod(a1 - a2 + 720, 360.0);
    if (sweep <= 1e-9) sweep = 360;
    sweep = -sweep;
  } else {
    sweep = std::fmod(a2 - a1 + 720, 360.0);
    if (sweep <= 1e-9) sweep = 360;
  }
  QPainterPath l;
  // The start point is on the ellipse at angle a1, with y flipped to match the angle's
  // counter-clockwise sense.
  const QPointF p1(c.x() + rx * std::cos(a1 * kPi / 180), c.y() - ry * std::sin(a1 * kPi / 180));
  switch (kind) {
    case Arc: l.moveTo(p1); break;
    case ArcTo:
      // ArcTo draws a line from the current point to the arc's start.
      l.moveTo(dc.cp);
      l.lineTo(p1);
      break;
    case Chord: l.moveTo(p1); break;
    case Pie:
      // A pie starts at the centre, so closing the subpath draws both radii.
      l.moveTo(c);
      l.lineTo(p1);
      break;
  }
  l.arcTo(box, a1, sweep);
  if (kind == Chord || kind == Pie) l.closeSubpath();
  // ArcTo moves the current point to the arc's end. In a path, connectPath joins the arc to the
  // open figure instead of starting a new one.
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
  // The sweep is clamped to ten turns either way.
  sweep = std::clamp(sweep, -3600.0, 3600.0);
  QRectF box(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius);
  QPainterPath l;
  l.moveTo(dc.cp);
  // arcTo from the current point adds the line to the arc's start.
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
  // The pixel is the whole device-unit square holding the mapped point.
  QRectF r(std::floor(d.x()), std::floor(d.y()), 1, 1);
  Grow(r);
  if (!P || !Finite(r)) return;
  ApplyClip();
  // Unlike the shape drawing, the pixel is filled under the D * FBase transform as a device-unit
  // rectangle.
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
  // A null brush draws nothing, and neither does a brush that fails to set up.
  if (!SetupBrush(brush)) return;
  P->setPen(Qt::NoPen);
  ApplyRop();
  if (frame) {
    // A border of the given width inside the region.
    QPainterPathStroker s;
    // The stroke is centred on the outline and only the half inside the region is kept, so the
    // width is doubled. A frame of 2 logical units at scale 3 gives a 12-unit stroke, 6 of them
    // inside.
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
  // Where the engine supports raster operations, the black fill inverts the destination; otherwise
  // it paints black.
  if (P->paintEngine() && P->paintEngine()->hasFeature(QPaintEngine::RasterOpModes))
    P->setCompositionMode(QPainter::RasterOp_NotDestination);
  P->setPen(Qt::NoPen);
  P->setBrush(Qt::black);
  P->drawPath((D * FBase).map(dev));
}

// ---- paths ----------------------------------------------------------------

void TMetaPlayer::BeginPath() {
  // Starting a path discards any path gathered before.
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
  // The path is copied before AbortPath clears it. The pen scales with the current transform.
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
  // The clip takes the fill rule of the current polygon fill mode.
  p.setFillRule(dc.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
  SelectClip(p, mode);
}

void TMetaPlayer::WidenPath() {
  const TMetaPen& pen = (dc.pen ? *dc.pen : DefaultPen()).pen;
  // The pen width in device units is at least 1 and at most four frame sizes plus 10.
  double w = pen.width * ScaleOf(LogicalToDevice());
  if (!std::isfinite(w) || w < 1) w = 1;
  w = std::min(w, 4 * (FFrame.width() + FFrame.height()) + 10);
  QPainterPathStroker s;
  s.setWidth(w);
  FPath = s.createStroke(FPath);
  // A widened path past the element limit becomes its bounding rectangle.
  if (FPath.elementCount() > kMaxPathElements) FPath = RectPath(FPath.boundingRect());
  FFigureOpen = false;
}

}  // namespace metafile
