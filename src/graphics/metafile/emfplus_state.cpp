// EMF+ graphics state: world and page transforms, containers, Save and
// Restore, and the clip.

#include <QPainter>

#include "graphics/metafile/emfplus_objects.h"

namespace metafile {

TPlusGraphics::TPlusGraphics(TMetaPlayer& player) : p(player) {
  const QPointF mm = p.DevPerMm();
  // The dpi comes from device units per millimetre: 96/25.4 per mm gives 96 dpi. Non-positive
  // values keep 96.
  if (mm.x() > 0 && mm.y() > 0) dpi = mm * 25.4;
}

double TPlusGraphics::UnitPx(int unit, bool horizontal) const {
  const double d = horizontal ? dpi.x() : dpi.y();
  switch (unit) {
    // Display units are device pixels on a video reference device and hundredths of an inch
    // otherwise.
    case U_DISPLAY: return video ? 1 : d / 100;
    case U_POINT: return d / 72;
    case U_INCH: return d;
    case U_DOCUMENT: return d / 300;
    case U_MILLIMETER: return d / 25.4;
    default: return 1;  // world and pixel
  }
}

QTransform TPlusGraphics::Page() const {
  // Each axis scales by pageScale times the unit's pixel size: millimetres at 96 dpi with scale 2
  // give 2 * 96 / 25.4, about 7.56 pixels a unit.
  return QTransform::fromScale(st.pageScale * UnitPx(st.pageUnit, true), st.pageScale * UnitPx(st.pageUnit, false));
}

// Row-vector order: the world transform applies first, then the page, then the container base.
QTransform TPlusGraphics::WorldToDevice() const { return st.world * Page() * st.base; }

QTransform TPlusGraphics::WorldToOut() const { return WorldToDevice() * p.DeviceToPainter(); }

void TPlusGraphics::SetWorld(const QTransform& t) {
  // A transform that fails Usable is ignored and the old world transform stays.
  if (Usable(t)) st.world = t;
}

void TPlusGraphics::Combine(const QTransform& t, uint16_t flags) {
  // With F_APPEND the new transform applies after the current world transform; without it, before.
  SetWorld((flags & F_APPEND) ? st.world * t : t * st.world);
}

QPainterPath TPlusGraphics::Universe() const {
  QRectF f = p.Frame().isValid() ? p.Frame() : QRectF(0, 0, 1, 1);
  QPainterPath u;
  // Four frame sizes plus 100 units beyond each side: an "everything" clip that stays finite for
  // boolean operations.
  u.addRect(f.adjusted(-4 * f.width() - 100, -4 * f.height() - 100, 4 * f.width() + 100, 4 * f.height() + 100));
  return u;
}

void TPlusGraphics::SetClip(QPainterPath device, int mode) {
  if (!Bounded(device.controlPointRect())) return;
  device = Outline(device);
  const QPainterPath cur = st.hasClip ? st.clip : Universe();
  // Mode 0 replaces the clip. Modes 1 to 5 combine the shape with the current clip, or with the
  // universe when there is none: intersect, unite, exclusive-or, current minus new, new minus
  // current. Any other mode leaves the clip unchanged.
  switch (mode) {
    case 0: st.clip = device.intersected(Universe()); break;
    case 1: st.clip = cur.intersected(device); break;
    case 2: st.clip = cur.united(device); break;
    case 3: st.clip = cur.united(device).subtracted(cur.intersected(device)); break;
    case 4: st.clip = cur.subtracted(device); break;
    case 5: st.clip = device.subtracted(cur); break;
    default: return;
  }
  st.hasClip = true;
  // The result is reduced again, since combining can make it more detailed.
  st.clip = Outline(st.clip);
}

// Sets the painter's clip for the next drawing and leaves it with no
// transform: shapes are drawn in the painter's own pixels.

void TPlusGraphics::ApplyClip() {
  QPainter* P = p.Painter();
  // The player's own clip is set under the painter's base transform. The container and state clips
  // are in device units, so they are set under the device-to-painter transform.
  P->setTransform(p.PainterBase());
  P->setClipPath(p.PainterClip(), Qt::ReplaceClip);
  P->setTransform(p.DeviceToPainter());
  if (st.hasOuterClip) P->setClipPath(st.outerClip, Qt::IntersectClip);
  if (st.hasClip) P->setClipPath(st.clip, Qt::IntersectClip);
  // The transform is then cleared, because Draw passes paths already in output pixels.
  P->setTransform(QTransform());
  P->setCompositionMode(QPainter::CompositionMode_SourceOver);
  P->setOpacity(1);
  p.PainterChanged();
}

QPainterPath Outline(QPainterPath p, int limit) {
  if (p.elementCount() <= limit) return p;
  QPainterPath r;
  r.addRect(p.controlPointRect());
  return r;
}

void TPlusGraphics::Push(uint32_t id, bool container) {
  // A push past kMaxPlusSaveDepth records nothing.
  if (stack.size() >= kMaxPlusSaveDepth) return;
  stack.emplace_back(id, st);
  if (container) {
    // A container starts with identity world and page transforms on top
    // of the current mapping, and no clip of its own inside the current
    // clip.
    st.base = WorldToDevice();
    st.world = QTransform();
    st.pageUnit = U_PIXEL;
    st.pageScale = 1;
    if (st.hasClip) {
      // Outer clips accumulate: entering nested containers intersects each enclosing clip into
      // outerClip.
      st.outerClip = st.hasOuterClip ? st.outerClip.intersected(st.clip) : st.clip;
      st.hasOuterClip = true;
    }
    st.hasClip = false;
    st.clip = QPainterPath();
  }
}

void TPlusGraphics::Pop(uint32_t id) {
  // The search starts from the newest entry. The match and every entry above it are removed, so
  // restoring an outer id also drops the inner ones. An id that is not found changes nothing.
  for (size_t i = stack.size(); i-- > 0;) {
    if (stack[i].first == id) {
      st = std::move(stack[i].second);
      stack.resize(i);
      return;
    }
  }
}

}  // namespace metafile
