/*
 * Wraps a metafile::TMetaPicture behind the TGraphic interface: loading builds and parses a fresh
 * picture, and the size, kind, skipped-record count and drawing queries all forward to it.
 */
#include "graphics/metafile.h"

#include "graphics/metafile/picture.h"

struct TMetafile::Impl {
  metafile::TMetaPicture picture;
};

TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;

// FImpl and FSource change only after Load returns, so a Load that throws leaves the previously
// loaded picture in place.
void TMetafile::LoadFromBytes(TFileBytes bytes) {
  auto impl = std::make_shared<Impl>();
  impl->picture.Load(bytes);
  FImpl = std::move(impl);
  FSource = std::move(bytes);
}

int TMetafile::Width() const { return FImpl ? FImpl->picture.Width() : 0; }
int TMetafile::Height() const { return FImpl ? FImpl->picture.Height() : 0; }
bool TMetafile::Empty() const { return !FImpl; }
bool TMetafile::Enhanced() const { return FImpl && FImpl->picture.Enhanced(); }
int TMetafile::SkippedRecords() const { return FImpl ? FImpl->picture.Skipped() : 0; }

void TMetafile::Draw(QPainter& painter, const QRect& rect) {
  if (!FImpl) return;
  FImpl->picture.Draw(painter, rect);
}
