#include "graphics/raster.h"

#include <QPainter>

int TRasterGraphic::Width() const { return FPixels ? FPixels->image.width() : 0; }
int TRasterGraphic::Height() const { return FPixels ? FPixels->image.height() : 0; }
bool TRasterGraphic::Empty() const { return !FPixels || FPixels->image.isNull(); }
QImage TRasterGraphic::Image() const { return FPixels ? FPixels->image : QImage(); }

void TRasterGraphic::Draw(QPainter& painter, const QRect& rect) {
  if (FPixels) DrawStretched(painter, rect, FPixels->image, FPixels->scaled);
}

void TRasterGraphic::TakeOver(TGraphic& previous) {
  auto* raster = dynamic_cast<TRasterGraphic*>(&previous);
  if (!raster || !raster->FPixels) return TGraphic::TakeOver(previous);
  FPixels = raster->FPixels;
  FSource = previous.Source();
}

void TRasterGraphic::Assign(TFileBytes bytes, QImage image) {
  auto pixels = std::make_shared<Pixels>();
  pixels->image = std::move(image);
  FPixels = std::move(pixels);
  FSource = std::move(bytes);
}
