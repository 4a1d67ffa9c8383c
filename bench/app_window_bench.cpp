// The window under load: ten tiles showing 4000 x 3000 JPEGs.
//   1. a record move to two pictures not decoded yet, until the last of the
//      ten tiles is painted, next to one QImageReader read of one of the
//      files scaled to the tile size, and next to ten such reads;
//   2. CPU time per second of wall time in steady state (every tile reloads
//      its file once a second);
//   3. the interval between steps of the record stepper, as a user sees it,
//      and the system threads alive while stepping next to those at rest;
//   4. stepping through a catalogue of 60 such pictures, two of its own for
//      every record, more than the decoded-picture cache holds: intervals and
//      the UI thread's longest busy stretch;
//   5. a window on a table of 1,000,000 records: opening, the navigator's
//      Last, resident memory per record;
//   6. on the catalogue of 4, at rest a moment on each record: a move to the
//      next record, whose pictures were never shown, until the last tile is
//      painted, next to moves between records whose pictures were shown
//      just before (decoded ones).
// Prints figures; asserts nothing. Runs offscreen unless QT_QPA_PLATFORM says
// otherwise. Usage: bench_window [steps, default 500] [catalogue steps, default 150]
// [parts to run, default 123456]
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QImageReader>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/main.h"
#include "app/wzDBImage.h"
#include "bench_tables.h"
#include "bench_window.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/thread.h"
#include "data/db.h"
#include "graphics/graphics.h"
#include "graphics/jpeg.h"
#include "widgets/application.h"
#include "widgets/dbnavigator.h"

namespace fs = std::filesystem;

using namespace bench;

namespace {

// Runs the event loop until `done` holds, looking every 10 ms.
template <typename Pred>
void PumpUntil(Pred done) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  poll.start(10);
  loop.exec();
}

// Records the last paint of every tile.
class PaintWatch : public QObject {
 public:
  std::map<QObject*, Clock::time_point> painted;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted[o] = Clock::now();
    return false;
  }
};

// System threads of this process, as the kernel lists them.
int SystemThreads() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// `bytes` of a JPEG file with a comment segment after its start marker: a
// distinct file that decodes to the same picture at the same cost.
std::string WithComment(const std::string& bytes, const std::string& text) {
  std::string seg = "\xFF\xFE";
  seg += static_cast<char>((text.size() + 2) >> 8);
  seg += static_cast<char>((text.size() + 2) & 0xFF);
  return bytes.substr(0, 2) + seg + text + bytes.substr(2);
}

// The longest stretch the UI thread was busy with other work while it is
// being watched: the longest gap between two ticks of a 1 ms timer on the UI
// thread, less the timer's own millisecond. A click waits at most that long.
struct BusyWatch {
  QTimer tick;
  Clock::time_point last;
  double longest = 0;
  int over50 = 0;                                 // stretches of 50 ms or more
  std::vector<std::pair<double, double>> long50;  // (seconds since start, stretch) of those
  Clock::time_point start;
  void Start() {
    start = Clock::now();
    tick.setTimerType(Qt::PreciseTimer);
    last = Clock::now();
    QObject::connect(&tick, &QTimer::timeout, [this] {
      auto now = Clock::now();
      const double stretch = Ms(now - last) - 1.0;
      longest = std::max(longest, stretch);
      over50 += stretch >= 50;
      if (stretch >= 50) long50.emplace_back(Ms(now - start) / 1000, stretch);
      last = now;
    });
    tick.start(1);
  }
  void Stop() { tick.stop(); }
};

std::string Median(std::vector<double> v, double* p99 = nullptr) {
  std::sort(v.begin(), v.end());
  if (p99) *p99 = v[std::min(v.size() - 1, static_cast<size_t>(0.99 * v.size()))];
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v[v.size() / 2]);
  return buf;
}

// The times between consecutive steps, in ms.
std::vector<double> Intervals(const std::vector<Clock::time_point>& steps) {
  std::vector<double> v;
  for (size_t i = 1; i < steps.size(); ++i) v.push_back(Ms(steps[i] - steps[i - 1]));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int steps = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::string parts = argc > 3 ? argv[3] : "123456";
  auto part = [&](char n) { return parts.find(n) != std::string::npos; };
  TApplication application(argc, argv);
  Application->Initialize();

  // Six large photographs-to-be: noise over a gradient compresses like a photo.
  fs::path dir = "/tmp/pt_bench_window";
  fs::create_directories(dir);
  const char* colours[] = {"red-blue", "green-yellow", "purple-orange", "white-black", "cyan-magenta", "brown-pink"};
  for (int i = 0; i < 6; ++i) {
    fs::path f = dir / ("big" + std::to_string(i) + ".jpg");
    if (fs::exists(f)) continue;
    std::string cmd = "/usr/bin/convert -size 4000x3000 gradient:" + std::string(colours[i]) +
                      " -attenuate 0.4 +noise Gaussian -quality 88 " + f.string();
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  {
    std::ofstream csv(dir / "t.csv");
    csv << "NAME,PICT1,PICT2\n";
    for (int i = 0; i < 6; ++i) csv << "r" << i << ",big" << i << ".jpg,big" << (i + 3) % 6 << ".jpg\n";
  }
  fs::remove(dir / "TEST.dbf");
  std::system(("cd " + dir.string() + " && ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1").c_str());
  paths::OverrideExecutablePathForTesting((dir / "picturetable").string());

  fmMAIN = new TfmMAIN(nullptr);
  fmMAIN->Show();
  PaintWatch watch;
  std::vector<QWidget*> tiles;
  for (int i = 0; i < fmMAIN->ComponentCount(); ++i)
    if (auto* t = dynamic_cast<TwzDBImage*>(fmMAIN->Components(i))) {
      tiles.push_back(t->Widget());
      t->Widget()->installEventFilter(&watch);
    }
  Pump(1500);

  const int restThreads = SystemThreads();

  // 1. A record move to two pictures not decoded yet, until the last tile is
  // painted.
  std::vector<double> moves, peers, peers10;
  for (int round = 0; round < 12 && part('1'); ++round) {
    int target = round % 6 + 1;
    watch.painted.clear();
    TJPEGImage::ClearCache();  // what the tiles show now stays decoded; the target's is not
    auto t0 = Clock::now();
    fmMAIN->Table1->SetRecNo(target == fmMAIN->Table1->RecNo() ? target % 6 + 1 : target);
    std::string p1 = fmMAIN->Table1->FieldByName("PICT1")->AsString();
    // The event loop sleeps between events, as the program's does: a loop
    // that spins would take a core from the decoding threads.
    PumpUntil([&] { return watch.painted.size() >= tiles.size() || Ms(Clock::now() - t0) >= 10000; });
    Clock::time_point last = t0;
    for (auto& [w, t] : watch.painted) last = std::max(last, t);
    moves.push_back(Ms(last - t0));
    // The anchors: one scaled read of one of the record's files, and ten of
    // both, one after the other.
    std::string p2 = fmMAIN->Table1->FieldByName("PICT2")->AsString();
    Pump(300);
    auto read = [&](const std::string& name) {
      QImageReader reader(QString::fromStdString((dir / name).string()));
      reader.setScaledSize(tiles[0]->size());
      return !reader.read().isNull();
    };
    auto a0 = Clock::now();
    if (!read(p1)) return 2;
    peers.push_back(Ms(Clock::now() - a0));
    auto p0 = Clock::now();
    for (int k = 0; k < 10; ++k)
      if (!read(k % 2 ? p2 : p1)) return 2;
    peers10.push_back(Ms(Clock::now() - p0));
    Pump(300);
  }
  if (part('1')) {
    std::printf("record move to two undecoded 12 MP JPEGs until ten tiles painted: median %s ms (worst %.1f ms)\n",
                Median(moves).c_str(), *std::max_element(moves.begin(), moves.end()));
    std::printf("anchor, one QImageReader read scaled to the tile: median %s ms; ten reads: median %s ms\n",
                Median(peers).c_str(), Median(peers10).c_str());
    std::printf("ratio move / one read: %.2f (target <= 1.5)\n", std::stod(Median(moves)) / std::stod(Median(peers)));
  }

  // 2. Steady state: every tile reloads once a second.
  if (part('2')) {
    Pump(2000);
    double cpu0 = CpuSeconds();
    auto w0 = Clock::now();
    Pump(20000);
    double cpu = CpuSeconds() - cpu0, wall = Ms(Clock::now() - w0) / 1000;
    std::printf("steady state, ten tiles: %.2f %% of one core (%.3f s CPU in %.1f s)\n", 100 * cpu / wall, cpu, wall);
  }

  // 3. The stepper's interval as the user sees it (between record changes).
  std::vector<Clock::time_point> stepTimes;
  TFieldDataLink link;
  link.SetFieldName("PICT1");
  link.SetDataSource(fmMAIN->DataSource1);
  link.OnDataChange = [&](TObject*) { stepTimes.push_back(Clock::now()); };
  stepTimes.clear();
  int peakThreads = 0, peakWorkers = 0;
  if (part('3')) {
    fmMAIN->Button3->Click();
    PumpUntil([&] {
      peakThreads = std::max(peakThreads, SystemThreads());
      peakWorkers = std::max(peakWorkers, TThread::LiveCount());
      return static_cast<int>(stepTimes.size()) >= steps + 1;
    });
    fmMAIN->Button3->Click();
    double p99 = 0;
    std::string med = Median(Intervals(stepTimes), &p99);
    std::printf("stepper interval over %d steps: median %s ms, p99 %.1f ms (floor 200 ms)\n", steps, med.c_str(), p99);
    std::printf("threads alive while stepping: peak %d (at rest %d; target <= 16); peak workers %d\n", peakThreads,
                restThreads, peakWorkers);
  }

  link.SetDataSource(nullptr);
  CloseWindow();

  // 4. A catalogue: 30 records, each naming two 12 MP pictures of its own.
  const fs::path cat = "/tmp/pt_bench_catalogue";
  auto makeCatalogue = [&] {
    fs::create_directories(cat);
    {
      std::ofstream csv(cat / "t.csv");
      csv << "NAME,PICT1,PICT2\n";
      for (int r = 0; r < 30; ++r) {
        for (int k = 0; k < 2; ++k) {
          fs::path f = cat / ("photo" + std::to_string(2 * r + k) + ".jpg");
          if (fs::exists(f)) continue;
          std::ifstream in(dir / ("big" + std::to_string((2 * r + k) % 6) + ".jpg"), std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(in)), {});
          std::ofstream(f, std::ios::binary) << WithComment(bytes, "photo " + std::to_string(2 * r + k));
        }
        csv << "r" << r << ",photo" << 2 * r << ".jpg,photo" << 2 * r + 1 << ".jpg\n";
      }
    }
    fs::remove(cat / "TEST.dbf");
    std::system(("cd " + cat.string() + " && ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1").c_str());
    paths::OverrideExecutablePathForTesting((cat / "picturetable").string());
  };
  if (part('4')) {
    int catalogueSteps = argc > 2 ? std::atoi(argv[2]) : 150;
    makeCatalogue();
    TJPEGImage::ClearCache();
    fmMAIN = new TfmMAIN(nullptr);
    fmMAIN->Show();
    Pump(1500);
    TFieldDataLink catLink;
    catLink.SetFieldName("PICT1");
    catLink.SetDataSource(fmMAIN->DataSource1);
    catLink.OnDataChange = [&](TObject*) { stepTimes.push_back(Clock::now()); };
    stepTimes.clear();
    BusyWatch busy;
    busy.Start();
    const long uiDecodes0 = TJPEGImage::DecodeCountOnThisThread(), decodes0 = TJPEGImage::DecodeCount();
    double cpuCat0 = CpuSeconds();
    auto wallCat0 = Clock::now();
    peakThreads = 0;
    fmMAIN->Button3->Click();
    PumpUntil([&] {
      peakThreads = std::max(peakThreads, SystemThreads());
      return static_cast<int>(stepTimes.size()) >= catalogueSteps + 1;
    });
    fmMAIN->Button3->Click();
    busy.Stop();
    double cpuCat = CpuSeconds() - cpuCat0, wallCat = Ms(Clock::now() - wallCat0) / 1000;
    double p99 = 0;
    std::string med = Median(Intervals(stepTimes), &p99);
    std::printf(
        "catalogue of 60 pictures, %d steps: median %s ms (target <= 210), p99 %.1f ms (target <= 250); "
        "UI thread's longest busy stretch %.1f ms (target < 50), %d stretches of 50 ms or more; "
        "%.0f %% of a core; peak threads %d; "
        "decodes %ld, %ld of them on the UI thread\n",
        catalogueSteps, med.c_str(), p99, busy.longest, busy.over50, 100 * cpuCat / wallCat, peakThreads,
        TJPEGImage::DecodeCount() - decodes0, TJPEGImage::DecodeCountOnThisThread() - uiDecodes0);
    // Steps are 200 ms apart: the step a stretch fell in tells the pass through the 30 records.
    for (auto [at, stretch] : busy.long50)
      std::printf("  stretch of %.0f ms at %.1f s (step %d, pass %d)\n", stretch, at, static_cast<int>(at / 0.2),
                  static_cast<int>(at / 0.2) / 30 + 1);

    catLink.SetDataSource(nullptr);
    CloseWindow();
  }

  // 5. A window on a table of 1,000,000 records: opening it, the navigator's
  // Last, and the resident memory the open table takes per record.
  if (part('5')) {
    fs::path big = "/tmp/pt_bench_million";
    fs::create_directories(big);
    fs::remove(big / "TEST.dbf");
    fs::create_symlink(bench::MakeTable(1000000), big / "TEST.dbf");
    paths::OverrideExecutablePathForTesting((big / "picturetable").string());
    Pump(500);
    const long rss0 = ResidentKb();
    auto o0 = Clock::now();
    fmMAIN = new TfmMAIN(nullptr);
    fmMAIN->Show();
    QCoreApplication::processEvents();
    const double openMs = Ms(Clock::now() - o0);
    Pump(1500);
    const long rss1 = ResidentKb();
    std::vector<double> lasts;
    for (int i = 0; i < 5; ++i) {
      fmMAIN->Table1->First();
      Pump(200);
      auto l0 = Clock::now();
      fmMAIN->DBNavigator1->BtnClick(TNavigateBtn::nbLast);
      QCoreApplication::processEvents();
      lasts.push_back(Ms(Clock::now() - l0));
    }
    std::printf(
        "1,000,000 records: window and table open in %.1f ms (target < 500); navigator's Last %s ms (target < 200); "
        "%.1f bytes resident per record\n",
        openMs, Median(lasts).c_str(), (rss1 - rss0) * 1024.0 / fmMAIN->Table1->RecordCount());

    CloseWindow();
  }
  // 6. Fresh against cached moves. At rest 1.5 s on each record (what a
  // user looking at it gives the program), then: Next, to pictures never
  // shown, until the last tile is painted; Prior and Next again, back and
  // forth between pictures just shown.
  if (part('6')) {
    makeCatalogue();
    TJPEGImage::ClearCache();
    fmMAIN = new TfmMAIN(nullptr);
    fmMAIN->Show();
    PaintWatch moveWatch;
    std::vector<QWidget*> catTiles;
    for (int i = 0; i < fmMAIN->ComponentCount(); ++i)
      if (auto* t = dynamic_cast<TwzDBImage*>(fmMAIN->Components(i))) {
        catTiles.push_back(t->Widget());
        t->Widget()->installEventFilter(&moveWatch);
      }
    Pump(1500);
    // The time from the move until the last tile's last paint; a tile may
    // paint more than once for one move.
    auto timedMove = [&](int distance) {
      moveWatch.painted.clear();
      const auto t0 = Clock::now();
      fmMAIN->Table1->MoveBy(distance);
      PumpUntil([&] { return moveWatch.painted.size() >= catTiles.size() || Ms(Clock::now() - t0) >= 10000; });
      Pump(300);
      Clock::time_point last = t0;
      for (auto& [w, t] : moveWatch.painted) last = std::max(last, t);
      return Ms(last - t0);
    };
    std::vector<double> fresh, cached;
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
      Pump(1500);
      fresh.push_back(timedMove(1));
      Pump(1500);
      cached.push_back(timedMove(-1));
      Pump(1500);
      cached.push_back(timedMove(1));
    }
    const double f = std::stod(Median(fresh)), c = std::stod(Median(cached));
    std::printf(
        "move to never-shown 12 MP pictures after 1.5 s at rest: median %.1f ms (worst %.1f ms); move between "
        "pictures just shown: median %.1f ms (worst %.1f ms); ratio fresh / cached %.2f (target <= 1.1)\n",
        f, *std::max_element(fresh.begin(), fresh.end()), c, *std::max_element(cached.begin(), cached.end()), f / c);
    CloseWindow();
  }
  handover::Shutdown();
  return 0;
}
