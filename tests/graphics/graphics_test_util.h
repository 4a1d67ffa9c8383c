#pragma once
// Helpers of the picture and metafile tests: fixtures, drawing into a tile,
// comparing with a reference rendering (ImageMagick's, inkscape's,
// LibreOffice's, GDI's), and writing single metafile records.

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "graphics/graphics.h"
#include "graphics/metafile.h"
#include "image_compare.h"
#include "support/files.h"

namespace gt {

inline constexpr int kTileW = 137, kTileH = 129;

inline std::string Fixture(const std::string& name) { return std::string(PT_FIXTURES) + "/pictures/" + name; }

inline std::string MetafileDir() { return std::string(PT_FIXTURES) + "/pictures/metafiles/"; }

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

// Mean difference per channel after a blur. One pass for raster pictures,
// which differ from their references only at edges; two for drawings by
// two renderers (metafiles), which also shift edges by half a pixel.
inline double MeanDiff(const QImage& a, const QImage& b) { return imgcmp::MeanDiff(a, b, 1); }
inline double RenderDiff(const QImage& a, const QImage& b) { return imgcmp::MeanDiff(a, b, 2); }
using imgcmp::FlipY;
using imgcmp::SwapRedBlue;

// Little-endian byte writing for the hand-made records of the feature
// tests (the real-world files are the fixtures; these pin single records).
inline void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 255);
  s += static_cast<char>((v >> 8) & 255);
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
inline void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 255);
}
inline uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}
inline uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
inline void Set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 255);
  s[at + 1] = static_cast<char>(v >> 8);
}

// An EMF: 108-byte header with a reference device of 100 x 100 pixels on
// 100 x 100 mm, frame (0,0)-(100 mm,100 mm); records added with Rec().
struct TEmfWriter {
  std::string body;
  int frameMm = 100;
  void Rec(uint32_t type, std::initializer_list<uint32_t> fields) {
    Put32(body, type);
    Put32(body, static_cast<uint32_t>(8 + 4 * fields.size()));
    for (uint32_t f : fields) Put32(body, f);
  }
  void Raw(uint32_t type, const std::string& fields) {
    Put32(body, type);
    Put32(body, static_cast<uint32_t>(8 + fields.size()));
    body += fields;
  }
  std::string Bytes(uint16_t handles = 16) const {
    std::string h;
    Put32(h, 1);
    Put32(h, 108);
    for (int v : {0, 0, 99, 99}) Put32(h, static_cast<uint32_t>(v));                        // bounds
    for (int v : {0, 0, frameMm * 100, frameMm * 100}) Put32(h, static_cast<uint32_t>(v));  // frame
    Put32(h, 0x464D4520);
    Put32(h, 0x10000);
    Put32(h, 0);  // nBytes, set below
    Put32(h, 0);  // nRecords
    Put16(h, handles);
    Put16(h, 0);
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 0);
    for (int v : {100, 100, 100, 100}) Put32(h, static_cast<uint32_t>(v));  // device px, mm
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 100000);
    Put32(h, 100000);
    std::string all = h + body;
    Put32(all, 14);
    Put32(all, 20);
    Put32(all, 0);
    Put32(all, 16);
    Put32(all, 20);
    Set32(all, 48, static_cast<uint32_t>(all.size()));
    return all;
  }
};

// A placeable WMF whose bounding box is (0,0)-(100,100) at 96 units per inch.
struct TWmfWriter {
  std::string body;
  uint16_t objects = 16;
  void Rec(uint16_t fn, std::initializer_list<int> words) {
    Put32(body, static_cast<uint32_t>(3 + words.size()));
    Put16(body, fn);
    for (int w : words) Put16(body, static_cast<uint32_t>(w) & 0xFFFF);
  }
  std::string Bytes(bool placeable = true) const {
    std::string s;
    if (placeable) {
      Put32(s, 0x9AC6CDD7);
      Put16(s, 0);
      for (int v : {0, 0, 100, 100}) Put16(s, static_cast<uint32_t>(v));
      Put16(s, 96);
      Put32(s, 0);
      uint16_t sum = 0;
      for (int i = 0; i < 10; ++i) sum ^= Get16(s, i * 2);
      Put16(s, sum);
    }
    std::string h;
    Put16(h, 1);
    Put16(h, 9);
    Put16(h, 0x300);
    Put32(h, 0);
    Put16(h, objects);
    Put32(h, 0);
    Put16(h, 0);
    std::string rest = body;
    Put32(rest, 3);
    Put16(rest, 0);
    std::string all = h + rest;
    Set32(all, 6, static_cast<uint32_t>(all.size() / 2));
    return s + all;
  }
};

inline QRgb At(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

}  // namespace gt
