/*
 * Plays the EMF+ records carried inside EMF comment records by drawing them through a
 * TPlusGraphics state. Comment checks the comment's identifier, splits its payload into records
 * and passes each one to Impl::Record, which handles the header itself and sends every other
 * record type to one family function (shapes, paths, images, text, saved states, transforms,
 * clipping). Nothing is played until the first header arrives, and nothing after END_OF_FILE is
 * played. Objects defined by OBJECT records go into a table that later drawing records look up by
 * the low byte of their flags, and objects split over several records are collected in a pending
 * buffer first. If reading a record throws EInvalidGraphic, only that record is skipped.
 */
#include "graphics/metafile/emfplus.h"

#include <QPainter>
#include <algorithm>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

namespace {

// Compared with the 32-bit value at offset 12 of a comment record; a comment with any other value
// there is not EMF+ and is ignored.
constexpr uint32_t kPlusSignature = 0x2B464D45;  // "EMF+"

// The values are consecutive from HEADER, so each one depends on its position: OBJECT is 0x4008
// and CLEAR is 0x4009. Adding or removing an entry shifts every value after it.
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

}  // namespace

// Reads EMF+ records and plays them through the graphics state: the object
// table (with objects that continue over several records) and one case per
// record type.
struct TEmfPlusPlayer::Impl {
  TPlusGraphics g;
  // Only the first header is honoured, and playing stays false until it arrives, so records that
  // come before it are dropped.
  bool seenHeader = false;
  bool playing = false;
  // Set by END_OF_FILE; after that, Record ignores everything except a header, and a second header
  // is ignored too.
  bool ended = false;
  // Indexed by the object id from the low byte of an OBJECT record's flags; a new definition
  // replaces the whole slot.
  std::shared_ptr<const TPlusObject> objects[kObjects];
  // An object that continues over several records.
  int pendingId = -1;
  // The flags of the first part with bit 15 masked off, so a later part is matched by both id and
  // object type.
  uint16_t pendingFlags = 0;
  // The total size read from the first part; later parts may not push the buffer past it.
  uint64_t pendingTotal = 0;
  std::string pending;

  // When true, a header that marks a dual file leaves playing false.
  bool gdiDraws = true;

  Impl(TMetaPlayer& player, bool gdi) : g(player), gdiDraws(gdi) {
    if (tNestedDepth == 0) tNestedDraws = 0;
  }

  // Returns null for an out-of-range id, an empty slot or an object of a different type, so
  // callers can skip drawing with a single check.
  const TPlusObject* Obj(uint32_t id, int type) const;
  const TPlusFont* FontOf(uint16_t flags) const {
    const TPlusObject* o = Obj(flags & 0xFF, OBJ_FONT);
    return o ? &o->font : nullptr;
  }
  void ReadObject(int id, int type, TSpan s);
  void Object(uint16_t flags, TSpan data);
  // The brush of a fill record: a colour (flag) or an object.
  std::optional<TPlusBrush> BrushOf(uint16_t flags, uint32_t field) const;
  const TPlusPen* PenOf(uint32_t id) const;
  void Fill(uint16_t flags, uint32_t brushField, const QPainterPath& path);
  void Stroke(uint16_t flags, const QPainterPath& path);
  // One function per record family; Record reads the header and dispatches.
  void Shapes(uint16_t type, uint16_t flags, TSpan s);
  void Paths(uint16_t type, uint16_t flags, TSpan s);
  void Images(uint16_t type, uint16_t flags, TSpan s);
  void Texts(uint16_t type, uint16_t flags, TSpan s);
  void States(uint16_t type, uint16_t flags, TSpan s);
  void Transforms(uint16_t type, uint16_t flags, TSpan s);
  void Clipping(uint16_t type, uint16_t flags, TSpan s);
  void Record(uint16_t type, uint16_t flags, TSpan s);
};

// The new object always replaces the slot, even when its type is not read, so an unused type hides
// any object stored under that id before.
void TEmfPlusPlayer::Impl::ReadObject(int id, int type, TSpan s) {
  auto obj = std::make_shared<TPlusObject>();
  obj->type = type;
  switch (type) {
    case OBJ_BRUSH: {
      // ReadBrush reads from this offset and takes it by reference; the brush starts at offset 0
      // of the object's data.
      uint64_t o = 0;
      obj->brush = g.ReadBrush(s, o);
      break;
    }
    case OBJ_PEN: obj->pen = ReadPen(s, g); break;
    case OBJ_PATH: obj->path = ReadPath(s); break;
    case OBJ_REGION: obj->path = g.ReadRegion(s); break;
    case OBJ_IMAGE: g.ReadImage(s, *obj); break;
    case OBJ_FONT: obj->font = ReadFont(s); break;
    case OBJ_FORMAT: obj->format = ReadFormat(s); break;
    default: obj->type = 0; break;  // image attributes, line caps: not used
  }
  objects[id] = std::move(obj);
}

const TPlusObject* TEmfPlusPlayer::Impl::Obj(uint32_t id, int type) const {
  if (id >= kObjects || !objects[id] || objects[id]->type != type) return nullptr;
  return objects[id].get();
}

void TEmfPlusPlayer::Impl::Object(uint16_t flags, TSpan data) {
  // Low byte is the table index; bits 8 to 14 give the object type.
  const int id = flags & 0xFF;
  const int type = (flags >> 8) & 0x7F;
  if (id >= kObjects) return;
  if (flags & F_CONTINUE) {
    // Each part starts with the object's total size.
    const uint64_t total = data.U32(0);
    if (total > kMaxPlusObjectBytes) Damaged("object is too large");
    // A part whose id or flags differ from the pending object starts a new object and discards the
    // unfinished one.
    if (pendingId != id || pendingFlags != (flags & 0x7FFF)) {
      pending.clear();
      pendingId = id;
      pendingFlags = flags & 0x7FFF;
      pendingTotal = total;
    }
    TSpan part = data.From(4, "object part");
    // Example: with a total of 100, parts of 60 and 40 bytes complete the object, while a third
    // part of any size is rejected.
    if (pending.size() + part.Size() > pendingTotal) Damaged("object parts exceed the object's size");
    pending.append(reinterpret_cast<const char*>(part.Data()), part.Size());
    // The object is still incomplete, so it is not read yet.
    if (pending.size() < pendingTotal) return;
  } else if (pendingId == id && pendingFlags == flags) {
    // A record without the continue flag, but with the same id and flags as the pending object, is
    // its final part; it has no 4-byte size prefix and its size is not checked against the total.
    pending.append(reinterpret_cast<const char*>(data.Data()), data.Size());
  } else {
    // A plain object ends any object still pending.
    pendingId = -1;
    pending.clear();
    ReadObject(id, type, data);
    return;
  }
  const std::string whole = std::move(pending);
  // A moved-from string is left in an unspecified state, so it is cleared to start the next object
  // from empty.
  pending.clear();
  pendingId = -1;
  ReadObject(id, type, TSpan(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()));
}

std::optional<TPlusBrush> TEmfPlusPlayer::Impl::BrushOf(uint16_t flags, uint32_t field) const {
  // With the colour flag, the field is an ARGB colour; otherwise it is the id of a brush object,
  // and a missing brush yields nullopt.
  if (flags & F_COLOR) {
    TPlusBrush b;
    b.color = Argb(field);
    return b;
  }
  if (const TPlusObject* o = Obj(field, OBJ_BRUSH)) return o->brush;
  return std::nullopt;
}

const TPlusPen* TEmfPlusPlayer::Impl::PenOf(uint32_t id) const {
  const TPlusObject* o = Obj(id, OBJ_PEN);
  return o ? &o->pen : nullptr;
}

void TEmfPlusPlayer::Impl::Fill(uint16_t flags, uint32_t brushField, const QPainterPath& path) {
  // Without a brush, nothing is drawn.
  std::optional<TPlusBrush> b = BrushOf(flags, brushField);
  if (b) g.Draw(path, &*b, nullptr);
}

void TEmfPlusPlayer::Impl::Stroke(uint16_t flags, const QPainterPath& path) {
  // The pen id comes from the low byte of the flags.
  if (const TPlusPen* pen = PenOf(flags & 0xFF)) g.Draw(path, nullptr, pen);
}

// Rectangles, polygons, lines, ellipses, pies and arcs, filled or stroked, and the whole page cleared.
void TEmfPlusPlayer::Impl::Shapes(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case CLEAR: {
      // Only when a painter exists; the clip is applied first so the clear respects it.
      if (QPainter* P = g.p.Painter()) {
        g.ApplyClip();
        P->fillPath(g.Universe() * g.p.DeviceToPainter(), Argb(s.U32(0)));
      }
      break;
    }
    case FILL_RECTS:
    case DRAW_RECTS: {
      const bool fill = type == FILL_RECTS;
      // Fill records carry the brush field at offset 0, so their count and rectangles start 4
      // bytes later than in draw records.
      uint64_t o = fill ? 4 : 0;
      const uint64_t n = s.U32(o);
      o += 4;
      if (n > kMaxPolyPoints) Damaged("too many rectangles");
      // The whole array is checked up front: 8 bytes per rectangle with 16-bit coordinates, 16
      // bytes with floats. For example, 3 rectangles with 16-bit coordinates need 24 bytes.
      s.Need(o, n * ((flags & F_INT16) ? 8 : 16), "rectangles");
      QPainterPath path;
      for (uint64_t i = 0; i < n; ++i) {
        // Rect advances o, so each pass reads the next rectangle; an unbounded rectangle is left
        // out, but the others are still drawn.
        const QRectF r = Rect(s, o, flags & F_INT16);
        if (Bounded(r)) path.addRect(r);
      }
      if (fill)
        Fill(flags, s.U32(0), path);
      else
        Stroke(flags, path);
      break;
    }
    case FILL_POLYGON: {
      uint64_t o = 8;
      // Brush at 0, point count at 4, points from offset 8; the polygon is always closed.
      Fill(flags, s.U32(0), Poly(Points(s, o, s.U32(4), flags), true));
      break;
    }
    case DRAW_LINES: {
      uint64_t o = 4;
      // Point count at 0, points from offset 4; the line is closed only when the record's closed
      // flag is set.
      Stroke(flags, Poly(Points(s, o, s.U32(0), flags), flags & F_CLOSED));
      break;
    }
    case FILL_ELLIPSE:
    case DRAW_ELLIPSE: {
      uint64_t o = type == FILL_ELLIPSE ? 4 : 0;
      QPainterPath path;
      const QRectF r = Rect(s, o, flags & F_INT16);
      if (Bounded(r)) path.addEllipse(r);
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
      // Start angle and sweep come before the rectangle.
      const double start = s.F32(o), sweep = s.F32(o + 4);
      o += 8;
      const QRectF r = Rect(s, o, flags & F_INT16);
      QPainterPath path;
      // The rectangle is normalized so that negative widths or heights still give an arc; the last
      // argument separates pies from open arcs.
      if (Bounded(r)) AddArc(path, r.normalized(), start, sweep, type != DRAW_ARC);
      if (type == FILL_PIE)
        Fill(flags, s.U32(0), path);
      else
        Stroke(flags, path);
      break;
    }
    default: break;
  }
}

// Regions and paths filled or stroked, curves and Bezier curves.
void TEmfPlusPlayer::Impl::Paths(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case FILL_REGION:
      // The region or path id comes from the flags; the brush field is at offset 0.
      if (const TPlusObject* r = Obj(flags & 0xFF, OBJ_REGION)) Fill(flags, s.U32(0), r->path);
      break;
    case FILL_PATH:
      if (const TPlusObject* r = Obj(flags & 0xFF, OBJ_PATH)) Fill(flags, s.U32(0), r->path);
      break;
    case DRAW_PATH:
      if (const TPlusObject* r = Obj(flags & 0xFF, OBJ_PATH)) {
        // Unlike the shape records, the pen id here is in the data and not in the flags.
        if (const TPlusPen* pen = PenOf(s.U32(0))) g.Draw(r->path, nullptr, pen);
      }
      break;
    case FILL_CLOSED_CURVE: {
      uint64_t o = 12;
      // Brush at 0, tension at 4, count at 8, points from 12.
      QPainterPath path = Curve(Points(s, o, s.U32(8), flags), s.F32(4), true, 0, 0);
      path.setFillRule((flags & F_WINDING) ? Qt::WindingFill : Qt::OddEvenFill);
      Fill(flags, s.U32(0), path);
      break;
    }
    case DRAW_CLOSED_CURVE: {
      uint64_t o = 8;
      // Tension at 0, count at 4, points from 8.
      Stroke(flags, Curve(Points(s, o, s.U32(4), flags), s.F32(0), true, 0, 0));
      break;
    }
    case DRAW_CURVE: {
      uint64_t o = 16;
      std::vector<QPointF> pts = Points(s, o, s.U32(12), flags);
      // Tension at 0, count at 12, points from 16; the values at offsets 4 and 8 are passed on to
      // Curve.
      Stroke(flags, Curve(pts, s.F32(0), false, s.U32(4), s.U32(8)));
      break;
    }
    case DRAW_BEZIERS: {
      uint64_t o = 4;
      std::vector<QPointF> pts = Points(s, o, s.U32(0), flags);
      QPainterPath path;
      if (pts.size() >= 4) {
        path.moveTo(pts[0]);
        // After the first point, every three points make one segment and any leftover points are
        // dropped: 7 points give 2 segments, and 6 points give 1 segment, with the last two
        // ignored.
        for (size_t i = 1; i + 2 < pts.size(); i += 3) path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
      }
      // With fewer than 4 points, an empty path is stroked.
      Stroke(flags, path);
      break;
    }
    default: break;
  }
}

// Images onto a rectangle or a parallelogram.
void TEmfPlusPlayer::Impl::Images(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case DRAW_IMAGE: {
      // The source rectangle is read as floats from offset 8; the destination from offset 24 uses
      // 16-bit or float coordinates, depending on the flag.
      const QRectF src = RectF(s, 8);
      uint64_t o = 24;
      const QRectF dst = Rect(s, o, flags & F_INT16);
      const TPlusObject* img = Obj(flags & 0xFF, OBJ_IMAGE);
      // The transform maps the unit square onto the destination: with destination (10,20,30,40),
      // the point (1,1) goes to (40,60).
      if (img && Bounded(dst)) g.Image(*img, src, QTransform(dst.width(), 0, 0, dst.height(), dst.x(), dst.y()));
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
      // Points a, b and c are the images of (0,0), (1,0) and (0,1), so a=(0,0), b=(10,0), c=(0,5)
      // stretches the image to 10 by 5.
      if (img) g.Image(*img, src, QTransform(b.x() - a.x(), b.y() - a.y(), c.x() - a.x(), c.y() - a.y(), a.x(), a.y()));
      break;
    }
    default: break;
  }
}

// Strings laid out in a rectangle, and glyphs placed one by one.
void TEmfPlusPlayer::Impl::Texts(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case DRAW_STRING: {
      const uint64_t n = s.U32(8);
      // The length is capped before n*2 is used as a byte count.
      if (n > (1u << 20)) Damaged("text is too long");
      // Brush at 0, format id at 4, length at 8, layout rectangle at 12, and UTF-16 code units
      // from 28.
      TSpan chars = s.Sub(28, n * 2, "text");
      QString text;
      text.resize(static_cast<qsizetype>(n));
      for (uint64_t i = 0; i < n; ++i) text[static_cast<qsizetype>(i)] = QChar(chars.U16(i * 2));
      const TPlusObject* format = Obj(s.U32(4), OBJ_FORMAT);
      // A missing format falls back to a default TPlusFormat; the font comes from the low byte of
      // the flags.
      g.Text(FontOf(flags), BrushOf(flags, s.U32(0)), format ? format->format : TPlusFormat(), text, RectF(s, 12));
      break;
    }
    case DRAW_DRIVER_STRING: g.DriverText(s, FontOf(flags), BrushOf(flags, s.U32(0))); break;
    default: break;
  }
}

// Saved graphics states and containers.
void TEmfPlusPlayer::Impl::States(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case SAVE: g.Push(s.U32(0), false); break;
    case RESTORE:
    // Restoring a saved state and ending a container both pop back to the id in the record.
    case END_CONTAINER: g.Pop(s.U32(0)); break;
    case BEGIN_CONTAINER: {
      const QRectF dst = RectF(s, 0), src = RectF(s, 16);
      const uint32_t id = s.U32(32);
      // The container maps its source rectangle onto the destination, given
      // in the record's unit on the enclosing page.
      const int unit = (flags >> 8) & 0xFF;
      // k turns the record's unit into page units. World and pixel units use 1; otherwise, if the
      // record's unit is twice the page unit and the page scale is 1, then k is 2.
      const double k = unit == U_WORLD || unit == U_PIXEL
                           ? 1
                           : g.UnitPx(unit, true) / (g.st.pageScale * g.UnitPx(g.st.pageUnit, true));
      // Taken before Push, so the container's base builds on the enclosing world-to-device
      // mapping.
      const QTransform outer = g.WorldToDevice();
      g.Push(id, true);
      if (src.width() != 0 && src.height() != 0 && Bounded(dst) && Bounded(src)) {
        // Source (0,0,100,100) onto destination (10,10,50,50) with k=1 sends (100,100) to (60,60).
        const QTransform m = QTransform::fromTranslate(-src.x(), -src.y()) *
                             QTransform::fromScale(dst.width() * k / src.width(), dst.height() * k / src.height()) *
                             QTransform::fromTranslate(dst.x() * k, dst.y() * k);
        // An unusable result leaves the base that Push set.
        if (Usable(m * outer)) g.st.base = m * outer;
      }
      break;
    }
    case BEGIN_CONTAINER_NO_PARAMS: g.Push(s.U32(0), true); break;
    default: break;
  }
}

// The world and page transforms.
void TEmfPlusPlayer::Impl::Transforms(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case SET_WORLD_TRANSFORM: g.SetWorld(Matrix(s, 0)); break;
    // The world transform is reset to the identity directly, without going through SetWorld.
    case RESET_WORLD_TRANSFORM: g.st.world = QTransform(); break;
    case MULTIPLY_WORLD_TRANSFORM: g.Combine(Matrix(s, 0), flags); break;
    case TRANSLATE_WORLD_TRANSFORM: g.Combine(QTransform::fromTranslate(s.F32(0), s.F32(4)), flags); break;
    case SCALE_WORLD_TRANSFORM: g.Combine(QTransform::fromScale(s.F32(0), s.F32(4)), flags); break;
    case ROTATE_WORLD_TRANSFORM: {
      const double a = s.F32(0);
      // fmod keeps the angle within ±360 degrees; a non-finite angle is ignored.
      if (std::isfinite(a)) g.Combine(QTransform().rotate(std::fmod(a, 360.0)), flags);
      break;
    }
    case SET_PAGE_TRANSFORM: {
      const double scale = s.F32(0);
      const int unit = flags & 0xFF;
      // An out-of-range unit or scale leaves the previous page unit and scale in place.
      if (unit <= U_MILLIMETER && unit != U_WORLD && std::isfinite(scale) && scale > 1e-6 && scale < 1e6) {
        g.st.pageUnit = unit;
        g.st.pageScale = scale;
      }
      break;
    }
    default: break;
  }
}

// The clip.
void TEmfPlusPlayer::Impl::Clipping(uint16_t type, uint16_t flags, TSpan s) {
  switch (type) {
    case RESET_CLIP:
      g.st.hasClip = false;
      g.st.clip = QPainterPath();
      break;
    case SET_CLIP_RECT: {
      QPainterPath r;
      const QRectF rect = RectF(s, 0);
      if (Bounded(rect)) r.addRect(rect.normalized());
      // The clip is kept in device coordinates; bits 8 to 11 of the flags select how the new shape
      // combines with the current clip.
      g.SetClip(g.WorldToDevice().map(r), (flags >> 8) & 0xF);
      break;
    }
    case SET_CLIP_PATH:
    case SET_CLIP_REGION: {
      const TPlusObject* o = Obj(flags & 0xFF, type == SET_CLIP_PATH ? OBJ_PATH : OBJ_REGION);
      if (o) {
        QPainterPath dev = g.WorldToDevice().map(o->path);
        dev.setFillRule(o->path.fillRule());
        g.SetClip(dev, (flags >> 8) & 0xF);
      }
      break;
    }
    case OFFSET_CLIP: {
      // Without a clip there is nothing to move.
      if (!g.st.hasClip) break;
      const QTransform t = g.WorldToDevice();
      // The origin's image is subtracted, so the transform's translation cancels out: with scale 2
      // and offset (5,5), an offset of (3,4) moves the clip by (6,8).
      const QPointF d = t.map(QPointF(s.F32(0), s.F32(4))) - t.map(QPointF(0, 0));
      if (Bounded(d.x()) && Bounded(d.y())) g.st.clip.translate(d);
      break;
    }
    default: break;
  }
}

void TEmfPlusPlayer::Impl::Record(uint16_t type, uint16_t flags, TSpan s) {
  if (type == HEADER) {
    if (seenHeader) return;
    seenHeader = true;
    // Bit 0 of the flags marks a dual file.
    playing = !(flags & 1) || !gdiDraws;  // dual files are drawn from their EMF records if those draw
    // Bit 0 of the value at offset 4 sets the video flag; the DPI comes from offsets 8 and 12 and
    // is kept only if it lies between 1 and 100000.
    g.video = s.U32(4) & 1;
    const double dx = s.U32(8), dy = s.U32(12);
    if (dx >= 1 && dy >= 1 && dx <= 100000 && dy <= 100000) g.dpi = QPointF(dx, dy);
    return;
  }
  if (!playing || ended) return;
  switch (type) {
    case END_OF_FILE: ended = true; break;
    case OBJECT: Object(flags, s); break;
    case CLEAR:
    case FILL_RECTS:
    case DRAW_RECTS:
    case FILL_POLYGON:
    case DRAW_LINES:
    case FILL_ELLIPSE:
    case DRAW_ELLIPSE:
    case FILL_PIE:
    case DRAW_PIE:
    case DRAW_ARC: Shapes(type, flags, s); break;
    case FILL_REGION:
    case FILL_PATH:
    case DRAW_PATH:
    case FILL_CLOSED_CURVE:
    case DRAW_CLOSED_CURVE:
    case DRAW_CURVE:
    case DRAW_BEZIERS: Paths(type, flags, s); break;
    case DRAW_IMAGE:
    case DRAW_IMAGE_POINTS: Images(type, flags, s); break;
    case DRAW_STRING:
    case DRAW_DRIVER_STRING: Texts(type, flags, s); break;
    case SAVE:
    case RESTORE:
    case END_CONTAINER:
    case BEGIN_CONTAINER:
    case BEGIN_CONTAINER_NO_PARAMS: States(type, flags, s); break;
    case SET_WORLD_TRANSFORM:
    case RESET_WORLD_TRANSFORM:
    case MULTIPLY_WORLD_TRANSFORM:
    case TRANSLATE_WORLD_TRANSFORM:
    case SCALE_WORLD_TRANSFORM:
    case ROTATE_WORLD_TRANSFORM:
    case SET_PAGE_TRANSFORM: Transforms(type, flags, s); break;
    case RESET_CLIP:
    case SET_CLIP_RECT:
    case SET_CLIP_PATH:
    case SET_CLIP_REGION:
    case OFFSET_CLIP: Clipping(type, flags, s); break;
    default: break;  // rendering hints, compositing, effects, the unknown
  }
}

TEmfPlusPlayer::TEmfPlusPlayer(TMetaPlayer& player, bool gdiDraws) : d(std::make_unique<Impl>(player, gdiDraws)) {}
TEmfPlusPlayer::~TEmfPlusPlayer() = default;

// True only between an accepted header and END_OF_FILE.
bool TEmfPlusPlayer::Playing() const { return d->playing && !d->ended; }

void TEmfPlusPlayer::Comment(TSpan r) {
  // Type, size, data size, then the identifier and the EMF+ records.
  if (r.Size() < 16 || r.U32(12) != kPlusSignature) return;
  const uint64_t dataSize = r.U32(8);
  if (dataSize < 4) return;
  // The data size includes the 4-byte identifier and is capped to the bytes actually present. With
  // a data size of 40 and a 56-byte comment, 36 bytes of records start at 16.
  const TSpan records = r.Sub(16, std::min<uint64_t>(dataSize - 4, r.Size() - 16), "EMF+ records");
  uint64_t at = 0;
  // Each record has a 12-byte header: type, flags, total size and data size.
  while (records.Has(at, 12)) {
    // Checked for every record, because the header that turns playing off can arrive earlier in
    // this same comment.
    if (d->seenHeader && !d->playing) return;  // a dual file: its EMF records draw
    const uint16_t type = records.U16(at), flags = records.U16(at + 2);
    const uint64_t size = records.U32(at + 4), dataLen = records.U32(at + 8);
    // This check runs outside the try, so a bad record header is not counted as a skipped record.
    if (size < 12 || !records.Has(at, size) || dataLen > size - 12) Damaged("an EMF+ record runs past its comment");
    try {
      d->Record(type, flags, records.Sub(at + 12, dataLen, "EMF+ record"));
    } catch (const EInvalidGraphic&) {
      d->g.p.RecordSkipped();  // left out; the records after it draw
    }
    // The total size includes the header and is at least 12, so every pass moves forward.
    at += size;
  }
}

}  // namespace metafile
