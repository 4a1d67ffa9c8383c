#pragma once
// The body shared by the bitmap and icon targets: decode, then make a scaled
// copy of what was decoded. A decoder must either refuse the bytes with
// EInvalidGraphic or produce a picture of the size it reports.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors.h"

template <typename Graphic>
int FuzzRaster(const uint8_t* data, size_t size) {
  Graphic graphic;
  try {
    graphic.LoadFromBytes(std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size));
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  QImage img = graphic.Image();
  if (img.isNull() || img.width() != graphic.Width() || img.height() != graphic.Height()) __builtin_trap();
  QImage small = img.scaled(7, 5, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (small.isNull()) __builtin_trap();
  return 0;
}
