// The tiles by hand: drops of pictures and tables carried as text/uri-list,
// the viewer, the context menu, the keyboard and the accessible names. What
// a drop writes is read back with dbview.
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDropEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <optional>

#include "app/hands.h"
#include "app_test_support.h"
#include "support/command.h"
#include "widgets/dbcontrols.h"
#include "widgets/viewer.h"

namespace {

// The records as dbview prints them, fields joined by '|'.
std::vector<std::string> Records(const std::string& table) {
  const std::string out = ptest::CommandOutput("dbview -b -t -d '|' '" + table + "'");
  std::vector<std::string> rows;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string row = out.substr(at, end - at);
    if (!row.empty() && row.back() == '|') row.pop_back();
    if (!row.empty()) rows.push_back(row);
    at = end + 1;
  }
  return rows;
}

QUrl FileUrl(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

struct Dropped {
  bool entered;  // the drag was accepted over the widget
  bool dropped;  // the drop was accepted
};

// Drags `urls` over `widget` and drops them there (at its centre unless
// `at` is given), as a file manager would. The drop is sent also when the
// drag was refused, to show that it is refused as well. Qt passes a drag
// that a widget refuses on to its parent.
Dropped DragAndDrop(QWidget* widget, const QList<QUrl>& urls, std::optional<QPoint> where = std::nullopt) {
  QMimeData mime;
  mime.setUrls(urls);
  const QPoint at = where.value_or(widget->rect().center());
  const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  QDragEnterEvent enter(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &enter);
  QDropEvent drop(QPointF(at), offered, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &drop);
  return {enter.isAccepted(), drop.isAccepted()};
}

// Takes the URLs Qt would give the desktop to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
  Q_INVOKABLE void Open(const QUrl& url) { urls << url; }
};

class Hands : public SampleFolder {
 protected:
  void SetUp() override {
    SampleFolder::SetUp();
    // Beside the sample folder, whose files the tests compare with tiles.
    otherTemp = std::make_unique<ptest::TempDir>("pt_other");
    other = otherTemp->Path();
    fs::copy_file(fs::path(dir) / "green.JPG", fs::path(other) / "photo.jpg");
  }

  TfmMAIN* ShownForm() {
    CreateForm();
    form->Show();
    QApplication::setActiveWindow(form->Widget());
    EXPECT_TRUE(PumpUntil([&] { return form->Widget()->isActiveWindow(); }));
    return form;
  }

  void StopAndDelete() {
    form->StopWorkers();
    delete form;
    form = nullptr;
    EXPECT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
  }

  TPictureViewer* Viewer(int n) { return form->Hands()->Viewer(Tile(n)); }
  std::string Title(TPictureViewer* viewer) { return viewer->windowTitle().toStdString(); }

  std::string table() const { return dir + "/TEST.dbf"; }
  std::unique_ptr<ptest::TempDir> otherTemp;
  std::string other;
};

TEST_F(Hands, APictureDroppedOnATileGoesIntoItsFieldAsAPickWould) {
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // Tile 4 shows PICT2.
  const Dropped d = DragAndDrop(Tile(4)->Widget(), {FileUrl(other + "/photo.jpg")});
  EXPECT_TRUE(d.entered);
  EXPECT_TRUE(d.dropped);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(form->Table1->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Records(table())[0], "Red and blue|red.bmp|photo.jpg");
  // The picture folder is the file's now: red.bmp is not there.
  EXPECT_EQ(form->Edit1->Text(), other);
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), other);
  EXPECT_TRUE(TilesShow("", "green.JPG"));  // photo.jpg holds green.JPG's bytes

  // A long name is cut to the field's 30 characters, as the dialog's pick is.
  const std::string longName = "a_picture_whose_name_is_longer_than_the_field.jpg";
  fs::copy_file(fs::path(dir) / "blue.jpg", fs::path(other) / longName);
  EXPECT_TRUE(DragAndDrop(Tile(1)->Widget(), {FileUrl(other + "/" + longName)}).dropped);
  EXPECT_EQ(Records(table())[0], "Red and blue|" + longName.substr(0, 30) + "|photo.jpg");
}

TEST_F(Hands, RefusedDropsWriteNothing) {
  fs::create_directory(other + "/folder.jpg");
  std::ofstream(other + "/notes.txt") << "not a picture";
  fs::copy_file(fs::path(dir) / "red.bmp", fs::path(other) / "RED.BMP");
  const struct {
    const char* what;
    QList<QUrl> urls;
  } cases[] = {
      {"two files", {FileUrl(other + "/photo.jpg"), FileUrl(other + "/RED.BMP")}},
      {"a folder", {FileUrl(other + "/folder.jpg")}},
      {"a remote file", {QUrl("https://example.org/photo.jpg")}},
      {"a file on another host", {QUrl("file://elsewhere" + QString::fromStdString(other) + "/photo.jpg")}},
      {"a file the dialog does not list", {FileUrl(other + "/notes.txt")}},
      {"a file that does not exist", {FileUrl(other + "/gone.jpg")}},
      {"nothing", {}},
  };
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  const std::string before = ReadFile(table());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Dropped d = DragAndDrop(Tile(1)->Widget(), c.urls);
    EXPECT_FALSE(d.entered);
    EXPECT_FALSE(d.dropped);
  }
  EXPECT_EQ(ReadFile(table()), before);
  EXPECT_EQ(form->Edit1->Text(), dir);
  EXPECT_TRUE(errors.empty());
  // The dialog's filter ignores letter case: RED.BMP is taken.
  EXPECT_TRUE(DragAndDrop(Tile(1)->Widget(), {FileUrl(other + "/RED.BMP")}).dropped);
  EXPECT_EQ(Records(table())[0], "Red and blue|RED.BMP|blue.jpg");
}

TEST_F(Hands, NoDropWithoutATableThatCanBeWritten) {
  // Closed.
  CreateForm();
  const std::string before = ReadFile(table());
  form->Table1->Close();
  EXPECT_FALSE(DragAndDrop(Tile(1)->Widget(), {FileUrl(other + "/photo.jpg")}).entered);
  EXPECT_EQ(form->Edit1->Text(), dir);
  StopAndDelete();

  // Read-only: root may write any file, so the table is opened as an
  // ordinary user would open it.
  ::chmod(dir.c_str(), 0755);
  ::chmod(table().c_str(), 0444);
  const int previous = ::setfsuid(65534);
  CreateForm();
  ::setfsuid(previous);
  ASSERT_TRUE(form->Table1->Active());
  const Dropped d = DragAndDrop(Tile(1)->Widget(), {FileUrl(other + "/photo.jpg")});
  EXPECT_FALSE(d.entered);
  EXPECT_FALSE(d.dropped);
  EXPECT_EQ(ReadFile(table()), before);
  EXPECT_EQ(form->Edit1->Text(), dir);
}

TEST_F(Hands, ADropOnARecordLockedElsewhereReportsTheLockAndWritesNothing) {
  CreateForm();
  TTable holder(nullptr);
  holder.SetDatabaseName(dir);
  holder.SetTableName("TEST.dbf");
  holder.Open();
  holder.Edit();  // locks the first record
  const std::string before = ReadFile(table());
  DragAndDrop(Tile(1)->Widget(), {FileUrl(other + "/photo.jpg")});
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ock"), std::string::npos) << errors[0];
  EXPECT_EQ(ReadFile(table()), before);
  EXPECT_EQ(form->Table1->State(), TDataSetState::dsBrowse);
  holder.Cancel();
  holder.Close();
}

TEST_F(Hands, WhileTheStepperRunsADropGoesToTheRecordCurrentWhenItLands) {
  CreateForm();
  form->Button3->Click();  // Run
  ASSERT_TRUE(PumpUntil([&] { return form->Table1->RecNo() >= 3; }));
  const int landed = form->Table1->RecNo();
  EXPECT_TRUE(DragAndDrop(Tile(2)->Widget(), {FileUrl(other + "/photo.jpg")}).dropped);
  form->Button3->Click();  // Stop
  const std::vector<std::string> rows = Records(table());
  ASSERT_GE(rows.size(), size_t(landed));
  EXPECT_EQ(rows[size_t(landed - 1)].substr(rows[size_t(landed - 1)].rfind('|') + 1), "photo.jpg");
  for (size_t r = 0; r < rows.size(); ++r)
    if (int(r) != landed - 1) {
      EXPECT_EQ(rows[r].find("photo.jpg"), std::string::npos) << rows[r];
    }
}

TEST_F(Hands, ATableDroppedOnTheWindowOpensInItsFolder) {
  // Another table: the sample's, with other pictures, in another folder.
  for (const char* f : {"TEST.dbf", "TEST.cpg", "yellow.ico", "purple.emf"})
    fs::copy_file(fs::path(dir) / f, fs::path(other) / (std::string(f) == "TEST.dbf" ? "Other.DBF" : f));
  CreateForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // An edit in progress is posted first.
  form->Table1->Edit();
  form->Table1->FieldByName("NAME")->SetAsString("Posted first");
  form->Button3->Click();  // Run
  ASSERT_TRUE(form->RunThread());

  // Dropped on a tile, a table is refused.
  EXPECT_FALSE(DragAndDrop(Tile(1)->Widget(), {FileUrl(other + "/Other.DBF")}).entered);
  EXPECT_EQ(form->Table1->DatabaseName(), dir);
  // Dropped on the edit box or the window, it opens.
  // (The window's own blank space: right of the grid.)
  for (auto [target, at] :
       {std::pair{form->Edit1->Widget(), QPoint(20, 10)}, std::pair{form->Widget(), QPoint(600, 100)}}) {
    const Dropped d = DragAndDrop(target, {FileUrl(other + "/Other.DBF")}, at);
    EXPECT_TRUE(d.entered);
    EXPECT_TRUE(d.dropped);
  }
  EXPECT_TRUE(errors.empty()) << errors[0];
  EXPECT_EQ(form->Table1->DatabaseName(), other);
  EXPECT_EQ(form->Table1->TableName(), "Other.DBF");
  EXPECT_EQ(form->Edit1->Text(), other);
  EXPECT_FALSE(form->RunThread());
  EXPECT_EQ(form->Button3->Caption(), "Run");
  EXPECT_EQ(Records(table())[0].substr(0, 13), "Posted first|");
  // Opened on its first record; its folder lacks red.bmp and blue.jpg.
  EXPECT_EQ(form->Table1->RecNo(), 1);
  EXPECT_TRUE(TilesShow("", ""));
  form->Table1->MoveBy(2);
  EXPECT_TRUE(TilesShow("purple.emf", "yellow.ico"));

  // Text dropped on the edit box stays the edit box's own.
  auto* edit = static_cast<QLineEdit*>(form->Edit1->Widget());
  QMimeData text;
  text.setText("typed");
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(edit, &enter);
  EXPECT_TRUE(enter.isAccepted());
}

TEST_F(Hands, AnEditThatCannotBePostedKeepsTheCurrentTable) {
  // A table in Windows-1252, where a typed Cyrillic letter cannot go.
  std::ofstream(dir + "/TEST.cpg", std::ios::trunc) << "1252";
  fs::copy_file(table(), fs::path(other) / "Other.dbf");
  ShownForm();
  const std::string before = ReadFile(table());
  auto* view = static_cast<QTableView*>(form->DBGrid1->Widget());
  view->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == view; }));
  view->setCurrentIndex(view->model()->index(0, 0));
  QTest::keyClick(QApplication::focusWidget(), 'x');  // opens the cell's editor
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xd0\x96"));  // Ж
  QApplication::sendEvent(QApplication::focusWidget(), &letter);
  ASSERT_EQ(form->Table1->State(), TDataSetState::dsEdit);

  DragAndDrop(form->Widget(), {FileUrl(other + "/Other.dbf")}, QPoint(600, 100));
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }));
  EXPECT_NE(errors[0].find("1252"), std::string::npos) << errors[0];
  EXPECT_EQ(form->Table1->DatabaseName(), dir);
  EXPECT_EQ(form->Table1->TableName(), "TEST.dbf");
  EXPECT_EQ(form->Table1->State(), TDataSetState::dsEdit);
  EXPECT_EQ(form->Edit1->Text(), dir);
  EXPECT_EQ(ReadFile(table()), before);
}

TEST_F(Hands, ATableThatCannotOpenLeavesTheCurrentOneOpen) {
  std::ofstream(other + "/broken.dbf") << "not a table at all";
  CreateForm();
  form->Table1->Next();
  const Dropped d = DragAndDrop(form->Widget(), {FileUrl(other + "/broken.dbf")}, QPoint(600, 100));
  EXPECT_TRUE(d.dropped);
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }));
  EXPECT_TRUE(form->Table1->Active());
  EXPECT_EQ(form->Table1->DatabaseName(), dir);
  EXPECT_EQ(form->Table1->RecNo(), 2);
  EXPECT_EQ(form->Edit1->Text(), dir);
  EXPECT_TRUE(TilesShow("green.JPG", "orange.wmf"));
}

TEST_F(Hands, TheViewerFollowsItsTile) {
  ShownForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  QTest::mouseDClick(Tile(1)->Widget(), Qt::LeftButton);
  TPictureViewer* viewer = Viewer(1);
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->isVisible());
  EXPECT_EQ(Title(viewer), "red.bmp (200 \u00d7 160)");
  // One viewer per tile: a second double-click raises the same one.
  QTest::mouseDClick(Tile(1)->Widget(), Qt::LeftButton);
  EXPECT_EQ(Viewer(1), viewer);
  int viewers = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) viewers += dynamic_cast<TPictureViewer*>(w) && w->isVisible();
  EXPECT_EQ(viewers, 1);

  form->Table1->Next();
  EXPECT_TRUE(PumpUntil([&] { return Title(viewer) == "green.JPG (312 \u00d7 212)"; }));
  // The file replaced: the viewer shows the new one.
  fs::copy_file(fs::path(dir) / "blue.jpg", fs::path(dir) / "green.JPG", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(PumpUntil([&] { return Title(viewer) == "green.JPG (400 \u00d7 300)"; }));
  // Decoded off the UI thread: shown once ready.
  QColor centre;
  EXPECT_TRUE(PumpUntil([&] {
    centre = viewer->grab().toImage().pixelColor(viewer->PictureRect().center().toPoint());
    return !viewer->Decoding() && !viewer->DecodedSize().isEmpty();
  }));
  EXPECT_LE(std::abs(centre.red()) + std::abs(centre.green()) + std::abs(centre.blue() - 255), 6)
      << centre.name().toStdString();
  // The tile turns blank.
  form->Button2->Click();
  EXPECT_TRUE(PumpUntil([&] { return Title(viewer) == "No picture"; }));

  QTest::keyClick(viewer, Qt::Key_Escape);
  EXPECT_TRUE(PumpUntil([&] { return Viewer(1) == nullptr; }));
}

TEST_F(Hands, TheContextMenuActsOnItsTile) {
  ShownForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // Opens the tile's menu, checks its entries and picks `pick`.
  const auto menu = [&](int n, const QString& pick) {
    QStringList entries;
    ptest::WhenReady answer([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; },
                            [&] {
                              auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                              for (QAction* a : popup->actions())
                                if (!a->isSeparator()) entries << a->text();
                              for (QAction* a : popup->actions())
                                if (a->text() == pick) popup->setActiveAction(a);
                              QTest::keyClick(popup, Qt::Key_Return);
                            });
    QWidget* tile = Tile(n)->Widget();
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(10, 10), tile->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(tile, &event);
    return entries;
  };
  EXPECT_EQ(menu(1, "&Copy"), (QStringList{"&View", "&Copy", "Open Containing &Folder", "&Open Picture\u2026"}));
  const QMimeData* copied = QApplication::clipboard()->mimeData();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->urls(), QList<QUrl>{FileUrl(dir + "/red.bmp")});
  const QImage image = qvariant_cast<QImage>(copied->imageData());
  EXPECT_EQ(image.size(), QSize(200, 160));
  EXPECT_EQ(image.pixelColor(100, 80), QColor(255, 0, 0));

  EXPECT_EQ(menu(2, "&View").last(), "Open Picture &2\u2026");
  EXPECT_NE(Viewer(2), nullptr);
  EXPECT_EQ(Viewer(1), nullptr);

  // The folder goes to the desktop's file manager, as Qt hands it on.
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "Open");
  menu(4, "Open Containing &Folder");
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.urls, QList<QUrl>{FileUrl(dir)});
}

TEST_F(Hands, TabReachesTheTilesLastAndArrowsMoveBetweenThem) {
  ShownForm();
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  // The window starts where it did, on "Open Picture".
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->Button1->Widget(); }));
  // Tab walks the controls, then the tiles; in the grid, where Tab walks
  // the cells, Ctrl+Tab goes on (as out of a text view on this desktop).
  std::vector<std::pair<QWidget*, Qt::KeyboardModifiers>> expected = {
      {form->Edit1->Widget(), Qt::NoModifier},   {form->Button2->Widget(), Qt::NoModifier},
      {form->Button3->Widget(), Qt::NoModifier}, {form->Button5->Widget(), Qt::NoModifier},
      {form->DBGrid1->Widget(), Qt::NoModifier}, {Tile(1)->Widget(), Qt::ControlModifier}};
  for (int n = 2; n <= 10; ++n) expected.emplace_back(Tile(n)->Widget(), Qt::NoModifier);
  expected.emplace_back(form->Button1->Widget(), Qt::NoModifier);
  expected.emplace_back(Tile(10)->Widget(), Qt::ShiftModifier);
  for (auto [next, modifiers] : expected) {
    QTest::keyClick(QApplication::focusWidget(), modifiers & Qt::ShiftModifier ? Qt::Key_Backtab : Qt::Key_Tab,
                    modifiers);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == next || next->isAncestorOf(focus)) << focus->metaObject()->className();
  }

  // A focused tile draws its frame: black outside, white inside.
  Tile(3)->Widget()->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return Tile(3)->Widget()->hasFocus(); }));
  QImage framed = Tile(3)->Widget()->grab().toImage();
  EXPECT_EQ(framed.pixelColor(60, 0), QColor(Qt::black));
  EXPECT_EQ(framed.pixelColor(60, 1), QColor(Qt::white));
  EXPECT_EQ(framed.pixelColor(60, 64), QColor(255, 0, 0));

  const struct {
    Qt::Key key;
    int to;
  } moves[] = {{Qt::Key_Right, 4}, {Qt::Key_Down, 9}, {Qt::Key_Down, 9}, {Qt::Key_Left, 8}, {Qt::Key_Up, 3}};
  for (const auto& m : moves) {
    QTest::keyClick(QApplication::focusWidget(), m.key);
    EXPECT_EQ(QApplication::focusWidget(), Tile(m.to)->Widget()) << m.to;
  }
  EXPECT_NE(Tile(4)->Widget()->grab().toImage().pixelColor(60, 1), QColor(Qt::white));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_NE(Viewer(3), nullptr);
  EXPECT_EQ(Title(Viewer(3)), "red.bmp (200 \u00d7 160)");
  QTest::keyClick(Viewer(3), Qt::Key_Escape);
  QTest::keyClick(Tile(4)->Widget(), Qt::Key_Return);
  EXPECT_NE(Viewer(4), nullptr);
}

TEST_F(Hands, TilesAreImagesNamedByTheirFieldAndFile) {
  CreateForm();
  const auto spoken = [&](QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return std::pair{a->role(), a->text(QAccessible::Name).toStdString()};
  };
  EXPECT_EQ(spoken(Tile(1)->Widget()), std::pair(QAccessible::Graphic, std::string("PICT1: no picture")));
  ASSERT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  EXPECT_EQ(spoken(Tile(1)->Widget()), std::pair(QAccessible::Graphic, std::string("PICT1: red.bmp")));
  EXPECT_EQ(spoken(Tile(10)->Widget()), std::pair(QAccessible::Graphic, std::string("PICT2: blue.jpg")));
  form->Table1->MoveBy(3);  // PICT2 names no file
  ASSERT_TRUE(TilesShow("magenta.jpeg", ""));
  EXPECT_EQ(spoken(Tile(1)->Widget()).second, "PICT1: magenta.jpeg");
  EXPECT_EQ(spoken(Tile(2)->Widget()).second, "PICT2: no picture");
  EXPECT_EQ(spoken(form->Edit1->Widget()), std::pair(QAccessible::EditableText, std::string("Picture folder")));
  EXPECT_EQ(spoken(form->DBNavigator1->Widget()), std::pair(QAccessible::ToolBar, std::string("Record navigator")));
}

}  // namespace

#include "hands_test.moc"
