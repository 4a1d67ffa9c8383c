#pragma once
// Helpers of the picture tests: fixtures, temporary files, drawing into a
// tile and comparing with a reference rendering by ImageMagick.

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "graphics/graphics.h"

namespace gt {

inline constexpr int kTileW = 137, kTileH = 129;

inline std::string Fixture(const std::string& name) {
  return std::string(PT_FIXTURES) + "/pictures/" + name;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline TFileBytes Bytes(const std::string& s) { return std::make_shared<const std::string>(s); }

// The graphic drawn stretched over a white tile.
inline QImage DrawTile(TGraphic& g, int w = kTileW, int h = kTileH) {
  QImage tile(w, h, QImage::Format_RGB32);
  tile.fill(Qt::white);
  QPainter p(&tile);
  g.Draw(p, QRect(0, 0, w, h));
  p.end();
  return tile;
}

// ImageMagick's rendering of `path` (frame `frame`) resized to the tile
// and flattened on white; a null image when convert fails.
inline QImage Reference(const std::string& path, int frame, int w = kTileW, int h = kTileH,
                        bool ignoreAlpha = false) {
  QProcess p;
  QString in = QString::fromStdString(path) + QString("[%1]").arg(frame);
  QStringList pre;
  if (ignoreAlpha) pre << "-alpha" << "off";
  p.start("/usr/bin/convert", QStringList{in} + pre + QStringList{"-resize", QString("%1x%2!").arg(w).arg(h), "-background",
                               "white", "-flatten", "-alpha", "off", "png:-"});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QImage img;
  img.loadFromData(p.readAllStandardOutput(), "PNG");
  return img.convertToFormat(QImage::Format_RGB32);
}

// A light 3x3 box blur: both renderings are blurred before comparing so that
// the scalers' different handling of sharp edges does not count.
inline QImage Blur(const QImage& src) {
  QImage in = src.convertToFormat(QImage::Format_RGB32), out = in;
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
  return out;
}

// Mean absolute difference per channel (0..255) of two blurred images of
// one size; 255 when the sizes differ.
inline double MeanDiff(const QImage& a0, const QImage& b0) {
  if (a0.size() != b0.size() || a0.isNull()) return 255;
  QImage a = Blur(a0), b = Blur(b0);
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
             std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * a.width() * a.height());
}

inline QImage SwapRedBlue(const QImage& img) { return img.rgbSwapped(); }
inline QImage FlipY(const QImage& img) { return img.mirrored(false, true); }

}  // namespace gt
