#pragma once
// Bitmaps (.bmp): OS/2 core, BITMAPINFOHEADER, V4 and V5 headers; 1, 2, 4,
// 8, 16, 24 and 32 bits; RLE4, RLE8 and bit fields; top-down and bottom-up.
// The whole file is decoded when it is loaded; a damaged file fails with
// EInvalidGraphic "Bitmap image is not valid".

#include "graphics/raster.h"

class TBitmap : public TRasterGraphic {
 public:
  void LoadFromBytes(TFileBytes bytes) override;
};
