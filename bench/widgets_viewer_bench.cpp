// The picture viewer on big JPEGs, made with ImageMagick at run time in the
// build folder:
//
// 1. A 12 MP photo (4000 x 3000) fitted to a 1280 x 800 viewer, from its
//    load to the finished paint, beside one bare libjpeg decode of the same
//    bytes at the DCT scale the viewer used (the anchor; target: within
//    1.5 times it). Medians of several runs.
// 2. A 100 MP photo (10000 x 10000) fitted, then at 1:1: the peak resident
//    memory of a process that does only that, beside the 400 MB its pixels
//    would take decoded whole.
//
// Prints figures; asserts nothing.
//
//   bench_viewer                   both
//   bench_viewer --memory FILE     (2. alone, for one file: run by 1.)

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "graphics/jpeg.h"
#include "widgets/viewer.h"

using Clock = std::chrono::steady_clock;

namespace {

double Median(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The process's peak resident memory, in MB.
double PeakMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

std::string Fixture(const char* name, const char* size, const char* image) {
  const std::string path = std::string(PT_BENCH_DIR) + "/" + name;
  if (!std::ifstream(path)) {
    std::printf("making %s (%s) with ImageMagick...\n", name, size);
    std::fflush(stdout);
    QProcess::execute("/usr/bin/convert",
                      {"-size", size, "-seed", "7", image, "-quality", "90", QString::fromStdString(path)});
  }
  return path;
}

// One libjpeg decode of `bytes` at scale n/8 into BGRA rows, as the
// picture code asks libjpeg for its pixels.
void BareDecode(const std::string& bytes, int n) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = n;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  QImage out(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGB32);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.scanLine(int(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

int Memory(const std::string& path) {
  TPicture picture;
  picture.LoadFromFile(path);
  const double loaded = PeakMB();
  TPictureViewer viewer;
  viewer.resize(1280, 800);
  viewer.SetPicture(path, picture.Graphic());
  QImage target(viewer.size(), QImage::Format_RGB32);
  viewer.render(&target);
  const double fitted = PeakMB();
  const QSize fitDecode = viewer.DecodedSize();
  viewer.ActualSize();
  viewer.render(&target);
  const double actual = PeakMB();
  std::printf(
      "  100 MP: peak resident %.0f MB after loading the file, %.0f MB fitted (decoded %dx%d), "
      "%.0f MB at 1:1 (decoded %dx%d); its pixels decoded whole: %.0f MB\n",
      loaded, fitted, fitDecode.width(), fitDecode.height(), actual, viewer.DecodedSize().width(),
      viewer.DecodedSize().height(),
      double(picture.Graphic()->Width()) * picture.Graphic()->Height() * 4 / (1024 * 1024));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--memory") return Memory(argv[2]);

  const std::string photo = Fixture("viewer_12mp.jpg", "4000x3000", "plasma:");
  const std::string bytes = *TGraphic::ReadFile(photo);
  TPicture picture;
  picture.LoadFromFile(photo);
  TPictureViewer viewer;
  viewer.resize(1280, 800);
  QImage target(viewer.size(), QImage::Format_RGB32);
  const int runs = 7;
  const double shown = Median(runs, [&] {
    viewer.SetPicture("", nullptr);  // the next one is a new picture
    viewer.SetPicture(photo, picture.Graphic());
    viewer.render(&target);
  });
  const QSize decoded = viewer.DecodedSize();
  const int n = (decoded.width() * 8 + 3999) / 4000;
  const double bare = Median(runs, [&] { BareDecode(bytes, n); });
  std::printf("12 MP 4000x3000 fitted to a 1280x800 viewer: %.1f ms (decoded at %d/8, %dx%d)\n", shown, n,
              decoded.width(), decoded.height());
  std::printf("  anchor, one libjpeg decode at %d/8: %.1f ms; ratio %.2f (target <= 1.50)\n", n, bare, shown / bare);
  std::fflush(stdout);

  const std::string huge = Fixture("viewer_100mp.jpg", "10000x10000", "gradient:navy-gold");
  return QProcess::execute(QString::fromLocal8Bit(argv[0]), {"--memory", QString::fromStdString(huge)}) == 0 ? 0 : 1;
}
