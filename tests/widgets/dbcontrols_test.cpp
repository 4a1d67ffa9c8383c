// The data grid and the navigator over a real table (a copy of a dBASE file
// written by ogr2ogr), read back with dbview after every write.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>
#include <QtTest/QTest>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "data/db.h"
#include "helpers.h"
#include "support/estimated_engine.h"
#include "widgets/controls.h"
#include "widgets/dbcontrols.h"

namespace {

using N = TNavigateBtn;

// The records of a table file as dbview prints them, fields joined by '|'.
std::vector<std::string> FileRows(const std::string& path) {
  std::vector<std::string> rows;
  FILE* p = ::popen(("dbview -b -t -d '|' '" + path + "'").c_str(), "r");
  if (!p) return rows;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '|')) s.pop_back();
    rows.push_back(s);
  }
  ::pclose(p);
  return rows;
}

class DbControlsTest : public wt::AppTest {
 protected:
  void SetUp() override {
    wt::AppTest::SetUp();
    file = dir.Copy("grid.dbf");
    form = std::make_unique<TForm>(nullptr);
    form->SetClientSize(500, 300);
    table = new TTable(form.get());
    table->SetName("Table1");
    table->SetDatabaseName(dir.Path());
    table->SetTableName("grid.dbf");
    source = new TDataSource(form.get());
    source->SetDataSet(table);
    nav = new TDBNavigator(form.get());
    nav->SetParent(form.get());
    nav->SetBounds(8, 8, 240, 25);
    nav->SetDataSource(source);
    grid = new TDBGrid(form.get());
    grid->SetParent(form.get());
    grid->SetBounds(8, 40, 403, 149);
    grid->SetDataSource(source);
    other = new TEdit(form.get());
    other->SetParent(form.get());
    other->SetBounds(8, 200, 100, 21);
    form->Show();
    QApplication::setActiveWindow(form->Widget());
    view = grid->View();
  }
  void TearDown() override {
    form.reset();
    wt::AppTest::TearDown();
  }

  QModelIndex Cell(int row, int col) const { return view->model()->index(row, col); }
  std::string Text(int row, int col) const { return Cell(row, col).data().toString().toStdString(); }
  std::vector<bool> Enabled() const {
    std::vector<bool> on;
    for (int i = 0; i < 10; ++i) on.push_back(nav->ButtonEnabled(static_cast<N>(i)));
    return on;
  }
  // Types as a user would: each key goes to whatever has the focus (the
  // first one opens the cell editor, which takes the focus).
  static void Type(const std::string& text) {
    for (char c : text) QTest::keyClick(QApplication::focusWidget(), c);
  }
  void FocusGrid() {
    view->setFocus();
    ASSERT_TRUE(wt::WaitFor([&] { return QApplication::focusWidget() == view; }));
  }

  wt::TempDir dir;
  std::string file;
  std::unique_ptr<TForm> form;
  TTable* table = nullptr;
  TDataSource* source = nullptr;
  TDBNavigator* nav = nullptr;
  TDBGrid* grid = nullptr;
  TEdit* other = nullptr;
  QTableView* view = nullptr;
};

TEST_F(DbControlsTest, GridShowsOneColumnPerFieldTitledWithItsNameAndEveryRecord) {
  EXPECT_EQ(view->model()->rowCount(), 0);  // closed: empty
  EXPECT_EQ(view->model()->columnCount(), 0);
  table->Open();
  ASSERT_EQ(view->model()->columnCount(), 3);
  QStringList titles;
  for (int c = 0; c < 3; ++c) titles << view->model()->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(titles, (QStringList{"NAME", "PICT1", "PICT2"}));
  ASSERT_EQ(view->model()->rowCount(), 4);
  EXPECT_EQ(Text(0, 0), "Alpha");
  EXPECT_EQ(Text(3, 2), "d2.bmp");
  EXPECT_TRUE(view->showGrid());
  EXPECT_EQ(view->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
  EXPECT_TRUE(view->tabKeyNavigation());
  // The first record is current, in the data set and in the grid.
  EXPECT_EQ(table->RecNo(), 1);
  EXPECT_EQ(view->currentIndex().row(), 0);
  table->Close();
  EXPECT_EQ(view->model()->rowCount(), 0);
  EXPECT_EQ(grid->Indicator(0), TGridIndicator::None);
}

TEST_F(DbControlsTest, GridCurrentRowAndDataSetRecordAgreeWhicheverMoved) {
  table->Open();
  table->Next();
  EXPECT_EQ(view->currentIndex().row(), 1);
  table->Last();
  EXPECT_EQ(view->currentIndex().row(), 3);
  nav->BtnClick(N::nbFirst);
  EXPECT_EQ(view->currentIndex().row(), 0);
  static_cast<QToolButton*>(nav->ButtonWidget(N::nbNext))->click();
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(view->currentIndex().row(), 1);

  // The user moves in the grid: keys and clicks.
  FocusGrid();
  QTest::keyClick(view, Qt::Key_Down);
  EXPECT_EQ(view->currentIndex().row(), 2);
  EXPECT_EQ(table->RecNo(), 3);
  EXPECT_EQ(table->FieldByName("NAME")->AsString(), "Gamma");
  QRect r = view->visualRect(Cell(0, 1));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
  EXPECT_EQ(table->RecNo(), 1);
  EXPECT_EQ(grid->Indicator(0), TGridIndicator::Current);
  EXPECT_EQ(grid->Indicator(2), TGridIndicator::None);
  // Tab moves between the cells of the row.
  EXPECT_EQ(view->currentIndex().column(), 1);
  QTest::keyClick(view, Qt::Key_Tab);
  EXPECT_EQ(view->currentIndex().column(), 2);
  EXPECT_EQ(table->RecNo(), 1);
}

TEST_F(DbControlsTest, TypingEditsInPlaceAndNavigatorPostWritesTheFile) {
  table->Open();
  table->Next();  // Beta
  FocusGrid();
  view->setCurrentIndex(Cell(1, 1));
  Type("x9.jpg");
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  EXPECT_EQ(grid->Indicator(1), TGridIndicator::Editing);
  EXPECT_TRUE(nav->ButtonEnabled(N::nbPost));
  EXPECT_EQ(FileRows(file)[1], "Beta|b1.jpg|b2.bmp");  // nothing written yet
  // The editor is still open: Post takes its text.
  nav->BtnClick(N::nbPost);
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(grid->Indicator(1), TGridIndicator::Current);
  EXPECT_EQ(Text(1, 1), "x9.jpg");
  std::vector<std::string> expected = {"Alpha|a1.jpg|a2.bmp", "Beta|x9.jpg|b2.bmp", "Gamma|c1.jpg|c2.bmp",
                                       "Delta|d1.jpg|d2.bmp"};
  EXPECT_EQ(FileRows(file), expected);
}

TEST_F(DbControlsTest, MovingToAnotherRecordPostsTheEdit) {
  table->Open();
  FocusGrid();
  view->setCurrentIndex(Cell(0, 2));
  Type("new.bmp");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // closes the editor, still editing
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  EXPECT_EQ(FileRows(file)[0], "Alpha|a1.jpg|a2.bmp");
  QTest::keyClick(view, Qt::Key_Down);
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(view->currentIndex().row(), 1);
  EXPECT_EQ(FileRows(file)[0], "Alpha|a1.jpg|new.bmp");

  // Escape abandons an edit that was not posted.
  Type("zzz");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);  // the editor
  QTest::keyClick(view, Qt::Key_Escape);                         // the record
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(FileRows(file)[1], "Beta|b1.jpg|b2.bmp");
}

TEST_F(DbControlsTest, UnchangedInsertIsCancelledWhenTheFocusLeavesTheGridAChangedOneIsKept) {
  table->Open();
  table->Next();
  FocusGrid();
  nav->BtnClick(N::nbInsert);
  EXPECT_EQ(table->State(), TDataSetState::dsInsert);
  EXPECT_EQ(view->model()->rowCount(), 5);
  EXPECT_EQ(view->currentIndex().row(), 1);
  EXPECT_EQ(grid->Indicator(1), TGridIndicator::Inserting);
  EXPECT_EQ(Text(2, 0), "Beta");  // the rows below moved down
  other->Widget()->setFocus();
  ASSERT_TRUE(wt::WaitFor([&] { return QApplication::focusWidget() == other->Widget(); }));
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(view->model()->rowCount(), 4);
  EXPECT_EQ(Text(1, 0), "Beta");
  EXPECT_EQ(FileRows(file).size(), 4u);

  // A typed value keeps the insert when the focus leaves; Post writes it.
  FocusGrid();
  nav->BtnClick(N::nbInsert);
  view->setCurrentIndex(Cell(table->RecNo() - 1, 0));
  Type("Epsilon");
  other->Widget()->setFocus();
  ASSERT_TRUE(wt::WaitFor([&] { return QApplication::focusWidget() == other->Widget(); }));
  EXPECT_EQ(table->State(), TDataSetState::dsInsert);
  nav->BtnClick(N::nbPost);
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  std::vector<std::string> rows = FileRows(file);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4], "Epsilon");  // dbview drops the empty fields at the end
  EXPECT_EQ(view->model()->rowCount(), 5);
  EXPECT_EQ(view->currentIndex().row(), table->RecNo() - 1);
  EXPECT_EQ(Text(table->RecNo() - 1, 0), "Epsilon");
}

TEST_F(DbControlsTest, CtrlDeleteAsksAndCancelKeepsTheRecordOkDeletesIt) {
  table->Open();
  table->Next();
  FocusGrid();
  wt::BoxAnswerer boxes(QMessageBox::Cancel);
  QTest::keyClick(view, Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].text, "Delete record?");
  QStringList buttons = boxes.Seen()[0].buttons;
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"Cancel", "OK"}));
  EXPECT_EQ(table->RecordCount(), 4);
  EXPECT_EQ(FileRows(file).size(), 4u);

  boxes.SetAnswer(QMessageBox::Ok);
  QTest::keyClick(view, Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(boxes.Seen().size(), 2u);
  EXPECT_EQ(table->RecordCount(), 3);
  EXPECT_EQ(view->model()->rowCount(), 3);
  std::vector<std::string> expected = {"Alpha|a1.jpg|a2.bmp", "Gamma|c1.jpg|c2.bmp", "Delta|d1.jpg|d2.bmp"};
  EXPECT_EQ(FileRows(file), expected);
  EXPECT_EQ(view->currentIndex().row(), table->RecNo() - 1);
  EXPECT_EQ(table->FieldByName("NAME")->AsString(), Text(view->currentIndex().row(), 0));
  // Delete without Ctrl does nothing to the table.
  QTest::keyClick(view, Qt::Key_Delete);
  EXPECT_EQ(table->RecordCount(), 3);
}

TEST_F(DbControlsTest, IndicatorGlyphDiffersByState) {
  table->Open();
  auto glyph = [&](int row) {
    return view->model()->headerData(row, Qt::Vertical, Qt::DecorationRole).value<QPixmap>().toImage();
  };
  QImage browse = glyph(0);
  EXPECT_FALSE(browse.isNull());
  EXPECT_TRUE(glyph(1).isNull());  // only the current row is marked
  table->Edit();
  EXPECT_EQ(grid->Indicator(0), TGridIndicator::Editing);
  QImage editing = glyph(0);
  table->Cancel();
  table->Insert();
  EXPECT_EQ(grid->Indicator(0), TGridIndicator::Inserting);
  QImage inserting = glyph(0);
  table->Cancel();
  EXPECT_EQ(grid->Indicator(0), TGridIndicator::Current);
  ASSERT_FALSE(editing.isNull());
  ASSERT_FALSE(inserting.isNull());
  EXPECT_NE(browse, editing);
  EXPECT_NE(browse, inserting);
  EXPECT_NE(editing, inserting);
  // The glyph shows in the indicator column beside the current row.
  QImage header = view->verticalHeader()->grab().toImage();
  int y = view->verticalHeader()->sectionViewportPosition(0) + view->verticalHeader()->sectionSize(0) / 2;
  int dark = 0;
  for (int x = 0; x < header.width(); ++x)
    if (qGray(header.pixel(x, y)) < 80) ++dark;
  EXPECT_GT(dark, 0);
}

TEST_F(DbControlsTest, NavigatorHintsAndEnabledStatesFollowTheTable) {
  const char* hints[] = {"First record",  "Prior record", "Next record", "Last record", "Insert record",
                         "Delete record", "Edit record",  "Post edit",   "Cancel edit", "Refresh data"};
  for (int i = 0; i < 10; ++i) {
    QWidget* b = nav->ButtonWidget(static_cast<N>(i));
    EXPECT_EQ(b->toolTip().toStdString(), hints[i]);
    EXPECT_FALSE(static_cast<QToolButton*>(b)->icon().isNull());
    if (i > 0) {
      EXPECT_LT(nav->ButtonWidget(static_cast<N>(i - 1))->x(), b->x());  // left to right
    }
  }
  using V = std::vector<bool>;
  //                  First  Prior  Next   Last   Ins    Del    Edit   Post   Cancel Refresh
  EXPECT_EQ(Enabled(), V(10, false));  // closed
  table->Open();
  EXPECT_EQ(Enabled(), (V{false, false, true, true, true, true, true, false, false, true}));
  table->Next();
  EXPECT_EQ(Enabled(), (V{true, true, true, true, true, true, true, false, false, true}));
  nav->BtnClick(N::nbLast);
  EXPECT_EQ(Enabled(), (V{true, true, false, false, true, true, true, false, false, true}));
  nav->BtnClick(N::nbEdit);
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  EXPECT_EQ(Enabled()[6], false);
  EXPECT_EQ(Enabled()[7], true);
  EXPECT_EQ(Enabled()[8], true);
  nav->BtnClick(N::nbCancel);
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Enabled()[7], false);
  nav->BtnClick(N::nbInsert);
  EXPECT_EQ(Enabled()[7], true);
  EXPECT_EQ(Enabled()[8], true);
  nav->BtnClick(N::nbCancel);
  nav->BtnClick(N::nbFirst);
  EXPECT_EQ(Enabled(), (V{false, false, true, true, true, true, true, false, false, true}));
  table->Close();
  EXPECT_EQ(Enabled(), V(10, false));
  // Clicks on a closed table do nothing and report nothing.
  wt::BoxAnswerer boxes;
  nav->BtnClick(N::nbNext);
  EXPECT_TRUE(boxes.Seen().empty());
}

// A table the program may only read: its navigator offers no edit, and a
// click on what is disabled changes nothing. Both ways a table cannot be
// written: a read-only file (opened as an ordinary user: root writes any
// file), and a read-only mount (needs the right to mount one).
class NavigatorReadOnly : public DbControlsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    table->Close();
    if (mounted) std::system(("umount '" + mnt.Path() + "'").c_str());
    DbControlsTest::TearDown();
  }
  ptest::TempDir mnt{"pt-ro-mount"};
  bool mounted = false;
};

TEST_P(NavigatorReadOnly, OffersNoInsertDeleteOrEdit) {
  if (GetParam() == "File") {
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod(file.c_str(), 0444);
    const int previous = ::setfsuid(65534);
    table->Open();
    ::setfsuid(previous);
  } else {
    const std::string m = mnt.Path();
    if (std::system(("mount -t tmpfs -o size=1m tmpfs '" + m + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted here: run the tests as root to try a read-only mount";
    mounted = true;
    ASSERT_EQ(std::system(("cp '" + file + "' '" + m + "/grid.dbf' && mount -o remount,ro '" + m + "'").c_str()), 0);
    table->SetDatabaseName(m);
    table->Open();
  }
  ASSERT_TRUE(table->Active());
  EXPECT_FALSE(table->CanModify());
  using V = std::vector<bool>;
  //                   First  Prior  Next  Last  Ins    Del    Edit   Post   Cancel Refresh
  EXPECT_EQ(Enabled(), (V{false, false, true, true, false, false, false, false, false, true}));
  nav->BtnClick(N::nbLast);
  EXPECT_EQ(Enabled(), (V{true, true, false, false, false, false, false, false, false, true}));
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
}

INSTANTIATE_TEST_SUITE_P(Widgets, NavigatorReadOnly, ::testing::Values("File", "Mount"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A data set over an engine that only estimates its row count (a table of
// a million rows on a server): the grid holds the data set's window, paints
// without asking the engine, and a scroll bar of its own stands for the whole
// table.
TEST_F(DbControlsTest, GridOverAnEstimatedCountHoldsAWindowPaintsWithoutTheEngineAndScrollsTheWholeTable) {
  ptest::EstimatedEngine* engine = nullptr;
  auto* ds = new ptest::EstimatedDataSet(form.get(), engine);
  source->SetDataSet(ds);
  ds->Open();
  QApplication::processEvents();
  QScrollBar* bar = nullptr;
  for (QScrollBar* b : view->findChildren<QScrollBar*>())
    if (b->accessibleName() == "Position in the table") bar = b;
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->value(), 0);
  EXPECT_GT(view->model()->rowCount(), 0);
  EXPECT_LE(view->model()->rowCount(), 200);
  EXPECT_EQ(Text(0, 0), "Row 0");
  // Painting, scrolling the view and reading cells ask the engine nothing.
  engine->calls = 0;
  view->viewport()->repaint();
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  view->viewport()->repaint();
  for (int row = 0; row < view->model()->rowCount(); ++row) Text(row, 0);
  EXPECT_EQ(engine->calls, 0);
  // The thumb let go half-way: the record half-way through the table.
  bar->setSliderPosition(500);
  bar->triggerAction(QAbstractSlider::SliderMove);
  EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "Row 500000");
  EXPECT_EQ(view->currentIndex().data().toString().toStdString(), "Row 500000");
  EXPECT_EQ(bar->value(), 500);
  // Walking on past the window's end reads on; the window stays bounded.
  for (int i = 0; i < 450; ++i) ds->Next();
  EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "Row 500450");
  EXPECT_EQ(view->currentIndex().data().toString().toStdString(), "Row 500450");
  EXPECT_LE(view->model()->rowCount(), 200);
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "Row 999999");
  EXPECT_EQ(bar->value(), 1000);
  bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
  EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "Row 999998");
  // A table that cannot be modified: no editing from the grid.
  EXPECT_FALSE(view->model()->flags(view->currentIndex()) & Qt::ItemIsEditable);
  source->SetDataSet(table);
  EXPECT_FALSE(bar->isVisible());
}

// The program opens its table before its window is shown: the table's bar
// must still stand beside the rows, not over the indicator column.
TEST_F(DbControlsTest, GridOverAnEstimatedCountOpenedBeforeItIsShownPutsItsBarBesideTheRows) {
  form->Widget()->hide();
  ptest::EstimatedEngine* engine = nullptr;
  auto* ds = new ptest::EstimatedDataSet(form.get(), engine);
  source->SetDataSet(ds);
  ds->Open();
  form->Show();
  QApplication::processEvents();
  QScrollBar* bar = nullptr;
  for (QScrollBar* b : view->findChildren<QScrollBar*>())
    if (b->accessibleName() == "Position in the table") bar = b;
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->isVisible());
  // Where the bar is, and what a click there reaches.
  auto check = [&] {
    const QRect place(bar->mapTo(view, QPoint(0, 0)), bar->size());
    const QRect rows = view->viewport()->geometry();
    EXPECT_EQ(place.left(), rows.right() + 1);
    EXPECT_LE(place.top(), rows.top());
    EXPECT_GE(place.bottom(), rows.bottom());
    EXPECT_FALSE(place.intersects(view->verticalHeader()->geometry()));
    EXPECT_TRUE(view->rect().contains(place));
    EXPECT_EQ(view->childAt(place.center()), bar);
  };
  check();
  // Laying out the headers again keeps it there.
  view->verticalHeader()->setMinimumWidth(view->verticalHeader()->width() + 4);
  form->SetClientSize(520, 320);
  QApplication::processEvents();
  check();
}

TEST_F(DbControlsTest, NavigatorDeleteAsksFirst) {
  table->Open();
  table->Last();  // Delta
  wt::BoxAnswerer boxes(QMessageBox::Cancel);
  static_cast<QToolButton*>(nav->ButtonWidget(N::nbDelete))->click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].text, "Delete record?");
  EXPECT_EQ(FileRows(file).size(), 4u);
  boxes.SetAnswer(QMessageBox::Ok);
  nav->BtnClick(N::nbDelete);
  ASSERT_EQ(boxes.Seen().size(), 2u);
  std::vector<std::string> expected = {"Alpha|a1.jpg|a2.bmp", "Beta|b1.jpg|b2.bmp", "Gamma|c1.jpg|c2.bmp"};
  EXPECT_EQ(FileRows(file), expected);
  EXPECT_EQ(view->model()->rowCount(), 3);
  EXPECT_EQ(view->currentIndex().row(), 2);
}

TEST_F(DbControlsTest, NavigatorErrorGoesToTheErrorReport) {
  table->Open();
  wt::BoxAnswerer boxes;
  nav->BtnClick(N::nbPost);  // not editing
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].text, "Table1: Dataset not in edit or insert mode.");
  EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
}

TEST_F(DbControlsTest, ControlsLetGoOfADataSourceFreedBeforeThem) {
  table->Open();
  delete source;  // detaches both links
  EXPECT_EQ(view->model()->rowCount(), 0);
  EXPECT_EQ(Enabled(), std::vector<bool>(10, false));
  EXPECT_EQ(grid->DataSource(), nullptr);
  EXPECT_EQ(nav->DataSource(), nullptr);
}

}  // namespace

namespace {

// A grid and a navigator that belong to nobody but sit in a window that is
// freed before them: the table goes on notifying them.
TEST_F(DbControlsTest, ControlsOutliveTheWindowTheySatIn) {
  auto window = std::make_unique<TForm>(nullptr);
  auto lonelyGrid = std::make_unique<TDBGrid>(nullptr);
  auto lonelyNav = std::make_unique<TDBNavigator>(nullptr);
  lonelyGrid->SetParent(window.get());
  lonelyNav->SetParent(window.get());
  lonelyGrid->SetDataSource(source);
  lonelyNav->SetDataSource(source);
  table->Open();
  window.reset();  // takes their widgets along
  EXPECT_EQ(lonelyGrid->Widget(), nullptr);
  EXPECT_EQ(lonelyGrid->Parent(), nullptr);
  table->Next();
  table->Edit();
  table->Cancel();
  table->Close();
  EXPECT_FALSE(lonelyNav->ButtonEnabled(N::nbFirst));
  lonelyGrid.reset();
  lonelyNav.reset();
}

}  // namespace

namespace {

// A value the field cannot take, typed into a cell of typed.dbf (NAME C(10),
// QTY N(4), BORN D), and the ways a user then tries to leave the cell or the
// record. Each must report the error once and change nothing: the editor
// keeps the text, the record stays in edit mode and current, the file keeps
// its bytes. Cancel then shows the stored value again.
struct BadValue {
  const char* name;
  int column;
  const char* typed;
  const char* stored;
  const char* error;  // part of the report's text
};

struct LeaveBy {
  const char* name;
  std::function<void()> act;
};

class GridBadValueTest : public DbControlsTest {
 protected:
  void OpenTyped() {
    file = dir.Copy("typed.dbf");
    table->SetTableName("typed.dbf");
    table->Open();
  }
  QLineEdit* Editor() const { return qobject_cast<QLineEdit*>(view->indexWidget(view->currentIndex())); }
};

TEST_F(GridBadValueTest, ReportsOnceKeepsTheTextAndStaysOnTheRecordUntilCancel) {
  const BadValue values[] = {
      {"letter in a number", 1, "12x", "12", "Not a valid number"},
      {"impossible date", 2, "2001-02-30", "20010203", "Not a valid date"},
      {"date that is no date", 2, "soon", "20010203", "Not a valid date"},
  };
  const LeaveBy ways[] = {
      {"Down key", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down); }},
      {"Tab key", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); }},
      {"Return key", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }},
      {"click on another row",
       [this] {
         QRect r = view->visualRect(Cell(2, 0));
         QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
       }},
      {"navigator Next", [this] { nav->BtnClick(N::nbNext); }},
      {"navigator Post", [this] { nav->BtnClick(N::nbPost); }},
      {"navigator Last", [this] { nav->BtnClick(N::nbLast); }},
  };
  OpenTyped();
  const std::vector<std::string> before = FileRows(file);
  ASSERT_EQ(before.size(), 3u);
  for (const BadValue& v : values) {
    for (const LeaveBy& way : ways) {
      SCOPED_TRACE(std::string(v.name) + ", left by " + way.name);
      QApplication::setActiveWindow(form->Widget());  // the offscreen platform does not, after a box
      FocusGrid();
      view->setCurrentIndex(Cell(0, v.column));
      Type(v.typed);
      ASSERT_NE(Editor(), nullptr);
      wt::BoxAnswerer boxes;
      way.act();
      ASSERT_EQ(boxes.Seen().size(), 1u);
      EXPECT_TRUE(boxes.Seen()[0].text.contains(v.error)) << boxes.Seen()[0].text.toStdString();
      EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
      ASSERT_NE(Editor(), nullptr) << "the editor was closed";
      EXPECT_EQ(Editor()->text().toStdString(), v.typed);
      EXPECT_EQ(view->currentIndex(), Cell(0, v.column));
      EXPECT_EQ(table->State(), TDataSetState::dsEdit);
      EXPECT_EQ(table->RecNo(), 1);
      EXPECT_EQ(grid->Indicator(0), TGridIndicator::Editing);
      EXPECT_EQ(FileRows(file), before);
      // The navigator's Cancel discards the typing; the cell shows what the
      // file holds.
      nav->BtnClick(N::nbCancel);
      EXPECT_EQ(boxes.Seen().size(), 1u);
      EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
      EXPECT_EQ(Editor(), nullptr);
      EXPECT_EQ(Text(0, v.column), v.stored);
      EXPECT_EQ(FileRows(file), before);
    }
  }
}

TEST_F(GridBadValueTest, EscapeRestoresTheStoredValueAndACorrectedValueMovesOn) {
  OpenTyped();
  const std::vector<std::string> before = FileRows(file);
  FocusGrid();
  view->setCurrentIndex(Cell(0, 1));
  Type("1x");
  wt::BoxAnswerer boxes;
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  QApplication::setActiveWindow(form->Widget());
  // Escape in the editor drops the typing, Escape in the grid the edit.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(Editor(), nullptr);
  EXPECT_EQ(Text(0, 1), "12");
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(FileRows(file), before);

  // A bad value, corrected in the same editor: the move then goes ahead and
  // posts the corrected value.
  Type("9y");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  ASSERT_EQ(boxes.Seen().size(), 2u);
  ASSERT_NE(Editor(), nullptr);
  QApplication::setActiveWindow(form->Widget());  // the offscreen platform does not, after a box
  EXPECT_EQ(QApplication::focusWidget(), Editor());
  QTest::keyClick(Editor(), Qt::Key_Backspace);
  QTest::keyClick(Editor(), Qt::Key_Down);
  EXPECT_EQ(boxes.Seen().size(), 2u);
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(view->currentIndex().row(), 1);
  EXPECT_EQ(FileRows(file)[0], "Alpha|9|20010203");
}

}  // namespace
