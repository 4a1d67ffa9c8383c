#pragma once
// Shared helpers of the widgets tests: temporary folders with copies of the
// fixtures, waiting on the event loop, and answering the modal boxes that
// the code under test opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/pump.h"
#include "support/temp_dir.h"
#include "widgets/application.h"

namespace wt {

inline const std::string kFixtures = std::string(PT_SOURCE_DIR) + "/tests/widgets/fixtures";

class TempDir : public ptest::TempDir {
 public:
  TempDir() : ptest::TempDir("pt-widgets") {}
  // Copies a fixture into the folder; returns the copy's path.
  std::string Copy(const std::string& fixture, const std::string& as = "") const {
    std::string to = File(as.empty() ? std::filesystem::path(fixture).filename().string() : as);
    std::filesystem::copy_file(kFixtures + "/" + fixture, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }
};

// Runs the event loop until `done` holds or `ms` have passed.
inline bool WaitFor(const std::function<bool()>& done, int ms = ptest::kPatienceMs) {
  return ptest::PumpUntil(done, ms);
}

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;  // their texts, in the box's order
  bool applicationModal = false;
};

// While alive, answers every message box that becomes the active modal
// widget with `answer` (a standard button), after recording what it showed.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : FAnswer(answer) {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start();
  }
  void SetAnswer(QMessageBox::StandardButton answer) { FAnswer = answer; }
  const std::vector<SeenBox>& Seen() const { return FSeen; }
  void Clear() { FSeen.clear(); }

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("wt_answered").toBool()) return;
    box->setProperty("wt_answered", true);
    SeenBox seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.applicationModal = box->windowModality() == Qt::ApplicationModal;
    for (QAbstractButton* b : box->buttons()) seen.buttons << b->text().remove('&');
    FSeen.push_back(seen);
    QAbstractButton* button = box->button(FAnswer);
    if (button)
      button->click();
    else
      box->reject();
  }

  QTimer FTimer;
  QMessageBox::StandardButton FAnswer;
  std::vector<SeenBox> FSeen;
};

// A test with the application object initialised: errors leaving handlers
// open the error report.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "widgets_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<TApplication>(argc, argv);
    app->Initialize();
  }
  void TearDown() override { app.reset(); }
  std::unique_ptr<TApplication> app;
};

}  // namespace wt
