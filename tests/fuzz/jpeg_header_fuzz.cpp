// libFuzzer target: JPEG loading (header only), then, for pictures of a
// sane size, a decode at a small DCT scale through the colour conversions.
// Seeds: corpus/jpeg. The test suite replays the corpus through
// FuzzJpegHeader.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors.h"
#include "graphics/jpeg.h"

int FuzzJpegHeader(const uint8_t* data, size_t size) {
  TJPEGImage jpeg;
  try {
    jpeg.LoadFromBytes(std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size));
  } catch (const EJPEG&) {
    return 0;
  }
  if (int64_t{jpeg.Width()} * jpeg.Height() <= (int64_t{1} << 22)) {
    try {
      jpeg.Decode(8, 8);
    } catch (const EJPEG&) {
    }
  }
  TJPEGImage::ClearCache();
  return 0;
}

#ifndef PT_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzJpegHeader(data, size); }
#endif
