// Drag and drop on the window: a picture file dropped on a tile goes into
// the tile's field, a dBASE table dropped anywhere else opens, and a tile
// dragged out gives its file's URL.
#include "app/hands.h"

#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "app/main.h"
#include "app/wzDBImage.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/text.h"
#include "data/db.h"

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

// Errors go to the application's report once the event that met them is done
// (a drop's source waits for the drop's answer).
void ReportLater(std::exception_ptr error) {
  QTimer::singleShot(0, [error] { HandleApplicationException(error); });
}

}  // namespace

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

bool TTileHands::TileDragEvent(TwzDBImage* tile, QEvent* event) {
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
