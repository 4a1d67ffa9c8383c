#pragma once
// Small glyphs drawn at run time: the grid's record indicator, the
// navigator's buttons.

#include <QPainter>
#include <QPixmap>
#include <functional>

// A transparent `size` x `size` pixmap with what `draw` paints on it,
// antialiased.
inline QPixmap DrawGlyph(int size, const std::function<void(QPainter&)>& draw) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  draw(painter);
  painter.end();
  return pixmap;
}
