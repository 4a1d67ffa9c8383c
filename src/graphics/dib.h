#pragma once
// Device-independent bitmaps, as found in .bmp files and in icon entries.
// Every size, offset and count is checked against the bytes at hand: a
// damaged or hostile file fails with EInvalidGraphic, never reads out of
// bounds and never allocates more than the caps below.

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dib {

// Largest width or height, and largest pixel count, that a bitmap may have.
inline constexpr int64_t kMaxSide = 32768;
inline constexpr int64_t kMaxPixels = int64_t{1} << 25;  // 128 MiB of pixels

// A bounds-checked view of bytes; every read past the end throws
// EInvalidGraphic(error).
class TByteReader {
 public:
  TByteReader(const uint8_t* data, size_t size, const char* error)
      : FData(data), FSize(size), FError(error) {}
  size_t Size() const { return FSize; }
  const uint8_t* Data() const { return FData; }
  const char* Error() const { return FError; }
  [[noreturn]] void Fail() const;
  // Throws unless [offset, offset + length) lies inside the bytes.
  void Need(uint64_t offset, uint64_t length) const;
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= FSize && length <= FSize - offset;
  }
  uint8_t U8(uint64_t offset) const;
  uint16_t U16(uint64_t offset) const;
  uint32_t U32(uint64_t offset) const;
  int32_t I32(uint64_t offset) const { return static_cast<int32_t>(U32(offset)); }
  uint32_t U32BE(uint64_t offset) const;
  // The bytes [offset, offset + length), checked.
  TByteReader Sub(uint64_t offset, uint64_t length) const;

 private:
  const uint8_t* FData;
  size_t FSize;
  const char* FError;
};

// What the info header says, checked for sense.
struct THeader {
  uint32_t headerSize = 0;
  int width = 0;
  int height = 0;     // of the picture (for an icon: half the stored height)
  bool topDown = false;
  int bitCount = 0;
  uint32_t compression = 0;
  uint32_t paletteEntries = 0;   // entries stored in the file
  uint32_t paletteEntrySize = 4;
  uint64_t paletteOffset = 0;    // from the start of the info header
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool hasMasks = false;
};

// Reads and checks the info header at the start of `dib`. `icon`: the stored
// height covers the picture and its AND mask. `pixelOffset` as for Decode.
THeader ReadHeader(const TByteReader& dib, bool icon, uint64_t pixelOffset = 0);

// Decodes the bitmap whose info header starts `dib`. Pixels start at
// `pixelOffset` from the info header, or right after the palette when it is
// zero. `icon`: an AND mask follows the pixels and makes pixels transparent
// (unless a 32-bit picture carries its own alpha). Returns an ARGB32 or RGB32
// image.
QImage Decode(const TByteReader& dib, uint64_t pixelOffset, bool icon);

}  // namespace dib
