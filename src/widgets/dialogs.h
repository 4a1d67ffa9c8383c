#pragma once
// The picture dialog: a modal file-open dialog with a picture preview.

#include <memory>
#include <string>

#include "core/component.h"

class QFileDialog;
class QLabel;
class QToolButton;
class QWidget;

class TOpenPictureDialog : public TComponent {
 public:
  explicit TOpenPictureDialog(TComponent* owner);
  ~TOpenPictureDialog() override;

  const std::string& InitialDir() const { return FInitialDir; }
  // A trailing '/' is dropped unless it is the root.
  void SetInitialDir(const std::string& value);
  // The file accepted last time; the full path after Execute returns true.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value) { FFileName = value; }

  // Runs the dialog: Qt's own file dialog (the same everywhere), resizable,
  // opening in InitialDir with the last accepted file's name filled in, the
  // picture formats' filter with "All (...)" selected, and beside the file
  // list a preview of the selected picture. The chosen file need not exist.
  // True when a file was accepted (FileName holds its full path); false on
  // cancel, with nothing changed. Hand-overs are served while it is open.
  bool Execute();

  // While Execute runs: the dialog and its preview panel (null otherwise).
  QFileDialog* FileDialog() const;
  QLabel* PictureLabel() const;        // "Picture:" or " (WxH)"
  QWidget* PreviewBox() const;         // the picture, or "(None)"
  QToolButton* PreviewButton() const;  // hint "Preview"
  // True while the selected file is read and decoded for the preview, off
  // the UI thread; the preview shows the file selected before meanwhile.
  bool PreviewLoading() const;

 private:
  struct Impl;
  std::string FInitialDir;
  std::string FFileName;
  Impl* FRunning = nullptr;
};
