#include "graphics/bitmap.h"

#include "core/errors.h"
#include "graphics/dib.h"

namespace {
[[noreturn]] void Invalid(const char*) { throw EInvalidGraphic("Bitmap image is not valid"); }
}  // namespace

void TBitmap::LoadFromBytes(TFileBytes bytes) {
  if (!bytes) Invalid("no bytes");
  dib::TByteReader file(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &Invalid);
  // BITMAPFILEHEADER: "BM", file size, two reserved words, pixel offset. The
  // file size is often wrong in files out there and is not relied on.
  if (file.U8(0) != 'B' || file.U8(1) != 'M') file.Fail("not a bitmap file");
  uint32_t pixels = file.U32(10);
  constexpr uint64_t kFileHeader = 14;
  dib::TByteReader info = file.Sub(kFileHeader, file.Size() - kFileHeader);
  uint64_t offset = pixels >= kFileHeader ? pixels - kFileHeader : 0;
  dib::TOptions options;
  options.pixelOffset = offset;
  Assign(std::move(bytes), dib::Decode(info, options));
}
