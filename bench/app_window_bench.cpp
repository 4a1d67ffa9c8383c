// The window under load: ten tiles showing 4000 x 3000 JPEGs.
//   1. a record move until the last of the ten tiles is painted, next to ten
//      QImageReader reads scaled to the tile size of the same files;
//   2. CPU time per second of wall time in steady state (every tile reloads
//      its file once a second);
//   3. the interval between steps of the record stepper, as a user sees it.
// Prints figures; asserts nothing. Runs offscreen unless QT_QPA_PLATFORM says
// otherwise. Usage: bench_window [steps, default 500]
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QImageReader>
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
#include "core/events.h"
#include "core/paths.h"
#include "core/thread.h"
#include "data/db.h"
#include "graphics/graphics.h"
#include "widgets/application.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `ms` milliseconds, idle when there is nothing to do.
void Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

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

std::string Median(std::vector<double> v, double* p99 = nullptr) {
  std::sort(v.begin(), v.end());
  if (p99) *p99 = v[std::min(v.size() - 1, static_cast<size_t>(0.99 * v.size()))];
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v[v.size() / 2]);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int steps = argc > 1 ? std::atoi(argv[1]) : 500;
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

  // 1. A record move until the last tile is painted.
  std::vector<double> moves, peers;
  for (int round = 0; round < 12; ++round) {
    int target = round % 6 + 1;
    watch.painted.clear();
    auto t0 = Clock::now();
    fmMAIN->Table1->SetRecNo(target == fmMAIN->Table1->RecNo() ? target % 6 + 1 : target);
    std::string p1 = fmMAIN->Table1->FieldByName("PICT1")->AsString();
    while (watch.painted.size() < tiles.size() && Ms(Clock::now() - t0) < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    Clock::time_point last = t0;
    for (auto& [w, t] : watch.painted) last = std::max(last, t);
    moves.push_back(Ms(last - t0));
    // The peer: ten scaled reads of the same record's files.
    std::string p2 = fmMAIN->Table1->FieldByName("PICT2")->AsString();
    auto p0 = Clock::now();
    for (int k = 0; k < 10; ++k) {
      QImageReader reader(QString::fromStdString((dir / (k % 2 ? p2 : p1)).string()));
      reader.setScaledSize(QSize(137, 129));
      QImage img = reader.read();
      if (img.isNull()) return 2;
    }
    peers.push_back(Ms(Clock::now() - p0));
    Pump(300);
  }
  std::printf("record move until ten tiles painted: median %s ms (first visit of each record %.1f ms)\n",
              Median(moves).c_str(), *std::max_element(moves.begin(), moves.begin() + 6));
  std::printf("ten QImageReader reads scaled to 137x129:  median %s ms\n", Median(peers).c_str());
  std::printf("ratio move / peer: %.2f\n", std::stod(Median(moves)) / std::stod(Median(peers)));

  // 2. Steady state: every tile reloads once a second.
  Pump(2000);
  double cpu0 = CpuSeconds();
  auto w0 = Clock::now();
  Pump(20000);
  double cpu = CpuSeconds() - cpu0, wall = Ms(Clock::now() - w0) / 1000;
  std::printf("steady state, ten tiles: %.2f %% of one core (%.3f s CPU in %.1f s)\n", 100 * cpu / wall, cpu, wall);

  // 3. The stepper's interval as the user sees it (between record changes).
  std::vector<Clock::time_point> stepTimes;
  TFieldDataLink link;
  link.SetFieldName("PICT1");
  link.SetDataSource(fmMAIN->DataSource1);
  link.OnDataChange = [&](TObject*) { stepTimes.push_back(Clock::now()); };
  stepTimes.clear();
  int peakThreads = 0;
  fmMAIN->Button3->Click();
  PumpUntil([&] {
    peakThreads = std::max(peakThreads, TThread::LiveCount());
    return static_cast<int>(stepTimes.size()) >= steps + 1;
  });
  fmMAIN->Button3->Click();
  std::vector<double> intervals;
  for (size_t i = 1; i < stepTimes.size(); ++i) intervals.push_back(Ms(stepTimes[i] - stepTimes[i - 1]));
  double p99 = 0;
  std::string med = Median(intervals, &p99);
  std::printf("stepper interval over %d steps: median %s ms, p99 %.1f ms (floor 200 ms); peak workers %d\n", steps,
              med.c_str(), p99, peakThreads);

  link.SetDataSource(nullptr);
  fmMAIN->StopWorkers();
  handover::Shutdown();
  delete fmMAIN;
  return 0;
}
