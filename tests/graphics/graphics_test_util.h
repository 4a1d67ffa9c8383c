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
#include "image_compare.h"
#include "support/files.h"

namespace gt {

inline constexpr int kTileW = 137, kTileH = 129;

inline std::string Fixture(const std::string& name) { return std::string(PT_FIXTURES) + "/pictures/" + name; }

inline std::string ReadAll(const std::string& path) { return ptest::ReadFile(path); }

inline void WriteAll(const std::string& path, const std::string& bytes) { ptest::WriteFile(path, bytes); }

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
inline QImage Reference(const std::string& path, int frame, int w = kTileW, int h = kTileH, bool ignoreAlpha = false) {
  QProcess p;
  QString in = QString::fromStdString(path) + QString("[%1]").arg(frame);
  QStringList pre;
  if (ignoreAlpha)
    pre << "-alpha"
        << "off";
  p.start("/usr/bin/convert", QStringList{in} + pre +
                                  QStringList{"-resize", QString("%1x%2!").arg(w).arg(h), "-background", "white",
                                              "-flatten", "-alpha", "off", "png:-"});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QImage img;
  img.loadFromData(p.readAllStandardOutput(), "PNG");
  return img.convertToFormat(QImage::Format_RGB32);
}

// One blur pass: raster pictures differ from their references only at edges.
inline double MeanDiff(const QImage& a, const QImage& b) { return imgcmp::MeanDiff(a, b, 1); }
using imgcmp::FlipY;
using imgcmp::SwapRedBlue;

}  // namespace gt
