#pragma once
// A window that shows one picture large, as desktop picture viewers do: the
// picture fitted to the window at first, then zoomed and panned by hand.
//
//   1, Ctrl+0          actual size (one picture pixel on one screen pixel)
//   F                  fit to the window again
//   +, -, Ctrl+wheel   zoom around the pointer (a pinch too)
//   drag, wheel        pan
//   F11                full screen on and off
//   Escape, Ctrl+W     close
//
// A JPEG is decoded at the smallest DCT scale that covers what the window
// shows, never more than a few screens' worth of pixels; other pictures are
// drawn straight at the size shown (metafiles keep their aspect, icons show
// their best entry). The title names the file and its size in pixels, upright
// (a photo's EXIF orientation is honoured).
//
// A JPEG is decoded on a thread of its own: until its pixels are ready the
// window shows those it had (the same picture at a smaller scale) or an
// empty frame, never a half-decoded picture, and the UI thread goes on.

#include <QImage>
#include <QPointF>
#include <QWidget>
#include <string>

#include "core/thread.h"
#include "graphics/graphics.h"

class TPictureViewer : public QWidget {
 public:
  explicit TPictureViewer(QWidget* parent = nullptr);
  ~TPictureViewer() override;

  // Shows `graphic`, loaded from `path`; null (or empty) shows "No picture".
  // The graphic is borrowed: the caller calls again when it is replaced
  // (the one shown before may then be gone already).
  void SetPicture(const std::string& path, TGraphic* graphic);

  // True while the picture is fitted to the window.
  bool Fitted() const { return FFit; }
  // Screen pixels per picture pixel.
  double Zoom() const;
  void FitToWindow();
  void ActualSize();
  // Zooms to `zoom`, keeping the picture's point under `anchor` (widget
  // coordinates) where it is.
  void ZoomAround(double zoom, QPointF anchor);
  // Where the whole picture lies, in widget coordinates (empty: none).
  QRectF PictureRect() const;
  // The JPEG pixels held for drawing (null for other pictures).
  QSize DecodedSize() const { return FDecoded.size(); }
  // True while a decode for this window runs.
  bool Decoding() const { return FDecodeThread.Assigned(); }

  // Pixels a JPEG decode may hold, for a screen of `screen` pixels.
  static long long DecodeBudget(QSize screen);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  double FitZoom() const;
  void Pan(QPointF delta);
  void KeepInView();
  void UpdateTitle();
  // The JPEG's pixels for drawing it `deviceSize` large, or those held so
  // far while a decode for that size runs; null when there are none yet,
  // or the picture is no JPEG or cannot be decoded. `fit`: the fitted size
  // in device pixels, scaled on the decoding thread too.
  const QImage& JpegPixels(QSize deviceSize, QSize fit);
  void StartDecode(QSize need, QSize fit);
  friend class TViewerDecode;
  // A decode's result, on the UI thread.
  void Decoded(long generation, QSize need, QImage pixels, QImage fitted, bool failed);

  std::string FPath;
  TGraphic* FGraphic = nullptr;
  TFileBytes FSource;
  QSize FSize;  // the graphic's
  bool FFit = true;
  double FZoom = 1;
  QPointF FOrigin;  // the picture's top-left corner when not fitted
  QImage FDecoded;  // JPEG pixels at a DCT scale
  bool FDecodeFailed = false;
  QImage FFitted;  // FDecoded scaled to the fitted size
  bool FPanning = false;
  QPointF FPanFrom;
  TThreadRef FDecodeThread;
  long FGeneration = 0;  // counts the contents shown, so a late decode is dropped
  QSize FDecodingFor;    // what the running decode covers
};
