// The picture dialog: its filter, its folders, accept and cancel, the
// preview panel and window, and hand-overs served while it is open.
#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QToolButton>
#include <QtTest/QTest>
#include <atomic>

#include "core/thread.h"
#include "helpers.h"
#include "widgets/dialogs.h"

namespace {

using DialogTest = wt::AppTest;

const std::string kPictures = wt::kFixtures + "/pictures";

// Runs `drive` once the dialog is up (on a timer inside its loop), then
// Execute's result. `drive` must accept or reject the dialog.
bool ExecuteWith(TOpenPictureDialog& dlg, const std::function<void(QFileDialog*)>& drive) {
  QTimer timer;
  timer.setInterval(10);
  bool driven = false;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QFileDialog* fd = dlg.FileDialog();
    if (driven || !fd || !fd->isVisible()) return;
    driven = true;
    drive(fd);
  });
  timer.start();
  return dlg.Execute();
}

// The names the file list shows for the dialog's folder.
QStringList ListedFiles(QFileDialog* fd) {
  auto* model = fd->findChild<QFileSystemModel*>();
  QModelIndex dir = model->index(fd->directory().absolutePath());
  wt::WaitFor([&] { return model->rowCount(dir) > 0 && !model->canFetchMore(dir); });
  wt::WaitFor([] { return false; }, 100);  // let the last rows arrive
  QStringList names;
  for (int r = 0; r < model->rowCount(dir); ++r) names << model->index(r, 0, dir).data().toString();
  names.sort();
  return names;
}

// Selects a file in the list, as a click on it would, and waits until the
// preview has loaded it.
void SelectInList(const TOpenPictureDialog& dlg, QFileDialog* fd, const QString& name) {
  auto* model = fd->findChild<QFileSystemModel*>();
  auto* list = fd->findChild<QListView*>("listView");
  QString path = fd->directory().absoluteFilePath(name);
  ASSERT_TRUE(wt::WaitFor([&] { return model->index(path).isValid(); })) << path.toStdString();
  QModelIndex index = model->index(path);
  // The list may show the model through a proxy.
  if (auto* proxy = qobject_cast<QAbstractProxyModel*>(list->model())) index = proxy->mapFromSource(index);
  list->setCurrentIndex(index);
  EXPECT_TRUE(wt::WaitFor([&] { return !dlg.PreviewLoading(); }));
}

TEST_F(DialogTest, InitialDirDropsATrailingSlashUnlessItIsTheRoot) {
  TOpenPictureDialog dlg(nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/user/pictures/", "/home/user/pictures"},
      {"/home/user/pictures", "/home/user/pictures"},
      {"/", "/"},
      {"", ""},
      {"/media/照片/", "/media/照片"},
  };
  for (const auto& [given, kept] : cases) {
    dlg.SetInitialDir(given);
    EXPECT_EQ(dlg.InitialDir(), kept) << given;
  }
}

TEST_F(DialogTest, FilterLabelsAreThePictureFormatsAndTheListMatchesTheirPatternsIgnoringCase) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures + "/");
  QStringList filters, shownByFilter;
  QString selected, directory;
  bool native = true;
  QStringList all, bitmaps;
  bool ok = ExecuteWith(dlg, [&](QFileDialog* fd) {
    filters = fd->nameFilters();
    selected = fd->selectedNameFilter();
    directory = fd->directory().absolutePath();
    native = !fd->testOption(QFileDialog::DontUseNativeDialog);
    all = ListedFiles(fd);
    // The user picks "Bitmaps (*.bmp)" from the file-type list.
    auto* combo = fd->findChild<QComboBox*>("fileTypeCombo");
    int i = combo->findText("Bitmaps (*.bmp)");
    combo->setCurrentIndex(i);
    emit combo->activated(i);
    emit combo->textActivated(combo->itemText(i));
    bitmaps = ListedFiles(fd);
    fd->reject();
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(native);
  EXPECT_EQ(filters, (QStringList{"All (*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf)", "JPEG Image File (*.jpg)",
                                  "JPEG Image File (*.jpeg)", "Bitmaps (*.bmp)", "Icons (*.ico)",
                                  "Enhanced Metafiles (*.emf)", "Metafiles (*.wmf)"}));
  EXPECT_EQ(selected, filters.value(0));
  EXPECT_EQ(directory.toStdString(), kPictures);
  EXPECT_EQ(all, (QStringList{"B.JPG", "plain.bmp", "shot.jpg", "wide.jpg"}));  // not notes.txt
  EXPECT_EQ(bitmaps, (QStringList{"plain.bmp"}));
}

TEST_F(DialogTest, ExecuteReturnsTheChosenFullPathOrFalseWithNothingChanged) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  EXPECT_TRUE(ExecuteWith(dlg, [&](QFileDialog* fd) {
    SelectInList(dlg, fd, "shot.jpg");
    static_cast<QDialog*>(fd)->accept();
  }));
  EXPECT_EQ(dlg.FileName(), kPictures + "/shot.jpg");

  // Cancel: false, the name stays.
  EXPECT_FALSE(ExecuteWith(dlg, [&](QFileDialog* fd) { fd->reject(); }));
  EXPECT_EQ(dlg.FileName(), kPictures + "/shot.jpg");

  // The file name field starts with the last accepted file.
  QString field;
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    field = fd->findChild<QLineEdit*>("fileNameEdit")->text();
    fd->reject();
  });
  EXPECT_EQ(field, "shot.jpg");

  // A typed name of a file that does not exist is accepted like any other.
  EXPECT_TRUE(ExecuteWith(dlg, [&](QFileDialog* fd) {
    auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
    QApplication::setActiveWindow(fd);
    edit->setFocus();
    wt::WaitFor([&] { return edit->hasFocus(); });
    edit->selectAll();
    QTest::keyClicks(edit, "missing.jpg");
    QTest::keyClick(edit, Qt::Key_Return);
  }));
  EXPECT_EQ(dlg.FileName(), kPictures + "/missing.jpg");
}

TEST_F(DialogTest, PreviewLabelBoxAndButtonFollowTheSelectedFile) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  struct Seen {
    QString label;
    bool button;
    QColor centre;
  };
  std::vector<Seen> seen;
  QString hint;
  auto look = [&] {
    QImage box = dlg.PreviewBox()->grab().toImage();
    seen.push_back({dlg.PictureLabel()->text(), dlg.PreviewButton()->isEnabled(),
                    box.pixelColor(box.width() / 2, box.height() / 2)});
  };
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    hint = dlg.PreviewButton()->toolTip();
    look();  // nothing selected yet
    SelectInList(dlg, fd, "shot.jpg");
    look();
    SelectInList(dlg, fd, "plain.bmp");
    look();
    // Not a picture: the file-type list allows everything for a moment.
    fd->findChild<QFileSystemModel*>()->setNameFilters({"*"});
    SelectInList(dlg, fd, "notes.txt");
    look();
    fd->reject();
  });
  // A name typed into the file name field previews as well. A dialog of its
  // own, with nothing selected in the list, so that the dialog does not
  // write a selected name into the field while the test types.
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
    name->clear();
    QTest::keyClicks(name, "B.JPG");
    wt::WaitFor([&] { return dlg.PictureLabel()->text() != "Picture:"; });
    look();
    fd->reject();
  });
  EXPECT_EQ(hint, "Preview");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].label, "Picture:");
  EXPECT_FALSE(seen[0].button);
  EXPECT_EQ(seen[1].label, " (40x30)");
  EXPECT_TRUE(seen[1].button);
  EXPECT_NEAR(seen[1].centre.blue(), 0xe0, 40);  // the blue JPEG, centred
  EXPECT_LT(seen[1].centre.red(), 80);
  EXPECT_EQ(seen[2].label, " (24x16)");
  EXPECT_TRUE(seen[2].button);
  EXPECT_NEAR(seen[2].centre.red(), 0xe0, 40);  // the red bitmap
  EXPECT_EQ(seen[3].label, "Picture:");
  EXPECT_FALSE(seen[3].button);
  EXPECT_NE(seen[3].centre, seen[2].centre);
  EXPECT_EQ(seen[4].label, " (20x10)");
  EXPECT_TRUE(seen[4].button);
}

TEST_F(DialogTest, PreviewScalesAPictureThatDoesNotFitDownInProportionAndCentresIt) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  QString label;
  QImage box;
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    SelectInList(dlg, fd, "wide.jpg");  // 300 x 60, orange
    label = dlg.PictureLabel()->text();
    box = dlg.PreviewBox()->grab().toImage();
    fd->reject();
  });
  EXPECT_EQ(label, " (300x60)");
  ASSERT_LT(box.width(), 300);
  auto orange = [](QColor c) { return c.red() > 200 && c.green() > 90 && c.green() < 170 && c.blue() < 60; };
  int w = box.width(), h = box.height();
  // Across the whole width in the middle row...
  EXPECT_TRUE(orange(box.pixelColor(8, h / 2)));
  EXPECT_TRUE(orange(box.pixelColor(w - 9, h / 2)));
  // ...but only as high as the proportions allow: nothing above and below.
  int rows = 0;
  for (int y = 0; y < h; ++y)
    if (orange(box.pixelColor(w / 2, y))) ++rows;
  int expected = (w - 8) * 60 / 300;
  EXPECT_NEAR(rows, expected, 3);
  EXPECT_FALSE(orange(box.pixelColor(w / 2, h / 2 - expected)));
  EXPECT_FALSE(orange(box.pixelColor(w / 2, h / 2 + expected)));
}

TEST_F(DialogTest, PreviewBoxShowsNoneWithoutAPicture) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  QImage shown;
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    shown = dlg.PreviewBox()->grab().toImage();
    fd->reject();
  });
  ASSERT_FALSE(shown.isNull());
  // "(None)" is written in the middle of the box: dark text pixels in the
  // central band, away from the frame.
  int dark = 0;
  for (int y = shown.height() / 3; y < shown.height() * 2 / 3; ++y)
    for (int x = shown.width() / 4; x < shown.width() * 3 / 4; ++x)
      if (qGray(shown.pixel(x, y)) < 100) ++dark;
  EXPECT_GT(dark, 10);
}

TEST_F(DialogTest, PreviewWindowIsAModalToolWindowCentredOnTheScreenClosedByEsc) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  QString title;
  bool tool = false, modal = false, closed = false;
  QPoint centre, screenCentre;
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    SelectInList(dlg, fd, "shot.jpg");
    ptest::WhenReady answer(
        [fd] {
          auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
          return window && window != fd;
        },
        [&] {
          auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
          title = window->windowTitle();
          tool = (window->windowFlags() & Qt::WindowType_Mask) == Qt::Tool;
          modal = window->isModal();
          centre = window->frameGeometry().center();
          screenCentre = window->screen()->availableGeometry().center();
          QTest::keyClick(window, Qt::Key_Escape);
          closed = !window->isVisible();
        });
    dlg.PreviewButton()->click();  // returns when the window has closed
    fd->reject();
  });
  EXPECT_EQ(title, "Preview");
  EXPECT_TRUE(tool);
  EXPECT_TRUE(modal);
  EXPECT_TRUE(closed);
  EXPECT_LE((centre - screenCentre).manhattanLength(), 4);
}

TEST_F(DialogTest, DoubleClickOnTheBoxOpensThePreviewToo) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  QString title;
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    SelectInList(dlg, fd, "plain.bmp");
    ptest::WhenReady answer(
        [fd] {
          QWidget* window = QApplication::activeModalWidget();
          return window && window != fd;
        },
        [&] {
          QWidget* window = QApplication::activeModalWidget();
          title = window->windowTitle();
          QTest::keyClick(window, Qt::Key_Escape);
        });
    QWidget* box = dlg.PreviewBox();
    QTest::mouseDClick(box, Qt::LeftButton, {}, box->rect().center());
    fd->reject();
  });
  EXPECT_EQ(title, "Preview");
}

// A worker that hands three increments to the UI thread.
class Counter : public TThread {
 public:
  explicit Counter(std::atomic<int>* count) : FCount(count) {}

 protected:
  void Execute() override {
    SetFreeOnTerminate(true);
    for (int i = 0; i < 3 && !Terminated(); ++i) {
      Synchronize([this] { FCount->fetch_add(1); });
      Sleep(20);
    }
  }

 private:
  std::atomic<int>* FCount;
};

TEST_F(DialogTest, HandOversAreServedWhileTheDialogIsOpen) {
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(kPictures);
  std::atomic<int> count{0};
  int seenWhileOpen = -1;
  QTimer check;
  ExecuteWith(dlg, [&](QFileDialog* fd) {
    // Only start the worker here and return: the dialog's own loop must
    // serve its hand-overs.
    TThread::New<Counter>(&count);
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&, fd] {
      if (count.load() < 3 || seenWhileOpen >= 0) return;
      seenWhileOpen = count.load();
      fd->reject();
    });
    check.start();
  });
  check.stop();
  EXPECT_EQ(seenWhileOpen, 3);
  EXPECT_TRUE(TThread::WaitForAll(ptest::kPatienceMs));
}

}  // namespace

namespace {

// Types `text` into the dialog's file name field and presses Return.
void TypeName(QFileDialog* fd, const QString& text) {
  auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
  QApplication::setActiveWindow(fd);
  edit->setFocus();
  wt::WaitFor([&] { return edit->hasFocus(); });
  edit->selectAll();
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

}  // namespace

// A name typed as a case-blind system would write it names the file on disk
// by the case rule; when nothing or several files match, the typed name is
// taken as it stands (a missing file is accepted like any other).
TEST_F(DialogTest, ATypedNameInOtherLetterCaseNamesTheFileOnDisk) {
  wt::TempDir folder;
  folder.Copy("pictures/shot.jpg");
  folder.Copy("pictures/B.JPG");
  folder.Copy("pictures/plain.bmp", "Twin.bmp");
  folder.Copy("pictures/plain.bmp", "TWIN.bmp");
  const std::string dir = folder.Path();
  struct Case {
    const char* typed;
    std::string chosen;
    const char* label;  // the preview's label for the typed name
  } cases[] = {
      {"SHOT.JPG", dir + "/shot.jpg", " (40x30)"}, {"b.jpg", dir + "/B.JPG", " (20x10)"},
      {"twin.bmp", dir + "/twin.bmp", "Picture:"},  // two match, none exactly
      {"Twin.bmp", dir + "/Twin.bmp", " (24x16)"}, {"none.jpg", dir + "/none.jpg", "Picture:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    TOpenPictureDialog dlg(nullptr);
    dlg.SetInitialDir(dir);
    QString label;
    EXPECT_TRUE(ExecuteWith(dlg, [&](QFileDialog* fd) {
      auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
      name->clear();
      QTest::keyClicks(name, c.typed);
      EXPECT_TRUE(wt::WaitFor([&] { return !dlg.PreviewLoading(); }));
      label = dlg.PictureLabel()->text();
      TypeName(fd, c.typed);
    }));
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(dlg.FileName(), c.chosen);
  }
}

// A folder named in Big5 on a disk shared with Windows (許功蓋: each second
// byte is a backslash). Qt paths cannot name it, yet the dialog opens there,
// lists its pictures, previews them and gives back the folder's true bytes.
TEST_F(DialogTest, AFolderNamedInBig5OpensListsAndGivesBackItsTrueBytes) {
  wt::TempDir root;
  const std::string big5 = root.Path() + "/\xb3\x5c\xa5\x5c\xbb\x5c";
  ASSERT_TRUE(std::filesystem::create_directory(big5));
  std::filesystem::copy_file(kPictures + "/shot.jpg", big5 + "/shot.jpg");
  std::filesystem::copy_file(kPictures + "/plain.bmp", big5 + "/plain.bmp");
  TOpenPictureDialog dlg(nullptr);
  dlg.SetInitialDir(big5 + "/");
  EXPECT_EQ(dlg.InitialDir(), big5);
  QStringList listed;
  QString label;
  EXPECT_TRUE(ExecuteWith(dlg, [&](QFileDialog* fd) {
    listed = ListedFiles(fd);
    SelectInList(dlg, fd, "shot.jpg");
    label = dlg.PictureLabel()->text();
    static_cast<QDialog*>(fd)->accept();
  }));
  EXPECT_EQ(listed, (QStringList{"plain.bmp", "shot.jpg"}));
  EXPECT_EQ(label, " (40x30)");
  EXPECT_EQ(dlg.FileName(), big5 + "/shot.jpg");

  // Next time the name field starts with that file, and a typed name in
  // other case is found there too.
  QString field;
  EXPECT_TRUE(ExecuteWith(dlg, [&](QFileDialog* fd) {
    field = fd->findChild<QLineEdit*>("fileNameEdit")->text();
    TypeName(fd, "PLAIN.BMP");
  }));
  EXPECT_EQ(field, "shot.jpg");
  EXPECT_EQ(dlg.FileName(), big5 + "/plain.bmp");
}
