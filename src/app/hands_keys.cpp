// Focus and keys for the tiles: Tab reaches them after every other control
// (Ctrl+Tab out of the grid, whose cells Tab walks), arrow keys move between
// them, and Enter or Space opens a tile's viewer.
#include "app/hands.h"

#include <QKeyEvent>
#include <QWidget>
#include <algorithm>

#include "app/main.h"
#include "app/tiles.h"
#include "app/wzDBImage.h"
#include "widgets/dbcontrols.h"

void TTileHands::ChainFocus() {
  QWidget* previous = FForm->DBGrid1->Widget();
  for (TwzDBImage* tile : FTiles) {
    QWidget* widget = tile->Widget();
    // Tab reaches the tiles after the other controls; a click leaves the
    // focus where it is.
    widget->setFocusPolicy(Qt::TabFocus);
    QWidget::setTabOrder(previous, widget);
    previous = widget;
  }

  // The focus chain is a ring: the tiles, first in it, now follow the grid,
  // which ends the other controls. The window still starts on the control
  // it started on before, the first of the others.
  for (QWidget* w = previous->nextInFocusChain(); w && w != FForm->Widget(); w = w->nextInFocusChain()) {
    if (TileOf(w) || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled()) continue;
    w->setFocus(Qt::OtherFocusReason);
    break;
  }
}

// Tab walks the grid's cells; Ctrl+Tab leaves the grid for the tiles, and
// Ctrl+Shift+Tab for the control before it, as out of a text view.
bool TTileHands::GridKey(QKeyEvent* key) {
  if (!(key->modifiers() & Qt::ControlModifier) || FTiles.empty()) return false;
  QWidget* grid = FForm->DBGrid1->Widget();
  if (key->key() == Qt::Key_Tab) {
    FTiles.front()->Widget()->setFocus(Qt::TabFocusReason);
    return true;
  }
  if (key->key() != Qt::Key_Backtab) return false;
  for (QWidget* w = grid->previousInFocusChain(); w && w != grid; w = w->previousInFocusChain()) {
    if (grid->isAncestorOf(w) || !(w->focusPolicy() & Qt::TabFocus) || !w->isVisible() || !w->isEnabled()) continue;
    w->setFocus(Qt::BacktabFocusReason);
    return true;
  }
  return false;
}

bool TTileHands::TileKey(TwzDBImage* tile, QKeyEvent* key) {
  if (key->modifiers() & ~Qt::KeypadModifier) return false;
  const int index = int(std::find(FTiles.begin(), FTiles.end(), tile) - FTiles.begin());
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: View(tile); return true;
    case Qt::Key_Left: FocusTile(index - 1); return true;
    case Qt::Key_Right: FocusTile(index + 1); return true;
    case Qt::Key_Up: FocusTile(index - tiles::kPerRow); return true;
    case Qt::Key_Down: FocusTile(index + tiles::kPerRow); return true;
    default: return false;
  }
}

void TTileHands::FocusTile(int index) {
  if (index >= 0 && index < int(FTiles.size())) FTiles[size_t(index)]->Widget()->setFocus(Qt::OtherFocusReason);
}
