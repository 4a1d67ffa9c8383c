/*
 * Checks the main form that CreateForm builds from the SampleFolder fixture. It covers each
 * control's class, place, parent, caption, bound field and Tab order, and the order in which
 * components are listed. It also covers how opening the form loads the table beside the executable
 * and fills the ten picture tiles, and how a missing table, a missing field or a read-only file is
 * handled. It checks what the Show Picture button and typed folders do, and a folder whose name is
 * in Big5. Each test calls CreateForm first, then reads form, errors and the tiles through Tile(n)
 * and TilesShow.
 */
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include "app_test_support.h"
#include "widgets/dbcontrols.h"
#include "widgets/dialogs.h"

namespace {

// One expected control: name is looked up with FindComponent, cls is checked by IsClass, and the
// four numbers are compared with the widget's geometry.
struct Layout {
  const char* name;
  const char* cls;
  int left, top, width, height;
  const char* caption;  // buttons
  // Non-negative values only need to be distinct; the test sorts by them to build the Tab sequence
  // it expects.
  int tabOrder;         // -1: none / not a tab stop
  // When set, the row must be a TwzDBImage, and its data source, stretch, active-picture flag and
  // focus policy are checked as well.
  const char* field;    // picture controls
};

// The tiles form two rows of five, 138 px apart (8, 146, 284, 422, 560): each is 137 wide, so
// neighbours are 1 px apart. Rows start at 200 and 330, 129 high plus 1. Odd tiles bind PICT1 and
// even tiles bind PICT2. Tab orders 1 to 6 go to the buttons, the edit and the grid.
const Layout kLayout[] = {
    {"DBNavigator1", "TDBNavigator", 8, 8, 240, 25, nullptr, -1, nullptr},
    {"DBGrid1", "TDBGrid", 8, 40, 403, 149, nullptr, 6, nullptr},
    {"wzDBImage1", "TwzDBImage", 8, 200, 137, 129, nullptr, -1, "PICT1"},
    {"wzDBImage2", "TwzDBImage", 146, 200, 137, 129, nullptr, -1, "PICT2"},
    {"wzDBImage3", "TwzDBImage", 284, 200, 137, 129, nullptr, -1, "PICT1"},
    {"wzDBImage4", "TwzDBImage", 422, 200, 137, 129, nullptr, -1, "PICT2"},
    {"wzDBImage5", "TwzDBImage", 560, 200, 137, 129, nullptr, -1, "PICT1"},
    {"wzDBImage6", "TwzDBImage", 8, 330, 137, 129, nullptr, -1, "PICT2"},
    {"wzDBImage7", "TwzDBImage", 146, 330, 137, 129, nullptr, -1, "PICT1"},
    {"wzDBImage8", "TwzDBImage", 284, 330, 137, 129, nullptr, -1, "PICT2"},
    {"wzDBImage9", "TwzDBImage", 422, 330, 137, 129, nullptr, -1, "PICT1"},
    {"wzDBImage10", "TwzDBImage", 560, 330, 137, 129, nullptr, -1, "PICT2"},
    {"Button1", "TButton", 8, 472, 75, 25, "Open Picture", 1, nullptr},
    {"Button5", "TButton", 88, 472, 75, 25, "Open Picture 2", 5, nullptr},
    {"Button2", "TButton", 168, 472, 75, 25, "Show Picture", 3, nullptr},
    {"Button3", "TButton", 248, 472, 75, 25, "Run", 4, nullptr},
    {"Edit1", "TEdit", 8, 504, 353, 21, nullptr, 2, nullptr},
};

// A non-null dynamic_cast converts to true; any class name not listed here gives false, so a
// misspelt cls in kLayout fails the test instead of passing.
bool IsClass(TComponent* c, const std::string& cls) {
  if (cls == "TDBNavigator") return dynamic_cast<TDBNavigator*>(c);
  if (cls == "TDBGrid") return dynamic_cast<TDBGrid*>(c);
  if (cls == "TwzDBImage") return dynamic_cast<TwzDBImage*>(c);
  if (cls == "TButton") return dynamic_cast<TButton*>(c);
  if (cls == "TEdit") return dynamic_cast<TEdit*>(c);
  return false;
}

using MainWindow = SampleFolder;

}  // namespace

TEST_F(MainWindow, ControlsStandWhereTheFormDescriptionPutsThem) {
  CreateForm();
  // The caption is written as UTF-8 escapes, so the comparison is byte for byte whatever the
  // encoding of this source file.
  EXPECT_EQ(form->Caption(), "Thread \xe9\xa1\xaf\xe7\xa4\xba\xe5\x85\x83\xe4\xbb\xb6 Demo");
  // The client area must hold the rightmost tile (560 + 137 = 697) and Edit1's bottom edge (504 +
  // 21 = 525).
  EXPECT_EQ(form->Widget()->width(), 701);
  EXPECT_EQ(form->Widget()->height(), 539);

  // Pairs of (tabOrder, widget) for every tab stop, sorted after the loop to give the expected
  // focus order.
  std::vector<std::pair<int, QWidget*>> tabStops;
  for (const Layout& l : kLayout) {
    SCOPED_TRACE(l.name);
    // This is null both when no component has the name and when it is not a TControl; ASSERT_NE
    // then ends the test.
    auto* c = dynamic_cast<TControl*>(form->FindComponent(l.name));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(IsClass(c, l.cls));
    EXPECT_EQ(c->Widget()->geometry(), QRect(l.left, l.top, l.width, l.height));
    // Geometry is relative to the client widget, so every control must be parented there and not
    // to the form's top widget.
    EXPECT_EQ(c->Widget()->parentWidget(), form->ClientWidget());
    if (l.caption) {
      EXPECT_EQ(dynamic_cast<TButton*>(c)->Caption(), l.caption);
    }
    if (l.field) {
      auto* image = dynamic_cast<TwzDBImage*>(c);
      EXPECT_EQ(image->DataField(), l.field);
      EXPECT_EQ(image->DataSource(), form->DataSource1);
      EXPECT_TRUE(image->Stretch());
      EXPECT_TRUE(image->ActivePicture());
      // Reached by Tab after the other controls, never by a click.
      EXPECT_EQ(image->Widget()->focusPolicy(), Qt::TabFocus);
    }
    // TabStop must be true exactly when the row gives a non-negative Tab order.
    EXPECT_EQ(c->TabStop(), l.tabOrder >= 0);
    if (l.tabOrder >= 0) tabStops.emplace_back(l.tabOrder, c->Widget());
  }
  // The data path: grid, navigator and tiles read DataSource1, which reads Table1 on TEST.dbf.
  EXPECT_EQ(form->DBGrid1->DataSource(), form->DataSource1);
  EXPECT_EQ(form->DBNavigator1->DataSource(), form->DataSource1);
  EXPECT_EQ(form->DataSource1->DataSet(), form->Table1);
  EXPECT_EQ(form->Table1->TableName(), "TEST.dbf");

  // Tab walks Button1, Edit1, Button2, Button3, Button5, DBGrid1.
  std::sort(tabStops.begin(), tabStops.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // Checks each consecutive pair; with six stops that is five links. Writing i + 1 < size avoids
  // size_t underflow on an empty list, and the wrap from the last stop back to the first is not
  // checked.
  for (size_t i = 0; i + 1 < tabStops.size(); ++i) {
    // Starts from the current stop and skips widgets with no focus policy until it reaches the
    // next one that can take focus.
    QWidget* next = tabStops[i].second->nextInFocusChain();
    while (next && next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
    // The grid and the navigator own inner widgets; compare by containment.
    EXPECT_TRUE(next == tabStops[i + 1].second || tabStops[i + 1].second->isAncestorOf(next)) << i;
  }
}

// Ten tiles first, then the navigator, then the buttons and the edit in their Tab order, then the
// grid, and the five non-visual components last: 22 names for 17 kLayout controls.
TEST_F(MainWindow, ComponentListKeepsCreationOrder) {
  CreateForm();
  std::vector<std::string> names;
  for (int i = 0; i < form->ComponentCount(); ++i) names.push_back(form->Components(i)->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"wzDBImage1",
                                             "wzDBImage2",
                                             "wzDBImage3",
                                             "wzDBImage4",
                                             "wzDBImage5",
                                             "wzDBImage6",
                                             "wzDBImage7",
                                             "wzDBImage8",
                                             "wzDBImage9",
                                             "wzDBImage10",
                                             "DBNavigator1",
                                             "Button1",
                                             "Edit1",
                                             "Button2",
                                             "Button3",
                                             "Button5",
                                             "DBGrid1",
                                             "Table1",
                                             "OpenPictureDialog1",
                                             "DataSource1",
                                             "FindBar1",
                                             "FilterCount1"}));
}

TEST_F(MainWindow, StartsOnTheFirstRecordWithItsPicturesFromTheExecutablesFolder) {
  CreateForm();
  EXPECT_TRUE(errors.empty());
  // With no table on the command line, the folder is the executable's, which the fixture sets to
  // dir.
  EXPECT_EQ(form->Edit1->Text(), dir);
  EXPECT_TRUE(form->Table1->Active());
  EXPECT_EQ(form->Table1->DatabaseName(), dir);
  EXPECT_EQ(form->Table1->RecNo(), 1);
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), dir);
  EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));

  form->Table1->Next();  // all ten change at once
  EXPECT_TRUE(TilesShow("green.JPG", "orange.wmf"));
  // From record 2, MoveBy(2) lands on record 4, and the following Next reaches record 5.
  form->Table1->MoveBy(2);  // PICT1 magenta.jpeg, PICT2 names no file
  EXPECT_TRUE(TilesShow("magenta.jpeg", ""));
  form->Table1->Next();  // PICT1 blank
  EXPECT_TRUE(TilesShow("", "red.bmp"));
}

// Pictures must not be set inside the form's constructor path.
TEST_F(MainWindow, NoLoadIsServedInsideFormCreate) {
  CreateForm();
  // The loads started by opening the table wait for the event loop.
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->Picture()->Graphic(), nullptr);
  // Only after this wait do the first record's pictures arrive.
  EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));
}

TEST_F(MainWindow, AMissingTableIsReportedOnceAndLeavesEverythingBlank) {
  // Removed before CreateForm, so the table fails to open while the form is being built.
  fs::remove(fs::path(dir) / "TEST.dbf");
  CreateForm();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("TEST.dbf"), std::string::npos) << errors[0];
  EXPECT_EQ(form->Edit1->Text(), dir);
  EXPECT_FALSE(form->Table1->Active());
  // The host folders are only set after a successful open, so they stay empty here.
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), "") << "UpdateHostDrivers did not run";
  EXPECT_FALSE(form->DBNavigator1->ButtonEnabled(TNavigateBtn::nbFirst));
  EXPECT_FALSE(form->DBNavigator1->ButtonEnabled(TNavigateBtn::nbRefresh));
  // Gives any pending load 300 ms to arrive before checking that every tile is still blank.
  PumpFor(300);
  EXPECT_TRUE(TilesShow("", ""));
  // Stepping a closed table must neither throw nor open it.
  form->StepRecord();  // a closed table: nothing happens
  EXPECT_FALSE(form->Table1->Active());
}

TEST_F(MainWindow, ATableWithoutPict2ReportsTheMissingField) {
  // Rebuilds TEST.dbf from a two-column CSV with NAME and PICT1 only, using an external converter
  // through the shell. TEST.cpg is removed with it, and the command must exit with 0.
  ASSERT_EQ(std::system(("cd " + dir + " && rm TEST.dbf TEST.cpg && printf 'NAME,PICT1\\nx,red.bmp\\n' > t.csv && " +
                         "ogr2ogr -f 'ESRI Shapefile' TEST.dbf t.csv >/dev/null 2>&1")
                            .c_str()),
            0);
  CreateForm();
  ASSERT_EQ(errors.size(), 1u);
  // The exact message text for a field the tiles bind but the table lacks.
  EXPECT_EQ(errors[0], "Table1: Field 'PICT2' not found");
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), "");
}

// The folder must stay listable (0755) while the table file is read-only (0444).
TEST_F(MainWindow, AReadOnlyTableOpensWithoutAMessage) {
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/TEST.dbf").c_str(), 0444);
  // Root may write any file: check files as an ordinary user would.
  int previous = ::setfsuid(65534);
  // setfsuid returns the previous filesystem uid, which is put back right after CreateForm so the
  // later checks and cleanup run as before.
  CreateForm();
  ::setfsuid(previous);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(form->Table1->Active());
  // The table opens without error, but it cannot be edited.
  EXPECT_FALSE(form->Table1->CanModify());
}

TEST_F(MainWindow, ShowPictureBlanksEveryTileAndASecondClickBringsThemBack) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // Button2 turns ActivePicture off on all ten tiles; a second click turns it back on, and the
  // caption does not change.
  form->Button2->Click();
  for (int n = 1; n <= 10; ++n) EXPECT_FALSE(Tile(n)->ActivePicture());
  EXPECT_TRUE(TilesShow("", ""));
  form->Table1->Next();  // stays blank while the records change
  // Waiting until each tile has served a load ensures the record change has been processed while
  // the tiles stay blank.
  ASSERT_TRUE(EachTileServesALoad());
  EXPECT_TRUE(TilesShow("", "", 0));
  form->Button2->Click();
  EXPECT_TRUE(TilesShow("green.JPG", "orange.wmf"));
  EXPECT_EQ(form->Button2->Caption(), "Show Picture");
}

TEST_F(MainWindow, TypedFolderReachesNoTile) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // Typing a folder into Edit1 changes no tile's host folder; the next refresh still reads from
  // dir.
  form->Edit1->SetText("/nonexistent");
  ASSERT_TRUE(EachTileServesALoad());  // the next refresh
  EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg", 0));
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), dir);
}

// A folder named in Big5 on a disk shared with Windows (許功蓋: every second
// byte is a backslash), holding the program, its table and its pictures.
// The name survives the edit box, HostDriver, the picture dialog and the
// table's location; a pick there stores the bare name converted to the
// table's code page.
TEST_F(MainWindow, AFolderNamedInBig5WorksAsTheExecutablesAndThePickedPicturesFolder) {
  // The folder name uses the Big5 bytes described above, and the program, table and pictures are
  // placed in it.
  const std::string big5 = dir + "/\xb3\x5c\xa5\x5c\xbb\x5c";
  fs::create_directory(big5);
  for (const char* f : {"TEST.dbf", "red.bmp", "blue.jpg", "magenta.jpeg"})
    fs::copy_file(fs::path(dir) / f, fs::path(big5) / f);
  const std::string photo = "\xe7\x85\xa7\xe7\x89\x87.jpg";  // 照片.jpg
  fs::copy_file(fs::path(dir) / "magenta.jpeg", fs::path(big5) / photo);
  // Gives the table a code page file, so names stored in it are converted from UTF-8.
  std::ofstream(big5 + "/TEST.cpg") << "CP950";
  // The form now treats the Big5 folder as the executable's folder and opens TEST.dbf there.
  paths::OverrideExecutablePathForTesting(big5 + "/picturetable");

  CreateForm();
  ASSERT_TRUE(errors.empty()) << errors[0];
  EXPECT_EQ(form->Edit1->Text(), big5);
  // U+FFFD would show that a byte of the folder name was lost while it was turned into the edit
  // box's text.
  EXPECT_FALSE(static_cast<QLineEdit*>(form->Edit1->Widget())->text().contains(QChar(0xfffd)));
  EXPECT_EQ(form->Table1->DatabaseName(), big5);
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), big5);
  EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));

  // "Open Picture": the dialog opens in that folder and the user picks the
  // photo there.
  QTimer driver;
  // Button1's Click runs the dialog's own loop, so this timer polls every 10 ms from inside it to
  // drive the dialog.
  driver.setInterval(10);
  bool listed = false;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    QFileDialog* fd = form->OpenPictureDialog1->FileDialog();
    // Waits until the dialog exists and is shown, then stops the timer so the actions run once.
    if (!fd || !fd->isVisible()) return;
    driver.stop();
    auto* model = fd->findChild<QFileSystemModel*>();
    QString path = fd->directory().absoluteFilePath(QString::fromUtf8(photo.c_str()));
    // Selecting before the file model lists the photo could fail to match; listed records whether
    // the listing ever arrived.
    listed = PumpUntil([&] { return model->index(path).isValid(); });
    fd->selectFile(QString::fromUtf8(photo.c_str()));
    static_cast<QDialog*>(fd)->accept();
  });
  driver.start();
  form->Button1->Click();
  EXPECT_TRUE(listed) << "the dialog lists the folder's pictures";
  ASSERT_TRUE(errors.empty()) << errors[0];
  // The dialog returns the full path, but only the bare name is stored in the field.
  EXPECT_EQ(form->OpenPictureDialog1->FileName(), big5 + "/" + photo);
  EXPECT_EQ(form->Edit1->Text(), big5);
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), big5);
  EXPECT_EQ(form->Table1->FieldByName("PICT1")->AsString(), photo);
  // The photo is a byte copy of magenta.jpeg, so the PICT1 tiles match that file, while PICT2 is
  // unchanged.
  EXPECT_TRUE(TilesShow("magenta.jpeg", "blue.jpg"));
  // The table holds the name in Big5: 照片 is B7 D3 A4 F9.
  EXPECT_NE(ReadFile(big5 + "/TEST.dbf").find("\xb7\xd3\xa4\xf9.jpg"), std::string::npos);
}
