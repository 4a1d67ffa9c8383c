// Placeholder until the player lands: every metafile fails to load.
#include "graphics/metafile.h"

#include "core/errors.h"

struct TMetafile::Impl {};
TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;
void TMetafile::LoadFromBytes(TFileBytes) { throw EInvalidGraphic("Metafile is not valid"); }
int TMetafile::Width() const { return 0; }
int TMetafile::Height() const { return 0; }
bool TMetafile::Empty() const { return true; }
void TMetafile::Draw(QPainter&, const QRect&) {}
bool TMetafile::Enhanced() const { return false; }
