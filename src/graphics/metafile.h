#pragma once
// Windows metafiles (WMF, with or without the placeable header) and enhanced
// metafiles (EMF): loading validates the whole record stream; drawing plays
// it onto a QPainter, scaled to the target rectangle.

#include <memory>

#include "graphics/graphics.h"

class TMetafile : public TGraphic {
 public:
  TMetafile();
  ~TMetafile() override;
  void LoadFromBytes(TFileBytes bytes) override;
  int Width() const override;
  int Height() const override;
  bool Empty() const override;
  void Draw(QPainter& painter, const QRect& rect) override;
  bool Enhanced() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> FImpl;
};
