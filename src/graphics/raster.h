#pragma once
// What bitmaps and icons share: pixels decoded when the file is loaded (so
// a damaged file fails the load), and scaled copies made at the first draw
// into each size.

#include <QImage>
#include <memory>

#include "graphics/graphics.h"
#include "graphics/scaled.h"

class TRasterGraphic : public TGraphic {
 public:
  int Width() const override;
  int Height() const override;
  bool Empty() const override;
  void Draw(QPainter& painter, const QRect& rect) override;
  // Shares the pixels and scaled copies of `previous` (same class, same bytes).
  void TakeOver(TGraphic& previous) override;

  // The decoded picture (null before a load).
  QImage Image() const;

 protected:
  // Replaces the pixels after a successful decode of `bytes`.
  void Assign(TFileBytes bytes, QImage image);

 private:
  struct Pixels {
    QImage image;
    TScaledImages scaled;
  };
  std::shared_ptr<Pixels> FPixels;
};
