/*
 * Decodes device-independent bitmaps. ReadHeader parses and checks the info header, the bit-field
 * masks and where the colour table and pixels lie, giving a THeader. Check adds a bounds check on
 * the pixel bytes. Decode runs Check, builds the palette, then fills an ARGB32 QImage row by row
 * or through DecodeRle, applies an icon's AND mask and picks ARGB32 or RGB32. The code after each
 * reader Fail assumes that Fail does not return; Pixels is called by both Check and Decode and
 * gives the same bytes each time.
 */
#include "graphics/dib.h"

#include <QByteArray>
#include <algorithm>
#include <bit>

namespace dib {

namespace {

// One channel of a bit-field pixel, scaled to 0..255.
struct TChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // shift is the lowest set bit of the mask and bits is the length of the run above it; mask
  // 0x07E0 gives shift 5 and bits 6.
  explicit TChannel(uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    bits = std::countr_one(m >> shift);  // the contiguous run from the lowest bit
  }
  uint32_t Get(uint32_t px, uint32_t none) const {
    if (!bits) return none;
    uint32_t v = (px & mask) >> shift;
    // This drops mask bits above the contiguous run, which bits does not count.
    if (bits < 32) v &= (uint32_t{1} << bits) - 1;
    // Eight or more bits keep their top eight. Narrower values are scaled with rounding, so a
    // 5-bit 31 gives (31*255+15)/31 = 255 and a 5-bit 16 gives 4095/31 = 132.
    if (bits >= 8) return v >> (bits - 8);
    return static_cast<uint32_t>((uint64_t{v} * 255 + ((uint64_t{1} << bits) - 1) / 2) / ((uint64_t{1} << bits) - 1));
  }
};

constexpr QRgb kBlack = 0xFF000000u;

bool Embedded(const THeader& h) { return h.compression == kJPEG || h.compression == kPNG; }

uint64_t Stride(const THeader& h) {
  // Rows are padded to whole 32-bit words; width 3 at 24 bits gives (72+31)/32*4 = 12 bytes.
  return (uint64_t{static_cast<uint32_t>(h.width)} * static_cast<uint32_t>(h.bitCount) + 31) / 32 * 4;
}

// The pixel bytes: a block of their own, or the part of `dib` after the
// header and colour table (or at the given offset).
TByteReader Pixels(const TByteReader& dib, const THeader& h, const TOptions& o) {
  if (o.pixels) return *o.pixels;
  // A pixelOffset of 0 means the pixels follow the colour table.
  uint64_t start = o.pixelOffset ? o.pixelOffset : h.pixelStart;
  // A start at or past the end fails, so an empty pixel block is refused.
  if (start >= dib.Size()) dib.Fail("bitmap pixels are missing");
  return dib.From(start, "bitmap pixels");
}

// Paints the background with palette entry 0 and then follows the codes. put drops pixels outside
// the picture but still moves x, so a run past the right edge is cut off rather than wrapped.
void DecodeRle(const TByteReader& bits, const THeader& h, const std::vector<QRgb>& palette, bool lenient,
               QImage& image) {
  const bool four = h.compression == kRLE4;
  auto colour = [&](uint32_t index) { return index < palette.size() ? palette[index] : kBlack; };
  image.fill(colour(0));
  uint64_t pos = 0;
  int64_t x = 0, y = 0;  // y counts rows from the bottom of the picture
  auto put = [&](uint32_t index) {
    if (x < h.width && y < h.height)
      reinterpret_cast<QRgb*>(image.scanLine(h.height - 1 - static_cast<int>(y)))[x] = colour(index);
    ++x;
  };
  // A lenient decoder stops where the codes run out; a strict one fails.
  auto has = [&](uint64_t n) {
    if (bits.Has(pos, n)) return true;
    if (!lenient) bits.Fail("run-length codes");
    return false;
  };
  for (;;) {
    // A move past the top row also ends decoding here.
    if (y >= h.height || !has(2)) return;  // everything drawable is drawn
    uint8_t count = bits.U8(pos), value = bits.U8(pos + 1);
    pos += 2;
    if (count > 0) {  // a run of one value (two alternating ones for RLE4)
      // RLE4 alternates the high and low nibble; count 5 with 0x12 gives 1,2,1,2,1.
      for (int i = 0; i < count; ++i) put(four ? (i % 2 ? value & 15 : value >> 4) : value);
    } else if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // move right and up
      if (!has(2)) return;
      x += bits.U8(pos);
      y += bits.U8(pos + 1);
      pos += 2;
    } else {  // literal pixels, padded to a whole 16-bit word
      uint64_t count = four ? (value + 1u) / 2 : value;
      if (!has(count)) return;
      for (int i = 0; i < value; ++i) {
        uint8_t b = bits.U8(pos + (four ? i / 2 : i));
        put(four ? (i % 2 ? b & 15 : b >> 4) : b);
      }
      pos += (count + 1) & ~uint64_t{1};
    }
  }
}

}  // namespace

THeader ReadHeader(const TByteReader& dib, const TOptions& o) {
  THeader h;
  h.headerSize = dib.U32(0);
  int64_t width, height;
  uint32_t planes, used = 0;
  // A core header has unsigned 16-bit sizes and 3-byte palette entries.
  if (h.headerSize == 12) {  // OS/2 core header
    width = dib.U16(4);
    height = dib.U16(6);
    planes = dib.U16(8);
    h.bitCount = dib.U16(10);
    h.paletteEntrySize = 3;
  } else if (h.headerSize >= 16 && h.headerSize <= 1024) {
    // The whole declared header must be present before fields up to offset 52 are read from it.
    dib.Need(0, h.headerSize, "bitmap header");
    width = dib.I32(4);
    height = dib.I32(8);
    planes = dib.U16(12);
    h.bitCount = dib.U16(14);
    // A 16-byte header has no compression field.
    h.compression = h.headerSize >= 20 ? dib.U32(16) : kRGB;
    used = h.headerSize >= 36 ? dib.U32(32) : 0;
    // OS/2 2.x headers number their compressions differently (3 is Huffman).
    if (h.headerSize == 64 && h.compression >= kBitfields) dib.Fail("bitmap compression is unknown");
  } else {
    dib.Fail("bitmap header size is unknown");
  }
  if (planes != 1) dib.Fail("bitmap plane count is not 1");
  if (width <= 0 || height == 0) dib.Fail("bitmap has no pixels");
  if (height < 0) {
    h.topDown = true;
    height = -height;  // int32 source: no overflow in 64 bits
  }
  if (o.icon) {
    // An icon's stored height covers the picture and its AND mask, so it must split evenly.
    if (height % 2 != 0 || h.topDown) dib.Fail("icon bitmap height is odd");
    height /= 2;
  }
  // Each side is at most 32768 here, so the 64-bit product cannot overflow.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) dib.Fail("bitmap is too large");
  h.width = static_cast<int>(width);
  h.height = static_cast<int>(height);

  switch (h.compression) {
    case kRGB:
      if (h.bitCount != 1 && h.bitCount != 2 && h.bitCount != 4 && h.bitCount != 8 && h.bitCount != 16 &&
          h.bitCount != 24 && h.bitCount != 32)
        dib.Fail("bitmap bit depth is not supported");
      break;
    case kRLE8:
    case kRLE4:
      if (h.bitCount != (h.compression == kRLE8 ? 8 : 4)) dib.Fail("bitmap compression does not fit its bit depth");
      if (h.topDown || o.icon) dib.Fail("compressed bitmap cannot be top-down");
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (h.bitCount != 16 && h.bitCount != 32) dib.Fail("bit fields on a bitmap that is not 16 or 32 bits");
      break;
    case kJPEG:
    case kPNG:
      // Embedded pictures are accepted only when the caller allows them, and never for icons.
      if (o.embedded && !o.icon) break;
      [[fallthrough]];
    default: dib.Fail("bitmap compression is unknown");
  }

  uint64_t after = h.headerSize;
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    h.hasMasks = true;
    // V4 and V5 headers hold the masks at offset 40, and headers of 56 bytes or more also hold an
    // alpha mask.
    if (h.headerSize >= 52) {
      for (int i = 0; i < 3; ++i) h.masks[i] = dib.U32(40 + 4 * i);
      if (h.headerSize >= 56) h.masks[3] = dib.U32(52);
    } else {
      // The masks follow a short header.
      int n = h.compression == kAlphaBitfields ? 4 : 3;
      // The masks count as left out when the pixel offset points into the space they would fill.
      if (!o.pixels && o.pixelOffset != 0 && o.pixelOffset < after + 4 * static_cast<uint64_t>(n)) {
        // Some writers leave the masks out and start the pixels right after
        // the header: take the usual 5-6-5 and 8-8-8 layouts.
        if (h.bitCount == 16)
          h.masks[0] = 0xF800, h.masks[1] = 0x07E0, h.masks[2] = 0x001F;
        else
          h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
      } else {
        for (int i = 0; i < n; ++i) h.masks[i] = dib.U32(after + 4 * i);
        after += 4 * static_cast<uint64_t>(n);
      }
    }
  } else if (h.bitCount == 16) {
    // Without bit fields, 16-bit pixels are 5-5-5.
    h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
  } else if (h.bitCount == 32) {
    h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
    if (o.icon) h.masks[3] = 0xFF000000;  // icons keep their alpha in the fourth byte
  }

  if (h.bitCount <= 8 && !Embedded(h)) {
    uint32_t full = uint32_t{1} << h.bitCount;
    const bool implied = used == 0 && h.headerSize != 12;
    // A count of 0 means the full table, and a core header always has the full table; 4 bits gives
    // 16 entries.
    if (h.headerSize == 12 || used == 0) used = full;
    if (used > 256) dib.Fail("bitmap colour table is too large");
    if (implied && o.shortTable && o.pixels && o.colours == TColourTable::kRgb && h.compression == kRGB) {
      // The table is cut to the whole entries that fit after the header; 40 bytes of 4-byte
      // entries leave 10.
      const uint64_t room = dib.Size() > after ? (dib.Size() - after) / h.paletteEntrySize : 0;
      used = static_cast<uint32_t>(std::min<uint64_t>(used, room));
    }
    h.paletteEntries = used;
  } else {
    // A colour table may still be there, as a hint for palette devices.
    if (used > 256) {
      // For an icon the table would shift the pixels, so it cannot be skipped.
      if (o.icon) dib.Fail("bitmap colour table is too large");  // it would move the pixels
      used = 0;
    }
    h.paletteEntries = used;
  }
  // Palette indices take 2 bytes each, and kNone stores no table bytes.
  h.paletteEntrySize = o.colours == TColourTable::kPaletteIndices ? 2
                       : o.colours == TColourTable::kNone         ? 0
                                                                  : h.paletteEntrySize;
  h.paletteOffset = after;
  const uint64_t table = uint64_t{h.paletteEntries} * h.paletteEntrySize;
  dib.Need(h.paletteOffset, table, "bitmap colour table");
  h.pixelStart = h.paletteOffset + table;
  return h;
}

THeader Check(const TByteReader& dib, const TOptions& o) {
  const THeader h = ReadHeader(dib, o);
  const TByteReader bits = Pixels(dib, h, o);
  if (Embedded(h)) {
    // Run-length pixels are checked only for starting inside the bytes, through Pixels.
    if (bits.Size() < 4) dib.Fail("embedded picture in a bitmap is empty");
  } else if (h.compression != kRLE8 && h.compression != kRLE4) {
    bits.Need(0, Stride(h) * static_cast<uint64_t>(h.height), "bitmap pixels");
  }
  return h;
}

QImage Decode(const TByteReader& dib, const TOptions& o) {
  const THeader h = Check(dib, o);
  const TByteReader bits = Pixels(dib, h, o);

  if (Embedded(h)) {
    // The embedded picture is handed to Qt's decoders, with the reader's bytes wrapped rather than
    // copied.
    QImage img = QImage::fromData(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bits.Data()), static_cast<qsizetype>(bits.Size())));
    if (img.isNull() || img.width() > kMaxSide || img.height() > kMaxSide) return QImage();
    return img.convertToFormat(QImage::Format_ARGB32);
  }

  std::vector<QRgb> palette;
  // Tables of deeper bitmaps are only hints, so they are not read.
  for (uint32_t i = 0; i < h.paletteEntries && h.bitCount <= 8; ++i) {
    uint64_t at = h.paletteOffset + uint64_t{i} * h.paletteEntrySize;
    if (o.colours == TColourTable::kRgb) {
      palette.push_back(qRgb(dib.U8(at + 2), dib.U8(at + 1), dib.U8(at)));
    } else if (o.palette && !o.palette->empty()) {
      uint32_t index = o.colours == TColourTable::kPaletteIndices ? dib.U16(at) : i;
      // An index past the given palette wraps round, and the colour is forced opaque.
      palette.push_back((*o.palette)[index % o.palette->size()] | kBlack);
    } else {
      // Indices into a palette we were not given: a grey ramp.
      int v = static_cast<int>(h.paletteEntries > 1 ? i * 255 / (h.paletteEntries - 1) : 0);
      palette.push_back(qRgb(v, v, v));
    }
  }
  auto colour = [&](uint32_t index) { return index < palette.size() ? palette[index] : kBlack; };

  const uint64_t stride = Stride(h);
  QImage image(h.width, h.height, QImage::Format_ARGB32);
  if (image.isNull()) dib.Fail("bitmap does not fit in memory");

  bool alpha = false;
  if (h.compression == kRLE8 || h.compression == kRLE4) {
    DecodeRle(bits, h, palette, o.lenientRle, image);
  } else {
    uint32_t alphaMask = 0;
    if (o.alpha == TAlpha::kFromMasks) alphaMask = h.masks[3];
    // Premultiplied alpha comes from the bit-field mask, or from the fourth byte of a plain 32-bit
    // pixel; 16-bit pixels without masks get none.
    if (o.alpha == TAlpha::kPremultiplied) alphaMask = h.hasMasks ? h.masks[3] : h.bitCount == 32 ? 0xFF000000u : 0;
    const TChannel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alphaCh(alphaMask);
    bool anyAlpha = false;
    for (int row = 0; row < h.height; ++row) {
      const uint8_t* src = bits.Data() + stride * static_cast<uint64_t>(row);
      // Bottom-up files store the lowest row first.
      int y = h.topDown ? row : h.height - 1 - row;
      QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < h.width; ++x) {
        QRgb px;
        switch (h.bitCount) {
          // The first pixel is in the highest bit of the byte.
          case 1: px = colour((src[x >> 3] >> (7 - (x & 7))) & 1); break;
          case 2: px = colour((src[x >> 2] >> (6 - 2 * (x & 3))) & 3); break;
          case 4: px = colour((src[x >> 1] >> (x & 1 ? 0 : 4)) & 15); break;
          case 8: px = colour(src[x]); break;
          case 24: px = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
          default: {
            uint32_t v = h.bitCount == 16 ? bytes::LoadLe16(src + 2 * x) : bytes::LoadLe32(src + 4 * x);
            // Without an alpha mask, every pixel is opaque.
            uint32_t a = alphaCh.Get(v, 255);
            if (alphaMask && a) anyAlpha = true;
            px = qRgba(red.Get(v, 0), green.Get(v, 0), blue.Get(v, 0), a);
          }
        }
        out[x] = px;
      }
    }
    if (o.alpha == TAlpha::kPremultiplied && alphaMask) {
      // As AlphaBlend wants it: undo the multiplication for ARGB32.
      image.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
      return image.convertToFormat(QImage::Format_ARGB32);
    }
    // A picture whose alpha is zero everywhere is meant opaque.
    alpha = alphaMask && anyAlpha;
    if (alphaMask && !anyAlpha)
      for (int y = 0; y < h.height; ++y) {
        QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < h.width; ++x) out[x] |= kBlack;
      }
  }

  if (o.icon) {
    const uint64_t maskStart = stride * static_cast<uint64_t>(h.height);
    // The AND mask has 1 bit per pixel with rows padded to 4 bytes, so width 16 gives 4 bytes a
    // row. It starts right after the pixels.
    const uint64_t maskStride = (uint64_t{static_cast<uint32_t>(h.width)} + 31) / 32 * 4;
    bits.Need(maskStart, maskStride * static_cast<uint64_t>(h.height), "icon mask");
    // A picture with its own alpha ignores the mask, but the mask must still be present.
    if (!alpha) {
      for (int row = 0; row < h.height; ++row) {
        const uint8_t* src = bits.Data() + maskStart + maskStride * static_cast<uint64_t>(row);
        // Mask rows are bottom-up, since icons cannot be top-down.
        QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(h.height - 1 - row));
        for (int x = 0; x < h.width; ++x)
          if ((src[x >> 3] >> (7 - (x & 7))) & 1) out[x] = 0;  // transparent
      }
      alpha = true;
    }
  }
  // Pictures without transparency are returned as RGB32.
  return alpha ? image : image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace dib
