// A 4000 x 3000 JPEG shown in 137 x 129 tiles, next to djpeg's full decode
// and Qt's QImageReader with setScaledSize, all in the same run. Prints
// figures and ratios; asserts nothing.
//
//   bench_graphics [picture.jpg]   (default: made with ImageMagick once, in
//                                   the build folder)
#include <sys/resource.h>

#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "graphics/jpeg.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 137, kH = 129;

// Median milliseconds of `runs` calls.
double Median(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void DrawTile(TGraphic& g) {
  QImage tile(kW, kH, QImage::Format_RGB32);
  tile.fill(Qt::white);
  QPainter p(&tile);
  g.Draw(p, tile.rect());
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The picture with a comment segment: other bytes, the same pixels.
std::string Variant(const std::string& bytes, int n) {
  std::string text = "variant " + std::to_string(n);
  std::string seg = "\xFF\xFE";
  seg += static_cast<char>((text.size() + 2) >> 8);
  seg += static_cast<char>((text.size() + 2) & 0xFF);
  return bytes.substr(0, 2) + seg + text + bytes.substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  std::string path = argc > 1 ? argv[1] : std::string(PT_BENCH_DIR) + "/bench_4000x3000.jpg";
  if (!std::ifstream(path)) {
    std::printf("making %s with ImageMagick...\n", path.c_str());
    QProcess::execute("/usr/bin/convert",
                      {"-size", "400x300", "plasma:fractal", "-resize", "4000x3000!", "-attenuate", "0.4", "+noise",
                       "Gaussian", "-quality", "90", QString::fromStdString(path)});
  }
  const std::string bytes = ReadAll(path);
  std::printf("picture: %s, %zu bytes\n\n", path.c_str(), bytes.size());
  const int runs = 9;

  // 1. djpeg, full decode (a process of its own).
  double djpeg = Median(runs, [&] {
    std::string cmd = "djpeg -outfile /dev/null '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("djpeg failed\n");
  });

  // 2. Qt's reader, scaled to the tile.
  double qt = Median(runs, [&] {
    QImageReader r(QString::fromStdString(path));
    r.setScaledSize(QSize(kW, kH));
    QImage img = r.read();
    if (img.isNull()) std::printf("QImageReader failed\n");
  });

  // 3. Ours: a tile loading the file and drawing it, nothing cached.
  double ours = Median(runs, [&] {
    TJPEGImage::ClearCache();
    TPicture picture;
    picture.LoadFromFile(path);
    DrawTile(*picture.Graphic());
  });

  // 4. Ours, full-size decode in-process, for scale.
  double oursFull = Median(3, [&] {
    TJPEGImage jpeg;
    jpeg.LoadFromBytes(std::make_shared<const std::string>(bytes));
    jpeg.Decode();
  });

  // 5. Steady state: a tile re-reading its unchanged file and repainting.
  TJPEGImage::ClearCache();
  TPicture tile;
  tile.LoadFromFile(path);
  DrawTile(*tile.Graphic());
  double reload = Median(51, [&] {
    tile.LoadFromFile(path);
    DrawTile(*tile.Graphic());
  });

  // 6. Record moves: ten tiles load ten new files and paint, against ten
  // QImageReader reads of the same files. First the first move after start
  // (the cache is empty and grows), then moves in steady state: the tiles
  // cycle through three records of ten distinct files each, more than the
  // cache keeps, so every move decodes all ten.
  std::vector<std::string> files;
  QString dir = QString::fromStdString(PT_BENCH_DIR);
  for (int i = 0; i < 30; ++i) {
    std::string f = (dir + QString("/bench_variant%1.jpg").arg(i)).toStdString();
    std::ofstream(f, std::ios::binary) << Variant(bytes, i);
    files.push_back(f);
  }
  std::vector<std::unique_ptr<TPicture>> moveTiles;
  for (int i = 0; i < 10; ++i) moveTiles.push_back(std::make_unique<TPicture>());
  int record = 0;
  auto moveOnce = [&] {
    for (int i = 0; i < 10; ++i) {
      moveTiles[i]->LoadFromFile(files[record * 10 + i]);
      DrawTile(*moveTiles[i]->Graphic());
    }
    record = (record + 1) % 3;
  };
  TJPEGImage::ClearCache();
  auto tFirst = Clock::now();
  moveOnce();
  double moveFirst = std::chrono::duration<double, std::milli>(Clock::now() - tFirst).count();
  for (int i = 0; i < 3; ++i) moveOnce();  // reach the steady state
  double move = Median(5, moveOnce);
  int qtRecord = 0;
  double moveQt = Median(5, [&] {
    for (int i = 0; i < 10; ++i) {
      QImageReader r(QString::fromStdString(files[qtRecord * 10 + i]));
      r.setScaledSize(QSize(kW, kH));
      r.read();
    }
    qtRecord = (qtRecord + 1) % 3;
  });

  // 7. Ten seconds of ten tiles re-reading once a second, by CPU time
  // (five files, each shown by two tiles).
  moveTiles.clear();
  std::vector<std::unique_ptr<TPicture>> tiles;
  for (int i = 0; i < 10; ++i) {
    tiles.push_back(std::make_unique<TPicture>());
    tiles.back()->LoadFromFile(files[i % 5]);
    DrawTile(*tiles.back()->Graphic());
  }
  double cpu0 = CpuMs();
  for (int second = 0; second < 10; ++second)
    for (size_t i = 0; i < tiles.size(); ++i) {
      tiles[i]->LoadFromFile(files[i % 5]);
      DrawTile(*tiles[i]->Graphic());
    }
  double steadyCpu = (CpuMs() - cpu0) / 10.0;  // ms of CPU per wall second

  // 8. Memory while stepping through many records (distinct pictures).
  long rss0 = MaxRssKb();
  for (int step = 0; step < 300; ++step) {
    TPicture p;
    std::string f = files[0];
    std::ofstream(f, std::ios::binary) << Variant(bytes, 1000 + step);
    p.LoadFromFile(f);
    DrawTile(*p.Graphic());
  }
  long rss1 = MaxRssKb();

  std::printf("%-52s %9.2f ms\n", "djpeg, full decode to /dev/null", djpeg);
  std::printf("%-52s %9.2f ms\n", "QImageReader, setScaledSize(137x129)", qt);
  std::printf("%-52s %9.2f ms\n", "TPicture load + draw into 137x129 (cold)", ours);
  std::printf("%-52s %9.2f ms\n", "TJPEGImage full-size decode", oursFull);
  std::printf("%-52s %9.3f ms\n", "reload of identical bytes + draw (per tile)", reload);
  std::printf("%-52s %9.2f ms\n", "first record move: ten tiles, ten new files", moveFirst);
  std::printf("%-52s %9.2f ms\n", "record move in steady state", move);
  std::printf("%-52s %9.2f ms\n", "ten QImageReader reads, setScaledSize", moveQt);
  std::printf("\nratios (lower is better for ours):\n");
  std::printf("  ours cold / QImageReader scaled      %6.3f\n", ours / qt);
  std::printf("  ours cold / djpeg full               %6.3f\n", ours / djpeg);
  std::printf("  record move / ten QImageReader reads %6.3f (first move %.3f)\n", move / moveQt, moveFirst / moveQt);
  std::printf("  identical reload / cold load         %6.4f\n", reload / ours);
  std::printf("\nten tiles reloading once a second: %.2f ms CPU per second = %.2f %% of one core\n", steadyCpu,
              steadyCpu / 10.0);
  std::printf("stepping 300 records: max RSS %ld -> %ld KiB; picture cache %zu of %zu bytes\n", rss0, rss1,
              TJPEGImage::CacheBytes(), TJPEGImage::CacheLimit());
  for (const auto& f : files) std::remove(f.c_str());
  return 0;
}
