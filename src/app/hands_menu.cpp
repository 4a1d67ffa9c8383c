// The tile's context menu (View, Copy, Open Containing Folder, Open
// Picture) and what it does: the clipboard and the file manager.
#include "app/hands.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "app/main.h"
#include "app/tiles.h"
#include "app/wzDBImage.h"
#include "core/paths.h"
#include "graphics/jpeg.h"

namespace {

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

}  // namespace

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
  const bool second = tile->DataField() == tiles::kSecondField;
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
  if (chosen == open) FForm->PictureButton(tile->DataField())->Click();
}
