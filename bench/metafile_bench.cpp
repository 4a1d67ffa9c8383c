// Figures for the metafile player: for every metafile fixture and the test
// bed's combined files, loading
// (header, record walk and the dry run that checks every record) and
// playing it into a 137 x 129 tile, the size of a picture tile. After the
// Google Benchmark table, inkscape's rendering of one fixture to PNG at the
// same size is timed once for comparison (a whole program start, so only an
// order of magnitude).

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "graphics/metafile.h"

namespace {

const QString kDir = QStringLiteral(PT_FIXTURES "/pictures/metafiles");

TFileBytes Read(const QString& name) {
  std::ifstream f((kDir + "/" + name).toStdString(), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return std::make_shared<const std::string>(s.str());
}

void Load(benchmark::State& state, QString name) {
  TFileBytes bytes = Read(name);
  for (auto _ : state) {
    TMetafile m;
    m.LoadFromBytes(bytes);
    benchmark::DoNotOptimize(m.Width());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes->size()));
}

void Play(benchmark::State& state, QString name) {
  TMetafile m;
  m.LoadFromBytes(Read(name));
  QImage tile(137, 129, QImage::Format_RGB32);
  for (auto _ : state) {
    tile.fill(Qt::white);
    QPainter p(&tile);
    m.Draw(p, QRect(0, 0, 137, 129));
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  QStringList files = QDir(kDir).entryList({"*.emf", "*.wmf"}, QDir::Files, QDir::Name);
  for (const QString& f : QDir(kDir + "/emfplus").entryList({"*.emf"}, QDir::Files, QDir::Name))
    files << "emfplus/" + f;  // EMF+ records; combined.emf holds a few hundred
  // The libuemf test bed's combined drawings: hundreds of records of every
  // group in one file.
  files << "uemf/combined.emf"
        << "uemf/combined.wmf";
  for (const QString& f : files) {
    benchmark::RegisterBenchmark(("load/" + f).toStdString().c_str(), Load, f)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("play137x129/" + f).toStdString().c_str(), Play, f)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // inkscape, for scale: one PNG export of the same size.
  QProcess ink;
  QElapsedTimer t;
  t.start();
  ink.start("inkscape", {kDir + "/shapes-libreoffice.emf", "--export-filename=/tmp/pt_metafile_bench.png", "-w", "137",
                         "-h", "129"});
  if (ink.waitForFinished(120000) && ink.exitCode() == 0)
    std::printf("inkscape --export-filename (shapes-libreoffice.emf, 137x129, whole program): %.0f ms\n",
                double(t.elapsed()));
  else
    std::printf("inkscape not available for the comparison\n");
  return 0;
}
