// EMF+ string format objects: alignment, wrapping and margins of text.

#include <algorithm>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

TPlusFormat ReadFormat(TSpan s) {
  TPlusFormat f;
  f.flags = s.U32(4);
  f.align = static_cast<int>(s.U32(12));
  f.lineAlign = static_cast<int>(s.U32(16));
  f.leading = std::isfinite(s.F32(36)) ? std::clamp<double>(s.F32(36), 0, 10) : 0;
  f.trailing = std::isfinite(s.F32(40)) ? std::clamp<double>(s.F32(40), 0, 10) : 0;
  return f;
}

}  // namespace metafile
