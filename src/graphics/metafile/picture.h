#pragma once
// A loaded metafile, WMF or EMF: its bytes, where its records are and how
// its picture is framed, ready to be drawn. TMetafile wraps it for the
// picture registry; EMF+ image objects that hold a metafile use it as well.

#include <QPainter>
#include <memory>
#include <string>

#include "graphics/metafile/format.h"

namespace metafile {

class TMetaPicture {
 public:
  // Parses the header, walks the records and follows every record once
  // without drawing (throws EInvalidGraphic when the file does not load).
  void Load(std::shared_ptr<const std::string> bytes);
  int Width() const { return FWidth; }  // pixels at 96 dpi
  int Height() const { return FHeight; }
  bool Enhanced() const { return FDoc.enhanced; }
  // Records whose contents could not be used and were left out.
  int Skipped() const { return FSkipped; }
  void Draw(QPainter& painter, const QRect& rect) const;

 private:
  void Play(TMetaPlayer& player) const;

  std::shared_ptr<const std::string> FBytes;
  TMetaDoc FDoc;
  int FWidth = 0;
  int FHeight = 0;
  int FSkipped = 0;
};

}  // namespace metafile
