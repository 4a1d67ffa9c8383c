#include "graphics/metafile.h"

#include <QPainter>
#include <cmath>
#include <new>

#include "core/errors.h"
#include "graphics/metafile_format.h"

using namespace metafile;

struct TMetafile::Impl {
  TFileBytes bytes;
  TMetaDoc doc;
  int width = 0;
  int height = 0;

  void Play(TMetaPlayer& player) const {
    if (doc.enhanced)
      PlayEmf(doc, player);
    else
      PlayWmf(doc, player);
  }
};

TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;

void TMetafile::LoadFromBytes(TFileBytes bytes) {
  if (!bytes) throw EInvalidGraphic("Metafile is not valid");
  auto impl = std::make_shared<Impl>();
  impl->bytes = bytes;
  const TSpan data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  try {
    if (data.Size() >= 44 && data.U32(0) == 1 && data.U32(40) == 0x464D4520) {
      LoadEmf(data, impl->doc);
    } else if ((data.Size() >= 4 && data.U32(0) == 0x9AC6CDD7) ||
               (data.Size() >= 18 && (data.U16(0) == 1 || data.U16(0) == 2) && data.U16(2) == 9)) {
      LoadWmf(data, impl->doc);
    } else {
      throw EInvalidGraphic("Metafile is not valid");
    }
    // Follow every record once without drawing: a record whose fields do
    // not fit fails here, and pictures without a frame get the bounds of
    // their drawing.
    TMetaDoc& doc = impl->doc;
    TMetaPlayer dry(nullptr, doc.frame, doc.frame, doc.devPerMm);
    impl->Play(dry);
    if (!(doc.frame.width() > 0 && doc.frame.height() > 0)) {
      const QRectF b = dry.DrawnBounds();
      if (b.width() > 0 && b.height() > 0 && b.width() < 1e9 && b.height() < 1e9) doc.frame = b;
    }
  } catch (const std::bad_alloc&) {
    throw EInvalidGraphic("Metafile is too large");
  }
  const TMetaDoc& doc = impl->doc;
  // Pixels at 96 dpi.
  const double w = doc.frame.width() / doc.devPerMm.x() * 96 / 25.4;
  const double h = doc.frame.height() / doc.devPerMm.y() * 96 / 25.4;
  impl->width = std::isfinite(w) ? static_cast<int>(std::clamp(std::round(w), 0.0, 1e6)) : 0;
  impl->height = std::isfinite(h) ? static_cast<int>(std::clamp(std::round(h), 0.0, 1e6)) : 0;
  FImpl = std::move(impl);
  FSource = std::move(bytes);
}

int TMetafile::Width() const { return FImpl ? FImpl->width : 0; }
int TMetafile::Height() const { return FImpl ? FImpl->height : 0; }
bool TMetafile::Empty() const { return !FImpl; }
bool TMetafile::Enhanced() const { return FImpl && FImpl->doc.enhanced; }

void TMetafile::Draw(QPainter& painter, const QRect& rect) {
  if (!FImpl || rect.isEmpty()) return;
  const TMetaDoc& doc = FImpl->doc;
  if (!(doc.frame.width() > 0 && doc.frame.height() > 0)) return;
  painter.save();
  try {
    TMetaPlayer player(&painter, doc.frame, QRectF(rect), doc.devPerMm);
    if (doc.readsBack) painter.setRenderHint(QPainter::Antialiasing, false);
    FImpl->Play(player);
  } catch (const std::exception&) {
    // The file was checked whole when it loaded; stop quietly if anything
    // still fails (memory) and keep what was drawn.
  }
  painter.restore();
}
