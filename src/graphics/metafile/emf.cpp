// Enhanced metafiles: a header record, then records of (type, size in bytes,
// fields), every size a multiple of four, up to the end-of-file record.

#include <cmath>

#include "graphics/metafile/dib.h"
#include "graphics/metafile/emfplus.h"
#include "graphics/metafile/format.h"

namespace metafile {
namespace {

// A pen from the style word of the pen records (style in the low nibble,
// end cap, join and type flags above), its width and its COLORREF.
std::shared_ptr<TMetaObject> PenObject(uint32_t style, double width, uint32_t colorRef) {
  // The low nibble is the pen style. The mask 0xFFFF00 keeps bits 8-23 as flags, so bits 4-7 are
  // dropped.
  auto o = std::make_shared<TMetaObject>();
  o->kind = TMetaObject::Pen;
  o->pen.style = static_cast<int>(style & 0x0F);
  o->pen.flags = style & 0xFFFF00u;
  o->pen.width = width;
  o->pen.color = ColorRef(colorRef);
  return o;
}

// Every record type the player knows, as (name, number, the family of
// TEmfPlay that plays it, whether it puts something on the picture and not
// only changes the state). The names, Draws and TEmfPlay::Record are all made
// from this one list. Ignored: read, and not played (the header and the end
// are the frame of the file; comments go to the EMF+ player; the others
// change nothing that is drawn here).
#define PT_EMF_RECORDS(X)                               \
  X(EMR_HEADER, 1, Ignored, false)                      \
  X(EMR_POLYBEZIER, 2, Lines, true)                     \
  X(EMR_POLYGON, 3, Lines, true)                        \
  X(EMR_POLYLINE, 4, Lines, true)                       \
  X(EMR_POLYBEZIERTO, 5, Lines, true)                   \
  X(EMR_POLYLINETO, 6, Lines, true)                     \
  X(EMR_POLYPOLYLINE, 7, Lines, true)                   \
  X(EMR_POLYPOLYGON, 8, Lines, true)                    \
  X(EMR_SETWINDOWEXTEX, 9, DeviceContext, false)        \
  X(EMR_SETWINDOWORGEX, 10, DeviceContext, false)       \
  X(EMR_SETVIEWPORTEXTEX, 11, DeviceContext, false)     \
  X(EMR_SETVIEWPORTORGEX, 12, DeviceContext, false)     \
  X(EMR_SETBRUSHORGEX, 13, DeviceContext, false)        \
  X(EMR_EOF, 14, Ignored, false)                        \
  X(EMR_SETPIXELV, 15, Shapes, true)                    \
  X(EMR_SETMAPPERFLAGS, 16, Ignored, false)             \
  X(EMR_SETMAPMODE, 17, DeviceContext, false)           \
  X(EMR_SETBKMODE, 18, DeviceContext, false)            \
  X(EMR_SETPOLYFILLMODE, 19, DeviceContext, false)      \
  X(EMR_SETROP2, 20, DeviceContext, false)              \
  X(EMR_SETSTRETCHBLTMODE, 21, DeviceContext, false)    \
  X(EMR_SETTEXTALIGN, 22, DeviceContext, false)         \
  X(EMR_SETCOLORADJUSTMENT, 23, Ignored, false)         \
  X(EMR_SETTEXTCOLOR, 24, DeviceContext, false)         \
  X(EMR_SETBKCOLOR, 25, DeviceContext, false)           \
  X(EMR_OFFSETCLIPRGN, 26, Clipping, false)             \
  X(EMR_MOVETOEX, 27, DeviceContext, false)             \
  X(EMR_SETMETARGN, 28, Clipping, false)                \
  X(EMR_EXCLUDECLIPRECT, 29, Clipping, false)           \
  X(EMR_INTERSECTCLIPRECT, 30, Clipping, false)         \
  X(EMR_SCALEVIEWPORTEXTEX, 31, DeviceContext, false)   \
  X(EMR_SCALEWINDOWEXTEX, 32, DeviceContext, false)     \
  X(EMR_SAVEDC, 33, DeviceContext, false)               \
  X(EMR_RESTOREDC, 34, DeviceContext, false)            \
  X(EMR_SETWORLDTRANSFORM, 35, DeviceContext, false)    \
  X(EMR_MODIFYWORLDTRANSFORM, 36, DeviceContext, false) \
  X(EMR_SELECTOBJECT, 37, Objects, false)               \
  X(EMR_CREATEPEN, 38, Objects, false)                  \
  X(EMR_CREATEBRUSHINDIRECT, 39, Objects, false)        \
  X(EMR_DELETEOBJECT, 40, Objects, false)               \
  X(EMR_ANGLEARC, 41, Shapes, true)                     \
  X(EMR_ELLIPSE, 42, Shapes, true)                      \
  X(EMR_RECTANGLE, 43, Shapes, true)                    \
  X(EMR_ROUNDRECT, 44, Shapes, true)                    \
  X(EMR_ARC, 45, Shapes, true)                          \
  X(EMR_CHORD, 46, Shapes, true)                        \
  X(EMR_PIE, 47, Shapes, true)                          \
  X(EMR_SELECTPALETTE, 48, Palettes, false)             \
  X(EMR_CREATEPALETTE, 49, Palettes, false)             \
  X(EMR_SETPALETTEENTRIES, 50, Palettes, false)         \
  X(EMR_RESIZEPALETTE, 51, Palettes, false)             \
  X(EMR_REALIZEPALETTE, 52, Ignored, false)             \
  X(EMR_EXTFLOODFILL, 53, Fills, true)                  \
  X(EMR_LINETO, 54, Shapes, true)                       \
  X(EMR_ARCTO, 55, Shapes, true)                        \
  X(EMR_POLYDRAW, 56, Lines, true)                      \
  X(EMR_SETARCDIRECTION, 57, DeviceContext, false)      \
  X(EMR_SETMITERLIMIT, 58, DeviceContext, false)        \
  X(EMR_BEGINPATH, 59, Paths, false)                    \
  X(EMR_ENDPATH, 60, Paths, false)                      \
  X(EMR_CLOSEFIGURE, 61, Paths, false)                  \
  X(EMR_FILLPATH, 62, Paths, true)                      \
  X(EMR_STROKEANDFILLPATH, 63, Paths, true)             \
  X(EMR_STROKEPATH, 64, Paths, true)                    \
  X(EMR_FLATTENPATH, 65, Ignored, false)                \
  X(EMR_WIDENPATH, 66, Paths, false)                    \
  X(EMR_SELECTCLIPPATH, 67, Paths, false)               \
  X(EMR_ABORTPATH, 68, Paths, false)                    \
  X(EMR_GDICOMMENT, 70, Ignored, false)                 \
  X(EMR_FILLRGN, 71, Regions, true)                     \
  X(EMR_FRAMERGN, 72, Regions, true)                    \
  X(EMR_INVERTRGN, 73, Regions, true)                   \
  X(EMR_PAINTRGN, 74, Regions, true)                    \
  X(EMR_EXTSELECTCLIPRGN, 75, Clipping, false)          \
  X(EMR_BITBLT, 76, Blits, true)                        \
  X(EMR_STRETCHBLT, 77, Blits, true)                    \
  X(EMR_MASKBLT, 78, Blits, true)                       \
  X(EMR_PLGBLT, 79, Blits, true)                        \
  X(EMR_SETDIBITSTODEVICE, 80, DibsToDevice, true)      \
  X(EMR_STRETCHDIBITS, 81, DibsToDevice, true)          \
  X(EMR_EXTCREATEFONTINDIRECTW, 82, Objects, false)     \
  X(EMR_EXTTEXTOUTA, 83, Texts, true)                   \
  X(EMR_EXTTEXTOUTW, 84, Texts, true)                   \
  X(EMR_POLYBEZIER16, 85, Lines, true)                  \
  X(EMR_POLYGON16, 86, Lines, true)                     \
  X(EMR_POLYLINE16, 87, Lines, true)                    \
  X(EMR_POLYBEZIERTO16, 88, Lines, true)                \
  X(EMR_POLYLINETO16, 89, Lines, true)                  \
  X(EMR_POLYPOLYLINE16, 90, Lines, true)                \
  X(EMR_POLYPOLYGON16, 91, Lines, true)                 \
  X(EMR_POLYDRAW16, 92, Lines, true)                    \
  X(EMR_CREATEMONOBRUSH, 93, Objects, false)            \
  X(EMR_CREATEDIBPATTERNBRUSHPT, 94, Objects, false)    \
  X(EMR_EXTCREATEPEN, 95, Objects, false)               \
  X(EMR_POLYTEXTOUTA, 96, Texts, true)                  \
  X(EMR_POLYTEXTOUTW, 97, Texts, true)                  \
  X(EMR_SMALLTEXTOUT, 108, Texts, true)                 \
  X(EMR_ALPHABLEND, 114, Blits, true)                   \
  X(EMR_TRANSPARENTBLT, 116, Blits, true)               \
  X(EMR_GRADIENTFILL, 118, Fills, true)

// Each name takes its record number. Lines relies on EMR_POLYBEZIER16..EMR_POLYLINETO16 (85-89)
// following the same order as EMR_POLYBEZIER..EMR_POLYLINETO (2-6).
enum : uint32_t {
#define PT_EMF_NAME(name, number, family, draws) name = number,
  PT_EMF_RECORDS(PT_EMF_NAME)
#undef PT_EMF_NAME
};

// LoadEmf compares this with the header's signature field at byte 40.
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"

// Records that put something on the picture (and not only change the state).
bool Draws(uint32_t type) {
  // LoadEmf uses this to set doc.gdiDraws. Types that are not in the list count as not drawing.
  switch (type) {
#define PT_EMF_DRAWS(name, number, family, draws) \
  case name: return draws;
    PT_EMF_RECORDS(PT_EMF_DRAWS)
#undef PT_EMF_DRAWS
    default: return false;
  }
}
constexpr uint32_t ETO_NO_RECT = 0x100, ETO_SMALL_CHARS = 0x200;
constexpr uint32_t GM_COMPATIBLE = 1;  // a text record's graphics mode (iGraphicsMode)

// A POINTL is two signed 32-bit values. RectL takes left, top, right, bottom as two corners and
// does not normalise them.
QPointF PtL(TSpan r, uint64_t o) { return QPointF(r.I32(o), r.I32(o + 4)); }
QRectF RectL(TSpan r, uint64_t o) { return QRectF(PtL(r, o), PtL(r, o + 8)); }
// An XFORM is six floats (eM11, eM12, eM21, eM22, eDx, eDy), which is the argument order of
// QTransform.
QTransform XForm(TSpan r, uint64_t o) {
  return QTransform(r.F32(o), r.F32(o + 4), r.F32(o + 8), r.F32(o + 12), r.F32(o + 16), r.F32(o + 20));
}

std::vector<QPointF> Points(TSpan r, uint64_t at, uint64_t count, bool small) {
  // The count is capped before Need, so the byte count is computed from a bounded value. Points
  // are 4 bytes each in the 16-bit records and 8 bytes otherwise.
  if (count > kMaxPolyPoints) Damaged("too many points in one record");
  const uint64_t each = small ? 4 : 8;
  r.Need(at, count * each, "point list");
  std::vector<QPointF> pts(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t o = at + i * each;
    pts[i] = small ? QPointF(r.I16(o), r.I16(o + 2)) : QPointF(r.I32(o), r.I32(o + 4));
  }
  return pts;
}

// RGNDATA: header (size 32, type 1, count, bytes, bounds), then rectangles.
QPainterPath Region(TSpan data) {
  QPainterPath path;
  // The winding rule makes overlapping rectangles add up rather than cancel.
  path.setFillRule(Qt::WindingFill);
  if (data.Size() < 32) Damaged("region data is cut short");
  // The rectangle count is at byte 8 of the 32-byte header, and the rectangles follow at 32, 16
  // bytes each.
  const uint64_t count = data.U32(8);
  if (count > kMaxPolyPoints) Damaged("region has too many rectangles");
  data.Need(32, count * 16, "region rectangles");
  // Counts above kMaxRegionRects, but within kMaxPolyPoints, keep only the bounding rectangle.
  // Either way every rectangle is normalised, because records may store them inverted.
  if (count > kMaxRegionRects) {
    // Too many to keep: their outline.
    QRectF all;
    for (uint64_t i = 0; i < count; ++i) all = all.united(RectL(data, 32 + i * 16).normalized());
    path.addRect(all);
    return path;
  }
  for (uint64_t i = 0; i < count; ++i) path.addRect(RectL(data, 32 + i * 16).normalized());
  return path;
}

class TEmfPlay {
 public:
  // Every family method decodes the fields of a record by their offsets from its start and
  // forwards them to the player. A Sub, Need or Damaged that throws ends the record, and PlayEmf
  // counts it as skipped.
  TEmfPlay(TMetaPlayer& p) : p(p) {}

  // The bitmap of a blit record: header at offBmi/cbBmi, pixels at
  // offBits/cbBits (offsets from the record start). cbBmi 0: no bitmap.
  QImage Bitmap(TSpan r, uint64_t offs, uint32_t usage, TDibInfo* info, bool alpha = false) {
    // The four fields are read from `offs` in order: header offset, header size, pixel offset,
    // pixel size.
    const uint32_t offBmi = r.U32(offs), cbBmi = r.U32(offs + 4), offBits = r.U32(offs + 8), cbBits = r.U32(offs + 12);
    if (!cbBmi) return QImage();
    TSpan bmi = r.Sub(offBmi, cbBmi, "bitmap header");
    TSpan bits = r.Sub(offBits, cbBits, "bitmap pixels");
    QImage img = DecodeDib(bmi, bits, usage, p.Drawing(), alpha, info, p.Palette());
    // When the player is not drawing, DecodeDib only checks and returns null. A 1x1 image then
    // keeps callers on their non-null path, so the destination still reaches Blit.
    if (!p.Drawing()) img = QImage(1, 1, QImage::Format_RGB32);  // only the bounds matter here
    return img;
  }

  // The source rectangle of a blit: the source DC's logical rectangle
  // through its world-to-device transform (`xformSrc`), in bitmap pixels.
  static QRectF SourceRect(TSpan r, uint64_t xformAt, const QRectF& logical) {
    // The transform falls back to the logical rectangle when it rotates or shears (type above
    // TxScale), or when the mapped size is non-finite, zero, or at least 1e7. Example: a scale of
    // 2 maps (10, 10, 50x20) to (20, 20, 100x40).
    const QTransform x = XForm(r, xformAt);
    const QRectF m = x.mapRect(logical);
    const bool usable = std::isfinite(m.x()) && std::isfinite(m.y()) && std::isfinite(m.width()) &&
                        std::isfinite(m.height()) && x.type() <= QTransform::TxScale && m.width() != 0 &&
                        m.height() != 0 && std::fabs(m.width()) < 1e7 && std::fabs(m.height()) < 1e7;
    return usable ? m : logical;
  }

  // A mask for MaskBlt/PlgBlt: white (1) where the foreground operation
  // applies. The source shows there and the destination stays elsewhere
  // (the usual MAKEROP4(SRCCOPY, DSTCOPY)).
  QImage Masked(const QImage& src, TSpan r, uint64_t maskOffs, QPointF maskAt, bool inverse) {
    // At `maskOffs` the usage comes first, then the header offset and size, then the pixel offset
    // and size. A header size of 0 returns the source unchanged.
    const uint32_t offBmi = r.U32(maskOffs + 4), cbBmi = r.U32(maskOffs + 8), offBits = r.U32(maskOffs + 12),
                   cbBits = r.U32(maskOffs + 16);
    if (!cbBmi) return src;
    // The mask is decoded even when not drawing, so a bad mask throws and the record is skipped.
    QImage mask = DecodeDib(r.Sub(offBmi, cbBmi, "mask header"), r.Sub(offBits, cbBits, "mask pixels"), r.U32(maskOffs),
                            p.Drawing());
    if (!p.Drawing() || mask.isNull() || src.isNull()) return src;
    QImage out = src.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
      // `maskAt` shifts the mask against the source. Mask pixels outside the mask count as
      // background.
      const int my = y + static_cast<int>(maskAt.y());
      for (int x = 0; x < out.width(); ++x) {
        const int mx = x + static_cast<int>(maskAt.x());
        const bool fg =
            mx >= 0 && my >= 0 && mx < mask.width() && my < mask.height() && qGray(mask.pixel(mx, my)) >= 128;
        // Without `inverse`, background pixels become fully transparent. With it, foreground
        // pixels do.
        if (fg == inverse) line[x] = 0;
      }
    }
    return out;
  }

  // An EMRTEXT at `emrText`; its string and advances are at offsets from
  // the record start.
  void Text(TSpan r, uint64_t emrText, bool wide) {
    // EMRTEXT holds the reference point at 0, the character count at 8, the string offset at 12,
    // the options at 16, an optional 16-byte rectangle at 20, and then the advances offset. That
    // offset is at 36, or at 20 when ETO_NO_RECT drops the rectangle.
    const QPointF ref = PtL(r, emrText);
    const uint64_t n = r.U32(emrText + 8);
    const uint64_t offString = r.U32(emrText + 12);
    const uint32_t options = r.U32(emrText + 16);
    QRectF rect;
    uint64_t dxField = emrText + 36;
    const bool hasRect = !(options & ETO_NO_RECT);
    if (hasRect)
      rect = RectL(r, emrText + 20);
    else
      dxField = emrText + 20;
    // The length is capped, and Sub checks that the 1- or 2-byte characters lie inside the record.
    if (n > (1u << 20)) Damaged("text is too long");
    TSpan s = r.Sub(offString, n * (wide ? 2 : 1), "text");
    QString text;
    if (wide) {
      text.resize(static_cast<qsizetype>(n));
      for (uint64_t i = 0; i < n; ++i) text[static_cast<qsizetype>(i)] = QChar(s.U16(i * 2));
    } else {
      // ANSI text is decoded with the charset of the selected font.
      text = DecodeAnsi(s, p.FontCharset());
    }
    std::vector<double> dx;
    const uint64_t offDx = r.U32(dxField);
    if (offDx && n) {
      // With ETO_PDY each advance is a dx, dy pair of 8 bytes, and only dx is read. If the
      // advances run past the record they are dropped silently and the text still draws.
      const uint64_t step = (options & ETO_PDY) ? 8 : 4;
      if (r.Has(offDx, n * step)) {
        std::vector<double> per(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) per[i] = r.I32(offDx + i * step);
        dx = CharAdvances(std::move(per), text.size());
      }
    }
    // Trailing NULs are removed together with their advances, so the two lists stay aligned.
    while (!text.isEmpty() && text.back() == QChar(0)) {
      text.chop(1);
      if (!dx.empty()) dx.pop_back();
    }
    // The last argument is true when the graphics mode at record offset 24 is GM_COMPATIBLE. Has
    // guards records too short to hold it.
    p.TextOut(ref, text, dx, options, hasRect ? &rect : nullptr, r.Has(24, 4) && r.U32(24) == GM_COMPATIBLE);
  }

  TObjectRef Brush(uint32_t style, uint32_t color, uint32_t hatch) {
    auto o = std::make_shared<TMetaObject>();
    o->kind = TMetaObject::Brush;
    o->brush.style = static_cast<int>(style);
    o->brush.color = ColorRef(color);
    o->brush.hatch = static_cast<int>(hatch);
    // Brush styles other than solid, null and hatched become solid in the record's colour.
    if (style != BS_SOLID && style != BS_NULL && style != BS_HATCHED) o->brush.style = BS_SOLID;
    return o;
  }

  // Lines and polygons: point lists, 32-bit or 16-bit.
  void Lines(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_POLYBEZIER:
      case EMR_POLYGON:
      case EMR_POLYLINE:
      case EMR_POLYBEZIERTO:
      case EMR_POLYLINETO:
      case EMR_POLYBEZIER16:
      case EMR_POLYGON16:
      case EMR_POLYLINE16:
      case EMR_POLYBEZIERTO16:
      case EMR_POLYLINETO16: {
        // Records of this group hold the point count at 24 and the points from 28.
        const bool small = type >= EMR_POLYBEZIER16;
        const uint32_t kind = small ? type - EMR_POLYBEZIER16 + EMR_POLYBEZIER : type;
        auto pts = Points(r, 28, r.U32(24), small);
        switch (kind) {
          case EMR_POLYBEZIER: p.PolyBezier(pts); break;
          case EMR_POLYGON: p.Polygon(pts); break;
          case EMR_POLYLINE: p.Polyline(pts); break;
          case EMR_POLYBEZIERTO: p.PolyBezierTo(pts); break;
          default: p.PolylineTo(pts); break;
        }
        break;
      }
      case EMR_POLYPOLYLINE:
      case EMR_POLYPOLYGON:
      case EMR_POLYPOLYLINE16:
      case EMR_POLYPOLYGON16: {
        const bool small = type >= EMR_POLYPOLYLINE16;
        // The polygon count is at 24 and the total point count at 28. The per-polygon counts start
        // at 32, followed by the points. Example: with n 2, counts 3 and 4, and 32-bit points, the
        // first polygon starts at 40 and the second at 64.
        const uint64_t n = r.U32(24), total = r.U32(28);
        if (n > kMaxPolyPoints || total > kMaxPolyPoints) Damaged("too many points in one record");
        r.Need(32, n * 4, "polygon counts");
        uint64_t at = 32 + n * 4, sum = 0;
        std::vector<std::vector<QPointF>> polys;
        for (uint64_t i = 0; i < n; ++i) {
          const uint64_t c = r.U32(32 + i * 4);
          sum += c;
          // The running sum must stay within the declared total. Each polygon's points are still
          // bounds-checked by Points.
          if (sum > total) Damaged("polygon counts exceed the point count");
          polys.push_back(Points(r, at, c, small));
          at += c * (small ? 4 : 8);
        }
        if (type == EMR_POLYPOLYGON || type == EMR_POLYPOLYGON16)
          p.PolyPolygon(polys);
        else
          p.PolyPolyline(polys);
        break;
      }
      case EMR_POLYDRAW:
      case EMR_POLYDRAW16: {
        const bool small = type == EMR_POLYDRAW16;
        const uint64_t n = r.U32(24);
        auto pts = Points(r, 28, n, small);
        const uint64_t tAt = 28 + n * (small ? 4 : 8);
        // One type byte per point follows the points. Sub throws when they are cut short.
        TSpan t = r.Sub(tAt, n, "point types");
        p.PolyDraw(pts, std::vector<uint8_t>(t.Data(), t.Data() + t.Size()));
        break;
      }
      default: break;
    }
  }

  // The device context: mapping, modes, colours, the current position, SaveDC and RestoreDC.
  void DeviceContext(uint32_t type, TSpan r) {
    switch (type) {
      // Every record in this family has its first field at offset 8.
      case EMR_SETWINDOWEXTEX: p.SetWindowExt(PtL(r, 8)); break;
      case EMR_SETWINDOWORGEX: p.SetWindowOrg(PtL(r, 8)); break;
      case EMR_SETVIEWPORTEXTEX: p.SetViewportExt(PtL(r, 8)); break;
      case EMR_SETVIEWPORTORGEX: p.SetViewportOrg(PtL(r, 8)); break;
      case EMR_SETMAPMODE: p.SetMapMode(static_cast<int>(r.U32(8))); break;
      case EMR_SETBKMODE: p.SetBkMode(static_cast<int>(r.U32(8))); break;
      case EMR_SETPOLYFILLMODE: p.SetPolyFillMode(static_cast<int>(r.U32(8))); break;
      case EMR_SETSTRETCHBLTMODE: p.SetStretchBltMode(static_cast<int>(r.U32(8))); break;
      case EMR_SETROP2: p.SetRop2(static_cast<int>(r.U32(8))); break;
      case EMR_SETTEXTALIGN: p.SetTextAlign(r.U32(8)); break;
      case EMR_SETTEXTCOLOR: p.SetTextColor(ColorRef(r.U32(8))); break;
      case EMR_SETBKCOLOR: p.SetBkColor(ColorRef(r.U32(8))); break;
      case EMR_MOVETOEX: p.MoveTo(PtL(r, 8)); break;
      case EMR_SCALEVIEWPORTEXTEX: p.ScaleViewportExt(r.I32(8), r.I32(12), r.I32(16), r.I32(20)); break;
      case EMR_SCALEWINDOWEXTEX: p.ScaleWindowExt(r.I32(8), r.I32(12), r.I32(16), r.I32(20)); break;
      case EMR_SAVEDC: p.Save(); break;
      // The saved-state argument is passed through signed, as GDI's RestoreDC takes it.
      case EMR_RESTOREDC: p.Restore(r.I32(8)); break;
      case EMR_SETWORLDTRANSFORM: p.SetWorldTransform(XForm(r, 8)); break;
      // The mode follows the 24-byte XFORM, at 32.
      case EMR_MODIFYWORLDTRANSFORM: p.ModifyWorldTransform(XForm(r, 8), r.U32(32)); break;
      case EMR_SETBRUSHORGEX: p.SetBrushOrg(PtL(r, 8)); break;
      case EMR_SETARCDIRECTION: p.SetArcDirection(static_cast<int>(r.U32(8))); break;
      case EMR_SETMITERLIMIT: p.SetMiterLimit(r.U32(8)); break;
      default: break;
    }
  }

  // The clip region.
  void Clipping(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_OFFSETCLIPRGN: p.OffsetClip(PtL(r, 8)); break;
      case EMR_SETMETARGN: p.SetMetaRgn(); break;
      case EMR_EXCLUDECLIPRECT: p.ExcludeClipRect(RectL(r, 8)); break;
      case EMR_INTERSECTCLIPRECT: p.IntersectClipRect(RectL(r, 8)); break;
      case EMR_EXTSELECTCLIPRGN: {
        // The region data size is at 8, the mode at 12 and the RGNDATA at 16. A size of 0 reads no
        // region; the player gets an empty path with the flag set.
        const uint64_t cb = r.U32(8);
        const int mode = static_cast<int>(r.U32(12));
        if (cb == 0)
          p.SelectClip(QPainterPath(), mode, true);
        else
          p.SelectClip(Region(r.Sub(16, cb, "region")), mode);
        break;
      }
      default: break;
    }
  }

  // The object table: selecting and deleting, pens, brushes and fonts.
  void Objects(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_SELECTOBJECT: {
        const uint32_t ih = r.U32(8);
        // The high bit marks a stock object, whose number is in the low 31 bits.
        if (ih & 0x80000000u)
          p.SelectStock(ih & 0x7FFFFFFFu);
        else
          p.SelectObject(ih);
        break;
      }
      case EMR_DELETEOBJECT: {
        const uint32_t ih = r.U32(8);
        // Stock objects are never deleted.
        if (!(ih & 0x80000000u)) p.DeleteObject(ih);
        break;
      }
      case EMR_CREATEPEN: {
        // The width is the absolute x of the POINTL at 16; its y is unused. The COLORREF is at 24.
        p.CreateObjectAt(r.U32(8), PenObject(r.U32(12), std::abs(static_cast<double>(r.I32(16))), r.U32(24)));
        break;
      }
      case EMR_EXTCREATEPEN: {
        // EMR_EXTCREATEPEN holds the handle at 8, the style at 28, the width at 32, the brush
        // style at 36, the colour at 40 and the dash count at 48, with the dashes from 52. A null
        // brush style turns the pen into PS_NULL.
        const uint32_t style = r.U32(28);
        auto o = PenObject(style, r.U32(32), r.U32(40));
        if (r.U32(36) == BS_NULL) o->pen.style = PS_NULL;
        const uint64_t entries = r.U32(48);
        if (entries > 1024) Damaged("pen has too many dash entries");
        // The dash array is bounds-checked even for pens that are not user-styled. Only the first
        // 32 entries are kept.
        r.Need(52, entries * 4, "pen dash entries");
        if (o->pen.style == PS_USERSTYLE)
          for (uint64_t i = 0; i < entries && i < 32; ++i) o->pen.dashes.push_back(r.U32(52 + i * 4));
        // Bit 0x10000 marks a geometric pen; any other pen gets width 0.
        if (!(style & 0x10000)) o->pen.width = 0;  // cosmetic: one pixel
        p.CreateObjectAt(r.U32(8), o);
        break;
      }
      case EMR_CREATEBRUSHINDIRECT: p.CreateObjectAt(r.U32(8), Brush(r.U32(12), r.U32(16), r.U32(20))); break;
      case EMR_CREATEMONOBRUSH:
      case EMR_CREATEDIBPATTERNBRUSHPT: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Brush;
        o->brush.style = BS_DIBPATTERN;
        o->brush.mono = type == EMR_CREATEMONOBRUSH;
        const uint32_t usage = r.U32(12);
        const uint32_t offBmi = r.U32(16), cbBmi = r.U32(20), offBits = r.U32(24), cbBits = r.U32(28);
        // Sub throws when either part of the bitmap lies outside the record.
        o->brush.pattern =
            p.DecodeBrushPattern(r.Sub(offBmi, cbBmi, "brush bitmap header"),
                                 r.Sub(offBits, cbBits, "brush bitmap pixels"), usage, false, o->brush.mono);
        p.CreateObjectAt(r.U32(8), o);
        break;
      }
      case EMR_EXTCREATEFONTINDIRECTW: {
        // The 92-byte LOGFONTW starts at 12. Its 32-character face name is at 40, and reading
        // stops at the first NUL.
        r.Need(12, 92, "font");
        std::shared_ptr<TMetaObject> o = LogFontObject(r, 12, 4);
        for (uint64_t i = 0; i < 32; ++i) {
          const uint16_t c = r.U16(40 + i * 2);
          if (!c) break;
          o->font.face += QChar(c);
        }
        p.CreateObjectAt(r.U32(8), o);
        break;
      }
      default: break;
    }
  }

  // Logical palettes.
  void Palettes(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_CREATEPALETTE: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Palette;
        // The entry count is the 16-bit field at 14, and the four-byte entries start at 16.
        o->palette = PaletteEntries(r, 16, r.U16(14));
        p.CreateObjectAt(r.U32(8), o);
        break;
      }
      case EMR_SETPALETTEENTRIES:
      case EMR_RESIZEPALETTE: {
        const uint32_t ih = r.U32(8);
        // A handle that is missing or does not hold a palette is ignored. The change goes into a
        // copy of the palette object, which ReplacePalette then puts in its slot.
        const TMetaObject* old = p.Object(ih);
        if (!old || old->kind != TMetaObject::Palette) break;
        auto o = std::make_shared<TMetaObject>(*old);
        if (type == EMR_RESIZEPALETTE) {
          const uint64_t n = r.U32(12);
          if (n > 65536) Damaged("palette has too many entries");
          // Growing pads with black; shrinking drops entries from the end.
          o->palette.resize(static_cast<size_t>(n), qRgb(0, 0, 0));
        } else {
          const uint64_t start = r.U32(12), n = r.U32(16);
          std::vector<QRgb> e = PaletteEntries(r, 20, n);
          // Entries that would land past the current size are dropped, though PaletteEntries still
          // requires all `n` to lie inside the record.
          for (uint64_t i = 0; i < n && start + i < o->palette.size(); ++i) o->palette[start + i] = e[i];
        }
        p.ReplacePalette(ih, o);
        break;
      }
      case EMR_SELECTPALETTE: p.SelectPalette(r.U32(8)); break;
      default: break;
    }
  }

  // Pixels, lines, rectangles, ellipses and arcs.
  void Shapes(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_SETPIXELV: p.SetPixel(PtL(r, 8), ColorRef(r.U32(16))); break;
      // The radius is an unsigned 32-bit value at 16, followed by the start and sweep angles as
      // floats.
      case EMR_ANGLEARC: p.AngleArc(PtL(r, 8), r.U32(16), r.F32(20), r.F32(24)); break;
      case EMR_ELLIPSE: p.Ellipse(RectL(r, 8)); break;
      case EMR_RECTANGLE: p.Rectangle(RectL(r, 8)); break;
      case EMR_ROUNDRECT: p.RoundRect(RectL(r, 8), PtL(r, 24)); break;
      case EMR_ARC: p.ArcShape(RectL(r, 8), PtL(r, 24), PtL(r, 32), TMetaPlayer::Arc); break;
      case EMR_CHORD: p.ArcShape(RectL(r, 8), PtL(r, 24), PtL(r, 32), TMetaPlayer::Chord); break;
      case EMR_PIE: p.ArcShape(RectL(r, 8), PtL(r, 24), PtL(r, 32), TMetaPlayer::Pie); break;
      case EMR_ARCTO: p.ArcShape(RectL(r, 8), PtL(r, 24), PtL(r, 32), TMetaPlayer::ArcTo); break;
      case EMR_LINETO: p.LineTo(PtL(r, 8)); break;
      default: break;
    }
  }

  // Path brackets and what is done with the path.
  void Paths(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_BEGINPATH: p.BeginPath(); break;
      case EMR_ENDPATH: p.EndPath(); break;
      case EMR_CLOSEFIGURE: p.CloseFigure(); break;
      case EMR_FILLPATH: p.FillPath(); break;
      case EMR_STROKEANDFILLPATH: p.StrokeAndFillPath(); break;
      case EMR_STROKEPATH: p.StrokePath(); break;
      case EMR_WIDENPATH: p.WidenPath(); break;
      case EMR_SELECTCLIPPATH: p.SelectClipPath(static_cast<int>(r.U32(8))); break;
      case EMR_ABORTPATH: p.AbortPath(); break;
      default: break;
    }
  }

  // Regions filled, framed, inverted or painted.
  void Regions(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_FILLRGN: {
        // EMR_FILLRGN holds the data size at 24, the brush handle at 28 and the region from 32.
        // The region is parsed before the brush is looked up, so a bad region throws even when the
        // brush is missing. A missing or non-brush handle draws nothing.
        const uint64_t cb = r.U32(24);
        QPainterPath rg = Region(r.Sub(32, cb, "region"));
        const uint32_t ih = r.U32(28);
        const TMetaObject* b = p.Object(ih);
        if (b && b->kind == TMetaObject::Brush) p.FillRegion(rg, b, false, {});
        break;
      }
      case EMR_FRAMERGN: {
        const uint64_t cb = r.U32(24);
        // EMR_FRAMERGN holds the frame's width and height at 32, so its region starts at 40.
        QPainterPath rg = Region(r.Sub(40, cb, "region"));
        const TMetaObject* b = p.Object(r.U32(28));
        if (b && b->kind == TMetaObject::Brush) p.FillRegion(rg, b, true, PtL(r, 32));
        break;
      }
      case EMR_INVERTRGN:
      case EMR_PAINTRGN: {
        const uint64_t cb = r.U32(24);
        // These two records carry no brush, so their region starts at 28.
        QPainterPath rg = Region(r.Sub(28, cb, "region"));
        if (type == EMR_INVERTRGN)
          p.InvertRegion(rg);
        else
          p.PaintRegion(rg);
        break;
      }
      default: break;
    }
  }

  // Flood fills and gradients.
  void Fills(uint32_t type, TSpan r) {
    switch (type) {
      // The colour is at 16, and mode 1 selects the surface fill. LoadEmf marks documents with
      // this record as reading back.
      case EMR_EXTFLOODFILL: p.FloodFill(PtL(r, 8), ColorRef(r.U32(16)), r.U32(20) == 1); break;
      case EMR_GRADIENTFILL: {
        // The vertex count is at 24, the object count at 28 and the mode at 32. The 16-byte
        // vertices start at 36.
        const uint64_t nVer = r.U32(24), nObj = r.U32(28);
        const uint32_t mode = r.U32(32);
        if (nVer > kMaxPolyPoints || nObj > kMaxPolyPoints) Damaged("too many gradient vertices");
        r.Need(36, nVer * 16, "gradient vertices");
        auto vertex = [&](uint64_t i, QPointF& at, QColor& c) {
          if (i >= nVer) Damaged("gradient vertex index is out of range");
          const uint64_t o = 36 + i * 16;
          at = PtL(r, o);
          // Vertices are x, y, then 16-bit red, green and blue, of which the top 8 bits are used;
          // for example 0xFF00 becomes 255. The alpha word at +14 is not read.
          c = QColor(r.U16(o + 8) >> 8, r.U16(o + 10) >> 8, r.U16(o + 12) >> 8);
        };
        const uint64_t objAt = 36 + nVer * 16;
        if (mode == 2) {  // GRADIENT_FILL_TRIANGLE
          r.Need(objAt, nObj * 12, "gradient triangles");
          for (uint64_t i = 0; i < nObj; ++i) {
            QPointF pt[3];
            QColor c[3];
            // Triangles are three 32-bit vertex indices (12 bytes) after the vertices. Any index
            // out of range throws and drops the whole record.
            for (int k = 0; k < 3; ++k) vertex(r.U32(objAt + i * 12 + k * 4), pt[k], c[k]);
            p.GradientTriangle(pt, c);
          }
        } else if (mode == 0 || mode == 1) {  // GRADIENT_FILL_RECT_H / _V
          r.Need(objAt, nObj * 8, "gradient rectangles");
          for (uint64_t i = 0; i < nObj; ++i) {
            QPointF a, b;
            QColor ca, cb;
            vertex(r.U32(objAt + i * 8), a, ca);
            vertex(r.U32(objAt + i * 8 + 4), b, cb);
            // Rectangles are two indices (8 bytes), giving opposite corners. Other modes draw
            // nothing.
            p.GradientRect(QRectF(a, b), ca, cb, mode == 1);
          }
        }
        break;
      }
      default: break;
    }
  }

  // Bitmaps blitted, stretched, masked, blended or keyed.
  void Blits(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_BITBLT:
      case EMR_STRETCHBLT:
      case EMR_ALPHABLEND:
      case EMR_TRANSPARENTBLT: {
        // The destination x, y, cx and cy are at 24, the rop at 40, the source origin at 44, the
        // source XFORM at 52, the usage at 80 and the bitmap fields at 84. The stretching records
        // add the source size at 100.
        const QRectF dest(r.I32(24), r.I32(28), r.I32(32), r.I32(36));
        const uint32_t rop = r.U32(40);
        const QPointF srcAt = PtL(r, 44);
        const uint32_t usage = r.U32(80);
        TDibInfo info;
        // For EMR_ALPHABLEND the rop field holds the blend function. Bits 16-23 are the constant
        // alpha and bit 24 selects per-pixel alpha; for example 0x01800000 gives per-pixel alpha
        // at opacity 128/255.
        const bool alpha = type == EMR_ALPHABLEND && ((rop >> 24) & 1);
        QImage img = Bitmap(r, 84, usage, &info, alpha);
        QSizeF srcSize(dest.width(), dest.height());
        if (type != EMR_BITBLT) srcSize = QSizeF(r.I32(100), r.I32(104));
        // With no bitmap the rop alone decides what Blit does.
        if (img.isNull()) {
          p.Blit(dest, QImage(), QRectF(), rop);
          break;
        }
        double opacity = 1;
        if (type == EMR_ALPHABLEND) {
          opacity = ((rop >> 16) & 255) / 255.0;
        } else if (type == EMR_TRANSPARENTBLT && p.Drawing()) {
          // The rop field of EMR_TRANSPARENTBLT holds the key colour. Pixels equal to it, ignoring
          // their alpha byte, become fully transparent. This is skipped when not drawing.
          const QRgb key = ColorRef(rop).rgb() | 0xFF000000u;
          img = img.convertToFormat(QImage::Format_ARGB32);
          for (int y = 0; y < img.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
              if ((line[x] | 0xFF000000u) == key) line[x] = 0;
          }
        }
        // Both kinds blit with SRCCOPY, because their rop field holds blend or key data.
        const uint32_t blitRop = (type == EMR_ALPHABLEND || type == EMR_TRANSPARENTBLT) ? 0x00CC0020 : rop;
        p.Blit(dest, img, SourceRect(r, 52, QRectF(srcAt, srcSize)), blitRop, opacity);
        break;
      }
      case EMR_MASKBLT: {
        const QRectF dest(r.I32(24), r.I32(28), r.I32(32), r.I32(36));
        const uint32_t rop4 = r.U32(40);
        TDibInfo info;
        QImage img = Bitmap(r, 84, r.U32(80), &info);
        // The source rectangle takes its size from the destination.
        const QRectF src = SourceRect(r, 52, QRectF(PtL(r, 44), dest.size()));
        if (img.isNull()) {
          p.Blit(dest, QImage(), QRectF(), rop4 & 0xFFFFFF);
          break;
        }
        // Foreground rop in bits 16-23 (as the low word of a ternary rop),
        // background rop in bits 24-31; "D" (0xAA) keeps the destination.
        const uint32_t fore = (rop4 >> 16) & 0xFF, back = (rop4 >> 24) & 0xFF;
        // Example: rop4 0xAACC0020 gives fore 0xCC and back 0xAA, so the source shows where the
        // mask is white. The swapped pair inverts the mask. Any other pair only checks the mask.
        if (fore == 0xCC && back == 0xAA)
          img = Masked(img, r, 108, PtL(r, 100), false);
        else if (fore == 0xAA && back == 0xCC)
          img = Masked(img, r, 108, PtL(r, 100), true);
        else
          Masked(QImage(), r, 108, PtL(r, 100), false);  // checked, not used
        // When either rop is D, the transparency already made in the image does the masking and
        // the blit is SRCCOPY. Otherwise the low 24 bits are used as a ternary rop.
        p.Blit(dest, img, src, (fore == 0xAA || back == 0xAA) ? 0x00CC0020 : (rop4 & 0xFFFFFF));
        break;
      }
      case EMR_PLGBLT: {
        // EMR_PLGBLT holds three points from 24, the source rectangle at 48, the source XFORM at
        // 64, the usage at 92 and the bitmap fields at 96. The mask origin is at 112 and the mask
        // fields at 120. Without a bitmap nothing is drawn.
        const QPointF corners[3] = {PtL(r, 24), PtL(r, 32), PtL(r, 40)};
        const QRectF srcLogical(r.I32(48), r.I32(52), r.I32(56), r.I32(60));
        TDibInfo info;
        QImage img = Bitmap(r, 96, r.U32(92), &info);
        if (img.isNull()) break;
        img = Masked(img, r, 120, PtL(r, 112), false);
        p.BlitParallelogram(corners, img, SourceRect(r, 64, srcLogical), 0x00CC0020);
        break;
      }
      default: break;
    }
  }

  // Device-independent bitmaps set or stretched onto the page.
  void DibsToDevice(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_SETDIBITSTODEVICE: {
        const QPointF destAt = PtL(r, 24), srcAt = PtL(r, 32);
        const double cx = r.I32(40), cy = r.I32(44);
        const uint32_t offBmi = r.U32(48), cbBmi = r.U32(52), offBits = r.U32(56), cbBits = r.U32(60);
        // EMR_SETDIBITSTODEVICE holds the destination at 24, the source at 32, the size at 40, the
        // bitmap fields at 48, the usage at 64, the first scan at 68 and the scan count at 72.
        const uint32_t startScan = r.U32(68), scans = r.U32(72);
        if (!cbBmi) break;
        // The bits may hold only a band of `scans` rows from `startScan`
        // (counted from the bottom): decode the band as a bitmap of its own.
        TSpan bmi = r.Sub(offBmi, cbBmi, "bitmap header");
        // The header is copied so its height can be changed to the band's height without touching
        // the record bytes.
        std::string band(reinterpret_cast<const char*>(bmi.Data()), bmi.Size());
        const uint32_t hdr = bmi.U32(0);
        const bool topDown = hdr >= 40 && bmi.I32(8) < 0;
        // A 12-byte header keeps a 16-bit height at 6. Headers of 40 bytes or more keep a signed
        // 32-bit height at 8, negative for top-down.
        const int64_t fullHeight = hdr == 12 ? bmi.U16(6) : std::abs(static_cast<int64_t>(bmi.I32(8)));
        // A band of zero rows, or one taller than the bitmap, throws.
        if (scans == 0 || scans > fullHeight) Damaged("bitmap band is larger than the bitmap");
        if (hdr == 12) {
          band[6] = static_cast<char>(scans & 255);
          band[7] = static_cast<char>((scans >> 8) & 255);
        } else if (hdr >= 40) {
          const int32_t h = topDown ? -static_cast<int32_t>(scans) : static_cast<int32_t>(scans);
          // The sign is kept, so the band keeps the bitmap's row order. Other header sizes are
          // left unchanged.
          for (int i = 0; i < 4; ++i) band[8 + i] = static_cast<char>((static_cast<uint32_t>(h) >> (8 * i)) & 255);
        }
        TDibInfo info;
        QImage img =
            DecodeDib(TSpan(reinterpret_cast<const uint8_t*>(band.data()), band.size()),
                      r.Sub(offBits, cbBits, "bitmap pixels"), r.U32(64), p.Drawing(), false, &info, p.Palette());
        if (!p.Drawing()) img = QImage(1, 1, QImage::Format_RGB32);
        double sy = srcAt.y() - (topDown ? 0 : startScan);
        // GDI's source y counts from the bottom of a bottom-up bitmap, so it is turned into a row
        // of the band. Example: a 30-row band from scan 20, source y 25 and cy 10 gives 25 - 20 =
        // 5, then 30 - 5 - 10 = 15.
        if (!topDown) sy = static_cast<double>(info.height) - sy - cy;
        p.Blit(QRectF(destAt, QSizeF(cx, cy)), img, QRectF(srcAt.x(), sy, cx, cy), 0x00CC0020);
        break;
      }
      case EMR_STRETCHDIBITS: {
        // EMR_STRETCHDIBITS holds the destination x and y at 24, the source origin at 32, the
        // source size at 40, the bitmap fields at 48, the usage at 64, the rop at 68 and the
        // destination size at 72.
        const QRectF dest(r.I32(24), r.I32(28), r.I32(72), r.I32(76));
        const QPointF srcAt = PtL(r, 32);
        const double cx = r.I32(40), cy = r.I32(44);
        TDibInfo info;
        QImage img = Bitmap(r, 48, r.U32(64), &info);
        const uint32_t rop = r.U32(68);
        if (img.isNull()) {
          p.Blit(dest, QImage(), QRectF(), rop);
          break;
        }
        double sy = srcAt.y();
        // Example: in a 100-row bottom-up bitmap, source y 10 with height 20 becomes image row 70.
        if (!info.topDown) sy = static_cast<double>(info.height) - sy - cy;
        p.Blit(dest, img, QRectF(srcAt.x(), sy, cx, cy), rop);
        break;
      }
      default: break;
    }
  }

  // Text records.
  void Texts(uint32_t type, TSpan r) {
    switch (type) {
      case EMR_EXTTEXTOUTA:
      // EMR_EXTTEXTOUTA and EMR_EXTTEXTOUTW carry one EMRTEXT, at offset 36.
      case EMR_EXTTEXTOUTW: Text(r, 36, type == EMR_EXTTEXTOUTW); break;
      case EMR_POLYTEXTOUTA:
      case EMR_POLYTEXTOUTW: {
        const uint64_t n = r.U32(36);
        if (n > 65536) Damaged("too many strings");
        // The strings are 40-byte EMRTEXTs from 40. The whole array is checked first, so a short
        // record draws none of them.
        r.Need(40, n * 40, "texts");
        for (uint64_t i = 0; i < n; ++i) Text(r, 40 + i * 40, type == EMR_POLYTEXTOUTW);
        break;
      }
      case EMR_SMALLTEXTOUT: {
        // EMR_SMALLTEXTOUT holds the point at 8, the count at 16 and the options at 20. An
        // optional rectangle comes at 36, then the characters: 8-bit with ETO_SMALL_CHARS, UTF-16
        // otherwise. It carries no advances, and no graphics mode is passed.
        const QPointF at = PtL(r, 8);
        const uint64_t n = r.U32(16);
        const uint32_t options = r.U32(20);
        uint64_t pos = 36;
        QRectF rect;
        const bool hasRect = !(options & ETO_NO_RECT);
        if (hasRect) {
          rect = RectL(r, pos);
          pos += 16;
        }
        const bool small = options & ETO_SMALL_CHARS;
        if (n > (1u << 20)) Damaged("text is too long");
        TSpan s = r.Sub(pos, n * (small ? 1 : 2), "text");
        QString text;
        if (small) {
          text = DecodeAnsi(s, p.FontCharset());
        } else {
          for (uint64_t i = 0; i < n; ++i) text += QChar(s.U16(i * 2));
        }
        p.TextOut(at, text, {}, options, hasRect ? &rect : nullptr);
        break;
      }
      default: break;
    }
  }

  // Record types missing from the list are ignored and not counted as skipped.
  void Record(uint32_t type, TSpan r) {
    switch (type) {
#define PT_EMF_PLAY(name, number, family, draws) \
  case name: family(type, r); break;
      PT_EMF_RECORDS(PT_EMF_PLAY)
#undef PT_EMF_PLAY
      default: break;  // the unknown
    }
  }

  // The records of the family Ignored.
  void Ignored(uint32_t, TSpan) {}

  // The player belongs to the caller and must outlive this object.
  TMetaPlayer& p;
};

#undef PT_EMF_RECORDS

}  // namespace

void LoadEmf(TSpan data, TMetaDoc& doc) {
  // The document is reset first, so a throw part-way leaves no records from an earlier load.
  doc = TMetaDoc();
  doc.enhanced = true;
  doc.data = data;
  if (data.Size() < 88) Damaged("header is cut short");
  if (data.U32(0) != EMR_HEADER || data.U32(40) != kEmfSignature) Damaged("not an enhanced metafile");
  const uint64_t headerSize = data.U32(4);
  // The file size at 48 bounds the records; bytes after it are ignored. It must not exceed the
  // data, nor be smaller than the header.
  const uint64_t nBytes = data.U32(48);
  if (headerSize < 88 || headerSize % 4) Damaged("header size is wrong");
  if (nBytes > data.Size()) Damaged("file is shorter than its header says");
  if (nBytes < headerSize) Damaged("header size is larger than the file");
  const TSpan file = data.Sub(0, nBytes, "file");
  // The handle count at 56 sizes the object table that PlayEmf sets up.
  doc.objects = data.U16(56);

  // Reference device: pixels and millimetres (micrometres in newer headers).
  const double devX = data.I32(72), devY = data.I32(76);
  double mmX = data.I32(80), mmY = data.I32(84);
  // Headers of 108 bytes or more may give the size in micrometres at 100, which takes precedence.
  // Example: 1920 pixels over 508000 µm is 508 mm, or about 3.78 pixels per millimetre.
  if (headerSize >= 108) {
    const double umX = data.I32(100), umY = data.I32(104);
    if (umX > 0 && umY > 0) {
      mmX = umX / 1000;
      mmY = umY / 1000;
    }
  }
  // If any value is not positive, devPerMm keeps its TMetaDoc value.
  if (devX > 0 && devY > 0 && mmX > 0 && mmY > 0) doc.devPerMm = QPointF(devX / mmX, devY / mmY);
  const double bL = data.I32(8), bT = data.I32(12), bR = data.I32(16), bB = data.I32(20);
  const double fL = data.I32(24), fT = data.I32(28), fR = data.I32(32), fB = data.I32(36);
  // Example: a frame from 0 to 2540 at 3.78 pixels per millimetre is 25.4 mm, or 96 pixels wide.
  if (fR > fL && fB > fT) {
    // The frame is in hundredths of a millimetre.
    doc.frame = QRectF(fL * doc.devPerMm.x() / 100, fT * doc.devPerMm.y() / 100, (fR - fL) * doc.devPerMm.x() / 100,
                       (fB - fT) * doc.devPerMm.y() / 100);
  } else if (bR >= bL && bB >= bT) {
    // The bounds are inclusive, hence the +1: left 0 and right 99 give a width of 100. When
    // neither rectangle is well formed, the frame keeps its TMetaDoc value.
    doc.frame = QRectF(bL, bT, bR - bL + 1, bB - bT + 1);
  }

  uint64_t at = headerSize;
  // The header is recorded as the first record, at offset 0 with its declared size.
  doc.records.push_back({EMR_HEADER, 0, static_cast<size_t>(headerSize)});
  for (;;) {
    if (!file.Has(at, 8)) Damaged("records end without the end-of-file record");
    const uint32_t type = file.U32(at);
    const uint64_t size = file.U32(at + 4);
    // Every record must be at least 8 bytes, a multiple of 4, and inside the file. The loop stops
    // only at EMR_EOF, so a file without one throws.
    if (size < 8 || size % 4)
      Damaged(Format("record at byte %llu has size %llu", static_cast<unsigned long long>(at),
                     static_cast<unsigned long long>(size)));
    if (!file.Has(at, size)) Damaged("a record runs past the end of the file");
    doc.records.push_back({type, static_cast<size_t>(at), static_cast<size_t>(size)});
    // These flags are set at load so the player knows, before playing, whether the picture reads
    // back pixels and whether plain GDI records draw anything.
    if (type == EMR_EXTFLOODFILL) doc.readsBack = true;
    if (Draws(type)) doc.gdiDraws = true;
    if (type == EMR_EOF) break;
    at += size;
  }
}

void PlayEmf(const TMetaDoc& doc, TMetaPlayer& p) {
  // The object table is sized from the header's handle count before any record creates objects.
  p.InitObjects(doc.objects);
  TEmfPlay play(p);
  // The EMF+ player is told whether plain GDI records draw, since the comments may carry a second
  // version of the same picture.
  TEmfPlusPlayer plus(p, doc.gdiDraws);  // EMF+ records in comments
  for (const TRecordRef& r : doc.records) {
    if (r.type == EMR_HEADER || r.type == EMR_EOF) continue;
    // Only EInvalidGraphic is caught here. Other exceptions leave PlayEmf and end the playback.
    try {
      if (r.type == EMR_GDICOMMENT)
        plus.Comment(doc.data.Sub(r.offset, r.size, "record"));
      else
        play.Record(r.type, doc.data.Sub(r.offset, r.size, "record"));
    } catch (const EInvalidGraphic&) {
      // Contents that cannot be used: the record is left out, as GDI
      // leaves it out, and the records after it draw.
      p.RecordSkipped();
    }
  }
}

}  // namespace metafile
