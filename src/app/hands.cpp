// The tiles' hands: setting them up, sending each event to its room, the
// viewers and the spoken names. Drag and drop is in hands_drop.cpp, the
// context menu and the clipboard in hands_menu.cpp, focus and keys in
// hands_keys.cpp.
#include "app/hands.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "app/main.h"
#include "app/tiles.h"
#include "app/wzDBImage.h"
#include "core/paths.h"
#include "core/text.h"
#include "widgets/accessible.h"
#include "widgets/dbcontrols.h"
#include "widgets/viewer.h"

TTileHands::TTileHands(TfmMAIN* form) : FForm(form) {
  for (int n = 1; n <= tiles::kCount; ++n) {
    auto* tile = dynamic_cast<TwzDBImage*>(form->FindComponent(tiles::Name(n)));
    if (!tile) continue;
    FTiles.push_back(tile);
    QWidget* widget = tile->Widget();
    SetAccessibleRole(widget, QAccessible::Graphic);
    widget->setAcceptDrops(true);
    widget->setAccessibleName(ToQString(SpokenName(tile)));
    widget->setAccessibleDescription(
        QStringLiteral("The picture that the field %1 names").arg(QString::fromStdString(tile->DataField())));
    widget->installEventFilter(this);
    tile->OnPictureChange = [this, tile] { PictureChanged(tile); };
    // A tile may go before the window: it goes from here with its viewer.
    connect(widget, &QObject::destroyed, this, [this, tile] { Forget(tile); });
  }
  ChainFocus();

  // A window to screen readers (a plain widget would be a filler).
  SetAccessibleRole(form->Widget(), QAccessible::Window);
  form->Widget()->setAcceptDrops(true);
  form->Widget()->installEventFilter(this);
  form->DBGrid1->Widget()->installEventFilter(this);
  form->Edit1->Widget()->installEventFilter(this);
  form->Edit1->Widget()->setAccessibleName(QStringLiteral("Picture folder"));
  form->DBGrid1->Widget()->setAccessibleName(QStringLiteral("Records"));
  QWidget* navigator = form->DBNavigator1->Widget();
  SetAccessibleRole(navigator, QAccessible::ToolBar);
  navigator->setAccessibleName(QStringLiteral("Record navigator"));
}

// Removes every trace of a tile whose widget is going away: its place in FTiles, a press that a
// mouse move could still turn into a drag, and its viewer, which is deleted and dropped from the
// map.
void TTileHands::Forget(const TwzDBImage* tile) {
  FTiles.erase(std::remove(FTiles.begin(), FTiles.end(), tile), FTiles.end());
  if (FPressed == tile) FPressed = nullptr;
  auto it = FViewers.find(tile);
  if (it == FViewers.end()) return;
  // The QPointer is null once a viewer has closed and deleted itself (WA_DeleteOnClose), and
  // deleting null does nothing.
  delete it->second.data();
  FViewers.erase(it);
}

// Unhooks the tiles that still exist, so no picture change or event reaches this object after it
// is gone, then deletes the viewers still open.
TTileHands::~TTileHands() {
  for (TwzDBImage* tile : FTiles) {
    tile->OnPictureChange = nullptr;
    if (tile->Widget()) tile->Widget()->removeEventFilter(this);
  }
  for (auto& [tile, viewer] : FViewers) delete viewer.data();
}

std::string TTileHands::SpokenName(const TwzDBImage* tile) {
  const TGraphic* graphic = tile->Picture()->Graphic();
  // A picture counts as shown only with a non-empty graphic and a non-empty path; either one
  // missing gives "no picture".
  const bool shown = graphic && !graphic->Empty() && !tile->PicturePath().empty();
  return tile->DataField() + ": " + (shown ? paths::BareFileName(tile->PicturePath()) : "no picture");
}

QUrl TTileHands::FileUrl(const std::string& path) {
  return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

TwzDBImage* TTileHands::TileOf(QObject* widget) const {
  // Null for any widget that is not a tile's, which sends eventFilter on to the window and the
  // other controls.
  for (TwzDBImage* tile : FTiles)
    if (tile->Widget() == widget) return tile;
  return nullptr;
}

bool TTileHands::eventFilter(QObject* watched, QEvent* event) {
  // Tiles come first; then the window, the folder box (edit = true) and the grid's key presses;
  // every other event goes on to its widget untouched.
  if (TwzDBImage* tile = TileOf(watched)) return TileEvent(tile, event);
  if (watched == FForm->Widget()) return WindowEvent(event, false);
  if (watched == FForm->Edit1->Widget()) return WindowEvent(event, true);
  if (watched == FForm->DBGrid1->Widget() && event->type() == QEvent::KeyPress)
    return GridKey(static_cast<QKeyEvent*>(event));
  return false;
}

// Returns true only where the event is used up: a double-click with another button than the left
// passes through, and the context menu is always taken.
bool TTileHands::TileEvent(TwzDBImage* tile, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: return TileDragEvent(tile, event);
    case QEvent::MouseButtonDblClick:
      if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
      View(tile);
      return true;
    case QEvent::ContextMenu: ContextMenu(tile, static_cast<QContextMenuEvent*>(event)->globalPos()); return true;
    case QEvent::KeyPress: return TileKey(tile, static_cast<QKeyEvent*>(event));
    default: return false;
  }
}

void TTileHands::PictureChanged(TwzDBImage* tile) {
  QWidget* widget = tile->Widget();
  if (!widget) return;
  const QString name = ToQString(SpokenName(tile));
  // Qt announces the new name to screen readers (once: the name changes
  // when the picture's file does, not at each re-read).
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
  // Only a viewer that is already open follows the change; none is created here.
  if (TPictureViewer* viewer = Viewer(tile)) viewer->SetPicture(tile->PicturePath(), tile->Picture()->Graphic());
}

TPictureViewer* TTileHands::Viewer(const TwzDBImage* tile) const {
  auto it = FViewers.find(tile);
  return it == FViewers.end() ? nullptr : it->second.data();
}

TPictureViewer* TTileHands::View(TwzDBImage* tile) {
  // operator[] inserts a null entry for a tile with no viewer yet, and a viewer that closed leaves
  // its pointer null, so both cases build a new one.
  QPointer<TPictureViewer>& viewer = FViewers[tile];
  if (!viewer) {
    viewer = new TPictureViewer;
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    SetAccessibleRole(viewer, QAccessible::Window);
    TGraphic* graphic = tile->Picture()->Graphic();
    // The picture's own size where the screen has room, else most of it.
    QSize size(640, 480);
    if (graphic && !graphic->Empty()) size = QSize(graphic->Width(), graphic->Height());
    // Example: a 4000x3000 picture on a screen with 1920x1080 free is bounded to 1536x864 (four
    // fifths of each side, taken separately); the next line raises a small one such as 100x50 to
    // 480x360.
    if (QScreen* screen = tile->Widget()->screen()) size = size.boundedTo(screen->availableSize() * 4 / 5);
    viewer->resize(size.expandedTo(QSize(480, 360)));
    // Over the window, where the user looks.
    const QRect window = FForm->Widget()->frameGeometry();
    viewer->move(window.center() - QPoint(viewer->width() / 2, viewer->height() / 2));
    viewer->SetPicture(tile->PicturePath(), graphic);
  }
  // These run also for a viewer that already existed, so asking again brings it forward instead of
  // opening a second one.
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
  return viewer;
}
