#pragma once
// Scaled copies of a decoded picture, made once for each target size. The
// tiles draw the same picture into the same rectangle again and again; only
// the first draw pays for the smooth scaling.

#include <QImage>
#include <QSize>
#include <mutex>
#include <vector>

class QPainter;
class QRect;

class TScaledImages {
 public:
  // `source` smooth-scaled to `size` (proportions not kept); the last few
  // sizes are kept. Thread-safe.
  QImage Get(const QImage& source, QSize size);
  // The cached copy for `size`, or a null image.
  QImage Find(QSize size);
  void Put(QSize size, const QImage& image);
  // Bytes held by the copies.
  size_t Bytes();

 private:
  static constexpr size_t kKept = 4;
  std::mutex FLock;
  std::vector<std::pair<QSize, QImage>> FItems;  // most recent last
};

// The size in device pixels that `rect` covers on the painter's device.
QSize DeviceSize(const QPainter& painter, const QRect& rect);

// Largest target (in pixels) for which a scaled copy is cached; larger
// targets are drawn straight from the decoded image.
inline constexpr long long kMaxScaledPixels = 16LL * 1024 * 1024;

// Draws `source` stretched over `rect`, through the cache when the target
// is of a reasonable size.
void DrawStretched(QPainter& painter, const QRect& rect, const QImage& source, TScaledImages& cache);
