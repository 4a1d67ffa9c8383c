#pragma once
// JPEG pictures through libjpeg. Loading keeps the whole file and reads only
// its header (a damaged header fails with EJPEG "JPEG error #%d", the
// decoder's message code); the pixels are decoded at the first draw.
//
// Decoding is shared by content: graphics loaded from identical bytes (a
// tile re-reading an unchanged file, several tiles showing one file) use one
// decoded result, kept in a small process-wide cache of bounded size. When
// the picture is drawn much smaller than its size, libjpeg's DCT scaling
// decodes it at the smallest scale still covering the target, and the
// result is smooth-scaled to the target and kept for that size.
//
// The decode may run ahead of the draw on any thread (PrepareDraw); a draw
// that finds it under way waits for it, so a picture is never drawn stale
// or half decoded.
//
// The EXIF Orientation tag is honoured: the picture shows upright, as the
// camera meant it, and Width and Height give its upright size. The pixels
// are turned after the scaled decode. A damaged or absurd EXIF block is
// ignored and the picture shows as stored; the file is never changed.
//
// A fatal error while decoding the pixels makes Draw throw EJPEG once for
// that content; later draws of it draw nothing and say nothing. Verify and
// PrepareDraw never report it: the first draw does. A failure for want of
// memory is tried again when the content is loaded again.

#include <QSize>
#include <atomic>
#include <cstdint>
#include <memory>

#include "graphics/graphics.h"

class QImage;

class TJPEGImage : public TGraphic {
 public:
  TJPEGImage();
  ~TJPEGImage() override;

  void LoadFromBytes(TFileBytes bytes) override;
  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }
  bool Empty() const override { return !FContent; }
  void Draw(QPainter& painter, const QRect& rect) override;
  void TakeOver(TGraphic& previous) override;
  TPrepareWork PrepareDraw(QSize deviceSize) override;
  // Decodes at the smallest DCT scale into a result of its own.
  void Verify() const override;

  // The colour model of the file: 1 grey, 3 YCbCr or RGB, 4 CMYK or YCCK.
  int Components() const { return FComponents; }
  // The EXIF orientation, 1 (as stored) to 8.
  int Orientation() const;
  bool Progressive() const { return FProgressive; }

  // Decodes at full size, or at the smallest DCT scale covering `atLeast`
  // (upright) when it is given, turned upright; throws EJPEG on a fatal
  // decoding error.
  QImage Decode(int atLeastWidth = 0, int atLeastHeight = 0) const;

  // Work ahead of a draw (a tile's prefetch): the picture in `bytes` decoded
  // at the smallest DCT scale covering `deviceSize`, turned upright and
  // smooth-scaled to it, outside the shared cache. Null for a damaged file,
  // or when `*stop` turned true first.
  static QImage DecodeScaled(const std::string& bytes, QSize deviceSize, const std::atomic<bool>* stop);
  // Gives this picture the pixels a draw over `deviceSize` needs, made
  // ahead by DecodeScaled from the same bytes, unless it has them already.
  void Seed(QSize deviceSize, const QImage& pixels);

  // For tests and benchmarks: the number of pixel decodes this process has
  // run, and emptying the shared cache.
  static long DecodeCount();
  // The pixel decodes the calling thread has run.
  static long DecodeCountOnThisThread();
  // The memory libjpeg may take for one decode (0: the default). A decode
  // that needs more fails with a passing error.
  static void SetDecoderMemoryLimit(long bytes);
  static void ClearCache();
  // Bytes the shared cache holds now, and its limit.
  static size_t CacheBytes();
  static size_t CacheLimit();

  struct Content;

 private:
  std::shared_ptr<Content> FContent;
  int FWidth = 0, FHeight = 0, FComponents = 0;
  bool FProgressive = false;
};
