#include "app/hands.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QDropEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>

#include "app/main.h"
#include "app/wzDBImage.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/text.h"
#include "data/db.h"
#include "graphics/jpeg.h"
#include "widgets/accessible.h"
#include "widgets/dbcontrols.h"
#include "widgets/viewer.h"

namespace {

// A URL's file as the bytes of its path, also where they are not UTF-8
// ("" unless the URL names a file on this machine).
std::string LocalFile(const QUrl& url) {
  if (!url.isLocalFile() || !(url.host().isEmpty() || url.host() == QLatin1String("localhost"))) return {};
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

// The one regular file a drag carries, or "".
std::string OneFile(const QMimeData* mime) {
  if (!mime || !mime->hasUrls()) return {};
  const QList<QUrl> urls = mime->urls();
  if (urls.size() != 1) return {};
  const std::string path = LocalFile(urls.front());
  std::error_code error;
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return {};
  return path;
}

QUrl FileUrl(const std::string& path) {
  return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

// Whether the picture dialog's "All" filter lists the file.
bool ListedByTheDialog(const std::string& path) {
  const auto filter = TPicture::GraphicFilter();
  if (filter.empty()) return false;
  const QString name = ToQString(paths::BareFileName(path));
  for (const QString& pattern : QString::fromStdString(filter.front().patterns).split(';', Qt::SkipEmptyParts)) {
    const auto wildcard = QRegularExpression::fromWildcard(pattern.trimmed(), Qt::CaseInsensitive);
    if (wildcard.match(name).hasMatch()) return true;
  }
  return false;
}

// The picture at its own size, for the clipboard; null when it cannot be drawn.
QImage FullImage(TGraphic* graphic) {
  if (!graphic || graphic->Empty() || graphic->Width() <= 0 || graphic->Height() <= 0) return {};
  try {
    if (auto* jpeg = dynamic_cast<TJPEGImage*>(graphic)) return jpeg->Decode();
    QImage image(graphic->Width(), graphic->Height(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    graphic->Draw(painter, image.rect());
    return image;
  } catch (...) {
    return {};
  }
}

// Errors go to the application's report once the event that met them is done
// (a drop's source waits for the drop's answer).
void ReportLater(std::exception_ptr error) {
  QTimer::singleShot(0, [error] { HandleApplicationException(error); });
}

}  // namespace

TTileHands::TTileHands(TfmMAIN* form) : FForm(form) {
  QWidget* previous = form->DBGrid1->Widget();
  for (int n = 1; n <= 10; ++n) {
    auto* tile = dynamic_cast<TwzDBImage*>(form->FindComponent("wzDBImage" + std::to_string(n)));
    if (!tile) continue;
    FTiles.push_back(tile);
    QWidget* widget = tile->Widget();
    SetAccessibleRole(widget, QAccessible::Graphic);
    widget->setAcceptDrops(true);
    // Tab reaches the tiles after the other controls; a click leaves the
    // focus where it is.
    widget->setFocusPolicy(Qt::TabFocus);
    QWidget::setTabOrder(previous, widget);
    previous = widget;
    widget->setAccessibleName(ToQString(SpokenName(tile)));
    widget->setAccessibleDescription(
        QStringLiteral("The picture that the field %1 names").arg(QString::fromStdString(tile->DataField())));
    widget->installEventFilter(this);
    tile->OnPictureChange = [this, tile] { PictureChanged(tile); };
    // A tile may go before the window: it goes from here with its viewer.
    connect(widget, &QObject::destroyed, this, [this, tile] { Forget(tile); });
  }

  // The focus chain is a ring: the tiles, first in it, now follow the grid,
  // which ends the other controls. The window still starts on the control
  // it started on before, the first of the others.
  for (QWidget* w = previous->nextInFocusChain(); w && w != form->Widget(); w = w->nextInFocusChain()) {
    if (TileOf(w) || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled()) continue;
    w->setFocus(Qt::OtherFocusReason);
    break;
  }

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

void TTileHands::Forget(const TwzDBImage* tile) {
  FTiles.erase(std::remove(FTiles.begin(), FTiles.end(), tile), FTiles.end());
  if (FPressed == tile) FPressed = nullptr;
  auto it = FViewers.find(tile);
  if (it == FViewers.end()) return;
  delete it->second.data();
  FViewers.erase(it);
}

TTileHands::~TTileHands() {
  for (TwzDBImage* tile : FTiles) {
    tile->OnPictureChange = nullptr;
    if (tile->Widget()) tile->Widget()->removeEventFilter(this);
  }
  for (auto& [tile, viewer] : FViewers) delete viewer.data();
}

std::string TTileHands::SpokenName(const TwzDBImage* tile) {
  const TGraphic* graphic = tile->Picture()->Graphic();
  const bool shown = graphic && !graphic->Empty() && !tile->PicturePath().empty();
  return tile->DataField() + ": " + (shown ? paths::BareFileName(tile->PicturePath()) : "no picture");
}

std::string TTileHands::PictureDrop(const TwzDBImage* tile, const QMimeData* mime) const {
  if (!tile || !FForm->Table1->Active() || !FForm->Table1->CanModify()) return {};
  std::string path = OneFile(mime);
  if (path.empty() || !ListedByTheDialog(path)) return {};
  return path;
}

std::string TTileHands::TableDrop(const QMimeData* mime) const {
  std::string path = OneFile(mime);
  if (path.empty() || TPicture::FileExtension(path) != "dbf") return {};
  return path;
}

TwzDBImage* TTileHands::TileOf(QObject* widget) const {
  for (TwzDBImage* tile : FTiles)
    if (tile->Widget() == widget) return tile;
  return nullptr;
}

bool TTileHands::eventFilter(QObject* watched, QEvent* event) {
  if (TwzDBImage* tile = TileOf(watched)) return TileEvent(tile, event);
  if (watched == FForm->Widget()) return WindowEvent(event, false);
  if (watched == FForm->Edit1->Widget()) return WindowEvent(event, true);
  if (watched == FForm->DBGrid1->Widget() && event->type() == QEvent::KeyPress)
    return GridKey(static_cast<QKeyEvent*>(event));
  return false;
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

bool TTileHands::TileEvent(TwzDBImage* tile, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (drag->source() != tile->Widget() && !PictureDrop(tile, drag->mimeData()).empty()) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const std::string path = drop->source() == tile->Widget() ? "" : PictureDrop(tile, drop->mimeData());
      if (path.empty()) {
        drop->ignore();
        return true;
      }
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      try {
        FForm->AssignPicture(tile->DataField(), path);
      } catch (...) {
        ReportLater(std::current_exception());
      }
      return true;
    }
    case QEvent::MouseButtonDblClick:
      if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
      View(tile);
      return true;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        FPressed = tile;
        FPressAt = mouse->position().toPoint();
      }
      return false;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (FPressed != tile || !(mouse->buttons() & Qt::LeftButton)) return false;
      if ((mouse->position().toPoint() - FPressAt).manhattanLength() < QApplication::startDragDistance()) return false;
      FPressed = nullptr;
      DragOut(tile);
      return true;
    }
    case QEvent::MouseButtonRelease: FPressed = nullptr; return false;
    case QEvent::ContextMenu: ContextMenu(tile, static_cast<QContextMenuEvent*>(event)->globalPos()); return true;
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->modifiers() & ~Qt::KeypadModifier) return false;
      const int index = int(std::find(FTiles.begin(), FTiles.end(), tile) - FTiles.begin());
      switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space: View(tile); return true;
        case Qt::Key_Left: FocusTile(index - 1); return true;
        case Qt::Key_Right: FocusTile(index + 1); return true;
        case Qt::Key_Up: FocusTile(index - 5); return true;
        case Qt::Key_Down: FocusTile(index + 5); return true;
        default: return false;
      }
    }
    default: return false;
  }
}

bool TTileHands::WindowEvent(QEvent* event, bool edit) {
  // The edit box keeps its own drops of text; only a table is taken from it.
  // A drag that a tile refuses comes on to the window: not taken there.
  const auto overTile = [&](const QDropEvent* drop) {
    if (edit) return false;
    for (QWidget* w = FForm->Widget()->childAt(drop->position().toPoint()); w; w = w->parentWidget())
      if (TileOf(w)) return true;
    return false;
  };
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (!overTile(drag) && !TableDrop(drag->mimeData()).empty()) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
      }
      if (edit) return false;
      drag->ignore();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const std::string path = overTile(drop) ? std::string() : TableDrop(drop->mimeData());
      if (path.empty()) {
        if (edit) return false;
        drop->ignore();
        return true;
      }
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      try {
        FForm->OpenTable(path);
      } catch (...) {
        ReportLater(std::current_exception());
      }
      return true;
    }
    default: return false;
  }
}

void TTileHands::FocusTile(int index) {
  if (index >= 0 && index < int(FTiles.size())) FTiles[size_t(index)]->Widget()->setFocus(Qt::OtherFocusReason);
}

void TTileHands::PictureChanged(TwzDBImage* tile) {
  QWidget* widget = tile->Widget();
  if (!widget) return;
  const QString name = ToQString(SpokenName(tile));
  // Qt announces the new name to screen readers (once: the name changes
  // when the picture's file does, not at each re-read).
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
  if (TPictureViewer* viewer = Viewer(tile)) viewer->SetPicture(tile->PicturePath(), tile->Picture()->Graphic());
}

TPictureViewer* TTileHands::Viewer(const TwzDBImage* tile) const {
  auto it = FViewers.find(tile);
  return it == FViewers.end() ? nullptr : it->second.data();
}

TPictureViewer* TTileHands::View(TwzDBImage* tile) {
  QPointer<TPictureViewer>& viewer = FViewers[tile];
  if (!viewer) {
    viewer = new TPictureViewer;
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    SetAccessibleRole(viewer, QAccessible::Window);
    TGraphic* graphic = tile->Picture()->Graphic();
    // The picture's own size where the screen has room, else most of it.
    QSize size(640, 480);
    if (graphic && !graphic->Empty()) size = QSize(graphic->Width(), graphic->Height());
    if (QScreen* screen = tile->Widget()->screen()) size = size.boundedTo(screen->availableSize() * 4 / 5);
    viewer->resize(size.expandedTo(QSize(480, 360)));
    // Over the window, where the user looks.
    const QRect window = FForm->Widget()->frameGeometry();
    viewer->move(window.center() - QPoint(viewer->width() / 2, viewer->height() / 2));
    viewer->SetPicture(tile->PicturePath(), graphic);
  }
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
  return viewer;
}

void TTileHands::Copy(const TwzDBImage* tile) const {
  const std::string& path = tile->PicturePath();
  if (path.empty()) return;
  auto* mime = new QMimeData;
  const QUrl url = FileUrl(path);
  mime->setUrls({url});
  // GNOME's file manager pastes a file from this form.
  mime->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
  const QImage image = FullImage(tile->Picture()->Graphic());
  if (!image.isNull()) mime->setImageData(image);
  QApplication::clipboard()->setMimeData(mime);
}

void TTileHands::OpenContainingFolder(const TwzDBImage* tile) const {
  const std::string& path = tile->PicturePath();
  if (!path.empty()) QDesktopServices::openUrl(FileUrl(paths::FolderPart(path)));
}

void TTileHands::ContextMenu(TwzDBImage* tile, QPoint globalPos) {
  const bool shown = !tile->PicturePath().empty();
  const bool second = tile->DataField() == "PICT2";
  QMenu menu(tile->Widget());
  QAction* view = menu.addAction(QStringLiteral("&View"));
  QAction* copy = menu.addAction(QIcon::fromTheme(QStringLiteral("edit-copy")), QStringLiteral("&Copy"));
  copy->setEnabled(shown);
  QAction* folder = menu.addAction(QStringLiteral("Open Containing &Folder"));
  folder->setEnabled(shown);
  menu.addSeparator();
  QAction* open =
      menu.addAction(second ? QStringLiteral("Open Picture &2\u2026") : QStringLiteral("&Open Picture\u2026"));
  QAction* chosen = menu.exec(globalPos);
  if (chosen == view) View(tile);
  if (chosen == copy) Copy(tile);
  if (chosen == folder) OpenContainingFolder(tile);
  // As a click on the button for the tile's field.
  if (chosen == open) (second ? FForm->Button5 : FForm->Button1)->Click();
}

void TTileHands::DragOut(TwzDBImage* tile) {
  const std::string& path = tile->PicturePath();
  if (path.empty()) return;
  auto* mime = new QMimeData;
  mime->setUrls({FileUrl(path)});
  auto* drag = new QDrag(tile->Widget());
  drag->setMimeData(mime);
  drag->setPixmap(tile->Widget()->grab().scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}
