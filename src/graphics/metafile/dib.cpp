/*
 * Adapts the shared DIB decoder to bitmaps inside metafile records, and decodes the WMF
 * device-dependent bitmap and palette entries. Both DIB entry points go through one local Decode,
 * which fills dib::TOptions, runs dib::Check for the header facts and runs dib::Decode only when
 * pixels are wanted. DecodeBitmap16 works on its own, reading rows straight from the record bytes.
 */
#include "graphics/metafile/dib.h"

#include <algorithm>

#include "graphics/dib.h"

namespace metafile {

namespace {

// A null `bits` means a packed DIB, whose pixels follow the header inside `bmi`. dib::Check runs
// even when `decode` is false, so a check-only pass still throws on a bad header, and `info` is
// filled from the checked header either way.
QImage Decode(TSpan bmi, const TSpan* bits, uint32_t usage, bool decode, bool alpha, TDibInfo* info,
              const std::vector<QRgb>* logical) {
  if (bmi.Size() < 4) Damaged("bitmap header missing");
  const bytes::TReader pixels = bits ? bytes::TReader(*bits) : bytes::TReader();
  dib::TOptions o;
  o.pixels = bits ? &pixels : nullptr;
  o.colours = usage == DIB_PAL_COLORS    ? dib::TColourTable::kPaletteIndices
              : usage == DIB_PAL_INDICES ? dib::TColourTable::kNone
                                         : dib::TColourTable::kRgb;
  // Palette entries index the selected logical palette; with none selected,
  // the default palette.
  o.palette = logical && !logical->empty() ? logical : &DefaultPalette();
  o.alpha = alpha ? dib::TAlpha::kPremultiplied : dib::TAlpha::kIgnore;
  o.embedded = true;
  o.lenientRle = true;
  o.shortTable = true;
  const dib::THeader h = dib::Check(bmi, o);
  if (info) {
    info->width = h.width;
    info->height = h.height;
    info->topDown = h.topDown;
    info->bitCount = h.bitCount;
    // Callers see alpha bitfields reported as plain bitfields.
    info->compression = h.compression == dib::kAlphaBitfields ? dib::kBitfields : h.compression;
    info->headerAndPalette = h.pixelStart;
  }
  return decode ? dib::Decode(bmi, o) : QImage();
}

}  // namespace

QImage DecodeDib(TSpan bmi, TSpan bits, uint32_t usage, bool decode, bool alpha, TDibInfo* info,
                 const std::vector<QRgb>* logical) {
  return Decode(bmi, &bits, usage, decode, alpha, info, logical);
}

// Packed DIBs never keep alpha.
QImage DecodePackedDib(TSpan dib, uint32_t usage, bool decode, TDibInfo* info, const std::vector<QRgb>* logical) {
  return Decode(dib, nullptr, usage, decode, false, info, logical);
}

const std::vector<QRgb>& DefaultPalette() {
  // The 20 static colours of the default palette.
  static const std::vector<QRgb> pal = {
      qRgb(0, 0, 0),       qRgb(128, 0, 0),     qRgb(0, 128, 0),     qRgb(128, 128, 0),   qRgb(0, 0, 128),
      qRgb(128, 0, 128),   qRgb(0, 128, 128),   qRgb(192, 192, 192), qRgb(192, 220, 192), qRgb(166, 202, 240),
      qRgb(255, 251, 240), qRgb(160, 160, 164), qRgb(128, 128, 128), qRgb(255, 0, 0),     qRgb(0, 255, 0),
      qRgb(255, 255, 0),   qRgb(0, 0, 255),     qRgb(255, 0, 255),   qRgb(0, 255, 255),   qRgb(255, 255, 255)};
  return pal;
}

QImage DecodeBitmap16(TSpan bm, bool decode, int* rowsPresent) {
  // Type(2) Width(2) Height(2) WidthBytes(2) Planes(1) BitsPixel(1) Bits
  const int64_t w = bm.I16(2), h = bm.I16(4), widthBytes = bm.I16(6);
  const int planes = bm.U8(8), bpp = bm.U8(9);
  // Each side must be positive and within dib::kMaxSide, and the area within dib::kMaxPixels. The
  // area is computed in 64 bits, so it cannot overflow.
  if (w <= 0 || h <= 0 || widthBytes <= 0 || w > dib::kMaxSide || h > dib::kMaxSide || w * h > dib::kMaxPixels)
    Damaged("bitmap has a bad size");
  if (planes != 1 || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
    Damaged("bitmap format is not supported");
  // Example: w 10 at 4 bpp needs 40 bits, or 5 bytes, so WidthBytes 4 is rejected.
  if (widthBytes * 8 < w * bpp) Damaged("bitmap rows are too short");
  // Writers align rows to four bytes in WidthBytes but store them two-byte
  // aligned: the bits may end before the last rows. The rows whose pixels
  // are there draw, as GDI draws them.
  const int64_t used = (w * bpp + 7) / 8;
  const int64_t bytes = static_cast<int64_t>(bm.Size()) - 10;
  // Only the last row needs just `used` bytes rather than WidthBytes. Example: w 10 at 24 bpp
  // gives used 30; with WidthBytes 32, h 5 and 126 bytes of bits, rows = min(5, (126 - 30) / 32 +
  // 1) = 4.
  const int64_t rows = bytes < used ? 0 : std::min<int64_t>(h, (bytes - used) / widthBytes + 1);
  if (rows == 0) Damaged("bitmap has no whole row");
  if (rowsPresent) *rowsPresent = static_cast<int>(rows);
  if (!decode) return QImage();
  QImage img(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);
  // A failed allocation returns the null image.
  if (img.isNull()) return img;
  img.fill(Qt::black);  // rows past the bits: zero bits
  for (int y = 0; y < rows; ++y) {
    const uint8_t* src = bm.Data() + 10 + static_cast<size_t>(widthBytes) * y;
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      int v;
      switch (bpp) {
        case 1:
          // One-bit pixels are read most significant bit first. Four-bit pixels take the high
          // nibble first, and the factor 17 maps 0..15 onto 0..255 (15 * 17 = 255).
          v = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
          line[x] = qRgb(v, v, v);
          break;
        case 4:
          v = ((src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15) * 17;
          line[x] = qRgb(v, v, v);
          break;
        case 8: line[x] = qRgb(src[x], src[x], src[x]); break;
        case 16: {  // 5-5-5
          const int p = src[x * 2] | (src[x * 2 + 1] << 8);
          // Each 5-bit field is stretched to 8 bits, so 31 becomes 255. The top bit of the word is
          // ignored.
          line[x] = qRgb(((p >> 10) & 31) * 255 / 31, ((p >> 5) & 31) * 255 / 31, (p & 31) * 255 / 31);
          break;
        }
        // The bytes are stored blue, green, red.
        case 24: line[x] = qRgb(src[x * 3 + 2], src[x * 3 + 1], src[x * 3]); break;
        // This is the 32 bpp case; the fourth byte is ignored.
        default: line[x] = qRgb(src[x * 4 + 2], src[x * 4 + 1], src[x * 4]); break;
      }
    }
  }
  return img;
}

std::vector<QRgb> PaletteEntries(TSpan r, uint64_t at, uint64_t count) {
  // The cap keeps count * 4 small before Need checks that the entries lie inside the span.
  if (count > 65536) Damaged("palette has too many entries");
  r.Need(at, count * 4, "palette entries");
  std::vector<QRgb> pal(static_cast<size_t>(count));
  // Each entry is four bytes; the flags byte at +3 is ignored.
  for (uint64_t i = 0; i < count; ++i) pal[i] = qRgb(r.U8(at + i * 4), r.U8(at + i * 4 + 1), r.U8(at + i * 4 + 2));
  return pal;
}

}  // namespace metafile
