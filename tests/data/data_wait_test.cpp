// A data set waits for its engine without holding the UI thread: the call
// runs on the data set's worker, a second action meanwhile starts nothing,
// a cancel ends the wait at once and leaves the data set and the file as
// they were, and the data set can go while its engine still hangs. The
// engine is the real dBASE engine behind a gate (support/gated_engine.h).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/db.h"
#include "support/gated_engine.h"
#include "support/outcome.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/";

class GatedTable : public TTable {
 public:
  GatedTable(TComponent* owner, std::shared_ptr<ptest::Gate> gate) : TTable(owner), FGate(std::move(gate)) {}

 protected:
  std::unique_ptr<TEngineTable> OpenCursor() override {
    return std::make_unique<ptest::GatedEngine>(TTable::OpenCursor(), FGate);
  }

 private:
  std::shared_ptr<ptest::Gate> FGate;
};

struct Observer final : TWaitObserver {
  std::vector<std::string> seen;
  QElapsedTimer since;
  qint64 shownAfter = -1;
  void WaitBegan(TDataSet*) override {
    seen.push_back("began");
    since.start();
  }
  void WaitShown(TDataSet*, const std::string& target) override {
    seen.push_back("shown " + target);
    shownAfter = since.elapsed();
  }
  void WaitEnded(TDataSet*) override { seen.push_back("ended"); }
};

class DataWaitTest : public ::testing::Test {
 protected:
  DataWaitTest() : dir("pt-wait"), gate(std::make_shared<ptest::Gate>()) {
    fs::copy_file(kFixtures + "three.dbf", dir.Path() + "/TEST.dbf");
    table = std::make_unique<GatedTable>(nullptr, gate);
    table->SetName("Table1");
    table->SetLiveInterval(0);
    table->SetDatabaseName(dir.Path());
    table->SetTableName("TEST.dbf");
    table->SetWaitObserver(&observer);
    table->Open();
  }
  ~DataWaitTest() override { gate->Open(); }

  std::string Name() { return table->FieldByName("NAME")->AsString(); }
  // NAME of every record as another data set reads the file.
  std::vector<std::string> FileNames() {
    TTable other(nullptr);
    other.SetLiveInterval(0);
    other.SetDatabaseName(dir.Path());
    other.SetTableName("TEST.dbf");
    other.Open();
    std::vector<std::string> out;
    for (; !other.Eof(); other.Next()) out.push_back(other.FieldByName("NAME")->AsString());
    return out;
  }
  static std::string Outcome(const std::function<void()>& action) { return ptest::Outcome(action); }

  ptest::TempDir dir;
  std::shared_ptr<ptest::Gate> gate;
  Observer observer;
  std::unique_ptr<GatedTable> table;
};

// Edit waits for a lock that does not come. Meanwhile every other action
// on the table is refused without a call (a second click, a move, a post),
// and a cancel ends the wait at once: still browsing, on the same record.
TEST_F(DataWaitTest, ACancelledEditStaysInBrowseAndNothingElseStartsMeanwhile) {
  gate->Hold({"LockRow"});
  const int before = gate->reached.load();
  std::vector<std::string> meanwhile;
  bool busy = false;
  ptest::WhenReady act([&] { return gate->Waiting() == 1; },
                       [&] {
                         busy = table->Busy();
                         meanwhile.push_back(Outcome([&] { table->Edit(); }));
                         meanwhile.push_back(Outcome([&] { table->Next(); }));
                         meanwhile.push_back(Outcome([&] { table->Refresh(); }));
                         meanwhile.push_back(Outcome([&] { table->PollChanges(); }));
                         meanwhile.push_back(Outcome([&] { table->Close(); }));
                         table->CancelWait();
                       });
  EXPECT_EQ(Outcome([&] { table->Edit(); }), "abort");
  EXPECT_TRUE(busy);
  EXPECT_EQ(meanwhile, (std::vector<std::string>{"abort", "abort", "abort", "none", "abort"}));
  EXPECT_FALSE(table->Busy());
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Name(), "Alpha");
  EXPECT_EQ(gate->cancels.load(), 1);
  // Nothing reached the file while the lock was awaited.
  EXPECT_EQ(gate->reached.load(), before);
  // Once the disk answers again, the next edit takes its lock.
  gate->Open();
  table->Edit();
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  table->Cancel();
}

// A post that does not come back is cancelled: the typed value stays in
// the record, still being edited, and the file holds what it held; the
// next post writes it.
TEST_F(DataWaitTest, ACancelledPostKeepsTheTypedValueAndWritesNothing) {
  table->Next();
  table->Edit();
  table->FieldByName("NAME")->SetAsString("Zeta");
  gate->Hold({"UpdateRow"});
  ptest::WhenReady act([&] { return gate->Waiting() == 1; }, [&] { table->CancelWait(); });
  EXPECT_EQ(Outcome([&] { table->Post(); }), "abort");
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  EXPECT_TRUE(table->Modified());
  EXPECT_EQ(Name(), "Zeta");
  gate->Open();
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  table->Post();
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"Alpha", "Zeta", "Gamma"}));
}

// The window learns of the wait at once, shows it after 0.3 s, naming the
// file, and hears of its end.
TEST_F(DataWaitTest, AWaitIsShownAfterAMomentAndNamesTheFile) {
  table->Next();
  observer.seen.clear();
  gate->Hold({"FetchFirst"});
  ptest::WhenReady act([&] { return observer.shownAfter >= 0; }, [&] { gate->Open(); });
  table->First();
  EXPECT_EQ(Name(), "Alpha");
  ASSERT_EQ(observer.seen.size(), 3u);
  EXPECT_EQ(observer.seen[0], "began");
  EXPECT_EQ(observer.seen[1], "shown " + table->FilePath());
  EXPECT_EQ(observer.seen[2], "ended");
  EXPECT_GE(observer.shownAfter, 300);
}

// The data set goes while its engine still hangs in a read that was
// cancelled: its destructor does not wait for the read, and the read that
// returns later touches nothing that is gone.
TEST_F(DataWaitTest, ATableGoesWhileItsEngineStillHangs) {
  gate->Hold({"FetchLast"});
  ptest::WhenReady act([&] { return gate->Waiting() == 1; }, [&] { table->CancelWait(); });
  EXPECT_EQ(Outcome([&] { table->Last(); }), "abort");
  EXPECT_EQ(Name(), "Alpha");
  table.reset();  // the engine's worker is left to end by itself
  gate->Open();   // the hung read returns into nothing
  EXPECT_TRUE(ptest::PumpUntil([&] { return gate->Waiting() == 0; }));
}

}  // namespace
