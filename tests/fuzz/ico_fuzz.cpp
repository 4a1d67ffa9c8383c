// libFuzzer target: the icon directory and the decoding of the picture it
// shows (a DIB with its AND mask, or a PNG stream). Seeds: corpus/ico. The
// test suite replays the corpus through FuzzIco.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors.h"
#include "graphics/icon.h"

int FuzzIco(const uint8_t* data, size_t size) {
  TIcon icon;
  try {
    icon.LoadFromBytes(std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size));
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  QImage img = icon.Image();
  if (img.isNull() || img.width() != icon.Width() || img.height() != icon.Height()) __builtin_trap();
  QImage small = img.scaled(7, 5, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (small.isNull()) __builtin_trap();
  return 0;
}

#ifndef PT_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzIco(data, size); }
#endif
