#pragma once
// The picture dialog: a modal file-open dialog with a picture preview.

#include <string>

#include "core/component.h"

class TOpenPictureDialog : public TComponent {
 public:
  explicit TOpenPictureDialog(TComponent* owner);

  const std::string& InitialDir() const { return FInitialDir; }
  // A trailing '/' is dropped unless it is the root.
  void SetInitialDir(const std::string& value);
  // The file accepted last time; the full path after Execute returns true.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value) { FFileName = value; }

  // Runs the dialog. True when a file was accepted (FileName holds its full
  // path); false on cancel, with nothing changed.
  bool Execute();

 private:
  std::string FInitialDir;
  std::string FFileName;
};
