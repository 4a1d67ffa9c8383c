// Finding, filtering and sorting in the main window, driven by real key and
// mouse events: the find bar's keys and notes, Filter by Selection and
// Remove Filter, a header click, and "Run" under a filter.
#include "app_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <set>

#include "widgets/controls.h"
#include "widgets/dbgrid.h"
#include "widgets/dbnavigator.h"
#include "widgets/findbar.h"

namespace {

// Adds to the sample fixture a table with repeated picture names, a window shown and active so
// that keys reach its shortcuts, and helpers that read or move the current record of Table1.
class FindTest : public SampleFolder {
 protected:
  // Replaces TEST.dbf by a table of the sample pictures with repeated values.
  void MakeTable() {
    // Built so that filters have known counts: PICT1 is red.bmp in One, Three and Five; PICT2 is
    // blue.jpg in One, Two, Four and Five; Four's PICT1 is blank.
    const std::string csv =
        "NAME,PICT1,PICT2\n"
        "One,red.bmp,blue.jpg\n"
        "Two,green.JPG,blue.jpg\n"
        "Three,red.bmp,yellow.ico\n"
        "Four,,blue.jpg\n"
        "Five,red.bmp,blue.jpg\n"
        "Six,purple.emf,orange.wmf\n";
    // The sample table and its code page file are removed first, so that TEST.dbf comes only from
    // the CSV below.
    fs::remove(fs::path(dir) / "TEST.dbf");
    fs::remove(fs::path(dir) / "TEST.cpg");
    // The temporary stream is closed at the end of this statement, so the CSV is complete on disk
    // before ogr2ogr reads it.
    std::ofstream(dir + "/t.csv") << csv;
    ASSERT_EQ(std::system(("cd " + dir + " && ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1").c_str()), 0);
  }

  // Activation arrives through the event loop, so the wait is needed before any key press can
  // reach the window's shortcuts.
  TfmMAIN* ShownForm() {
    CreateForm();
    form->Show();
    QApplication::setActiveWindow(form->Widget());
    EXPECT_TRUE(PumpUntil([&] { return form->Widget()->isActiveWindow(); }));
    return form;
  }

  QTableView* Grid() const { return form->DBGrid1->View(); }
  std::string Name() const { return form->Table1->FieldByName("NAME")->AsString(); }
  // Makes the cell of `column` in the current record the grid's current cell.
  void PickColumn(int column) { Grid()->setCurrentIndex(Grid()->model()->index(form->Table1->RecNo() - 1, column)); }
  // Presses `key` where the focus is (the window's shortcuts see it first).
  void Press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Nothing may hold focus yet; the key then goes to the window itself.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : form->Widget();
    QTest::keyClick(target, static_cast<Qt::Key>(key), mods);
  }
  // Steps with the table's cursor, so only records the current filter lets through are listed, and
  // the cursor is left at Eof; callers that go on must move it again.
  std::vector<std::string> Walk() {
    std::vector<std::string> names;
    for (form->Table1->First(); !form->Table1->Eof(); form->Table1->Next()) names.push_back(Name());
    return names;
  }
};

TEST_F(FindTest, TheFindBarOpensFindsWrapsAndCloses) {
  ShownForm();
  TFindBar* bar = form->FindBar1;
  // Kept so that opening and closing the bar can be checked against the window's first height.
  const int height = form->ClientHeight();
  Grid()->setFocus();
  ASSERT_FALSE(bar->IsOpen());

  Press(Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(bar->IsOpen());
  EXPECT_EQ(QApplication::focusWidget(), bar->TextBox());
  EXPECT_EQ(form->ClientHeight(), height + TFindBar::kHeight);  // the window grew; nothing moved
  EXPECT_EQ(bar->Top(), height);
  EXPECT_EQ(form->DBGrid1->Top(), 40);
  // Its defaults.
  EXPECT_EQ(bar->FieldBox()->currentText(), "All fields");
  EXPECT_EQ(bar->MatchBox()->currentText(), "contains");
  EXPECT_FALSE(bar->MatchCaseBox()->isChecked());
  EXPECT_FALSE(bar->ShowOnlyBox()->isChecked());

  // "blue", from "Red and blue": on to "Blue and green", case aside.
  ASSERT_EQ(Name(), "Red and blue");
  // "Red and blue" is current, so the first Return searches onward from it.
  QTest::keyClicks(bar->TextBox(), "blue");
  struct Step {
    int key;
    Qt::KeyboardModifiers mods;
    const char* name;
    const char* note;
    const char* pict1;  // what the PICT1 tiles show
  };
  // Return and F3 go forward, and Shift with either goes back; passing an end wraps and says where
  // it continued from. Only two records hold "blue", so each step moves to the other one.
  const Step steps[] = {
      {Qt::Key_Return, Qt::NoModifier, "Blue and green", "", "blue.jpg"},
      {Qt::Key_Return, Qt::NoModifier, "Red and blue", "Continued from the top", "red.bmp"},
      {Qt::Key_Return, Qt::ShiftModifier, "Blue and green", "Continued from the bottom", "blue.jpg"},
      {Qt::Key_F3, Qt::NoModifier, "Red and blue", "Continued from the top", "red.bmp"},
      {Qt::Key_F3, Qt::ShiftModifier, "Blue and green", "Continued from the bottom", "blue.jpg"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " / " + s.note);
    Press(s.key, s.mods);
    EXPECT_EQ(Name(), s.name);
    EXPECT_EQ(bar->Note(), s.note);
    // Tiles load on their own threads, so the picture is waited for rather than read at once.
    EXPECT_TRUE(PumpUntil([&] { return Shown(Tile(1)) == s.pict1; })) << Shown(Tile(1));
  }
  // Match case: "blue" is not in "Blue and green"'s name, but in its PICT1.
  bar->MatchCaseBox()->setChecked(true);
  bar->FieldBox()->setCurrentText("NAME");
  Press(Qt::Key_Return);
  EXPECT_EQ(Name(), "Red and blue");
  EXPECT_EQ(bar->Note(), "Continued from the top");

  // Nothing matches: a note, no box, no move.
  bar->TextBox()->selectAll();
  QTest::keyClicks(bar->TextBox(), "nowhere");
  Press(Qt::Key_Return);
  EXPECT_EQ(bar->Note(), "Not found");
  EXPECT_EQ(Name(), "Red and blue");
  EXPECT_TRUE(errors.empty());
  // A failed find shows no dialog: no error reaches the handler and no modal widget is open.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // Escape closes it; the window is as it was; the choices stay.
  bar->MatchBox()->setCurrentIndex(1);
  Press(Qt::Key_Escape);
  EXPECT_FALSE(bar->IsOpen());
  EXPECT_EQ(form->ClientHeight(), height);
  EXPECT_TRUE(Grid()->hasFocus() || Grid()->isAncestorOf(QApplication::focusWidget()));
  Press(Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(bar->IsOpen());
  EXPECT_EQ(bar->MatchBox()->currentText(), "starts with");
  EXPECT_EQ(bar->FieldBox()->currentText(), "NAME");
  EXPECT_TRUE(bar->MatchCaseBox()->isChecked());
  EXPECT_EQ(bar->TextBox()->text(), "nowhere");
  EXPECT_EQ(bar->TextBox()->selectedText(), "nowhere");  // typing replaces it
}

TEST_F(FindTest, EveryControlOfTheBarHasAnAccessibleName) {
  CreateForm();
  int controls = 0;
  for (QWidget* w : form->FindBar1->Widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->focusPolicy() == Qt::NoFocus) continue;  // the labels
    ++controls;
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
  }
  EXPECT_EQ(controls, 9);  // text, field, match, match case, close, previous, next, show only, remove filter
}

// Digits are grouped in threes with commas, and each count not known exactly gets a leading "~".
TEST(FilterCountText, GroupsDigitsAndMarksEstimates) {
  struct Case {
    int64_t shown, total;
    bool shownExact, totalExact;
    const char* text;
  } cases[] = {
      {37, 1204, true, true, "37 of 1,204"},
      {0, 6, true, true, "0 of 6"},
      {37, 10000000, false, false, "~37 of ~10,000,000"},
      {37, 10000000, true, false, "37 of ~10,000,000"},  // the few shown were counted
      {123456, 999999999999, true, true, "123,456 of 999,999,999,999"},
  };
  for (const Case& c : cases) EXPECT_EQ(TFilterCount::CountText(c.shown, c.total, c.shownExact, c.totalExact), c.text);
}

TEST_F(FindTest, FilterBySelectionNarrowsAndRemoveFilterRestores) {
  MakeTable();
  ShownForm();
  const std::string title = form->Caption();
  Grid()->setFocus();
  ASSERT_EQ(Name(), "One");
  PickColumn(1);  // PICT1: red.bmp
  // Ctrl+Shift+L filters on the current cell; red.bmp leaves One, Three and Five, so the count is
  // 3 of 6.
  Press(Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(form->Caption(), title + " (filtered)");
  EXPECT_TRUE(form->FilterCount1->Visible());
  EXPECT_EQ(form->FilterCount1->Text(), "3 of 6");
  EXPECT_EQ(Grid()->model()->rowCount(), 3);
  EXPECT_EQ(Name(), "One");
  PickColumn(2);  // PICT2: blue.jpg
  // A second filter by selection narrows the first: only One and Five have both red.bmp and
  // blue.jpg.
  Press(Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(form->FilterCount1->Text(), "2 of 6");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"One", "Five"}));
  // Last shows the last record of the filter; the tiles follow.
  form->DBNavigator1->BtnClick(TNavigateBtn::nbLast);
  EXPECT_EQ(Name(), "Five");
  // Ctrl+Shift+R removes the filter; the current record stays Five and is not moved to the first
  // row.
  Press(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(form->Caption(), title);
  EXPECT_FALSE(form->FilterCount1->Visible());
  EXPECT_EQ(Grid()->model()->rowCount(), 6);
  EXPECT_EQ(Name(), "Five");
  EXPECT_TRUE(errors.empty());
}

TEST_F(FindTest, ABlankCellKeepsTheBlankRecords) {
  MakeTable();
  ShownForm();
  // Steps forward until the record named Four, whose PICT1 is blank.
  for (form->Table1->First(); Name() != "Four"; form->Table1->Next()) {
  }
  PickColumn(1);
  // Called directly rather than through its key; a blank cell matches only other blank cells, so
  // One to Six other than Four drop out.
  form->DBGrid1->FilterBySelection();
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Four"}));
}

TEST_F(FindTest, ShowOnlyMatchingRecordsTurnsTheFindIntoAFilter) {
  MakeTable();
  ShownForm();
  TFindBar* bar = form->FindBar1;
  form->OpenFindBar();
  bar->FieldBox()->setCurrentText("PICT2");
  QTest::keyClicks(bar->TextBox(), "blue");
  // Checking the box applies the find as a filter at once: PICT2 contains "blue" in four records.
  bar->ShowOnlyBox()->setChecked(true);
  EXPECT_EQ(form->FilterCount1->Text(), "4 of 6");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"One", "Two", "Four", "Five"}));
  // The bar's button clears both the filter and the box.
  QTest::mouseClick(bar->RemoveFilterButton(), Qt::LeftButton);
  EXPECT_FALSE(bar->ShowOnlyBox()->isChecked());
  EXPECT_FALSE(form->Table1->Filtered());
  EXPECT_EQ(Walk().size(), 6u);
}

TEST_F(FindTest, AHeaderClickSortsAscendingDescendingThenTheTablesOrder) {
  MakeTable();
  ShownForm();
  QHeaderView* header = Grid()->horizontalHeader();
  // Clicks the middle of section 0, the NAME header, in viewport coordinates.
  auto click = [&] {
    const QPoint at(header->sectionViewportPosition(0) + header->sectionSize(0) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  struct Case {
    int section;
    Qt::SortOrder order;
    const char* description;  // what a screen reader hears of the NAME header
    const char* last;
  };
  // By name the ascending order is Five, Four, One, Six, Three, Two, so Two is last, and
  // descending ends on Five. A third click drops the sort, so there is no indicator section and
  // the table's own order ends on Six.
  const Case cases[] = {
      {0, Qt::AscendingOrder, "Sorted ascending", "Two"},
      {0, Qt::DescendingOrder, "Sorted descending", "Five"},
      {-1, Qt::AscendingOrder, "", "Six"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    click();
    EXPECT_EQ(header->sortIndicatorSection(), c.section);
    if (c.section >= 0) {
      EXPECT_EQ(header->sortIndicatorOrder(), c.order);
    }
    EXPECT_EQ(Grid()->model()->headerData(0, Qt::Horizontal, Qt::AccessibleDescriptionRole).toString(), c.description);
    form->DBNavigator1->BtnClick(TNavigateBtn::nbLast);
    EXPECT_EQ(Name(), c.last);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(FindTest, RunStepsThroughTheMatchingRecordsOnly) {
  MakeTable();
  ShownForm();
  // A single test keeps the records whose field 1, PICT1, equals red.bmp: One, Three and Five.
  form->Table1->SetFilter({[] {
    TRowTest t;
    t.kind = TRowTest::Kind::tkEquals;
    t.field = 1;
    t.value = "red.bmp";
    return t;
  }()});
  std::vector<std::string> seen;
  TFieldDataLink link;
  link.SetFieldName("PICT1");
  // Records the current name on each data change, so every record Run passes through is seen.
  link.OnDataChange = [&](TObject*) { seen.push_back(Name()); };
  link.SetDataSource(form->DataSource1);
  form->Button3->Click();  // Run
  // Round once and back to the first.
  EXPECT_TRUE(PumpUntil([&] {
    // Seeing both One and Five and ending on One shows one full round that wrapped back to the
    // first match.
    return std::count(seen.begin(), seen.end(), "One") >= 1 && std::count(seen.begin(), seen.end(), "Five") >= 1 &&
           !seen.empty() && seen.back() == "One";
  }));
  form->Button3->Click();  // Stop
  // Detached before the link and `seen` go out of scope, so no later change calls into them.
  link.SetDataSource(nullptr);
  const std::set<std::string> matching = {"One", "Three", "Five"};
  // Each record visited must be one that passes the filter.
  for (const std::string& name : seen) EXPECT_TRUE(matching.count(name)) << name;
  EXPECT_TRUE(errors.empty());
}

}  // namespace
