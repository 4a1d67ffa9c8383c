#pragma once
// Bounds-checked little-endian reading of metafile bytes. Every read checks
// its offset against the span in 64-bit arithmetic and throws EInvalidGraphic
// when it would leave it, so no parser can index outside the file.

#include <cstdint>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/text.h"

namespace metafile {

[[noreturn]] inline void Damaged(const std::string& why) {
  throw EInvalidGraphic("Metafile is damaged: " + why);
}

// A read-only view of bytes with checked accessors.
class TSpan {
 public:
  TSpan() = default;
  TSpan(const uint8_t* data, size_t size) : FData(data), FSize(size) {}

  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }
  bool Has(uint64_t offset, uint64_t count) const {
    return offset <= FSize && count <= FSize - offset;
  }
  void Need(uint64_t offset, uint64_t count, const char* what) const {
    if (!Has(offset, count)) Damaged(Format("%s runs past the end of its record", what));
  }
  // The sub-span [offset, offset + count); throws when it does not fit.
  TSpan Sub(uint64_t offset, uint64_t count, const char* what) const {
    Need(offset, count, what);
    return TSpan(FData + offset, static_cast<size_t>(count));
  }
  TSpan From(uint64_t offset, const char* what) const {
    Need(offset, 0, what);
    return TSpan(FData + offset, FSize - static_cast<size_t>(offset));
  }

  uint8_t U8(uint64_t o) const {
    Need(o, 1, "a field");
    return FData[o];
  }
  uint16_t U16(uint64_t o) const {
    Need(o, 2, "a field");
    return static_cast<uint16_t>(FData[o] | (FData[o + 1] << 8));
  }
  int16_t I16(uint64_t o) const { return static_cast<int16_t>(U16(o)); }
  uint32_t U32(uint64_t o) const {
    Need(o, 4, "a field");
    return static_cast<uint32_t>(FData[o]) | (static_cast<uint32_t>(FData[o + 1]) << 8) |
           (static_cast<uint32_t>(FData[o + 2]) << 16) | (static_cast<uint32_t>(FData[o + 3]) << 24);
  }
  int32_t I32(uint64_t o) const { return static_cast<int32_t>(U32(o)); }
  float F32(uint64_t o) const {
    uint32_t v = U32(o);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }

 private:
  const uint8_t* FData = nullptr;
  size_t FSize = 0;
};

// a * b + c in 64 bits, failing on overflow (sizes from the file are at most
// 32 bits wide, so the checks only fire on hostile values).
inline uint64_t CheckedMulAdd(uint64_t a, uint64_t b, uint64_t c, const char* what) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r))
    Damaged(Format("%s is too large", what));
  return r;
}

}  // namespace metafile
