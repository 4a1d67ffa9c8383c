// Windows metafiles: the optional 22-byte placeable header, the 18-byte
// metafile header, then records of (size in 16-bit words, function, params).
// Most records keep their parameters in reverse order.

#include <QStringDecoder>
#include <algorithm>
#include <cmath>

#include "graphics/metafile/dib.h"
#include "graphics/metafile/format.h"

namespace metafile {
namespace {

// Compared with the first 32-bit little-endian word of the file. When it matches and at least 22
// bytes are present, LoadWmf reads a placeable header before the metafile header.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;

// Record function numbers. LoadWmf uses some of them to spot the first drawing record, and Record
// routes each number to its handler. BitBlt also reads the high byte of a number as a word count.
enum : uint16_t {
  META_EOF = 0x0000,
  META_SETBKCOLOR = 0x0201,
  META_SETBKMODE = 0x0102,
  META_SETMAPMODE = 0x0103,
  META_SETROP2 = 0x0104,
  META_SETPOLYFILLMODE = 0x0106,
  META_SETSTRETCHBLTMODE = 0x0107,
  META_SETTEXTCOLOR = 0x0209,
  META_SETWINDOWORG = 0x020B,
  META_SETWINDOWEXT = 0x020C,
  META_SETVIEWPORTORG = 0x020D,
  META_SETVIEWPORTEXT = 0x020E,
  META_OFFSETWINDOWORG = 0x020F,
  META_SCALEWINDOWEXT = 0x0410,
  META_OFFSETVIEWPORTORG = 0x0211,
  META_SCALEVIEWPORTEXT = 0x0412,
  META_LINETO = 0x0213,
  META_MOVETO = 0x0214,
  META_EXCLUDECLIPRECT = 0x0415,
  META_INTERSECTCLIPRECT = 0x0416,
  META_ARC = 0x0817,
  META_ELLIPSE = 0x0418,
  META_PIE = 0x081A,
  META_RECTANGLE = 0x041B,
  META_ROUNDRECT = 0x061C,
  META_PATBLT = 0x061D,
  META_SAVEDC = 0x001E,
  META_SETPIXEL = 0x041F,
  META_OFFSETCLIPRGN = 0x0220,
  META_TEXTOUT = 0x0521,
  META_BITBLT = 0x0922,
  META_STRETCHBLT = 0x0B23,
  META_POLYGON = 0x0324,
  META_POLYLINE = 0x0325,
  META_RESTOREDC = 0x0127,
  META_FILLREGION = 0x0228,
  META_FRAMEREGION = 0x0429,
  META_INVERTREGION = 0x012A,
  META_PAINTREGION = 0x012B,
  META_SELECTCLIPREGION = 0x012C,
  META_SELECTOBJECT = 0x012D,
  META_SETTEXTALIGN = 0x012E,
  META_CHORD = 0x0830,
  META_EXTTEXTOUT = 0x0A32,
  META_SETDIBTODEV = 0x0D33,
  META_POLYPOLYGON = 0x0538,
  META_DIBBITBLT = 0x0940,
  META_DIBSTRETCHBLT = 0x0B41,
  META_DIBCREATEPATTERNBRUSH = 0x0142,
  META_STRETCHDIB = 0x0F43,
  META_DELETEOBJECT = 0x01F0,
  META_CREATEPALETTE = 0x00F7,
  META_SELECTPALETTE = 0x0234,
  META_SETPALENTRIES = 0x0037,
  META_FLOODFILL = 0x0419,
  META_EXTFLOODFILL = 0x0548,
  META_CREATEPATTERNBRUSH = 0x01F9,
  META_CREATEPENINDIRECT = 0x02FA,
  META_CREATEFONTINDIRECT = 0x02FB,
  META_CREATEBRUSHINDIRECT = 0x02FC,
  META_CREATEREGION = 0x06FF,
};

// A record: r.W(i) is parameter word i (after size and function).
struct TRec {
  // The whole record, including its 6-byte head of size and function. Every read goes through the
  // span's bounds check, so an index past the record throws EInvalidGraphic instead of reading the
  // next record.
  TSpan r;
  // Parameter words start after the 4-byte size and 2-byte function. The offset is summed in 64
  // bits, so a large index makes the range check fail rather than wrapping.
  int16_t W(int i) const { return r.I16(6 + 2 * static_cast<uint64_t>(i)); }
  uint16_t UW(int i) const { return r.U16(6 + 2 * static_cast<uint64_t>(i)); }
  uint32_t D(int i) const { return r.U32(6 + 2 * static_cast<uint64_t>(i)); }
  // Odd trailing bytes are dropped by the integer division. LoadWmf only keeps records of at least
  // 3 words, so the subtraction cannot go below zero.
  size_t Words() const { return (r.Size() - 6) / 2; }
  // Parameters are stored in reverse, so y comes at the lower index. Pt(0, 1) reads y from word 0
  // and x from word 1.
  QPointF Pt(int yi, int xi) const { return QPointF(W(xi), W(yi)); }
  // left, top, right, bottom stored as bottom, right, top, left from word i.
  QRectF RectRev(int i) const { return QRectF(QPointF(W(i + 3), W(i + 2)), QPointF(W(i + 1), W(i))); }
};

// Unlike most parameters, point lists run forward as (x, y) pairs of signed 16-bit values. The
// count is capped before `count * 4` is formed, so the product cannot overflow. The whole list is
// range-checked up front.
std::vector<QPointF> Points(TSpan r, uint64_t offset, uint64_t count) {
  if (count > kMaxPolyPoints) Damaged("too many points in one record");
  r.Need(offset, count * 4, "point list");
  std::vector<QPointF> pts(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) pts[i] = QPointF(r.I16(offset + i * 4), r.I16(offset + i * 4 + 2));
  return pts;
}

// Builds a region object from the scan list as a union of rectangles. `outline` accumulates every
// rectangle's bounding box, so it is ready if the list grows too long to keep.
TObjectRef RegionObject(TSpan r) {
  // nextInChain(2) objectType(2) objectCount(4) regionSize(2) scanCount(2)
  // maxScan(2) bounds(8), then scans: count, top, bottom, count/2 x
  // (left, right), count.
  auto o = std::make_shared<TMetaObject>();
  o->kind = TMetaObject::Region;
  // scanCount sits 10 bytes into the parameters, after nextInChain, objectType, objectCount and
  // regionSize.
  const uint64_t scans = r.U16(6 + 10);
  // The scans start after the 22 bytes of fixed region fields.
  uint64_t at = 6 + 22;
  std::vector<QRectF> rects;
  QRectF outline;
  for (uint64_t s = 0; s < scans; ++s) {
    const uint64_t count = r.U16(at);
    const int top = r.I16(at + 2), bottom = r.I16(at + 4);
    // Covers the coordinates and the trailing count in one check. The leading count, top and
    // bottom were already checked by their own reads.
    r.Need(at + 6, count * 2 + 2, "region scan");
    // Coordinates are taken in (left, right) pairs. An odd count leaves its last value unused. For
    // example, a count of 4 gives two rectangles.
    for (uint64_t k = 0; k + 1 < count; k += 2) {
      const int left = r.I16(at + 6 + k * 2), right = r.I16(at + 8 + k * 2);
      // normalized() makes a right edge left of the left edge, or a bottom above the top, still
      // give a positive rectangle.
      const QRectF rc = QRectF(QPointF(left, top), QPointF(right, bottom)).normalized();
      outline = outline.united(rc);
      // The test lets the list grow to one more than the limit. That extra entry is how the check
      // after the loop knows the limit was passed.
      if (rects.size() <= kMaxRegionRects) rects.push_back(rc);
    }
    // 6 bytes of count, top and bottom, the coordinates, and the 2-byte trailing count. A count of
    // 4 advances 16 bytes. Each scan moves at least 8 bytes, so a large scanCount runs into the
    // range check.
    at += 8 + count * 2;
  }
  QPainterPath path;
  // Winding fill keeps overlapping rectangles filled instead of cancelling each other out.
  path.setFillRule(Qt::WindingFill);
  if (rects.size() > kMaxRegionRects) {
    path.addRect(outline);  // too many to keep: the outline
  } else {
    for (const QRectF& rc : rects) path.addRect(rc);
  }
  o->region = path;
  return o;
}

// Records that put a new object in the lowest free slot.
bool CreatesObject(uint16_t fn) {
  // Used by PlayWmf after a failed record. A failed create still has to take a slot so later
  // select and delete indices stay aligned.
  switch (fn) {
    case META_CREATEPALETTE:
    case META_CREATEPATTERNBRUSH:
    case META_CREATEPENINDIRECT:
    case META_CREATEFONTINDIRECT:
    case META_CREATEBRUSHINDIRECT:
    case META_CREATEREGION:
    case META_DIBCREATEPATTERNBRUSH: return true;
    default: return false;
  }
}

// A font object. The fields before the face name are read by LogFontObject from parameter byte 0.
TObjectRef FontObject(const TRec& rec) {
  std::shared_ptr<TMetaObject> o = LogFontObject(rec.r, 6, 2);
  QByteArray face;
  // The face name starts at record byte 24 and is at most 32 bytes long. It ends at the first NUL
  // byte or at the end of the record, whichever comes first.
  for (uint64_t i = 24; i < rec.r.Size() && i < 24 + 32; ++i) {
    char c = static_cast<char>(rec.r.U8(i));
    if (!c) break;
    face += c;
  }
  // Charset 0 takes the default branch of DecodeAnsi, so face names are always decoded as
  // windows-1252, whatever charset the font itself names.
  o->font.face =
      DecodeAnsi(TSpan(reinterpret_cast<const uint8_t*>(face.constData()), static_cast<size_t>(face.size())), 0);
  return o;
}

// Plays the records of one loaded document onto a player. It holds references only, so both the
// document and the player must outlive it.
class TWmfPlay {
 public:
  // Stores the document and the player by reference; nothing is copied.
  TWmfPlay(const TMetaDoc& doc, TMetaPlayer& p) : doc(doc), p(p) {}

  // The text records decode their bytes with the charset of the font the player has selected at
  // that moment.
  int Charset() const { return p.FontCharset(); }

  // A DIB blit; `dibAt` is where the packed DIB starts, `src` in the DIB's
  // own orientation (y from the bottom for bottom-up bitmaps).
  void DibBlit(const TRec& rec, uint64_t dibAt, QRectF dest, QRectF src, uint32_t rop, uint32_t usage) {
    // From() starts a sub-span at `dibAt`. It throws if that offset lies beyond the record.
    TSpan dib = rec.r.From(dibAt, "bitmap");
    TDibInfo info;
    QImage img = DecodePackedDib(dib, usage, p.Drawing(), &info, p.Palette());
    // Bottom-up rows are flipped so the source rectangle counts from the top. For example, with
    // height 100, source y 10 and height 20, the new y is 100 - 10 - 20 = 70. Compressions 4 and 5
    // keep the rectangle as given.
    if (!info.topDown && info.compression != 4 && info.compression != 5)
      src = QRectF(src.x(), static_cast<double>(info.height) - src.y() - src.height(), src.width(), src.height());
    // Decoding still runs, so damaged bitmap data throws in either mode. The flip above still uses
    // the real height from `info`.
    if (!p.Drawing()) img = QImage(1, 1, QImage::Format_RGB32);  // only the bounds matter here
    // A source with no width or no height means the whole bitmap.
    if (src.width() == 0 || src.height() == 0)
      src = QRectF(0, 0, static_cast<double>(info.width), static_cast<double>(info.height));
    p.Blit(dest, img, src, rop);
  }

  void Bitmap16Blit(const TRec& rec, uint64_t bmAt, QRectF dest, QRectF src, uint32_t rop) {
    int rows = 0;
    // `rows` receives how many rows the bit data actually holds.
    QImage img = DecodeBitmap16(rec.r.From(bmAt, "bitmap"), p.Drawing(), &rows);
    if (!p.Drawing()) img = QImage(1, 1, QImage::Format_RGB32);
    // Bits that end early: only the rows that are there draw, on their
    // share of the destination.
    if (rows < rec.r.I16(bmAt + 4) && src.height() > 0 && src.bottom() > rows) {
      const double top = std::max(src.top(), 0.0), bottom = std::min(src.bottom(), static_cast<double>(rows));
      if (bottom <= top) return;
      const double k = dest.height() / src.height();
      dest = QRectF(dest.x(), dest.y() + (top - src.top()) * k, dest.width(), (bottom - top) * k);
      src = QRectF(src.x(), top, src.width(), bottom - top);
    }
    p.Blit(dest, img, src, rop);
  }

  // The device context: mapping, modes, colours, the current position, SaveDC and RestoreDC.
  void DeviceContext(uint16_t fn, const TRec& rec) {
    switch (fn) {
      // Colours are 32-bit values spanning words 0 and 1.
      case META_SETBKCOLOR: p.SetBkColor(ColorRef(rec.D(0))); break;
      case META_SETBKMODE: p.SetBkMode(rec.UW(0)); break;
      case META_SETMAPMODE: p.SetMapMode(rec.UW(0)); break;
      case META_SETROP2: p.SetRop2(rec.UW(0)); break;
      case META_SETPOLYFILLMODE: p.SetPolyFillMode(rec.UW(0)); break;
      case META_SETSTRETCHBLTMODE: p.SetStretchBltMode(rec.UW(0)); break;
      case META_SETTEXTCOLOR: p.SetTextColor(ColorRef(rec.D(0))); break;
      case META_SETTEXTALIGN: p.SetTextAlign(rec.UW(0)); break;
      case META_SETWINDOWORG: p.SetWindowOrg(rec.Pt(0, 1)); break;
      case META_SETWINDOWEXT: p.SetWindowExt(rec.Pt(0, 1)); break;
      case META_SETVIEWPORTORG: p.SetViewportOrg(rec.Pt(0, 1)); break;
      case META_SETVIEWPORTEXT: p.SetViewportExt(rec.Pt(0, 1)); break;
      case META_OFFSETWINDOWORG: p.OffsetWindowOrg(rec.Pt(0, 1)); break;
      case META_OFFSETVIEWPORTORG: p.OffsetViewportOrg(rec.Pt(0, 1)); break;
      // The four words are passed in reverse order, from word 3 down to word 0.
      case META_SCALEWINDOWEXT: p.ScaleWindowExt(rec.W(3), rec.W(2), rec.W(1), rec.W(0)); break;
      case META_SCALEVIEWPORTEXT: p.ScaleViewportExt(rec.W(3), rec.W(2), rec.W(1), rec.W(0)); break;
      case META_MOVETO: p.MoveTo(rec.Pt(0, 1)); break;
      case META_SAVEDC: p.Save(); break;
      // The signed value is passed on as read; the player decides what it refers to.
      case META_RESTOREDC: p.Restore(rec.W(0)); break;
      default: break;
    }
  }

  // The clip region.
  void Clipping(uint16_t fn, const TRec& rec) {
    switch (fn) {
      // RectRev(0) reads bottom, right, top, left from words 0 to 3.
      case META_EXCLUDECLIPRECT: p.ExcludeClipRect(rec.RectRev(0)); break;
      case META_INTERSECTCLIPRECT: p.IntersectClipRect(rec.RectRev(0)); break;
      case META_OFFSETCLIPRGN: p.OffsetClip(rec.Pt(0, 1)); break;
      case META_SELECTCLIPREGION: {
        // Slot index in word 0. The region is mapped through the logical-to-device transform in
        // force when this record plays, so later mapping changes do not move the clip.
        const TMetaObject* o = p.Object(rec.UW(0));
        if (o && o->kind == TMetaObject::Region)
          p.SelectClip(p.LogicalToDevice().map(o->region), RGN_COPY);
        else
          p.SelectClip(QPainterPath(), RGN_COPY, true);
        break;
      }
      default: break;
    }
  }

  // Pixels, lines, polygons, rectangles, ellipses and arcs.
  void Shapes(uint16_t fn, const TRec& rec) {
    switch (fn) {
      case META_LINETO: p.LineTo(rec.Pt(0, 1)); break;
      case META_ARC:
      case META_PIE:
      case META_CHORD:
        // The bounding rectangle comes from words 4 to 7. The two points come from words 2-3 and
        // then 0-1, each read y first.
        p.ArcShape(rec.RectRev(4), rec.Pt(2, 3), rec.Pt(0, 1),
                   fn == META_ARC   ? TMetaPlayer::Arc
                   : fn == META_PIE ? TMetaPlayer::Pie
                                    : TMetaPlayer::Chord);
        break;
      case META_ELLIPSE: p.Ellipse(rec.RectRev(0)); break;
      case META_RECTANGLE: p.Rectangle(rec.RectRev(0)); break;
      // Corner size from words 0 and 1; rectangle from words 2 to 5.
      case META_ROUNDRECT: p.RoundRect(rec.RectRev(2), rec.Pt(0, 1)); break;
      // Colour from words 0-1, then the point's y in word 2 and x in word 3.
      case META_SETPIXEL: p.SetPixel(rec.Pt(2, 3), ColorRef(rec.D(0))); break;
      case META_POLYGON:
      case META_POLYLINE: {
        // Count in word 0; points start at byte 8, right after it.
        auto pts = Points(rec.r, 8, rec.UW(0));
        if (fn == META_POLYGON)
          p.Polygon(pts);
        else
          p.Polyline(pts);
        break;
      }
      case META_POLYPOLYGON: {
        const uint64_t n = rec.UW(0);
        // One 16-bit count per polygon, checked as a block before any count is read.
        rec.r.Need(8, n * 2, "polygon counts");
        // The points of all polygons follow the count table, back to back.
        uint64_t at = 8 + n * 2, total = 0;
        std::vector<std::vector<QPointF>> polys;
        for (uint64_t i = 0; i < n; ++i) {
          uint64_t c = rec.r.U16(8 + i * 2);
          total += c;
          // The running total is checked before Points is called. This caps the sum over all
          // polygons, not just each one.
          if (total > kMaxPolyPoints) Damaged("too many points in one record");
          polys.push_back(Points(rec.r, at, c));
          // Moves past this polygon's points, 4 bytes each, to where the next polygon begins.
          at += c * 4;
        }
        p.PolyPolygon(polys);
        break;
      }
      default: break;
    }
  }

  // Text records.
  void Texts(uint16_t fn, const TRec& rec) {
    switch (fn) {
      case META_TEXTOUT: {
        const uint64_t n = rec.UW(0);
        // The string is padded to an even length, so the position starts on a word boundary. For n
        // = 5, padded is 6, y is at byte 14 and x at byte 16.
        const uint64_t padded = (n + 1) & ~uint64_t(1);
        TSpan s = rec.r.Sub(8, n, "text");
        rec.r.Need(8 + padded, 4, "text position");
        QPointF at(rec.r.I16(8 + padded + 2), rec.r.I16(8 + padded));
        p.TextOut(at, DecodeAnsi(s, Charset()), {}, 0, nullptr, true);
        break;
      }
      case META_EXTTEXTOUT: {
        // y in word 0, x in word 1, then the byte count and the option flags.
        QPointF at(rec.W(1), rec.W(0));
        const uint64_t n = rec.UW(2);
        const uint32_t options = rec.UW(3);
        uint64_t pos = 14;
        QRectF rect;
        const bool hasRect = options & (ETO_OPAQUE | ETO_CLIPPED);
        // The rectangle is read only if the flags ask for it and the record holds 8 more bytes. If
        // the flags are set but the bytes are not there, an empty rectangle is passed.
        if (hasRect && rec.r.Size() >= pos + 8) {
          // Unlike most records, this rectangle is stored forward: left, top, right, bottom.
          rect = QRectF(QPointF(rec.r.I16(pos), rec.r.I16(pos + 2)), QPointF(rec.r.I16(pos + 4), rec.r.I16(pos + 6)));
          pos += 8;
        }
        TSpan s = rec.r.Sub(pos, n, "text");
        pos += (n + 1) & ~uint64_t(1);
        QString text = DecodeAnsi(s, Charset());
        std::vector<double> dx;
        // Advances are used only when the record holds one per byte. Otherwise the player gets an
        // empty list.
        if (rec.r.Has(pos, n * 2) && n) {
          // One advance per byte; a double-byte character takes the sum.
          std::vector<double> perByte(static_cast<size_t>(n));
          for (uint64_t i = 0; i < n; ++i) perByte[i] = rec.r.I16(pos + i * 2);
          dx = CharAdvances(std::move(perByte), text.size());
        }
        p.TextOut(at, text, dx, options, hasRect ? &rect : nullptr, true);
        break;
      }
      default: break;
    }
  }

  // Regions filled, framed, inverted or painted.
  void Regions(uint16_t fn, const TRec& rec) {
    switch (fn) {
      case META_FILLREGION:
      case META_FRAMEREGION:
      case META_PAINTREGION:
      case META_INVERTREGION: {
        const TMetaObject* rg = p.Object(rec.UW(0));
        // A slot that is empty or not a region skips the record quietly. Nothing is thrown, so it
        // does not count as a skipped record.
        if (!rg || rg->kind != TMetaObject::Region) break;
        if (fn == META_INVERTREGION) {
          p.InvertRegion(rg->region);
        } else if (fn == META_PAINTREGION) {
          p.PaintRegion(rg->region);
        } else {
          // Fill and frame also need a brush slot in word 1.
          const TMetaObject* br = p.Object(rec.UW(1));
          if (!br || br->kind != TMetaObject::Brush) break;
          // Only the frame variant reads a size, from words 2 (y) and 3 (x).
          p.FillRegion(rg->region, br, fn == META_FRAMEREGION, fn == META_FRAMEREGION ? rec.Pt(2, 3) : QPointF());
        }
        break;
      }
      default: break;
    }
  }

  // BitBlt and StretchBlt, with a device-independent bitmap or a Windows 3
  // one. A record no longer than its fixed fields carries no bitmap: it is
  // a pattern blit, its destination one word further on.
  void BitBlt(uint16_t fn, const TRec& rec) {
    // Stretch records have two extra words, the source size, so every later field moves 2 words
    // up.
    const int k = (fn == META_DIBSTRETCHBLT || fn == META_STRETCHBLT) ? 2 : 0;  // a stretch: the source's size first
    // The high byte of the function plus 3 is the length in words of the form without a bitmap.
    // For 0x0922 that is 12 words, 24 bytes. A record of exactly that length is a pattern blit.
    const bool hasBitmap = rec.Words() * 2 + 6 != (static_cast<size_t>(fn >> 8) + 3) * 2;
    if (!hasBitmap) {
      // Raster operation in words 0-1. The destination x, y, width and height come from words 8,
      // 7, 6 and 5, plus k.
      p.Blit(QRectF(rec.W(8 + k), rec.W(7 + k), rec.W(6 + k), rec.W(5 + k)), QImage(), QRectF(), rec.D(0));
      return;
    }
    const QRectF dest(rec.W(7 + k), rec.W(6 + k), rec.W(5 + k), rec.W(4 + k));
    const QRectF src =
        k ? QRectF(rec.W(5), rec.W(4), rec.W(3), rec.W(2)) : QRectF(rec.W(3), rec.W(2), rec.W(5), rec.W(4));
    // 6 bytes of head plus 8 parameter words, plus 2 more words for a stretch: 22 or 26 bytes.
    const uint64_t bitmapAt = 22 + 2 * static_cast<uint64_t>(k);
    if (fn == META_DIBBITBLT || fn == META_DIBSTRETCHBLT)
      DibBlit(rec, bitmapAt, dest, src, rec.D(0), DIB_RGB_COLORS);
    else
      Bitmap16Blit(rec, bitmapAt, dest, src, rec.D(0));
  }

  // Bitmaps and pattern blits.
  void Blits(uint16_t fn, const TRec& rec) {
    switch (fn) {
      // Raster operation in words 0-1. x, y, width and height come from words 5, 4, 3 and 2, with
      // no source image.
      case META_PATBLT: p.Blit(QRectF(rec.W(5), rec.W(4), rec.W(3), rec.W(2)), QImage(), QRectF(), rec.D(0)); break;
      case META_DIBBITBLT:
      case META_DIBSTRETCHBLT:
      case META_BITBLT:
      case META_STRETCHBLT: BitBlt(fn, rec); break;
      case META_STRETCHDIB: {
        // Destination x, y, width and height from words 10 to 7, following the source in words 6
        // to 3.
        QRectF dest(rec.W(10), rec.W(9), rec.W(8), rec.W(7));
        // The DIB starts at byte 28, after 11 parameter words. Word 2 gives the colour usage.
        DibBlit(rec, 28, dest, QRectF(rec.W(6), rec.W(5), rec.W(4), rec.W(3)), rec.D(0), rec.UW(2));
        break;
      }
      case META_SETDIBTODEV: {
        // usage, scan count, start scan, y/x in the DIB, height, width, y/x on the page.
        const double w = rec.W(6), h = rec.W(5);
        // Source and destination share one size. The scan count and start scan in words 1 and 2
        // are not read. The DIB starts after 9 words, at byte 24.
        DibBlit(rec, 24, QRectF(rec.W(8), rec.W(7), w, h), QRectF(rec.W(4), rec.W(3), w, h), 0x00CC0020, rec.UW(0));
        break;
      }
      default: break;
    }
  }

  // The object table: selecting and deleting, pens, brushes, fonts and regions.
  void Objects(uint16_t fn, const TRec& rec) {
    switch (fn) {
      // Word 0 holds the object slot index.
      case META_SELECTOBJECT: p.SelectObject(rec.UW(0)); break;
      case META_DELETEOBJECT: p.DeleteObject(rec.UW(0)); break;
      // Style in word 0, colour usage in word 1, bitmap from byte 10.
      case META_DIBCREATEPATTERNBRUSH: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Brush;
        o->brush.style = BS_DIBPATTERN;
        const uint16_t style = rec.UW(0);
        if (style == BS_PATTERN) {
          // The bitmap is decoded once with drawing off and the result discarded. It is then
          // decoded for real only while drawing.
          DecodeBitmap16(rec.r.From(10, "bitmap"), false);
          if (p.Drawing()) o->brush.pattern = DecodeBitmap16(rec.r.From(10, "bitmap"), true);
          o->brush.mono = true;
        } else {
          o->brush.pattern = p.DecodeBrushPattern(rec.r.From(10, "bitmap"), TSpan(), rec.UW(1), true);
        }
        // Takes the lowest free slot, as all create records do.
        p.CreateObjectFirstFree(o);
        break;
      }
      case META_CREATEPATTERNBRUSH: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Brush;
        o->brush.style = BS_PATTERN;
        o->brush.mono = true;
        // Bitmap16 header (10 bytes), 18 reserved bytes, then the bits.
        TSpan bm = rec.r.From(6, "bitmap");
        // Decoding happens only while drawing. A record too short, or bits that fail to decode,
        // still create a brush, with an empty pattern.
        if (bm.Size() >= 28 && p.Drawing()) {
          std::string joined(reinterpret_cast<const char*>(bm.Data()), 10);
          joined.append(reinterpret_cast<const char*>(bm.Data()) + 28, bm.Size() - 28);
          try {
            o->brush.pattern =
                DecodeBitmap16(TSpan(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()), true);
          } catch (const EInvalidGraphic&) {
            o->brush.pattern = QImage();
          }
        }
        p.CreateObjectFirstFree(o);
        break;
      }
      case META_CREATEPENINDIRECT: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Pen;
        const uint16_t style = rec.UW(0);
        // The low 4 bits give the line style and the high byte gives the flags. Bits 4 to 7 are
        // dropped.
        o->pen.style = style & 0x0F;
        o->pen.flags = style & 0xFF00;
        // Only word 1 is used for width; word 2 is not read. A negative width is made positive.
        o->pen.width = std::abs(rec.W(1));
        o->pen.color = ColorRef(rec.D(3));
        p.CreateObjectFirstFree(o);
        break;
      }
      case META_CREATEBRUSHINDIRECT: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Brush;
        o->brush.style = rec.UW(0);
        o->brush.color = ColorRef(rec.D(1));
        o->brush.hatch = rec.UW(3);
        // Any other style is played as a solid brush in the record's colour.
        if (o->brush.style != BS_SOLID && o->brush.style != BS_NULL && o->brush.style != BS_HATCHED)
          o->brush.style = BS_SOLID;
        p.CreateObjectFirstFree(o);
        break;
      }
      case META_CREATEFONTINDIRECT: p.CreateObjectFirstFree(FontObject(rec)); break;
      case META_CREATEREGION: p.CreateObjectFirstFree(RegionObject(rec.r)); break;
      default: break;
    }
  }

  // Logical palettes.
  void Palettes(uint16_t fn, const TRec& rec) {
    switch (fn) {
      case META_CREATEPALETTE: {
        auto o = std::make_shared<TMetaObject>();
        o->kind = TMetaObject::Palette;
        // Entries start at byte 10, after two words; word 1 gives the count. Word 0 is not read
        // here.
        o->palette = PaletteEntries(rec.r, 10, rec.UW(1));
        p.CreateObjectFirstFree(o);
        break;
      }
      case META_SELECTPALETTE: p.SelectPalette(rec.UW(0)); break;
      case META_SETPALENTRIES: {
        // Start and count, then the entries, into the selected palette.
        if (!p.Palette()) break;
        p.SetSelectedPaletteEntries(rec.UW(0), PaletteEntries(rec.r, 10, rec.UW(1)));
        break;
      }
      default: break;
    }
  }

  // Flood fills.
  void FloodFills(uint16_t fn, const TRec& rec) {
    switch (fn) {
      // Colour in words 0-1, point y in word 2 and x in word 3.
      case META_FLOODFILL: p.FloodFill(rec.Pt(2, 3), ColorRef(rec.D(0)), false); break;
      // Word 0 selects the fill mode: only the value 1 passes true. The colour is in words 1-2 and
      // the point in words 3 and 4.
      case META_EXTFLOODFILL: p.FloodFill(rec.Pt(3, 4), ColorRef(rec.D(1)), rec.UW(0) == 1); break;
      default: break;
    }
  }

  // Routes each function to its group handler. The end record and any unlisted function draw
  // nothing.
  void Record(uint16_t fn, const TRec& rec) {
    switch (fn) {
      case META_SETBKCOLOR:
      case META_SETBKMODE:
      case META_SETMAPMODE:
      case META_SETROP2:
      case META_SETPOLYFILLMODE:
      case META_SETSTRETCHBLTMODE:
      case META_SETTEXTCOLOR:
      case META_SETTEXTALIGN:
      case META_SETWINDOWORG:
      case META_SETWINDOWEXT:
      case META_SETVIEWPORTORG:
      case META_SETVIEWPORTEXT:
      case META_OFFSETWINDOWORG:
      case META_OFFSETVIEWPORTORG:
      case META_SCALEWINDOWEXT:
      case META_SCALEVIEWPORTEXT:
      case META_MOVETO:
      case META_SAVEDC:
      case META_RESTOREDC: DeviceContext(fn, rec); break;
      case META_EXCLUDECLIPRECT:
      case META_INTERSECTCLIPRECT:
      case META_OFFSETCLIPRGN:
      case META_SELECTCLIPREGION: Clipping(fn, rec); break;
      case META_LINETO:
      case META_ARC:
      case META_PIE:
      case META_CHORD:
      case META_ELLIPSE:
      case META_RECTANGLE:
      case META_ROUNDRECT:
      case META_SETPIXEL:
      case META_POLYGON:
      case META_POLYLINE:
      case META_POLYPOLYGON: Shapes(fn, rec); break;
      case META_TEXTOUT:
      case META_EXTTEXTOUT: Texts(fn, rec); break;
      case META_FILLREGION:
      case META_FRAMEREGION:
      case META_PAINTREGION:
      case META_INVERTREGION: Regions(fn, rec); break;
      case META_PATBLT:
      case META_DIBBITBLT:
      case META_DIBSTRETCHBLT:
      case META_BITBLT:
      case META_STRETCHBLT:
      case META_STRETCHDIB:
      case META_SETDIBTODEV: Blits(fn, rec); break;
      case META_SELECTOBJECT:
      case META_DELETEOBJECT:
      case META_DIBCREATEPATTERNBRUSH:
      case META_CREATEPATTERNBRUSH:
      case META_CREATEPENINDIRECT:
      case META_CREATEBRUSHINDIRECT:
      case META_CREATEFONTINDIRECT:
      case META_CREATEREGION: Objects(fn, rec); break;
      case META_CREATEPALETTE:
      case META_SELECTPALETTE:
      case META_SETPALENTRIES: Palettes(fn, rec); break;
      case META_FLOODFILL:
      case META_EXTFLOODFILL: FloodFills(fn, rec); break;
      default: break;  // escapes and the unknown
    }
  }

  // Held for the player's lifetime; none of the handlers here read it.
  const TMetaDoc& doc;
  // The player receives every state change and every drawing call.
  TMetaPlayer& p;
};

}  // namespace

// Checks the headers and cuts the file into records without drawing anything. It also sets up the
// window and frame that PlayWmf maps onto. Any structural problem throws EInvalidGraphic.
void LoadWmf(TSpan data, TMetaDoc& doc) {
  // Starts from an empty document, so a second load leaves nothing behind from the first.
  doc = TMetaDoc();
  // The document keeps only this view. The file's bytes must outlive it, since PlayWmf reads the
  // records back through it.
  doc.data = data;
  uint64_t at = 0;
  if (data.Size() >= 22 && data.U32(0) == kPlaceableKey) {
    doc.placeable = true;
    // Bounds follow the 4-byte key and a 2-byte field; the units per inch follow the bounds.
    const int left = data.I16(6), top = data.I16(8), right = data.I16(10), bottom = data.I16(12);
    const int inch = data.U16(14);
    if (inch == 0) Damaged("placeable header has no units per inch");
    // The box is normalized for its size, while `window` keeps the stored order. Reversed bounds
    // therefore keep a negative extent and flip the picture.
    const QRectF box = QRectF(QPointF(left, top), QPointF(right, bottom)).normalized();
    if (box.width() > 0 && box.height() > 0) {
      doc.hasWindow = true;
      doc.window = QRectF(QPointF(left, top), QPointF(right, bottom));
      // The device is the placeable header's own units, `inch` to the inch:
      // a file that sets a map mode of its own (MM_TEXT most often) then
      // still draws in the bounding box, as the file's maker meant.
      doc.frame = box;
      // Device units per millimetre. For example, 1440 units per inch gives about 56.7 per mm.
      doc.devPerMm = QPointF(inch / 25.4, inch / 25.4);
    }
    // An empty box still skips the 22-byte header; only the window is left unset.
    at = 22;
  }
  if (!data.Has(at, 18)) Damaged("metafile header is cut short");
  const uint16_t type = data.U16(at), headerWords = data.U16(at + 2), version = data.U16(at + 4);
  // Only types 1 and 2, a header of 9 words, and versions 0x0100 or 0x0300 are accepted.
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300))
    Damaged("not a metafile header");
  // Size of the object table, which PlayWmf passes to InitObjects.
  doc.objects = data.U16(at + 10);
  at += 18;

  bool sawDrawing = false;
  QPointF firstOrg(0, 0), firstExt(0, 0);
  for (;;) {
    if (!data.Has(at, 6)) Damaged("records end without the end record");
    const uint64_t words = data.U32(at);
    const uint16_t fn = data.U16(at + 4);
    // A size below the 6-byte record head could never advance `at`, so it is rejected.
    if (words < 3)
      Damaged(Format("record at byte %llu has size %llu", static_cast<unsigned long long>(at),
                     static_cast<unsigned long long>(words)));
    // A 32-bit word count doubled fits easily in 64 bits.
    const uint64_t bytes = words * 2;
    if (!data.Has(at, bytes)) Damaged("a record runs past the end of the file");
    // Only offset and size are stored. PlayWmf cuts each record again from `doc.data`.
    doc.records.push_back({fn, static_cast<size_t>(at), static_cast<size_t>(bytes)});
    // Flood fills make the document as a whole read pixels back.
    if (fn == META_FLOODFILL || fn == META_EXTFLOODFILL) doc.readsBack = true;
    // The end record is stored; any bytes after it are ignored.
    if (fn == META_EOF) break;
    // The first window the file sets frames a picture without a placeable header.
    if (!sawDrawing && bytes >= 10) {
      // Each window record seen before the first drawing record overwrites the earlier one. The y
      // value is at byte 6 and x at byte 8.
      if (fn == META_SETWINDOWORG)
        firstOrg = QPointF(data.I16(at + 8), data.I16(at + 6));
      else if (fn == META_SETWINDOWEXT)
        firstExt = QPointF(data.I16(at + 8), data.I16(at + 6));
    }
    switch (fn) {
      case META_LINETO:
      case META_ARC:
      case META_ELLIPSE:
      case META_PIE:
      case META_RECTANGLE:
      case META_ROUNDRECT:
      case META_PATBLT:
      case META_SETPIXEL:
      case META_TEXTOUT:
      case META_BITBLT:
      case META_STRETCHBLT:
      case META_POLYGON:
      case META_POLYLINE:
      case META_FILLREGION:
      case META_FRAMEREGION:
      case META_INVERTREGION:
      case META_PAINTREGION:
      case META_CHORD:
      case META_EXTTEXTOUT:
      case META_SETDIBTODEV:
      case META_POLYPOLYGON:
      case META_DIBBITBLT:
      case META_DIBSTRETCHBLT:
      // From here on, window records no longer set the frame.
      case META_STRETCHDIB: sawDrawing = true; break;
      default: break;
    }
    at += bytes;
  }
  // Both extents must be non-zero. A placeable header's window always wins.
  if (!doc.placeable && firstExt.x() != 0 && firstExt.y() != 0) {
    doc.hasWindow = true;
    // A negative extent stays negative, so the window can flip an axis.
    doc.window = QRectF(firstOrg, QSizeF(firstExt.x(), firstExt.y()));
    // Units unknown: a pixel per unit, the larger side at most 1024 pixels.
    double w = std::fabs(firstExt.x()), h = std::fabs(firstExt.y());
    // Example: an extent of 2000 by 1000 gives s = 0.512 and a 1024 by 512 frame. An extent of 800
    // by 600 keeps s = 1.
    double s = std::max(w, h) > 1024 ? 1024 / std::max(w, h) : 1.0;
    doc.frame = QRectF(0, 0, w * s, h * s);
  }
}

void PlayWmf(const TMetaDoc& doc, TMetaPlayer& p) {
  // The table gets the header's slot count before any record runs.
  p.InitObjects(doc.objects);
  if (doc.hasWindow) {
    // Played as a picture: the window the file shows maps onto the frame.
    p.SetMapMode(MM_ANISOTROPIC);
    p.SetWindowOrg(doc.window.topLeft());
    p.SetWindowExt(QPointF(doc.window.width(), doc.window.height()));
    p.SetViewportOrg(doc.frame.topLeft());
    p.SetViewportExt(QPointF(doc.frame.width(), doc.frame.height()));
  }
  TWmfPlay play(doc, p);
  for (const TRecordRef& r : doc.records) {
    // The record bounds were checked at load, against the same view.
    TRec rec{doc.data.Sub(r.offset, r.size, "record")};
    const uint16_t fn = static_cast<uint16_t>(r.type);
    // Only EInvalidGraphic is caught per record; any other exception ends the whole playback.
    try {
      play.Record(fn, rec);
    } catch (const EInvalidGraphic&) {
      // Contents that cannot be used: the record is left out, as GDI
      // leaves it out, and the records after it draw. An object record
      // still takes its slot, as the records after it count the slots:
      // the slot holds nothing to select, and as a clip region it clips
      // nothing.
      p.RecordSkipped();
      // An empty object takes the slot the failed record would have filled, so later slot numbers
      // still match.
      if (CreatesObject(fn)) p.CreateObjectFirstFree(std::make_shared<TMetaObject>());
    }
  }
}

// Maps charsets from a font to codec names; any charset not listed is decoded as windows-1252.
QString DecodeAnsi(TSpan bytes, int charset) {
  const char* name;
  switch (charset) {
    case 161: name = "windows-1253"; break;
    case 162: name = "windows-1254"; break;
    case 163: name = "windows-1258"; break;
    case 177: name = "windows-1255"; break;
    case 178: name = "windows-1256"; break;
    case 186: name = "windows-1257"; break;
    case 204: name = "windows-1251"; break;
    case 238: name = "windows-1250"; break;
    case 222: name = "windows-874"; break;
    case 128: name = "Shift_JIS"; break;
    case 129: name = "windows-949"; break;
    case 134: name = "GBK"; break;
    case 136: name = "Big5"; break;
    // Example: charset 2 with byte 0xE9 yields the code point U+00E9, whatever glyph the symbol
    // font draws for it.
    case 2: name = "ISO-8859-1"; break;  // symbol fonts map bytes to glyphs one to one
    default: name = "windows-1252"; break;
  }
  QByteArrayView view(reinterpret_cast<const char*>(bytes.Data()), static_cast<qsizetype>(bytes.Size()));
  auto decoder = QStringDecoder(name);
  // If this Qt build lacks the codec, the bytes are decoded as Latin-1, one character per byte.
  if (!decoder.isValid()) return QString::fromLatin1(view);
  // The whole span is decoded, NUL bytes included.
  QString s = decoder.decode(view);
  return s;
}

}  // namespace metafile
