#include "graphics/metafile/picture.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/errors.h"

namespace metafile {

void TMetaPicture::Play(TMetaPlayer& player) const {
  if (FDoc.enhanced)
    PlayEmf(FDoc, player);
  else
    PlayWmf(FDoc, player);
}

void TMetaPicture::Load(std::shared_ptr<const std::string> bytes) {
  if (!bytes) throw EInvalidGraphic("Metafile is not valid");
  FBytes = std::move(bytes);
  const TSpan data(reinterpret_cast<const uint8_t*>(FBytes->data()), FBytes->size());
  try {
    if (data.Size() >= 44 && data.U32(0) == 1 && data.U32(40) == 0x464D4520) {
      LoadEmf(data, FDoc);
    } else if ((data.Size() >= 4 && data.U32(0) == 0x9AC6CDD7) ||
               (data.Size() >= 18 && (data.U16(0) == 1 || data.U16(0) == 2) && data.U16(2) == 9)) {
      LoadWmf(data, FDoc);
    } else {
      throw EInvalidGraphic("Metafile is not valid");
    }
    // Follow every record once without drawing: records whose contents
    // cannot be used are counted, and pictures without a frame get the
    // bounds of their drawing.
    TMetaPlayer dry(nullptr, FDoc.frame, FDoc.frame, FDoc.devPerMm);
    Play(dry);
    FSkipped = dry.Skipped();
    if (!(FDoc.frame.width() > 0 && FDoc.frame.height() > 0)) {
      const QRectF b = dry.DrawnBounds();
      if (b.width() > 0 && b.height() > 0 && b.width() < 1e9 && b.height() < 1e9) FDoc.frame = b;
    }
  } catch (const std::bad_alloc&) {
    throw EInvalidGraphic("Metafile is too large");
  }
  // Pixels at 96 dpi.
  const double w = FDoc.frame.width() / FDoc.devPerMm.x() * 96 / 25.4;
  const double h = FDoc.frame.height() / FDoc.devPerMm.y() * 96 / 25.4;
  FWidth = std::isfinite(w) ? static_cast<int>(std::clamp(std::round(w), 0.0, 1e6)) : 0;
  FHeight = std::isfinite(h) ? static_cast<int>(std::clamp(std::round(h), 0.0, 1e6)) : 0;
}

void TMetaPicture::Draw(QPainter& painter, const QRect& rect) const {
  if (rect.isEmpty()) return;
  if (!(FDoc.frame.width() > 0 && FDoc.frame.height() > 0)) return;
  painter.save();
  try {
    TMetaPlayer player(&painter, FDoc.frame, QRectF(rect), FDoc.devPerMm);
    if (FDoc.readsBack) painter.setRenderHint(QPainter::Antialiasing, false);
    Play(player);
  } catch (const std::exception&) {
    // The file was checked whole when it loaded; stop quietly if anything
    // still fails (memory) and keep what was drawn.
  }
  painter.restore();
}

}  // namespace metafile
