#pragma once
// What the user does with the window's tiles by hand, beside the buttons:
//
// - A picture file dropped on a tile goes into the tile's field, as picking
//   it with "Open Picture" (PICT1) or "Open Picture 2" (PICT2) would. Several
//   files, a folder, a remote URL, a file the picture dialog would not list,
//   and a table that is closed or read-only are refused before the drop.
// - A dBASE table dropped anywhere else on the window opens in its place.
// - A double-click, Enter or Space opens the tile's viewer (one per tile).
// - The context menu: View, Copy, Open Containing Folder, Open Picture.
// - Dragging a tile out gives its file's URL.
// - Tab reaches the tiles after every other control (Ctrl+Tab out of the
//   grid, whose cells Tab walks); arrow keys move between them.
// - Screen readers hear each tile as an image named by its field and file.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <map>
#include <string>
#include <vector>

class QKeyEvent;
class QMimeData;
class QUrl;
class QWidget;
class TfmMAIN;
class TPictureViewer;
class TwzDBImage;

class TTileHands : public QObject {
 public:
  // Called once the window's controls exist.
  explicit TTileHands(TfmMAIN* form);
  ~TTileHands() override;

  // The file a drop of `mime` on `tile` would assign, or "" when the drop
  // is refused.
  std::string PictureDrop(const TwzDBImage* tile, const QMimeData* mime) const;
  // The table a drop of `mime` on the window would open, or "".
  std::string TableDrop(const QMimeData* mime) const;

  // Opens the tile's viewer, or raises the one already open.
  TPictureViewer* View(TwzDBImage* tile);
  // The tile's open viewer, or null.
  TPictureViewer* Viewer(const TwzDBImage* tile) const;

  // Copies the tile's picture to the clipboard, as an image and as its
  // file's URL.
  void Copy(const TwzDBImage* tile) const;
  // Shows the tile's file in the desktop's file manager.
  void OpenContainingFolder(const TwzDBImage* tile) const;

  // What a screen reader says for the tile: "PICT1: red.bmp", or
  // "PICT2: no picture".
  static std::string SpokenName(const TwzDBImage* tile);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TwzDBImage* TileOf(QObject* widget) const;
  void Forget(const TwzDBImage* tile);
  bool TileEvent(TwzDBImage* tile, QEvent* event);
  void PictureChanged(TwzDBImage* tile);
  static QUrl FileUrl(const std::string& path);

  // Drag and drop (hands_drop.cpp).
  bool TileDragEvent(TwzDBImage* tile, QEvent* event);
  bool WindowEvent(QEvent* event, bool edit);
  void DragOut(TwzDBImage* tile);

  // The context menu (hands_menu.cpp).
  void ContextMenu(TwzDBImage* tile, QPoint globalPos);

  // Focus and keys (hands_keys.cpp).
  void ChainFocus();
  bool GridKey(QKeyEvent* key);
  bool TileKey(TwzDBImage* tile, QKeyEvent* key);
  void FocusTile(int index);

  TfmMAIN* FForm;
  std::vector<TwzDBImage*> FTiles;  // in their order, 1 to 10
  std::map<const TwzDBImage*, QPointer<TPictureViewer>> FViewers;
  QPoint FPressAt;
  TwzDBImage* FPressed = nullptr;
};
