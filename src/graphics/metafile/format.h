#pragma once
// The two record formats: header parsing, the record walk, and the players
// that turn records into TMetaPlayer calls.

#include <QRectF>
#include <QString>
#include <vector>

#include "graphics/metafile/player.h"

namespace metafile {

struct TRecordRef {
  uint32_t type;
  size_t offset;
  size_t size;
};

// A loaded metafile: where its records are and how its picture is framed.
struct TMetaDoc {
  bool enhanced = false;
  bool placeable = false;
  TSpan data;
  std::vector<TRecordRef> records;
  size_t objects = 0;  // object table size from the header
  QRectF frame;        // in device units; empty: from the drawing
  QPointF devPerMm{96 / 25.4, 96 / 25.4};
  // WMF: the logical window the picture shows when the file does not
  // set its own mapping (placeable bounding box or first window).
  bool hasWindow = false;
  QRectF window;
  // The file flood-fills: it reads back its own drawing, so it is drawn
  // without antialiasing, as GDI draws, or a thin border it fills up to
  // would hold no pixel of the border colour and the fill would leak.
  bool readsBack = false;
  // EMF: some record other than the header, comments and the end draws. A
  // file whose EMF+ header says "dual" is drawn from its EMF records only
  // when they draw something.
  bool gdiDraws = false;
};

// Parse the header and walk the records (throws EInvalidGraphic).
void LoadWmf(TSpan data, TMetaDoc& doc);
void LoadEmf(TSpan data, TMetaDoc& doc);

// Play every record onto the player. Records were checked for their size
// at load; a record whose fields do not fit or make no sense is left out
// (counted by the player) and the records after it draw.
void PlayWmf(const TMetaDoc& doc, TMetaPlayer& player);
void PlayEmf(const TMetaDoc& doc, TMetaPlayer& player);

// 8-bit text in the code page of a font's character set.
QString DecodeAnsi(TSpan bytes, int charset);

}  // namespace metafile
