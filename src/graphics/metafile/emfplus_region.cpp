// EMF+ region objects: a tree of rectangles, paths and the infinite and
// empty regions, combined by boolean operations.

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

QPainterPath TPlusGraphics::ReadRegion(TSpan s) {
  const uint64_t count = s.U32(4);
  // The header count is only a first guard: the nodes are counted again as they are read.
  if (count > static_cast<uint64_t>(kMaxPlusRegionNodes)) Damaged("region has too many nodes");
  uint64_t o = 8;
  int nodes = 0;
  return RegionNode(s, o, nodes, 0);
}

QPainterPath TPlusGraphics::RegionNode(TSpan s, uint64_t& o, int& nodes, int depth) {
  // Every node, leaf or branch, counts against the limit, and recursion deeper than 64 levels
  // stops the walk.
  if (++nodes > kMaxPlusRegionNodes || depth > 64) Damaged("region has too many nodes");
  const uint32_t type = s.U32(o);
  o += 4;
  QPainterPath r;
  r.setFillRule(Qt::WindingFill);
  switch (type) {
    case 0x10000000: {  // rectangle
      QRectF rect = RectF(s, o);
      o += 16;
      if (Bounded(rect)) r.addRect(rect.normalized());
      return r;
    }
    case 0x10000001: {  // path
      const uint64_t size = s.U32(o);
      r = ReadPath(s.Sub(o + 4, size, "region path"));
      o += 4 + size;
      return r;
    }
    case 0x10000002: return r;                                        // empty
    // The infinite region is the universe rectangle (device units) mapped back into world units,
    // where the other region nodes are.
    case 0x10000003: return Universe() * WorldToDevice().inverted();  // infinite
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
      // The left child is read first, then the right one. Each child is reduced to its bounding
      // box when it is too detailed to combine.
      QPainterPath a = Outline(RegionNode(s, o, nodes, depth + 1), kMaxPlusRegionElements);
      QPainterPath b = Outline(RegionNode(s, o, nodes, depth + 1), kMaxPlusRegionElements);
      switch (type) {
        case 1: return a.intersected(b);
        case 2: return a.united(b);
        // Type 3 is exclusive-or: the union minus the intersection. Type 5 is the right child
        // minus the left one.
        case 3: return a.united(b).subtracted(a.intersected(b));
        case 4: return a.subtracted(b);
        default: return b.subtracted(a);
      }
    }
    default: Damaged("region node type is unknown");
  }
}

}  // namespace metafile
