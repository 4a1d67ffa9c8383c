#pragma once
// Bounds-checked little-endian reading of metafile bytes. Every read checks
// its offset against the span in 64-bit arithmetic and throws EInvalidGraphic
// when it would leave it, so no parser can index outside the file.

#include <cstdint>
#include <string>

#include "core/bytes.h"

#include "core/errors.h"
#include "core/text.h"

namespace metafile {

[[noreturn]] inline void Damaged(const std::string& why) { throw EInvalidGraphic("Metafile is damaged: " + why); }

// A view of metafile bytes: the shared checked reader, failing as a damaged
// metafile.
class TSpan : public bytes::TReader {
 public:
  TSpan() : TReader(nullptr, 0, &DamagedView) {}
  TSpan(const uint8_t* data, size_t size) : TReader(data, size, &DamagedView) {}
  TSpan(const bytes::TReader& r) : TReader(r) {}  // NOLINT: a sub-view stays a metafile view

 private:
  [[noreturn]] static void DamagedView(const char* why) { Damaged(why); }
};

// a * b + c in 64 bits, failing on overflow (sizes from the file are at most
// 32 bits wide, so the checks only fire on hostile values).
inline uint64_t CheckedMulAdd(uint64_t a, uint64_t b, uint64_t c, const char* what) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) Damaged(Format("%s is too large", what));
  return r;
}

}  // namespace metafile
