#pragma once
// Helpers of the metafile tests: fixtures, drawing into a tile, comparing
// with inkscape's rendering of the same file.

#include <QImage>
#include <QPainter>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "graphics/metafile.h"

namespace mt {

inline constexpr int kTileW = 137, kTileH = 129;

inline std::string FixtureDir() { return std::string(PT_FIXTURES) + "/pictures/metafiles/"; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline TFileBytes Bytes(const std::string& s) { return std::make_shared<const std::string>(s); }

// The metafile drawn stretched over a white tile.
inline QImage DrawTile(TMetafile& m, int w = kTileW, int h = kTileH) {
  QImage tile(w, h, QImage::Format_RGB32);
  tile.fill(Qt::white);
  QPainter p(&tile);
  m.Draw(p, QRect(0, 0, w, h));
  p.end();
  return tile;
}

// A PNG flattened on white.
inline QImage LoadFlat(const std::string& path) {
  QImage img(QString::fromStdString(path));
  if (img.isNull()) return img;
  QImage flat(img.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  QPainter p(&flat);
  p.drawImage(0, 0, img);
  p.end();
  return flat;
}

// A light blur (3x3 box, twice): edges anti-aliased differently by two
// renderers, or shifted by half a pixel, stop counting; shapes, colours and
// positions still do.
inline QImage Blur(const QImage& src) {
  QImage in = src.convertToFormat(QImage::Format_RGB32);
  for (int pass = 0; pass < 2; ++pass) {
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

// Mean absolute difference per channel (0..255) after the blur.
inline double MeanDiff(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 255;
  QImage x = Blur(a), y = Blur(b);
  double sum = 0;
  for (int j = 0; j < x.height(); ++j)
    for (int i = 0; i < x.width(); ++i) {
      QRgb p = x.pixel(i, j), q = y.pixel(i, j);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * x.width() * x.height());
}

inline QImage FlipY(const QImage& img) { return img.mirrored(false, true); }
inline QImage SwapRB(const QImage& img) { return img.rgbSwapped(); }

}  // namespace mt
