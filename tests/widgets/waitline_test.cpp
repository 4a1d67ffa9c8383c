// The wait line over a window whose table waits for its engine: what the
// user can still do meanwhile (the controls that do not touch the table), what
// is kept away (the data controls, drops), and Escape, which cancels.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>

#include "core/errors.h"
#include "data/db.h"
#include "support/gated_engine.h"
#include "support/patience.h"
#include "support/temp_dir.h"
#include "widgets/waitline.h"

namespace {

class GatedTable : public TTable {
 public:
  GatedTable(std::shared_ptr<ptest::Gate> gate) : TTable(nullptr), FGate(std::move(gate)) {}

 protected:
  std::unique_ptr<TEngineTable> OpenCursor() override {
    return std::make_unique<ptest::GatedEngine>(TTable::OpenCursor(), FGate);
  }

 private:
  std::shared_ptr<ptest::Gate> FGate;
};

TEST(WaitLine, OnlyTheDataControlsWaitAndEscapeCancels) {
  ptest::TempDir dir("pt-waitline");
  std::filesystem::copy_file(std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/three.dbf", dir.Path() + "/TEST.dbf");
  auto gate = std::make_shared<ptest::Gate>();
  GatedTable table(gate);
  table.SetLiveInterval(0);
  table.SetDatabaseName(dir.Path());
  table.SetTableName("TEST.dbf");
  table.Open();

  QWidget window;
  window.resize(400, 300);
  auto* grid = new QWidget(&window);
  grid->setGeometry(0, 0, 400, 150);
  auto* write = new QPushButton("Open Picture", &window);  // writes the table
  write->setGeometry(0, 160, 100, 25);
  auto* show = new QPushButton("Show Picture", &window);  // does not
  show->setGeometry(110, 160, 100, 25);
  auto* folder = new QLineEdit(&window);
  folder->setGeometry(0, 200, 200, 25);
  TWaitLine line(grid, {grid}, {write});
  table.SetWaitObserver(&line);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  int writes = 0, shows = 0;
  QObject::connect(write, &QPushButton::clicked, [&] { ++writes; });
  QObject::connect(show, &QPushButton::clicked, [&] { ++shows; });
  std::string shown;
  // While Edit waits for a lock that does not come, the user clicks both
  // buttons, types into the folder box, then presses Escape in the window.
  gate->Hold({"LockRow"});
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(ptest::WaitUntil([&] { return gate->Waiting() > 0; }));
    QTest::mouseClick(write, Qt::LeftButton);
    QTest::mouseClick(show, Qt::LeftButton);
    QTest::keyClicks(folder, "abc");
  });
  // The line shows after a moment, naming the file; the wait's own loop
  // serves this timer until it does.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!line.Line()->isVisible()) return;
    poll.stop();
    shown = line.Label()->text().toStdString();
    QTest::keyClick(show, Qt::Key_Escape);
  });
  poll.start(10);
  EXPECT_THROW(table.Edit(), EAbort);

  EXPECT_EQ(writes, 0);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(folder->text().toStdString(), "abc");
  EXPECT_NE(shown.find("Waiting for "), std::string::npos) << shown;
  EXPECT_NE(shown.find("TEST.dbf"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(Esc to cancel)"), std::string::npos) << shown;
  EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
  EXPECT_FALSE(line.Line()->isVisible());
  // After the wait every control takes its input again.
  QTest::mouseClick(write, Qt::LeftButton);
  EXPECT_EQ(writes, 1);
  gate->Open();
  table.SetWaitObserver(nullptr);
}

}  // namespace
