#pragma once
// Little-endian (and the odd big-endian) reading of file bytes, shared by
// every decoder and the dBASE engine. Plain C++, no Qt.
//
// The Load/Store functions read or write a value at a pointer the caller has
// already checked. TReader is a view of bytes whose every read checks its
// offset against the view in 64-bit arithmetic and, when it would leave it,
// calls the view's failure handler, which throws the caller's own exception
// (a damaged bitmap, metafile or table each report in their own words).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace bytes {

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) { return (uint64_t{LoadLe32(p + 4)} << 32) | LoadLe32(p); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadBe64(const uint8_t* p) { return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4); }
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class TReader {
 public:
  // Must throw; `why` says what is wrong with the bytes.
  using TFail = void (*)(const char* what);

  TReader() = default;
  TReader(const uint8_t* data, size_t size, TFail fail) : FData(data), FSize(size), FFail(fail) {}

  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }
  TFail Failure() const { return FFail; }

  bool Has(uint64_t offset, uint64_t count) const { return offset <= FSize && count <= FSize - offset; }
  [[noreturn]] void Fail(const char* why) const {
    FFail(why);
    __builtin_unreachable();
  }
  void Need(uint64_t offset, uint64_t count, const char* what = "a field") const {
    if (!Has(offset, count)) CutShort(what);
  }
  // The bytes [offset, offset + count), checked.
  TReader Sub(uint64_t offset, uint64_t count, const char* what = "a field") const {
    Need(offset, count, what);
    return TReader(FData + offset, static_cast<size_t>(count), FFail);
  }
  // The bytes from `offset` to the end, checked.
  TReader From(uint64_t offset, const char* what = "a field") const {
    Need(offset, 0, what);
    return TReader(FData + offset, FSize - static_cast<size_t>(offset), FFail);
  }

  uint8_t U8(uint64_t o) const {
    Need(o, 1);
    return FData[o];
  }
  uint16_t U16(uint64_t o) const {
    Need(o, 2);
    return LoadLe16(FData + o);
  }
  int16_t I16(uint64_t o) const { return static_cast<int16_t>(U16(o)); }
  uint32_t U32(uint64_t o) const {
    Need(o, 4);
    return LoadLe32(FData + o);
  }
  int32_t I32(uint64_t o) const { return static_cast<int32_t>(U32(o)); }
  uint32_t U32BE(uint64_t o) const {
    Need(o, 4);
    return LoadBe32(FData + o);
  }
  float F32(uint64_t o) const {
    uint32_t v = U32(o);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }

 private:
  [[noreturn]] void CutShort(const char* what) const {
    std::string why = what;
    why += " runs past the end of its record";
    Fail(why.c_str());
  }

  const uint8_t* FData = nullptr;
  size_t FSize = 0;
  TFail FFail = nullptr;
};

}  // namespace bytes
