#include "graphics/metafile_dib.h"

#include <QByteArray>
#include <vector>

namespace metafile {
namespace {

enum : uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_JPEG = 4, BI_PNG = 5 };

// One colour channel taken out of a pixel by its mask and stretched to 0..255.
struct TChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  void Set(uint32_t m) {
    mask = m;
    shift = 0;
    bits = 0;
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
  }
  int Get(uint32_t px) const {
    if (!mask) return 0;
    uint32_t v = (px & mask) >> shift;
    uint32_t max = bits >= 32 ? 0xffffffffu : ((1u << bits) - 1);
    if (!max) return 0;
    return static_cast<int>((static_cast<uint64_t>(v) * 255 + max / 2) / max);
  }
};

// RLE-compressed rows into an index buffer (bottom-up, like the file).
// Damaged codes stop the decoding; pixels not reached stay at index 0.
void DecodeRle(TSpan bits, bool four, int64_t w, int64_t h, std::vector<uint8_t>& out) {
  out.assign(static_cast<size_t>(w * h), 0);
  int64_t x = 0, y = 0;
  size_t i = 0;
  const size_t n = bits.Size();
  const uint8_t* p = bits.Data();
  auto put = [&](uint8_t v) {
    if (x < w && y < h) out[static_cast<size_t>(y * w + x)] = v;
    ++x;
  };
  while (i + 1 < n && y < h) {
    uint8_t count = p[i], code = p[i + 1];
    i += 2;
    if (count) {
      for (int k = 0; k < count; ++k) put(four ? ((k & 1) ? (code & 15) : (code >> 4)) : code);
    } else if (code == 0) {
      x = 0;
      ++y;
    } else if (code == 1) {
      return;
    } else if (code == 2) {
      if (i + 1 >= n) return;
      x += p[i];
      y += p[i + 1];
      i += 2;
    } else {
      size_t bytes = four ? (code + 1) / 2 : code;
      if (i + bytes > n) return;
      for (int k = 0; k < code; ++k) {
        uint8_t b = four ? p[i + k / 2] : p[i + k];
        put(four ? ((k & 1) ? (b & 15) : (b >> 4)) : b);
      }
      i += (bytes + 1) & ~size_t(1);
    }
  }
}

}  // namespace

namespace {
QImage Decode(TSpan bmi, const TSpan* givenBits, uint32_t usage, bool decode, bool alpha, TDibInfo* info,
              const std::vector<QRgb>* logical) {
  if (bmi.Size() < 4) Damaged("bitmap header missing");
  const uint32_t hdr = bmi.U32(0);
  TDibInfo d;
  uint64_t pos = hdr;
  uint32_t clrUsed = 0;
  TChannel r, g, b, a;
  bool core = false;
  if (hdr == 12) {
    core = true;
    d.width = bmi.U16(4);
    d.height = bmi.U16(6);
    if (bmi.U16(8) != 1) Damaged("bitmap plane count is not 1");
    d.bitCount = bmi.U16(10);
  } else if (hdr >= 40 && hdr <= 124 && hdr % 4 == 0) {
    bmi.Need(0, hdr, "bitmap header");
    d.width = bmi.I32(4);
    int64_t h = bmi.I32(8);
    d.topDown = h < 0;
    d.height = h < 0 ? -h : h;
    d.bitCount = bmi.U16(14);
    d.compression = bmi.U32(16);
    clrUsed = bmi.U32(32);
    if (d.compression == BI_BITFIELDS || d.compression == 6 /* BI_ALPHABITFIELDS */) {
      if (d.bitCount != 16 && d.bitCount != 32) Damaged("bit fields on a bitmap that is not 16 or 32 bits");
      uint64_t at = hdr >= 52 ? 40 : hdr;
      if (hdr < 52) pos += d.compression == 6 ? 16 : 12;
      r.Set(bmi.U32(at));
      g.Set(bmi.U32(at + 4));
      b.Set(bmi.U32(at + 8));
      if (hdr >= 56 || d.compression == 6) a.Set(bmi.U32(at + 12));
      d.compression = BI_BITFIELDS;
    }
  } else {
    Damaged(Format("bitmap header size %u is unknown", hdr));
  }
  if (d.compression > BI_PNG) Damaged("bitmap compression is unknown");
  const bool embedded = d.compression == BI_JPEG || d.compression == BI_PNG;
  if (!embedded) {
    if (d.bitCount != 1 && d.bitCount != 4 && d.bitCount != 8 && d.bitCount != 16 && d.bitCount != 24 &&
        d.bitCount != 32)
      Damaged(Format("bitmap bit depth %d is not supported", d.bitCount));
    if ((d.compression == BI_RLE8 && d.bitCount != 8) || (d.compression == BI_RLE4 && d.bitCount != 4))
      Damaged("bitmap compression does not fit its bit depth");
    if ((d.compression == BI_RLE8 || d.compression == BI_RLE4) && d.topDown)
      Damaged("compressed bitmap cannot be top-down");
  }
  if (d.width <= 0 || d.height <= 0) Damaged("bitmap has no pixels");
  if (d.width > kMaxDibSide || d.height > kMaxDibSide || d.width * d.height > kMaxDibPixels)
    Damaged("bitmap is too large");

  // Colour table.
  uint64_t entries = 0;
  if (d.bitCount <= 8 && !embedded) {
    entries = clrUsed ? clrUsed : (1u << d.bitCount);
    if (entries > 256) Damaged("bitmap colour table is too large");
  } else if (!core) {
    if (clrUsed > 256) Damaged("bitmap colour table is too large");
    entries = clrUsed;  // an optional table for palette devices; skipped
  }
  const uint64_t entrySize = usage == DIB_PAL_COLORS ? 2 : usage == DIB_PAL_INDICES ? 0 : core ? 3 : 4;
  const uint64_t tableBytes = entries * entrySize;
  bmi.Need(pos, tableBytes, "bitmap colour table");
  std::vector<QRgb> palette(256, qRgb(0, 0, 0));
  if (d.bitCount <= 8) {
    // Palette entries: colours, or indices into the logical palette (a
    // missing one stands for the 20 colours of the default palette).
    const std::vector<QRgb>& pal = logical && !logical->empty() ? *logical : DefaultPalette();
    for (uint64_t k = 0; k < entries; ++k) {
      if (entrySize >= 3) {
        uint64_t o = pos + k * entrySize;
        palette[k] = qRgb(bmi.U8(o + 2), bmi.U8(o + 1), bmi.U8(o));
      } else {
        const uint64_t index = entrySize == 2 ? bmi.U16(pos + k * 2) : k;
        palette[k] = pal[static_cast<size_t>(index % pal.size())];
      }
    }
  }
  pos += tableBytes;
  d.headerAndPalette = pos;
  if (info) *info = d;
  const TSpan bits = givenBits ? *givenBits : bmi.From(pos, "bitmap pixels");

  // Pixels.
  const uint64_t stride = ((static_cast<uint64_t>(d.width) * d.bitCount + 31) / 32) * 4;
  if (d.compression == BI_RGB || d.compression == BI_BITFIELDS) {
    const uint64_t need = CheckedMulAdd(stride, d.height, 0, "bitmap");
    if (bits.Size() < need) Damaged("bitmap pixels are cut short");
  } else if (embedded) {
    if (bits.Size() < 4) Damaged("embedded picture in a bitmap is empty");
  }
  if (!decode) return QImage();

  if (embedded) {
    QImage img = QImage::fromData(QByteArray::fromRawData(reinterpret_cast<const char*>(bits.Data()),
                                                          static_cast<qsizetype>(bits.Size())));
    if (img.isNull() || img.width() > kMaxDibSide || img.height() > kMaxDibSide) return QImage();
    return img.convertToFormat(QImage::Format_ARGB32);
  }

  const int w = static_cast<int>(d.width), h = static_cast<int>(d.height);
  QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (img.isNull()) return img;

  if (d.compression == BI_RLE8 || d.compression == BI_RLE4) {
    std::vector<uint8_t> idx;
    DecodeRle(bits, d.compression == BI_RLE4, d.width, d.height, idx);
    for (int y = 0; y < h; ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(h - 1 - y));
      const uint8_t* src = idx.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) line[x] = palette[src[x]];
    }
    return img;
  }

  if (d.compression == BI_RGB && d.bitCount == 16) {
    r.Set(0x7c00);
    g.Set(0x03e0);
    b.Set(0x001f);
  }
  const bool fields = d.bitCount == 16 || (d.bitCount == 32 && d.compression == BI_BITFIELDS);
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = bits.Data() + static_cast<size_t>(stride) * (d.topDown ? y : h - 1 - y);
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      QRgb c;
      switch (d.bitCount) {
        case 1: c = palette[(src[x >> 3] >> (7 - (x & 7))) & 1]; break;
        case 4: c = palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]; break;
        case 8: c = palette[src[x]]; break;
        case 24: c = qRgb(src[x * 3 + 2], src[x * 3 + 1], src[x * 3]); break;
        default: {
          uint32_t px = d.bitCount == 16 ? static_cast<uint32_t>(src[x * 2] | (src[x * 2 + 1] << 8))
                                         : static_cast<uint32_t>(src[x * 4]) | (src[x * 4 + 1] << 8) |
                                               (src[x * 4 + 2] << 16) | (static_cast<uint32_t>(src[x * 4 + 3]) << 24);
          if (fields) {
            c = qRgba(r.Get(px), g.Get(px), b.Get(px), a.mask && alpha ? a.Get(px) : 255);
          } else {
            c = qRgba((px >> 16) & 255, (px >> 8) & 255, px & 255, alpha ? (px >> 24) & 255 : 255);
          }
        }
      }
      line[x] = c;
    }
  }
  if (alpha) {
    // Premultiplied in the file (as AlphaBlend wants it): undo for ARGB32.
    return img.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied)
               ? img.convertToFormat(QImage::Format_ARGB32)
               : img;
  }
  return img;
}

}  // namespace

QImage DecodeDib(TSpan bmi, TSpan bits, uint32_t usage, bool decode, bool alpha, TDibInfo* info,
                 const std::vector<QRgb>* logical) {
  return Decode(bmi, &bits, usage, decode, alpha, info, logical);
}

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

QImage DecodeBitmap16(TSpan bm, bool decode) {
  // Type(2) Width(2) Height(2) WidthBytes(2) Planes(1) BitsPixel(1) Bits
  const int64_t w = bm.I16(2), h = bm.I16(4), widthBytes = bm.I16(6);
  const int planes = bm.U8(8), bpp = bm.U8(9);
  if (w <= 0 || h <= 0 || widthBytes <= 0 || w > kMaxDibSide || h > kMaxDibSide || w * h > kMaxDibPixels)
    Damaged("bitmap has a bad size");
  if (planes != 1 || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32))
    Damaged("bitmap format is not supported");
  if (widthBytes * 8 < w * bpp) Damaged("bitmap rows are too short");
  bm.Need(10, static_cast<uint64_t>(widthBytes) * h, "bitmap pixels");
  if (!decode) return QImage();
  QImage img(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);
  if (img.isNull()) return img;
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = bm.Data() + 10 + static_cast<size_t>(widthBytes) * y;
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      int v;
      switch (bpp) {
        case 1: v = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0; line[x] = qRgb(v, v, v); break;
        case 4: v = ((src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15) * 17; line[x] = qRgb(v, v, v); break;
        case 8: line[x] = qRgb(src[x], src[x], src[x]); break;
        case 24: line[x] = qRgb(src[x * 3 + 2], src[x * 3 + 1], src[x * 3]); break;
        default: line[x] = qRgb(src[x * 4 + 2], src[x * 4 + 1], src[x * 4]); break;
      }
    }
  }
  return img;
}

}  // namespace metafile
