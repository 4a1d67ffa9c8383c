// The application object: the error report's text, caption, icon and
// button, the title rule, handlers whose exceptions are reported, and the
// loop that ends when the main form closes.
#include <QPushButton>
#include <QTimer>

#include "core/errors.h"
#include "core/events.h"
#include "core/paths.h"
#include "helpers.h"
#include "widgets/application.h"
#include "widgets/controls.h"

namespace {

using ApplicationTest = wt::AppTest;

// Runs the application's loop; false when it had not ended after a long
// while.
bool RunEnds(TApplication& app) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  watchdog.start(ptest::kPatienceMs);
  app.Run();
  return watchdog.isActive();
}

// While alive, counts the requests to end the loop that reach the
// application (closing the main form makes one).
struct QuitCounter : QObject {
  QuitCounter() { QCoreApplication::instance()->installEventFilter(this); }
  int quits = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Quit) ++quits;
    return false;
  }
};

// Each case runs through two paths: the report box that HandleApplicationException shows, and
// ReportText, which gives the same text without showing anything.
TEST_F(ApplicationTest, ErrorReportShowsTheMessageWithThePeriodRule) {
  struct Case {
    std::string message, shown;
  };
  // Empty text stays empty. Text ending in '.', ')', '!' or '-' is kept as is. Any other last
  // character gets a period, including '/', a non-Latin letter, markup or a line break.
  const std::vector<Case> cases = {
      {"", ""},
      {"Table1: Cannot perform this operation on a closed dataset",
       "Table1: Cannot perform this operation on a closed dataset."},
      {"Already ends with a period.", "Already ends with a period."},
      {"Field 'PICT2' not found (twice)", "Field 'PICT2' not found (twice)"},  // ')' is 41
      {"Careful!", "Careful!"},                                                // '!' is 33
      {"dash-", "dash-"},                                                      // '-' is 45
      {"a/b/", "a/b/."},                                                       // '/' is 47
      {"Cannot open file /tmp/x.bmp", "Cannot open file /tmp/x.bmp."},
      {"找不到檔案", "找不到檔案."},  // a Chinese last character gets the period
      {"<b>not rich</b>", "<b>not rich</b>."},
      {"two\nlines", "two\nlines."},
  };
  wt::BoxAnswerer boxes;
  for (const Case& c : cases) {
    // Cleared for every case, so a count of one means each report shows exactly one box.
    boxes.Clear();
    HandleApplicationException(std::make_exception_ptr(Exception(c.message)));
    ASSERT_EQ(boxes.Seen().size(), 1u) << c.message;
    const wt::SeenBox& box = boxes.Seen()[0];
    EXPECT_EQ(box.text.toStdString(), c.shown);
    EXPECT_EQ(box.title.toStdString(), app->Title());
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList{"OK"});
    // The box is application-modal, so nothing else in the program takes input while it is open.
    EXPECT_TRUE(box.applicationModal);
    EXPECT_EQ(TApplication::ReportText(c.message), c.shown);
  }
}

TEST_F(ApplicationTest, TitleIsTheExecutableNameUpToItsFirstDotLowerCasedAfterTheFirstCharacter) {
  // The title is the part after the last '/' up to its first dot, with the first character kept
  // and the rest lower-cased. So "/x/My.Prog.v2" gives "My", and "/x/.hidden" gives "" because its
  // first dot is its first character. Lower-casing also covers non-ASCII letters: "ÄRGER" becomes
  // "Ärger".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/PictureTable.exe", "Picturetable"},
      {"/opt/app/picturetable", "picturetable"},
      {"/x/My.Prog.v2", "My"},
      {"/x/ÄRGER.bin", "Ärger"},
      {"/x/ÉCOLE", "École"},
      {"/x/.hidden", ""},
      {"Plain", "Plain"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(TApplication::TitleFromExecutable(path), title) << path;
  // This test program's own title follows the same rule.
  EXPECT_EQ(app->Title(), TApplication::TitleFromExecutable(paths::ExecutablePath()));
  // The name this test program is built under.
  EXPECT_EQ(app->Title(), "widgets_tests");
}

TEST_F(ApplicationTest, ExceptionLeavingAClickHandlerIsReportedAndTheProgramGoesOn) {
  TForm form(nullptr);
  auto* button = new TButton(&form);
  button->SetParent(&form);
  int before = 0, after = 0;
  TObject* sender = nullptr;
  // The throw skips the rest of the handler, so `after` must stay 0 while each click still counts
  // in `before`.
  button->OnClick = [&](TObject* s) {
    sender = s;
    ++before;
    throw EDatabaseError("Table1: Cannot modify a read-only dataset");
    ++after;
  };
  wt::BoxAnswerer boxes;
  // click() goes through Qt's clicked signal, as the user's click does. Click() is the program's
  // own call. Both must be reported the same way.
  static_cast<QPushButton*>(button->Widget())->click();  // the user's click
  button->Click();                                       // and the program's
  EXPECT_EQ(sender, button);
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 0);
  ASSERT_EQ(boxes.Seen().size(), 2u);
  EXPECT_EQ(boxes.Seen()[0].text.toStdString(), "Table1: Cannot modify a read-only dataset.");
}

TEST_F(ApplicationTest, NonStandardExceptionIsReportedToo) {
  wt::BoxAnswerer boxes;
  // An exception that is not a std::exception still gives one critical report rather than ending
  // the program.
  CallHandler([] { throw 42; });
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
}

TEST_F(ApplicationTest, OnCreateErrorIsReportedAndTheFormIsStillShownAndRunEndsWhenItCloses) {
  auto* form = new TForm(nullptr);
  std::vector<std::string> steps;
  form->OnCreate = [&](TObject* sender) {
    EXPECT_EQ(sender, form);
    steps.push_back("opened");
    // The detail list is appended to the message after a line break. The period rule then applies
    // to the text as a whole.
    throw EDBEngineError("Cannot open file TEST.dbf", {"File: /nowhere/TEST.dbf"});
    steps.push_back("never");
  };
  bool closed = false;
  form->OnClose = [&](TObject*) { closed = true; };
  wt::BoxAnswerer boxes;
  form->DoCreate();
  EXPECT_EQ(steps, std::vector<std::string>{"opened"});
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].text.toStdString(), "Cannot open file TEST.dbf\nFile: /nowhere/TEST.dbf.");

  app->SetMainForm(form);
  EXPECT_EQ(app->MainForm(), form);
  TForm other(nullptr);
  // A second SetMainForm call is ignored, so closing `other` can never end the loop.
  app->SetMainForm(&other);  // only the first becomes the main form
  EXPECT_EQ(app->MainForm(), form);

  bool shownWhileRunning = false;
  // Fires 50 ms after the loop starts, while Run is running. It checks that the form is visible
  // despite the OnCreate error, then closes it, which should end the loop.
  QTimer::singleShot(50, [&] {
    shownWhileRunning = form->Widget()->isVisible();
    form->Close();
  });
  EXPECT_TRUE(RunEnds(*app)) << "the loop did not end when the main form closed";
  EXPECT_TRUE(shownWhileRunning);
  EXPECT_TRUE(closed);
  delete form;
}

TEST_F(ApplicationTest, ClosingAnErrorReportOrADialogDoesNotEndTheLoop) {
  auto form = std::make_unique<TForm>(nullptr);
  app->SetMainForm(form.get());
  wt::BoxAnswerer boxes;
  QuitCounter counter;
  bool stillRunning = false;
  // Everything here runs inside the loop. It covers the ways a quit request could slip in: a
  // report box, a plain window shown and closed, a form that is not the main one.
  QTimer::singleShot(20, [&] {
    HandleApplicationException(std::make_exception_ptr(Exception("First")));
    QWidget other;  // a window of its own, shown and closed
    other.show();
    other.close();
    TForm second(nullptr);  // a form that is not the main one
    second.Show();
    second.Close();
    HandleApplicationException(std::make_exception_ptr(Exception("Second")));
    EXPECT_EQ(counter.quits, 0) << "a box or another window asked the loop to end";
    // Deferred to a later turn of the loop, so a quit posted by the steps above would already have
    // ended the loop. `stillRunning` would then stay false.
    QTimer::singleShot(0, [&] {
      stillRunning = form->Widget()->isVisible();
      form->Close();
    });
  });
  EXPECT_TRUE(RunEnds(*app));
  EXPECT_EQ(boxes.Seen().size(), 2u);
  EXPECT_TRUE(stillRunning) << "the loop ended when a box closed";
  // Only one quit request arrives, from the main form's close. Without the filter, a stray request
  // merged into that one could not be told apart.
  EXPECT_EQ(counter.quits, 1) << "only the main form's closing ends the loop";
}

TEST_F(ApplicationTest, AMainFormThatOutlivesItsApplicationNoLongerEndsTheLoop) {
  QuitCounter counter;
  auto form = std::make_unique<TForm>(nullptr);
  app->SetMainForm(form.get());
  // The same form is used in both rounds. In the second round the application object is destroyed
  // first, so the form's close must no longer post a quit.
  for (bool applicationAlive : {true, false}) {
    SCOPED_TRACE(applicationAlive ? "application alive" : "application gone");
    if (!applicationAlive) app.reset();
    counter.quits = 0;
    bool closed = false;
    form->OnClose = [&](TObject*) { closed = true; };
    QTimer::singleShot(0, [&] {
      form->Show();
      form->Close();
      // With the application gone, nothing else ends this loop.
      if (!applicationAlive) QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    });
    // The same watchdog as in RunEnds. Code 1 marks a loop that never ended.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(ptest::kPatienceMs);
    // QCoreApplication::exec is called directly because `app` may already be gone. Its code tells
    // the rounds apart: 0 from the quit that the form's close posts, 7 from the explicit exit.
    int code = QCoreApplication::exec();
    EXPECT_TRUE(closed);
    EXPECT_EQ(counter.quits, applicationAlive ? 1 : 0);
    // The first round must end with 0 from the form's close, the second with 7 from the explicit
    // exit. A 1 in either round means the watchdog ended the loop.
    EXPECT_EQ(code, applicationAlive ? 0 : 7);
  }
}

}  // namespace
