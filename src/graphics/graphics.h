#pragma once
// Pictures: the graphic classes, the picture container and the registry of
// picture formats. QtGui only.

#include <QRect>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component.h"

class QPainter;

// A file's bytes, shared between graphics loaded from the same content.
using TFileBytes = std::shared_ptr<const std::string>;

class TGraphic : public TObject {
 public:
  // Reads the file (throws EFOpenError "Cannot open file %s") and loads it.
  void LoadFromFile(const std::string& path);
  // Parses and validates `bytes`; throws EInvalidGraphic, EJPEG, ... on a
  // damaged file, leaving the graphic as it was.
  virtual void LoadFromBytes(TFileBytes bytes) = 0;

  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual bool Empty() const = 0;

  // Draws the graphic stretched over `rect`, proportions not kept.
  virtual void Draw(QPainter& painter, const QRect& rect) = 0;

  // The bytes this graphic was loaded from (null before a load).
  const TFileBytes& Source() const { return FSource; }

  // Called by the picture container when this graphic was loaded from bytes
  // identical to those of `previous`, of the same class: it may take over
  // whatever `previous` decoded instead of decoding again.
  virtual void TakeOver(TGraphic& /*previous*/) {}

 protected:
  TFileBytes FSource;
};

// The concrete classes live in their own headers.
class TBitmap;
class TIcon;
class TMetafile;
class TJPEGImage;

using TGraphicFactory = std::function<std::unique_ptr<TGraphic>()>;

class TPicture : public TObject {
 public:
  TPicture();
  ~TPicture() override;

  TGraphic* Graphic() const { return FGraphic.get(); }
  // Replaces the graphic (nullptr clears it) and reports the change.
  void SetGraphic(std::unique_ptr<TGraphic> graphic);
  int Width() const;
  int Height() const;

  // Picks the graphic class by the extension (lower-cased text after the last
  // dot of the file name; newest registration first), reads the file and, on
  // success, replaces the graphic and reports the change. On failure the old
  // graphic stays and the error is raised:
  //   EInvalidGraphic "Unknown picture file extension (.%s)"
  //   EFOpenError "Cannot open file %s"
  //   the decoder's error for a damaged file.
  void LoadFromFile(const std::string& path);

  // Called after every change of the graphic.
  std::function<void()> OnChange;

  struct Format {
    std::string extension;    // lower case, no dot
    std::string description;  // "Bitmaps", ...
    TGraphicFactory factory;
  };
  // The registry, in registration order.
  static const std::vector<Format>& Formats();
  static void RegisterFileFormat(const std::string& extension, const std::string& description,
                                 TGraphicFactory factory);

  struct FilterEntry {
    std::string label;     // "JPEG Image File (*.jpg)"
    std::string patterns;  // "*.jpg"
  };
  // The open dialog's file types: "All (...)" first when there is more than
  // one format, then every format from the newest to the oldest.
  static std::vector<FilterEntry> GraphicFilter();

 private:
  void Changed();
  std::unique_ptr<TGraphic> FGraphic;
};
