#pragma once
// Icons (.ico, also cursors): a directory of pictures, each a DIB with an
// AND mask or a PNG stream. The largest, then the best-coloured, picture is
// the one shown. A damaged file fails with EInvalidGraphic
// "Icon image is not valid".

#include "graphics/raster.h"

class TIcon : public TRasterGraphic {
 public:
  void LoadFromBytes(TFileBytes bytes) override;
  // Number of pictures in the loaded file.
  int Count() const { return FCount; }
  void TakeOver(TGraphic& previous) override;

 private:
  int FCount = 0;
};
