// The window on a PostgreSQL table of 10,000,000 rows (and, for comparison,
// of 100,000), made with generate_series on a throwaway server:
//   1. opening the window until its grid and every tile are painted;
//   2. the navigator's Last, Next and Prior, each until the grid is painted;
//   3. resident memory growth over opening and moving;
//   4. a full scan through the data set (Next to the end, reading two
//      fields), next to psql's \copy of the same table to /dev/null;
//   5. CPU time per second of wall time in steady state with the live view
//      on (one poll a second, no trigger) and ten tiles reloading.
// Prints figures; asserts nothing. Runs offscreen unless QT_QPA_PLATFORM
// says otherwise. Usage: bench_pg [rows, default 10000000]
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/main.h"
#include "app/wzDBImage.h"
#include "core/thread.h"
#include "data/db.h"
#include "data/pg_engine.h"
#include "support/pg_server.h"
#include "widgets/application.h"
#include "widgets/dbgrid.h"

#include "bench_window.h"

using namespace bench;

namespace {

// Paints of the watched widgets since the last Clear.
class PaintWatch : public QObject {
 public:
  std::map<QObject*, Clock::time_point> painted;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted.emplace(o, Clock::now());
    return false;
  }
  // Runs the event loop until every watched widget has painted since the
  // last clear (at most 10 s); the time of the last of those paints.
  Clock::time_point WaitAll(size_t widgets) {
    QEventLoop loop;
    QTimer poll;
    const auto start = Clock::now();
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (painted.size() >= widgets || Ms(Clock::now() - start) > 10000) loop.quit();
    });
    poll.start(1);
    loop.exec();
    Clock::time_point last = start;
    for (auto& [w, t] : painted) last = std::max(last, t);
    return last;
  }
};

std::string Stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "median %.2f ms, p99 %.2f ms, worst %.2f ms", v[v.size() / 2],
                v[std::min(v.size() - 1, size_t(0.99 * double(v.size())))], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const long rows = argc > 1 ? std::atol(argv[1]) : 10000000;
  TApplication application(argc, argv);
  Application->Initialize();
  RegisterPgEngine();

  ptest::PgServer server;
  auto made = Clock::now();
  for (long n : {100000L, rows}) {
    const std::string t = "pictures_" + std::to_string(n);
    server.Psql("create table " + t +
                " (id bigint primary key, name text, pict1 text, pict2 text);"
                "insert into " +
                t +
                " select i, 'row ' || i, (array['red.bmp','green.JPG','purple.emf'])[1 + i % 3], "
                "(array['blue.jpg','orange.wmf','yellow.ico'])[1 + i % 3] from generate_series(1, " +
                std::to_string(n) + ") i; analyze " + t);
  }
  std::printf("tables of 100,000 and %ld rows made with generate_series in %.1f s\n", rows,
              Ms(Clock::now() - made) / 1000);

  for (long n : {100000L, rows}) {
    const std::string table = "pictures_" + std::to_string(n);
    SetCommandLineDatabase(server.Uri());
    SetCommandLineTable(table);
    SetCommandLinePictures(std::string(PT_SOURCE_DIR) + "/samples");
    std::printf("\n-- %s (%ld rows)\n", table.c_str(), n);
    const long rss0 = ResidentKb();

    // 1. Open until the grid and the ten tiles are painted.
    PaintWatch watch;
    auto t0 = Clock::now();
    fmMAIN = new TfmMAIN(nullptr);
    std::vector<QWidget*> watched{fmMAIN->DBGrid1->Widget()};
    for (int i = 0; i < fmMAIN->ComponentCount(); ++i)
      if (auto* tile = dynamic_cast<TwzDBImage*>(fmMAIN->Components(i))) watched.push_back(tile->Widget());
    for (QWidget* w : watched) w->installEventFilter(&watch);
    fmMAIN->Show();
    const double open = Ms(watch.WaitAll(watched.size()) - t0);
    std::printf("window opened, grid and ten tiles painted: %.1f ms (target < 500 ms)\n", open);
    Pump(1500);

    // 2. Last, Next and Prior, each until the grid has painted.
    QWidget* grid = fmMAIN->DBGrid1->Widget();
    auto timed = [&](auto&& action) {
      watch.painted.clear();
      grid->installEventFilter(&watch);
      auto s = Clock::now();
      action();
      const auto end = watch.WaitAll(1);
      return Ms(end - s);
    };
    std::vector<double> lasts, nexts, priors;
    for (int i = 0; i < 5; ++i) {
      fmMAIN->Table1->First();
      Pump(50);
      lasts.push_back(timed([] { fmMAIN->Table1->Last(); }));
    }
    fmMAIN->Table1->First();
    for (int i = 0; i < 300; ++i) nexts.push_back(timed([] { fmMAIN->Table1->Next(); }));
    for (int i = 0; i < 300; ++i) priors.push_back(timed([] { fmMAIN->Table1->Prior(); }));
    std::printf("Last: %s (target < 200 ms)\n", Stats(lasts).c_str());
    std::printf("Next: %s (target < 20 ms)\n", Stats(nexts).c_str());
    std::printf("Prior: %s (target < 20 ms)\n", Stats(priors).c_str());

    // 5. Steady state with the live view polling and the tiles reloading.
    Pump(2000);
    const double cpu0 = CpuSeconds();
    const auto w0 = Clock::now();
    Pump(20000);
    const double cpu = CpuSeconds() - cpu0, wall = Ms(Clock::now() - w0) / 1000;
    std::printf("steady state, live view on (polled), ten tiles: %.2f %% of one core (%.3f s CPU in %.1f s)\n",
                100 * cpu / wall, cpu, wall);
    std::printf("resident memory growth, window open and moved: %.1f MB (target < 50 MB)\n",
                double(ResidentKb() - rss0) / 1024);
    CloseWindow();
  }

  // 4. A full scan through a data set, next to psql's \copy.
  {
    const std::string table = "pictures_" + std::to_string(rows);
    TComponent owner(nullptr);
    auto* t = new TTable(&owner);
    t->SetDatabaseName(server.Uri());
    t->SetTableName(table);
    t->SetLiveInterval(0);
    auto s0 = Clock::now();
    t->Open();
    TField* p1 = t->FieldByName("PICT1");
    TField* p2 = t->FieldByName("PICT2");
    size_t bytes = 0;
    long seen = 0;
    while (!t->Eof()) {
      bytes += p1->AsString().size() + p2->AsString().size();
      ++seen;
      t->Next();
    }
    const double scan = Ms(Clock::now() - s0) / 1000;
    auto c0 = Clock::now();
    const int status = ptest::PgServer::Run("psql -X -q -d '" + server.Uri() + "' -c \"\\copy (select * from " + table +
                                            ") to '/dev/null'\"");
    const double copy = Ms(Clock::now() - c0) / 1000;
    std::printf("\nfull scan through the data set: %ld rows in %.1f s (%.0f rows/s, %zu bytes of pictures' names)\n",
                seen, scan, double(seen) / scan, bytes);
    std::printf("anchor, psql \\copy (select * from %s) to /dev/null: %.1f s (status %d)\n", table.c_str(), copy,
                status);
    std::printf("ratio scan / copy: %.2f\n", scan / copy);
  }
  return 0;
}
