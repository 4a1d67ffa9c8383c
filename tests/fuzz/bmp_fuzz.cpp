// libFuzzer target: the bitmap decoder, then a scaled copy of what it
// decoded. Seeds: corpus/bmp. The test suite replays the corpus through
// FuzzBmp.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors.h"
#include "graphics/bitmap.h"

int FuzzBmp(const uint8_t* data, size_t size) {
  TBitmap bitmap;
  try {
    bitmap.LoadFromBytes(std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size));
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  QImage img = bitmap.Image();
  if (img.isNull() || img.width() != bitmap.Width() || img.height() != bitmap.Height()) __builtin_trap();
  QImage small = img.scaled(7, 5, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (small.isNull()) __builtin_trap();
  return 0;
}

#ifndef PT_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzBmp(data, size); }
#endif
