#pragma once
// Windows metafiles (WMF, with or without the placeable header) and enhanced
// metafiles (EMF): loading checks the file's structure (the header and the
// chain of records up to the end record) and fails when it is broken; a
// record whose contents cannot be used is left out, as GDI leaves it out,
// and the rest draws. Drawing plays the records onto a QPainter, scaled to
// the target rectangle.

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
  // Records left out at load because their contents could not be used
  // (nothing is reported to the user; the tests read it).
  int SkippedRecords() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> FImpl;
};
