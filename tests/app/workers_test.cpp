// The window's workers: the refresh threads' rhythm and priority, stop
// requests that end their pauses at once, closing without new threads, and
// pictures decoded side by side on the refresh threads while every paint
// shows the tile's own picture.
#include <sys/resource.h>

#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "graphics/jpeg.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

namespace {

class Workers : public SampleFolder {
 protected:
  // Counts in `loads` the picture changes (every load, and every clear) of
  // `tile`, up to the tile's end.
  void CountLoads(TwzDBImage* tile) {
    auto previous = tile->Picture()->OnChange;
    tile->Picture()->OnChange = [previous, this] {
      ++loads;
      if (previous) previous();
    };
    // A tick reads the file only when it changed: count the ticks as well.
    tile->OnRefresh = [this] { ++loads; };
  }

  int loads = 0;

  void SetPict1(const std::string& value) {
    form->Table1->Edit();
    form->Table1->FieldByName("PICT1")->SetAsString(value);
    form->Table1->Post();
  }
};

}  // namespace

TEST_F(Workers, ARefreshThreadLoadsAtOnceThenOnceASecond) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  std::vector<std::chrono::steady_clock::time_point> at;
  form->wzDBImage1->OnRefresh = [&at] { at.push_back(std::chrono::steady_clock::now()); };
  SetPict1("magenta.jpeg");  // a data change: a new refresh thread
  // The edit and the post each change the record; while they wait for the
  // table's worker the event loop runs, so the threads they replaced may
  // have loaded already. The last thread counts: the one the post started,
  // whose loads all come after SetPict1 returned (a replaced thread's
  // waiting hand-over is dropped).
  const size_t first = at.size();
  // It loads, then loads again each time a second has passed since its last
  // load (a busy machine may make a pause longer, never shorter); a load
  // that finds the file unchanged reads nothing and sets nothing.
  ASSERT_TRUE(PumpUntil([&] { return at.size() >= first + 4; }));
  form->wzDBImage1->OnRefresh = nullptr;
  // The upper bound is far above any delay a loaded machine adds to a 1 s
  // pause; it catches a rhythm of several seconds.
  for (size_t i = first + 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(1000)) << "load " << i;
    EXPECT_LT(at[i] - at[i - 1], std::chrono::milliseconds(5000)) << "load " << i;
  }
  EXPECT_EQ(Shown(form->wzDBImage1), "magenta.jpeg");
}

TEST_F(Workers, RefreshThreadsPauseAtTheLowestPriority) {
  // The nice value of every thread of this process, as the kernel lists it.
  auto niceValues = [] {
    std::vector<int> values;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 0; i < 17 && rest >> field; ++i) {
      }
      values.push_back(std::stoi(field));  // the 19th field: nice
    }
    return values;
  };
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, 0);
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  ASSERT_TRUE(PumpUntil([] { return TThread::LiveCount() == 10; }));
  PumpFor(200);  // every thread has loaded, decoded and gone into its pause
  const auto values = niceValues();
  EXPECT_EQ(std::count(values.begin(), values.end(), base + 10), 10);
}

TEST_F(Workers, ARecordMoveLeavesNoReplacedRefreshThreadAlive) {
  auto systemThreads = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.exists();
    return n;
  };
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  ASSERT_TRUE(PumpUntil([] { return TThread::LiveCount() == 10; }));
  PumpFor(200);
  const int atRest = systemThreads();
  // Each move replaces the ten refresh threads; right after it, before the
  // event loop runs again, only the ten new ones are alive: the replaced
  // ones have ended and their system threads have been joined.
  for (int move = 0; move < 12; ++move) {
    SCOPED_TRACE(move);
    form->Table1->SetRecNo(move % form->Table1->RecordCount() + 1);
    // The move waits a few milliseconds for each replaced thread; under a
    // sanitizer one may still be leaving its file read, or its system
    // thread still ending, then. The next move's start joins it.
    const int straggler = kSanitizer ? 1 : 0;
    EXPECT_GE(TThread::LiveCount(), 10);
    EXPECT_LE(TThread::LiveCount(), 10 + straggler);
    EXPECT_LE(systemThreads(), atRest + straggler);
    PumpFor(move % 3 == 0 ? 0 : 30);  // sometimes while the new threads still load
  }
}

TEST_F(Workers, StopRequestsEndSleepingRefreshThreadsAtOnceWithNoFurtherLoad) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // One refresh thread per tile, each in its one-second pause.
  ASSERT_TRUE(PumpUntil([] { return TThread::LiveCount() == 10; }));
  PumpFor(200);
  for (int n = 1; n <= 10; ++n) CountLoads(Tile(n));
  loads = 0;
  form->StopWorkers();
  // Well inside the pause: only threads woken by the request are gone.
  EXPECT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }, 700)) << TThread::LiveCount();
  PumpFor(1200);
  EXPECT_EQ(loads, 0) << "no load after the stop request";
}

TEST_F(Workers, StopEndsASleepingStepperWithNoFurtherStep) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  int changes = 0;
  TFieldDataLink link;
  link.SetFieldName("PICT1");
  link.SetDataSource(form->DataSource1);
  link.OnDataChange = [&](TObject*) { ++changes; };
  form->Button3->Click();
  TThreadRef stepper = form->RunThread();
  ASSERT_TRUE(PumpUntil([&] { return changes >= 2; }));
  form->Button3->Click();  // right after a step: the stepper is in its pause
  const int atStop = changes;
  EXPECT_TRUE(PumpUntil([&] { return stepper.Finished(); }));
  PumpFor(400);
  EXPECT_EQ(changes, atStop) << "no step after the stop request";
  link.SetDataSource(nullptr);
}

TEST_F(Workers, ClosingTheWindowStartsNoThread) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  form->Button3->Click();
  PumpFor(300);
  form->StopWorkers();
  const long started = TThread::StartedCount();
  // The data source and the table go away while the tiles still listen.
  delete form;
  form = nullptr;
  EXPECT_EQ(TThread::StartedCount(), started);
  EXPECT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
}

namespace {

// Records, for every paint of a tile, the colour the tile's picture has at
// that moment, whether the picture was ready for drawing (nothing left to
// decode or scale) and the colour the paint draws in the tile's middle: just
// before the tile paints, the filter makes the same call the paint makes
// (the picture drawn stretched over the whole tile) into an image of the
// tile's size.
class PaintRecorder : public QObject {
 public:
  struct Paint {
    int tile;
    QColor held;  // invalid: the tile holds no picture
    bool ready;
    QColor drawn;
  };
  std::vector<Paint> paints;
  std::map<QObject*, TwzDBImage*> tiles;
  std::vector<std::pair<std::string, QColor>> colours;  // file bytes -> colour

  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Paint || !tiles.count(o)) return false;
    TwzDBImage* image = tiles[o];
    auto* w = static_cast<QWidget*>(o);
    TGraphic* g = image->Picture()->Graphic();
    QColor held;
    if (g && g->Source())
      for (auto& [bytes, colour] : colours)
        if (bytes == *g->Source()) held = colour;
    const bool ready = !image->PrepareDraw();
    QImage canvas(w->size(), QImage::Format_RGB32);
    canvas.fill(QColor(128, 128, 128));
    if (g && image->Stretch()) {
      QPainter painter(&canvas);
      g->Draw(painter, canvas.rect());
    }
    int n = std::stoi(image->Name().substr(std::string("wzDBImage").size()));
    paints.push_back({n, held, ready, canvas.pixelColor(canvas.width() / 2, canvas.height() / 2)});
    return false;
  }
};

bool Near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

}  // namespace

TEST_F(Workers, DistinctPicturesDecodeOnTheRefreshThreadsAndEachTileIsPaintedOnceItsOwnPictureIsReady) {
  // Four records, each naming two large JPEGs of their own, made by
  // ImageMagick: one colour per file.
  const std::vector<std::pair<std::string, QColor>> files = {
      {"red", QColor(255, 0, 0)},       {"lime", QColor(0, 255, 0)},   {"blue", QColor(0, 0, 255)},
      {"yellow", QColor(255, 255, 0)},  {"cyan", QColor(0, 255, 255)}, {"magenta", QColor(255, 0, 255)},
      {"white", QColor(255, 255, 255)}, {"black", QColor(0, 0, 0)}};
  std::string csv = "NAME,PICT1,PICT2\n";
  std::string make;
  for (size_t i = 0; i < files.size(); ++i) {
    make += " && /usr/bin/convert -size 2400x1800 xc:" + files[i].first + " -quality 90 big_" + files[i].first + ".jpg";
    if (i % 2 == 0)
      csv += "r" + std::to_string(i / 2 + 1) + ",big_" + files[i].first + ".jpg,";
    else
      csv += "big_" + files[i].first + ".jpg\n";
  }
  fs::remove(fs::path(dir) / "TEST.dbf");
  fs::remove(fs::path(dir) / "TEST.cpg");
  std::ofstream(dir + "/t.csv") << csv;
  ASSERT_EQ(
      std::system(("cd " + dir + make + " && ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1").c_str()), 0);

  PaintRecorder recorder;
  for (auto& [name, colour] : files) recorder.colours.push_back({ReadFile(dir + "/big_" + name + ".jpg"), colour});
  TJPEGImage::ClearCache();
  // The neighbours' pictures decoded ahead would count too: this test is
  // about where the shown pictures are decoded.
  TTilePrefetch::SetEnabled(false);
  struct Restore {
    ~Restore() { TTilePrefetch::SetEnabled(true); }
  } restore;
  CreateForm();
  form->Show();
  for (int n = 1; n <= 10; ++n) {
    recorder.tiles[Tile(n)->Widget()] = Tile(n);
    Tile(n)->Widget()->installEventFilter(&recorder);
  }

  long offUi = 0;
  for (int move = 0; move < 6; ++move) {
    SCOPED_TRACE(move);
    const int record = move % 4 + 1;
    if (move > 0) {
      // Nothing of the next record is decoded yet.
      TJPEGImage::ClearCache();
      form->Table1->SetRecNo(record);
    }
    const QColor want1 = files[2 * (record - 1)].second, want2 = files[2 * (record - 1) + 1].second;
    recorder.paints.clear();
    const long decodes = TJPEGImage::DecodeCount(), here = TJPEGImage::DecodeCountOnThisThread();
    // Every tile has been painted with the new record's picture.
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::set<int> done;
          for (auto& p : recorder.paints)
            if (Near(p.drawn, p.tile % 2 ? want1 : want2)) done.insert(p.tile);
          return done.size() == 10;
        },
        10000));
    for (auto& p : recorder.paints) {
      SCOPED_TRACE(p.tile);
      // The tile drew the picture it held: never an older one, and never a
      // blank while a picture was still decoding.
      ASSERT_TRUE(p.held.isValid() || move == 0);
      if (p.held.isValid()) {
        EXPECT_TRUE(Near(p.drawn, p.held)) << p.drawn.name().toStdString();
      }
      // After a record move a tile asks for its paint only once its new
      // picture is decoded: the paint never waits for a decode.
      if (move > 0 && Near(p.held, p.tile % 2 ? want1 : want2)) {
        EXPECT_TRUE(p.ready);
      }
    }
    // Five tiles share each picture: each was decoded once, never by a paint.
    // Opening the table starts two threads a tile in a row, and the first,
    // told to stop at once, may have decoded its picture already; and under
    // a sanitizer, which slows every thread several times over, a second
    // tile may start on a shared picture before the first has finished it.
    if (move == 0 || kSanitizer) {
      EXPECT_GE(TJPEGImage::DecodeCount() - decodes, 2);
      EXPECT_LE(TJPEGImage::DecodeCount() - decodes, 4);
    } else {
      EXPECT_EQ(TJPEGImage::DecodeCount() - decodes, 2);
    }
    if (move > 0) {
      EXPECT_EQ(TJPEGImage::DecodeCountOnThisThread() - here, 0);
    }
    offUi += (TJPEGImage::DecodeCount() - decodes) - (TJPEGImage::DecodeCountOnThisThread() - here);
  }
  EXPECT_GT(offUi, 0) << "no picture was decoded on a refresh thread";
  for (int n = 1; n <= 10; ++n) Tile(n)->Widget()->removeEventFilter(&recorder);
}
