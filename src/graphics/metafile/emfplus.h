#pragma once
// EMF+ records: the drawing that GDI+ stores in comment records of an
// enhanced metafile. A file whose EMF+ header says "dual" also carries the
// same picture as EMF records; there the EMF records are drawn and the EMF+
// records are skipped, unless the EMF records draw nothing (as GDI+ and
// LibreOffice do, the EMF+ records are drawn then). A file with EMF+ records
// only draws them here.
//
// EMF+ coordinates go world -> (world transform) -> page (page unit and
// scale) -> device pixels, the device being the EMF reference device that
// TMetaPlayer maps onto its target.

#include <memory>

#include "graphics/metafile/player.h"

namespace metafile {

// Caps against hostile files.
constexpr size_t kMaxPlusObjectBytes = 64u << 20;  // one object, all its continuation records
constexpr size_t kMaxPlusSaveDepth = 1024;         // Save and BeginContainer nesting
constexpr int kMaxPlusRegionNodes = 1024;          // nodes of one region
constexpr int kMaxPlusRegionElements = 2000;       // path elements of a region node combined
constexpr int kMaxNestedMetafileDepth = 3;         // metafile images inside metafile images
constexpr int kMaxNestedMetafileDraws = 256;       // metafile images drawn by one picture

class TEmfPlusPlayer {
 public:
  // `gdiDraws`: the file's EMF records draw something.
  TEmfPlusPlayer(TMetaPlayer& player, bool gdiDraws);
  ~TEmfPlusPlayer();
  TEmfPlusPlayer(const TEmfPlusPlayer&) = delete;
  TEmfPlusPlayer& operator=(const TEmfPlusPlayer&) = delete;

  // One EMR_COMMENT record, whole (type and size included). Throws
  // EInvalidGraphic when its EMF+ records run past it; an EMF+ record whose
  // contents cannot be used is left out (counted by the player).
  void Comment(TSpan record);

  // After the header: true when the file's EMF+ records are drawn.
  bool Playing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace metafile
