#include "widgets/viewer.h"

#include <QGestureEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/paths.h"
#include "core/text.h"
#include "graphics/jpeg.h"

namespace {

constexpr double kZoomStep = 1.25;
constexpr double kMinZoom = 1.0 / 64;
constexpr double kMaxZoom = 64;
// A JPEG decode holds at most this many screens' worth of pixels: enough for
// an actual-size view of any common photo, and a bound for huge ones, which
// are then shown from the largest DCT scale within it.
constexpr long long kDecodeScreens = 16;

const QColor kBackground(0x30, 0x30, 0x30);
const QColor kText(0xe0, 0xe0, 0xe0);

bool IsVector(const std::string& path) {
  const std::string ext = TPicture::FileExtension(path);
  return ext == "wmf" || ext == "emf";
}

}  // namespace

// Decodes a JPEG for a viewer from the bytes it was loaded from (the viewer
// only borrows its graphic, which may go meanwhile), then hands the pixels
// over; a viewer gone or showing something else by then drops them.
class TViewerDecode final : public TThread {
 public:
  TViewerDecode(TPictureViewer* viewer, TFileBytes bytes, QSize need, QSize fit, long generation)
      : FViewer(viewer), FBytes(std::move(bytes)), FNeed(need), FFit(fit), FGeneration(generation) {}

 protected:
  void Execute() override {
    SetFreeOnTerminate(true);
    QImage pixels, fitted;
    bool failed = false;
    try {
      TJPEGImage jpeg;
      jpeg.LoadFromBytes(FBytes);
      pixels = jpeg.Decode(FNeed.width(), FNeed.height());
      if (!Terminated() && !FFit.isEmpty() && !pixels.isNull())
        fitted = pixels.size() == FFit ? pixels : pixels.scaled(FFit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } catch (...) {
      failed = true;
      pixels = QImage();
    }
    FBytes.reset();
    if (Terminated()) return;
    Synchronize([&] {
      if (FViewer) FViewer->Decoded(FGeneration, FNeed, std::move(pixels), std::move(fitted), failed);
    });
  }

 private:
  QPointer<TPictureViewer> FViewer;  // looked at only on the UI thread
  TFileBytes FBytes;
  QSize FNeed, FFit;
  long FGeneration;
};

TPictureViewer::TPictureViewer(QWidget* parent) : QWidget(parent, Qt::Window) {
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(160, 120);
  grabGesture(Qt::PinchGesture);
  UpdateTitle();
}

TPictureViewer::~TPictureViewer() { FDecodeThread.Terminate(); }

long long TPictureViewer::DecodeBudget(QSize screen) {
  if (screen.isEmpty()) screen = QSize(1920, 1080);
  return kDecodeScreens * screen.width() * screen.height();
}

void TPictureViewer::SetPicture(const std::string& path, TGraphic* graphic) {
  if (graphic && graphic->Empty()) graphic = nullptr;
  const TFileBytes source = graphic ? graphic->Source() : nullptr;
  const bool same = source && FSource && SameBytes(source, FSource) && path == FPath;
  // The previous graphic may be gone already: only its size is compared.
  const QSize size = graphic ? QSize(graphic->Width(), graphic->Height()) : QSize();
  const bool sameSize = graphic && size == FSize;
  FSize = size;
  FPath = graphic ? path : std::string();
  FGraphic = graphic;
  FSource = source;
  if (!same) {
    // A new content: its pixels are decoded afresh. Another picture is
    // fitted to the window; the same file replaced by one of its size stays
    // where the user looks.
    FDecoded = QImage();
    FFitted = QImage();
    FDecodeFailed = false;
    // A decode of the content shown before is no longer wanted.
    ++FGeneration;
    FDecodeThread.Terminate();
    FDecodeThread.Reset();
    FDecodingFor = QSize();
    if (!sameSize) FFit = true;
    KeepInView();
  }
  UpdateTitle();
  update();
}

void TPictureViewer::UpdateTitle() {
  if (!FGraphic) {
    setWindowTitle(QStringLiteral("No picture"));
    return;
  }
  setWindowTitle(QStringLiteral("%1 (%2 \u00d7 %3)")
                     .arg(ToQString(paths::BareFileName(FPath)))
                     .arg(FGraphic->Width())
                     .arg(FGraphic->Height()));
}

double TPictureViewer::FitZoom() const {
  if (!FGraphic || FGraphic->Width() <= 0 || FGraphic->Height() <= 0) return 1;
  const double zoom = std::min(double(width()) / FGraphic->Width(), double(height()) / FGraphic->Height());
  // A small bitmap stays at its own size; a metafile has no own pixels.
  return IsVector(FPath) ? zoom : std::min(1.0, zoom);
}

double TPictureViewer::Zoom() const { return FFit ? FitZoom() : FZoom; }

QRectF TPictureViewer::PictureRect() const {
  if (!FGraphic) return {};
  const double zoom = Zoom();
  const QSizeF size(FGraphic->Width() * zoom, FGraphic->Height() * zoom);
  if (FFit) return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  return QRectF(FOrigin, size);
}

void TPictureViewer::FitToWindow() {
  FFit = true;
  update();
}

void TPictureViewer::ActualSize() { ZoomAround(1, QPointF(width() / 2.0, height() / 2.0)); }

void TPictureViewer::ZoomAround(double zoom, QPointF anchor) {
  if (!FGraphic) return;
  const QRectF before = PictureRect();
  const double from = Zoom();
  zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
  FOrigin = anchor - (anchor - before.topLeft()) * (zoom / from);
  FZoom = zoom;
  FFit = false;
  FFitted = QImage();
  KeepInView();
  update();
}

void TPictureViewer::Pan(QPointF delta) {
  if (FFit || !FGraphic) return;
  FOrigin += delta;
  KeepInView();
  update();
}

// A picture smaller than the window is centred; a larger one covers it.
void TPictureViewer::KeepInView() {
  if (FFit || !FGraphic) return;
  const double w = FGraphic->Width() * FZoom, h = FGraphic->Height() * FZoom;
  FOrigin.setX(w <= width() ? (width() - w) / 2 : std::clamp(FOrigin.x(), width() - w, 0.0));
  FOrigin.setY(h <= height() ? (height() - h) / 2 : std::clamp(FOrigin.y(), height() - h, 0.0));
}

const QImage& TPictureViewer::JpegPixels(QSize deviceSize, QSize fit) {
  static const QImage none;
  auto* jpeg = dynamic_cast<TJPEGImage*>(FGraphic);
  if (!jpeg || FDecodeFailed || deviceSize.isEmpty()) return none;
  // What the window shows of the picture, at most the picture's own size,
  // within the decode budget.
  QSize need = deviceSize.boundedTo(QSize(jpeg->Width(), jpeg->Height()));
  const QSize screenPixels = screen() ? screen()->size() * screen()->devicePixelRatio() : QSize();
  const long long budget = DecodeBudget(screenPixels);
  const long long pixels = static_cast<long long>(need.width()) * need.height();
  if (pixels > budget) {
    const double f = std::sqrt(double(budget) / double(pixels));
    need = QSize(std::max(1, int(need.width() * f)), std::max(1, int(need.height() * f)));
  }
  const auto covers = [&](QSize have) { return have.width() >= need.width() && have.height() >= need.height(); };
  if (!FDecoded.isNull() && covers(FDecoded.size())) return FDecoded;
  if (!FDecodeThread.Assigned() || !covers(FDecodingFor)) StartDecode(need, fit);
  // Meanwhile the pixels held so far, if any.
  return FDecoded;
}

void TPictureViewer::StartDecode(QSize need, QSize fit) {
  FDecodeThread.Terminate();
  FDecodingFor = need;
  FDecodeThread = TThread::New<TViewerDecode>(this, FSource, need, fit, FGeneration);
}

void TPictureViewer::Decoded(long generation, QSize need, QImage pixels, QImage fitted, bool failed) {
  if (generation != FGeneration || need != FDecodingFor) return;
  FDecodeThread.Reset();
  FDecodingFor = QSize();
  if (failed) {
    FDecodeFailed = true;
    FDecoded = QImage();
  } else {
    FDecoded = std::move(pixels);
  }
  FFitted = std::move(fitted);
  if (!FFitted.isNull()) FFitted.setDevicePixelRatio(devicePixelRatioF());
  update();
}

void TPictureViewer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  const auto say = [&](const QString& text) {
    painter.setPen(kText);
    painter.drawText(rect(), Qt::AlignCenter, text);
  };
  if (!FGraphic) return say(QStringLiteral("No picture"));
  const QRectF where = PictureRect();
  const double ratio = devicePixelRatioF();
  const QSize device(int(std::ceil(where.width() * ratio)), int(std::ceil(where.height() * ratio)));
  if (dynamic_cast<TJPEGImage*>(FGraphic)) {
    const QImage& pixels = JpegPixels(device, FFit ? device : QSize());
    if (pixels.isNull()) {
      // An empty frame until the first pixels are ready.
      if (FDecodeThread.Assigned()) return;
      return say(QStringLiteral("The picture cannot be shown"));
    }
    if (FFit) {
      // Scaled once for the window's size (by the decode when it ran for
      // this size); a paint then only copies.
      if (FFitted.size() != device) {
        if (FDecodeThread.Assigned()) {
          // Meanwhile the pixels held so far, scaled by the paint.
          painter.setRenderHint(QPainter::SmoothPixmapTransform);
          painter.drawImage(where, pixels);
          return;
        }
        FFitted = pixels.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        FFitted.setDevicePixelRatio(ratio);
      }
      painter.drawImage(where.topLeft(), FFitted);
      return;
    }
    // Only the part in the window is scaled.
    const QRectF shown = where.intersected(QRectF(rect()));
    const double sx = pixels.width() / where.width(), sy = pixels.height() / where.height();
    const QRectF from((shown.x() - where.x()) * sx, (shown.y() - where.y()) * sy, shown.width() * sx,
                      shown.height() * sy);
    // Smooth while pixels are shrunk or a little enlarged; from 2:1 on, the
    // pixels show as squares.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, sx * ratio > 0.5);
    painter.drawImage(shown, pixels, from);
    return;
  }
  try {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, Zoom() < 2);
    FGraphic->Draw(painter, where.toAlignedRect());
  } catch (...) {
    say(QStringLiteral("The picture cannot be shown"));
  }
}

void TPictureViewer::resizeEvent(QResizeEvent*) { KeepInView(); }

void TPictureViewer::keyPressEvent(QKeyEvent* event) {
  const QPointF pointer = mapFromGlobal(QCursor::pos());
  const QPointF anchor = rect().contains(pointer.toPoint()) ? pointer : QPointF(width() / 2.0, height() / 2.0);
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  switch (event->key()) {
    case Qt::Key_1:
      if (!ctrl) return ActualSize();
      break;
    case Qt::Key_0:
      if (ctrl) return ActualSize();
      break;
    case Qt::Key_F:
      if (!ctrl) return FitToWindow();
      break;
    case Qt::Key_Plus:
    case Qt::Key_Equal: return ZoomAround(Zoom() * kZoomStep, anchor);
    case Qt::Key_Minus: return ZoomAround(Zoom() / kZoomStep, anchor);
    case Qt::Key_Left: return Pan({width() / 10.0, 0});
    case Qt::Key_Right: return Pan({-width() / 10.0, 0});
    case Qt::Key_Up: return Pan({0, height() / 10.0});
    case Qt::Key_Down: return Pan({0, -height() / 10.0});
    case Qt::Key_F11: setWindowState(windowState() ^ Qt::WindowFullScreen); return;
    case Qt::Key_Escape: close(); return;
    case Qt::Key_W:
      if (ctrl) {
        close();
        return;
      }
      break;
    default: break;
  }
  QWidget::keyPressEvent(event);
}

void TPictureViewer::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    ZoomAround(Zoom() * std::pow(kZoomStep, event->angleDelta().y() / 120.0), event->position());
  } else {
    const QPoint pixels = event->pixelDelta();
    Pan(pixels.isNull() ? QPointF(event->angleDelta()) / 2.0 : QPointF(pixels));
  }
  event->accept();
}

void TPictureViewer::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  FPanning = true;
  FPanFrom = event->position();
  setCursor(Qt::ClosedHandCursor);
}

void TPictureViewer::mouseMoveEvent(QMouseEvent* event) {
  if (!FPanning) return QWidget::mouseMoveEvent(event);
  Pan(event->position() - FPanFrom);
  FPanFrom = event->position();
}

void TPictureViewer::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  FPanning = false;
  unsetCursor();
}

bool TPictureViewer::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      ZoomAround(Zoom() * (1 + gesture->value()), gesture->position());
      return true;
    }
  }
  if (event->type() == QEvent::Gesture) {
    auto* gestures = static_cast<QGestureEvent*>(event);
    if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
      if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
        ZoomAround(Zoom() * pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
      return true;
    }
  }
  return QWidget::event(event);
}
