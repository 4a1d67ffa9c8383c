#include "graphics/bitmap.h"

#include "core/errors.h"
#include "graphics/dib.h"

void TBitmap::LoadFromBytes(TFileBytes bytes) {
  if (!bytes) throw EInvalidGraphic("Bitmap image is not valid");
  dib::TByteReader file(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                        "Bitmap image is not valid");
  // BITMAPFILEHEADER: "BM", file size, two reserved words, pixel offset. The
  // file size is often wrong in files out there and is not relied on.
  if (file.U8(0) != 'B' || file.U8(1) != 'M') file.Fail();
  uint32_t pixels = file.U32(10);
  constexpr uint64_t kFileHeader = 14;
  dib::TByteReader info = file.Sub(kFileHeader, file.Size() - kFileHeader);
  uint64_t offset = pixels >= kFileHeader ? pixels - kFileHeader : 0;
  Assign(std::move(bytes), dib::Decode(info, offset, false));
}
