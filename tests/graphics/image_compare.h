#pragma once
// Comparing a drawing with a reference rendering by a third-party tool: both
// are blurred lightly (3x3 box, `passes` times) so that edges anti-aliased
// differently by two renderers stop counting, while shapes, colours and
// positions still do; then the mean absolute difference per channel (0..255)
// is taken.

#include <QImage>
#include <cstdlib>

namespace imgcmp {

inline QImage Blur(const QImage& src, int passes) {
  QImage in = src.convertToFormat(QImage::Format_RGB32);
  for (int pass = 0; pass < passes; ++pass) {
    QImage out = in;
    for (int y = 0; y < in.height(); ++y)
      for (int x = 0; x < in.width(); ++x) {
        int r = 0, g = 0, b = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= in.width() || yy >= in.height()) continue;
            QRgb c = in.pixel(xx, yy);
            r += qRed(c), g += qGreen(c), b += qBlue(c), ++n;
          }
        out.setPixel(x, y, qRgb(r / n, g / n, b / n));
      }
    in = out;
  }
  return in;
}

// 255 when the sizes differ or an image is missing.
inline double MeanDiff(const QImage& a0, const QImage& b0, int passes) {
  if (a0.size() != b0.size() || a0.isNull()) return 255;
  QImage a = Blur(a0, passes), b = Blur(b0, passes);
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * a.width() * a.height());
}

inline QImage FlipY(const QImage& img) { return img.mirrored(false, true); }
inline QImage SwapRedBlue(const QImage& img) { return img.rgbSwapped(); }

}  // namespace imgcmp
