#include "app_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>

#include "widgets/application.h"
#include "widgets/controls.h"
#include "widgets/dbgrid.h"

namespace {

class Stepper : public SampleFolder {
 protected:
  // Replaces TEST.dbf by a table of `records` records (PICT1 "p<n>.bmp").
  void MakeTable(int records) {
    std::string csv = "NAME,PICT1,PICT2\n";
    for (int i = 1; i <= records; ++i) csv += "r" + std::to_string(i) + ",p" + std::to_string(i) + ".bmp,\n";
    fs::remove(fs::path(dir) / "TEST.dbf");
    fs::remove(fs::path(dir) / "TEST.cpg");
    std::ofstream(dir + "/t.csv") << csv;
    ASSERT_EQ(std::system(("cd " + dir + " && ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1").c_str()), 0);
  }

  // Counts the data changes that reach a link on PICT1, and records the
  // current record at each.
  void Watch() {
    link = std::make_unique<TFieldDataLink>();
    link->SetFieldName("PICT1");
    link->SetDataSource(form->DataSource1);
    link->OnDataChange = [this](TObject*) {
      ++changes;
      seen.push_back(form->Table1->RecNo());
    };
  }

  void TearDown() override {
    link.reset();
    SampleFolder::TearDown();
  }

  std::unique_ptr<TFieldDataLink> link;
  int changes = 0;
  std::vector<int> seen;
};

struct WalkCase {
  const char* name;
  int records;  // -1: the table is closed
  std::vector<int> recNos;
  std::vector<bool> eofs;
  int changesPerStep;
};

}  // namespace

TEST_F(Stepper, StepRecordWalksEveryKindOfTable) {
  const WalkCase cases[] = {
      {"three records", 3, {2, 3, 3, 1, 2, 3, 3, 1}, {false, false, true, false, false, false, true, false}, 1},
      {"one record", 1, {1, 1, 1, 1}, {true, false, true, false}, 1},
      {"empty", 0, {0, 0, 0}, {true, true, true}, 1},
      {"closed", -1, {0, 0}, {true, true}, 0},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTable(std::max(c.records, 0));
    CreateForm();
    if (c.records < 0) form->Table1->Close();
    Watch();
    for (size_t i = 0; i < c.recNos.size(); ++i) {
      changes = 0;
      form->StepRecord();
      EXPECT_EQ(form->Table1->Active() ? form->Table1->RecNo() : 0, c.recNos[i]) << "step " << i + 1;
      EXPECT_EQ(form->Table1->Active() ? form->Table1->Eof() : true, c.eofs[i]) << "step " << i + 1;
      EXPECT_EQ(changes, c.changesPerStep) << "step " << i + 1;
    }
    link.reset();
    form->StopWorkers();
    delete form;
    form = nullptr;
  }
}

TEST_F(Stepper, LastButtonThenStepGoesStraightToTheFirstRecord) {
  CreateForm();
  form->Table1->Last();  // as the navigator's Last does: the flag is set
  EXPECT_TRUE(form->Table1->Eof());
  form->StepRecord();
  EXPECT_EQ(form->Table1->RecNo(), 1);
}

TEST_F(Stepper, AStepSavesAChangedEditAndAbandonsAnUnchangedOne) {
  CreateForm();
  form->Table1->Edit();
  form->Table1->FieldByName("NAME")->SetAsString("changed");
  form->StepRecord();
  EXPECT_EQ(form->Table1->State(), TDataSetState::dsBrowse);
  form->Table1->First();
  EXPECT_EQ(form->Table1->FieldByName("NAME")->AsString(), "changed");
  form->Table1->Edit();
  form->StepRecord();
  EXPECT_EQ(form->Table1->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(form->Table1->RecNo(), 2);
}

TEST_F(Stepper, RunWalksTheTableInOrderAndStopHaltsIt) {
  CreateForm();
  Watch();
  form->Button3->Click();
  EXPECT_EQ(form->Button3->Caption(), "Stop");
  ASSERT_TRUE(form->RunThread().Assigned());
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 9; }));
  TThreadRef stepper = form->RunThread();
  form->Button3->Click();
  EXPECT_EQ(form->Button3->Caption(), "Run");
  EXPECT_FALSE(form->RunThread().Assigned());
  std::vector<int> first9(seen.begin(), seen.begin() + 9);
  EXPECT_EQ(first9, (std::vector<int>{2, 3, 4, 5, 6, 6, 1, 2, 3}));
  size_t after = seen.size();
  // Once the stopped stepper has ended, no step of it can still be waiting.
  ASSERT_TRUE(PumpUntil([&] { return stepper.Finished(); }));
  EXPECT_EQ(seen.size(), after) << "no step after Stop";
}

TEST_F(Stepper, AStepWaitingWhenStopIsHandledIsDropped) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  Watch();
  changes = 0;
  form->Button3->Click();
  TThreadRef stepper = form->RunThread();
  // Let the stepper wake and hand its step over while the UI thread is busy.
  QThread::msleep(350);
  form->Button3->Click();  // Stop is handled before the waiting step
  ASSERT_TRUE(PumpUntil([&] { return stepper.Finished(); }));
  EXPECT_EQ(stepper.Served(), 0) << "the waiting step was dropped";
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(form->Table1->RecNo(), 1);
}

TEST_F(Stepper, RunStopRunLeavesTwoSteppersButOnlyTheNewestSteps) {
  CreateForm();
  Watch();
  form->Button3->Click();
  TThreadRef first = form->RunThread();
  form->Button3->Click();
  form->Button3->Click();
  TThreadRef second = form->RunThread();
  // Two steppers exist: the first told to stop (it ends after its sleep, or at
  // once if the request came before its body began), the second running.
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first.Terminated());
  EXPECT_TRUE(second.Assigned());
  EXPECT_FALSE(second.Terminated());
  changes = 0;
  // Every step is one hand-over of the stepper that makes it.
  ASSERT_TRUE(PumpUntil([&] { return first.Finished() && changes >= 3; }));
  EXPECT_EQ(first.Served(), 0) << "the stopped stepper stepped";
  EXPECT_EQ(second.Served(), changes);
}

TEST_F(Stepper, TheCaptionTestIsExact) {
  CreateForm();
  form->Button3->SetCaption("run");  // not "Run": treated as Stop
  form->Button3->Click();
  EXPECT_EQ(form->Button3->Caption(), "Run");
  EXPECT_FALSE(form->RunThread().Assigned());
}

TEST_F(Stepper, ClosingTheWindowDuringARunStopsTheStepperFirst) {
  CreateForm();
  form->Button3->Click();
  PumpFor(450);
  TThreadRef stepper = form->RunThread();
  form->StopWorkers();
  EXPECT_TRUE(stepper.Terminated());
  delete form;  // nothing may step on the destroyed window or table
  form = nullptr;
  EXPECT_TRUE(PumpUntil([&] { return stepper.Finished(); }));
}

// A step fails when the grid holds a value the field cannot take: the step's
// move would post the record. The stepper must have ended before the error
// report opens, the tiles must go on refreshing while the report is open,
// and the button reads "Stop" until the next click, which starts nothing.
TEST_F(Stepper, AFailingStepEndsTheStepperFirstAndTheTilesRefreshBehindItsReport) {
  fs::remove(fs::path(dir) / "TEST.dbf");
  fs::remove(fs::path(dir) / "TEST.cpg");
  std::ofstream(dir + "/t.csv") << "NAME,PICT1,PICT2,QTY\nr1,red.bmp,blue.jpg,5\nr2,blue.jpg,red.bmp,6\n";
  std::ofstream(dir + "/t.csvt") << "\"String(10)\",\"String(12)\",\"String(12)\",\"Integer(4)\"\n";
  ASSERT_EQ(std::system(("cd " + dir + " && ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1").c_str()), 0);
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));

  // Every load a tile is handed (a refresh tick, which sets a picture only
  // when the file changed), counted from here on.
  int loads = 0;
  for (int n = 1; n <= 10; ++n) Tile(n)->OnRefresh = [&loads] { ++loads; };

  // The user types a letter into QTY of the first record and leaves the
  // editor open.
  QTableView* view = form->DBGrid1->View();
  QModelIndex qty = view->model()->index(0, 3);
  view->setCurrentIndex(qty);
  view->edit(qty);
  auto* editor = qobject_cast<QLineEdit*>(view->indexWidget(qty));
  ASSERT_NE(editor, nullptr);
  editor->setText("5x");

  // The real error report; it is closed once the tiles have been served ten
  // loads behind it (each refreshes once a second), or after five seconds.
  static int argc = 1;
  static char name[] = "picturetable";
  static char* argv[] = {name, nullptr};
  TApplication app(argc, argv);
  TThreadRef stepper;
  int reports = 0, loadsBehindReport = -1;
  bool endedBeforeReport = false;
  std::string message;
  SetApplicationExceptionHandler([&](std::exception_ptr e) {
    endedBeforeReport = stepper.Finished() && !form->RunThread().Assigned();
    const int before = loads;
    QElapsedTimer open;
    open.start();
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      message = box->text().toStdString();
      if (loads - before >= 10 || open.elapsed() > ptest::kPatienceMs) box->accept();
    });
    closer.start();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      app.ShowException(x);
    }
    loadsBehindReport = loads - before;
    ++reports;
  });

  form->Button3->Click();
  stepper = form->RunThread();
  ASSERT_TRUE(PumpUntil([&] { return reports > 0; }));
  EXPECT_TRUE(endedBeforeReport);
  EXPECT_GE(loadsBehindReport, 10) << "the tiles froze behind the report";
  EXPECT_NE(message.find("Not a valid number"), std::string::npos) << message;
  // The step did not happen; the typing is still there.
  EXPECT_EQ(form->Table1->RecNo(), 1);
  EXPECT_EQ(form->Table1->State(), TDataSetState::dsEdit);
  EXPECT_EQ(qobject_cast<QLineEdit*>(view->indexWidget(qty)), editor);
  EXPECT_EQ(editor->text().toStdString(), "5x");
  // After OK: "Stop" until the next click, which finds no stepper.
  EXPECT_EQ(form->Button3->Caption(), "Stop");
  EXPECT_FALSE(form->RunThread().Assigned());
  PumpFor(300);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(form->Button3->Caption(), "Stop");
  form->Button3->Click();
  EXPECT_EQ(form->Button3->Caption(), "Run");
  EXPECT_FALSE(form->RunThread().Assigned());
  form->Table1->Cancel();
}
