// Test entry for suites that need a Qt application. Runs offscreen unless
// the caller chose a platform (the end-to-end suite runs on Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "core/thread.h"
#include "support/patience.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  handover::Install();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  handover::Shutdown();
  // As the program does at exit: every worker ends and is joined, so none
  // outlives the application object.
  TThread::WaitForAll(ptest::kPatienceMs);
  return rc;
}
