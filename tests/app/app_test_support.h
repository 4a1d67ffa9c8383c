#pragma once
// Shared by the window tests: a temporary folder holding a copy of the
// sample table and pictures, with the executable's folder pointed at it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/main.h"
#include "app/wzDBImage.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/thread.h"
#include "data/db.h"
#include "graphics/graphics.h"
#include "support/files.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

using ptest::PumpUntil;
using ptest::ReadFile;

// A fixed pause: only for what has no signal to wait for.
inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

class SampleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = std::make_unique<ptest::TempDir>("pt_app");
    dir = temp->Path();
    for (const auto& e : fs::directory_iterator(fs::path(PT_SOURCE_DIR) / "samples")) {
      auto ext = e.path().extension().string();
      if (ext == ".md" || ext == ".sh") continue;
      fs::copy_file(e.path(), fs::path(dir) / e.path().filename());
    }
    paths::OverrideExecutablePathForTesting(dir + "/picturetable");
    SetApplicationExceptionHandler([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        errors.push_back(x.what());
      }
    });
  }

  void TearDown() override {
    if (form) {
      form->StopWorkers();
      delete form;
      form = nullptr;
    }
    // Stopped workers end after their current sleep; let them, so that the
    // next test starts with none.
    EXPECT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
    SetApplicationExceptionHandler(nullptr);
    paths::OverrideExecutablePathForTesting("");
    temp.reset();
  }

  // The window as the program makes it, with the table chosen at start
  // opened (or its error reported) from the event loop, as after show.
  TfmMAIN* CreateForm() {
    form = new TfmMAIN(nullptr);
    EXPECT_TRUE(PumpUntil([this] { return !form->StartPending() && !form->Table1->Busy(); }));
    return form;
  }

  TwzDBImage* Tile(int n) const {
    return dynamic_cast<TwzDBImage*>(form->FindComponent("wzDBImage" + std::to_string(n)));
  }

  // The sample file whose bytes the tile shows, or "" when it is blank.
  std::string Shown(const TwzDBImage* tile) const {
    TGraphic* g = tile->Picture()->Graphic();
    if (!g) return "";
    for (const auto& e : fs::directory_iterator(dir))
      if (g->Source() && ReadFile(e.path()) == *g->Source()) return e.path().filename().string();
    return "?";
  }

  // The waits of these two are bounds, not expectations: refresh threads run
  // at the lowest priority, and a sanitizer build on a busy machine is slow.
  //
  // Runs the event loop until every tile's refresh thread has carried out
  // one more load than when this was called (the first load of a thread
  // started meanwhile counts). False when some tile had none within `ms`.
  bool EachTileServesALoad(int ms = ptest::kPatienceMs) {
    std::vector<std::pair<TThreadRef, int>> mark;
    for (int n = 1; n <= 10; ++n) {
      TThreadRef t = Tile(n)->ImageThread();
      mark.emplace_back(t, t.Served());
    }
    return PumpUntil(
        [&] {
          for (int n = 1; n <= 10; ++n) {
            const TThreadRef& now = Tile(n)->ImageThread();
            const auto& [then, served] = mark[n - 1];
            // A tick's first hand-over reads the field, and the picture is
            // set in a later one: two more hand-overs hold a whole load.
            if (now.Served() < (now == then ? served + 2 : 2)) return false;
          }
          return true;
        },
        ms);
  }

  // Waits until every tile shows what it should: odd tiles `pict1`, even
  // tiles `pict2` ("" for blank).
  bool TilesShow(const std::string& pict1, const std::string& pict2, int ms = ptest::kPatienceMs) {
    return PumpUntil(
        [&] {
          for (int n = 1; n <= 10; ++n)
            if (Shown(Tile(n)) != (n % 2 ? pict1 : pict2)) return false;
          return true;
        },
        ms);
  }

  std::unique_ptr<ptest::TempDir> temp;
  std::string dir;
  std::vector<std::string> errors;
  TfmMAIN* form = nullptr;
};
