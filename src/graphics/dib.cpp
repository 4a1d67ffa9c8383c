#include "graphics/dib.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "core/errors.h"

namespace dib {

// ---------------------------------------------------------------- reader

void TByteReader::Fail() const { throw EInvalidGraphic(FError); }

void TByteReader::Need(uint64_t offset, uint64_t length) const {
  if (!Has(offset, length)) Fail();
}

uint8_t TByteReader::U8(uint64_t offset) const {
  Need(offset, 1);
  return FData[offset];
}

uint16_t TByteReader::U16(uint64_t offset) const {
  Need(offset, 2);
  return static_cast<uint16_t>(FData[offset] | (FData[offset + 1] << 8));
}

uint32_t TByteReader::U32(uint64_t offset) const {
  Need(offset, 4);
  return uint32_t{FData[offset]} | (uint32_t{FData[offset + 1]} << 8) |
         (uint32_t{FData[offset + 2]} << 16) | (uint32_t{FData[offset + 3]} << 24);
}

uint32_t TByteReader::U32BE(uint64_t offset) const {
  Need(offset, 4);
  return (uint32_t{FData[offset]} << 24) | (uint32_t{FData[offset + 1]} << 16) |
         (uint32_t{FData[offset + 2]} << 8) | uint32_t{FData[offset + 3]};
}

TByteReader TByteReader::Sub(uint64_t offset, uint64_t length) const {
  Need(offset, length);
  return TByteReader(FData + offset, static_cast<size_t>(length), FError);
}

// ---------------------------------------------------------------- header

namespace {

constexpr uint32_t kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// One channel of a bit-field pixel, scaled to 0..255.
struct TChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit TChannel(uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    bits = std::countr_one(m >> shift);  // the contiguous run from the lowest bit
  }
  uint32_t Get(uint32_t px, uint32_t none) const {
    if (!bits) return none;
    uint32_t v = (px & mask) >> shift;
    if (bits < 32) v &= (uint32_t{1} << bits) - 1;
    if (bits >= 8) return v >> (bits - 8);
    return static_cast<uint32_t>((uint64_t{v} * 255 + ((uint64_t{1} << bits) - 1) / 2) /
                                 ((uint64_t{1} << bits) - 1));
  }
};

}  // namespace

THeader ReadHeader(const TByteReader& dib, bool icon, uint64_t pixelOffset) {
  THeader h;
  h.headerSize = dib.U32(0);
  int64_t width, height;
  uint32_t planes, used = 0;
  if (h.headerSize == 12) {  // OS/2 core header
    width = dib.U16(4);
    height = dib.U16(6);
    planes = dib.U16(8);
    h.bitCount = dib.U16(10);
    h.paletteEntrySize = 3;
  } else if (h.headerSize >= 16 && h.headerSize <= 1024) {
    dib.Need(0, h.headerSize);
    width = dib.I32(4);
    height = dib.I32(8);
    planes = dib.U16(12);
    h.bitCount = dib.U16(14);
    h.compression = h.headerSize >= 20 ? dib.U32(16) : kRGB;
    used = h.headerSize >= 36 ? dib.U32(32) : 0;
    // OS/2 2.x headers number their compressions differently (3 is Huffman).
    if (h.headerSize == 64 && h.compression >= kBitfields) dib.Fail();
  } else {
    dib.Fail();
  }
  if (planes != 1 || width <= 0 || height == 0) dib.Fail();
  if (height < 0) {
    h.topDown = true;
    height = -height;  // int32 source: no overflow in 64 bits
  }
  if (icon) {
    if (height % 2 != 0 || h.topDown) dib.Fail();
    height /= 2;
  }
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) dib.Fail();
  h.width = static_cast<int>(width);
  h.height = static_cast<int>(height);

  switch (h.compression) {
    case kRGB:
      if (h.bitCount != 1 && h.bitCount != 2 && h.bitCount != 4 && h.bitCount != 8 &&
          h.bitCount != 16 && h.bitCount != 24 && h.bitCount != 32)
        dib.Fail();
      break;
    case kRLE8:
      if (h.bitCount != 8 || h.topDown || icon) dib.Fail();
      break;
    case kRLE4:
      if (h.bitCount != 4 || h.topDown || icon) dib.Fail();
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (h.bitCount != 16 && h.bitCount != 32) dib.Fail();
      break;
    default:  // JPEG or PNG inside a bitmap, and anything unknown
      dib.Fail();
  }

  uint64_t after = h.headerSize;
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    h.hasMasks = true;
    if (h.headerSize >= 52) {
      for (int i = 0; i < 3; ++i) h.masks[i] = dib.U32(40 + 4 * i);
      if (h.headerSize >= 56) h.masks[3] = dib.U32(52);
    } else {
      // The masks follow a short header.
      int n = h.compression == kAlphaBitfields ? 4 : 3;
      if (pixelOffset != 0 && pixelOffset < after + 4 * static_cast<uint64_t>(n)) {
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
    h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
  } else if (h.bitCount == 32) {
    h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
    if (icon) h.masks[3] = 0xFF000000;  // icons keep their alpha in the fourth byte
  }

  if (h.bitCount <= 8) {
    uint32_t full = uint32_t{1} << h.bitCount;
    if (h.headerSize == 12) used = full;
    if (used == 0) used = full;
    if (used > 256) dib.Fail();
    h.paletteEntries = used;
  } else {
    // A colour table may still be there, as a hint for palette devices.
    if (used > 256) {
      if (icon) dib.Fail();  // it would move the pixels
      used = 0;
    }
    h.paletteEntries = used;
  }
  h.paletteOffset = after;
  dib.Need(h.paletteOffset, uint64_t{h.paletteEntries} * h.paletteEntrySize);
  return h;
}

// ---------------------------------------------------------------- pixels

namespace {

constexpr QRgb kBlack = 0xFF000000u;

void DecodeRle(const TByteReader& dib, uint64_t start, const THeader& h,
               const std::vector<QRgb>& palette, QImage& image) {
  const bool four = h.compression == kRLE4;
  auto colour = [&](uint32_t index) { return index < palette.size() ? palette[index] : kBlack; };
  const QRgb background = colour(0);
  image.fill(background);
  uint64_t pos = start;
  int64_t x = 0, y = 0;  // y counts rows from the bottom of the picture
  auto put = [&](uint32_t index) {
    if (x < h.width && y < h.height)
      reinterpret_cast<QRgb*>(image.scanLine(h.height - 1 - static_cast<int>(y)))[x] = colour(index);
    ++x;
  };
  for (;;) {
    if (y >= h.height) return;  // everything drawable is drawn
    uint8_t count = dib.U8(pos), value = dib.U8(pos + 1);
    pos += 2;
    if (count > 0) {  // a run of one value (two alternating ones for RLE4)
      for (int i = 0; i < count; ++i) put(four ? (i % 2 ? value & 15 : value >> 4) : value);
    } else if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // move right and up
      x += dib.U8(pos);
      y += dib.U8(pos + 1);
      pos += 2;
    } else {  // literal pixels, padded to a whole 16-bit word
      uint64_t bytes = four ? (value + 1u) / 2 : value;
      dib.Need(pos, bytes);
      for (int i = 0; i < value; ++i) {
        uint8_t b = dib.U8(pos + (four ? i / 2 : i));
        put(four ? (i % 2 ? b & 15 : b >> 4) : b);
      }
      pos += (bytes + 1) & ~uint64_t{1};
    }
  }
}

}  // namespace

QImage Decode(const TByteReader& dib, uint64_t pixelOffset, bool icon) {
  const THeader h = ReadHeader(dib, icon, pixelOffset);

  std::vector<QRgb> palette;
  for (uint32_t i = 0; i < h.paletteEntries && h.bitCount <= 8; ++i) {
    uint64_t at = h.paletteOffset + uint64_t{i} * h.paletteEntrySize;
    palette.push_back(qRgb(dib.U8(at + 2), dib.U8(at + 1), dib.U8(at)));
  }
  auto colour = [&](uint32_t index) { return index < palette.size() ? palette[index] : kBlack; };

  uint64_t start = pixelOffset
                       ? pixelOffset
                       : h.paletteOffset + uint64_t{h.paletteEntries} * h.paletteEntrySize;
  if (start >= dib.Size()) dib.Fail();
  const uint64_t stride = (uint64_t{static_cast<uint32_t>(h.width)} * h.bitCount + 31) / 32 * 4;

  QImage image(h.width, h.height, QImage::Format_ARGB32);
  if (image.isNull()) dib.Fail();  // out of memory

  bool alpha = false;
  if (h.compression == kRLE8 || h.compression == kRLE4) {
    DecodeRle(dib, start, h, palette, image);
  } else {
    dib.Need(start, stride * static_cast<uint64_t>(h.height));
    const TChannel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alphaCh(h.masks[3]);
    bool anyAlpha = false;
    for (int row = 0; row < h.height; ++row) {
      const uint8_t* src = dib.Data() + start + stride * static_cast<uint64_t>(row);
      int y = h.topDown ? row : h.height - 1 - row;
      QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < h.width; ++x) {
        QRgb px;
        switch (h.bitCount) {
          case 1: px = colour((src[x >> 3] >> (7 - (x & 7))) & 1); break;
          case 2: px = colour((src[x >> 2] >> (6 - 2 * (x & 3))) & 3); break;
          case 4: px = colour((src[x >> 1] >> (x & 1 ? 0 : 4)) & 15); break;
          case 8: px = colour(src[x]); break;
          case 24: px = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
          default: {
            uint32_t v = h.bitCount == 16
                             ? uint32_t{src[2 * x]} | (uint32_t{src[2 * x + 1]} << 8)
                             : uint32_t{src[4 * x]} | (uint32_t{src[4 * x + 1]} << 8) |
                                   (uint32_t{src[4 * x + 2]} << 16) |
                                   (uint32_t{src[4 * x + 3]} << 24);
            uint32_t a = alphaCh.Get(v, 255);
            if (h.masks[3] && a) anyAlpha = true;
            px = qRgba(red.Get(v, 0), green.Get(v, 0), blue.Get(v, 0), a);
          }
        }
        out[x] = px;
      }
    }
    // A picture whose alpha is zero everywhere is meant opaque.
    alpha = h.masks[3] && anyAlpha;
    if (h.masks[3] && !anyAlpha)
      for (int y = 0; y < h.height; ++y) {
        QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < h.width; ++x) out[x] |= kBlack;
      }
  }

  if (icon) {
    const uint64_t maskStart = start + stride * static_cast<uint64_t>(h.height);
    const uint64_t maskStride = (uint64_t{static_cast<uint32_t>(h.width)} + 31) / 32 * 4;
    dib.Need(maskStart, maskStride * static_cast<uint64_t>(h.height));
    if (!alpha) {
      for (int row = 0; row < h.height; ++row) {
        const uint8_t* src = dib.Data() + maskStart + maskStride * static_cast<uint64_t>(row);
        QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(h.height - 1 - row));
        for (int x = 0; x < h.width; ++x)
          if ((src[x >> 3] >> (7 - (x & 7))) & 1) out[x] = 0;  // transparent
      }
      alpha = true;
    }
  }
  return alpha ? image : image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace dib
