#include "app/wzDBImage.h"

#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/casepath.h"
#include "core/paths.h"
#include "core/text.h"
#include "data/db.h"
#include "graphics/graphics.h"

namespace {
// How long a data change waits for the refresh thread it replaces to end.
constexpr int kReplacedThreadWaitMs = 10;
}  // namespace

TwzDBImage::TwzDBImage(TComponent* owner) : TImage(owner) {
  FDataLink = new TFieldDataLink;
  FDataLink->OnDataChange = [this](TObject* sender) { DataChange(sender); };
  FDataLink->OnActiveChange = [this](TObject* sender) { ActiveChange(sender); };
  FActivePicture = true;
  FImageThread.Reset();
}

TwzDBImage::~TwzDBImage() {
  // The stop request makes any hand-over of the thread that is still waiting
  // a no-op, so nothing loads into this control once destruction has begun.
  if (FImageThread) FImageThread.Terminate();
  FPicturePath.clear();
  Picture()->SetGraphic(nullptr);
  FDataLink->OnDataChange = nullptr;
  FDataLink->OnActiveChange = nullptr;
  TFieldDataLink* link = FDataLink;
  FDataLink = nullptr;
  delete link;
}

TDataSource* TwzDBImage::GetDataSource() const { return FDataLink->DataSource(); }

void TwzDBImage::SetDataSource(TDataSource* value) {
  if (value != FDataLink->DataSource()) FDataLink->SetDataSource(value);
}

void TwzDBImage::SetDataField(const std::string& value) {
  FDataField = value;
  FDataLink->SetFieldName(value);
  if (!FDataLink->Field()) {
    FPicturePath.clear();
    Picture()->SetGraphic(nullptr);
  }
}

void TwzDBImage::SetActivePicture(bool value) {
  if (value == FActivePicture) return;
  FActivePicture = value;
  if (!value && FImageThread) FImageThread.Terminate();
  DataChange(this);
}

void TwzDBImage::DataChange(TObject* /*sender*/) {
  // Not while the window that owns the control is being torn down (its data
  // source going away tells the link so): a closing window has stopped its
  // threads and starts none.
  if (Destroying()) return;
  if (FImageThread) {
    FImageThread.Terminate();
    // The stop request ends the thread within moments; waiting for that
    // (never long: a thread at work on a hand-over of its own would let the
    // wait run out) lets the new thread's start join it, so that replaced
    // threads do not pile up while the records change quickly.
    TThread::WaitForEnd(FImageThread, kReplacedThreadWaitMs);
  }
  FImageThread = TThread::New<TwzImageThread>(this);
}

void TwzDBImage::ActiveChange(TObject* sender) { DataChange(sender); }

void TwzDBImage::LoadPicture() {
  try {
    bool loaded = false;
    if (FDataLink && FDataLink->Field() && FDataLink->Active() && FActivePicture) {
      std::string value = Trim(FDataLink->Field()->AsString());
      if (!value.empty()) {
        // Tables written on other systems name sub-folders with a backslash.
        // The value is UTF-8 here, where no byte of a multi-byte character
        // can be taken for a backslash.
        std::replace(value.begin(), value.end(), '\\', paths::kSeparator);
        // A value that begins with a separator is an absolute path: put
        // behind the folder it names no file (Linux would read the doubled
        // separator as one and find it).
        if (value.front() != paths::kSeparator) {
          // Names written on case-blind systems: resolved once, and the
          // resolved path is the one tested and loaded.
          std::string path = paths::ResolveFile(FHostDriver + paths::kSeparator + value);
          if (!path.empty()) {
            loaded = true;
            // Set first: the change of picture reports it.
            std::string previous = std::exchange(FPicturePath, path);
            try {
              Picture()->LoadFromFile(path);
            } catch (...) {
              FPicturePath = std::move(previous);
              throw;
            }
          }
        }
      }
    }
    if (!loaded) {
      FPicturePath.clear();
      Picture()->SetGraphic(nullptr);
    }
  } catch (...) {
    // A picture that cannot be shown leaves the tile as it was.
  }
}

TGraphic::TPrepareWork TwzDBImage::PrepareDraw() const {
  TGraphic* graphic = Picture()->Graphic();
  QWidget* widget = Widget();
  if (!graphic || graphic->Empty() || !widget) return {};
  // The size the paint will ask for: the tile stretched, or the picture at
  // its own size, in device pixels.
  const double ratio = widget->devicePixelRatioF();
  const int w = Stretch() ? widget->width() : graphic->Width();
  const int h = Stretch() ? widget->height() : graphic->Height();
  const QSize size(static_cast<int>(std::lround(w * ratio)), static_cast<int>(std::lround(h * ratio)));
  return graphic->PrepareDraw(size);
}

TwzImageThread::TwzImageThread(TwzDBImage* image) : FImage(image) { SetPriority(TThreadPriority::tpLowest); }

void TwzImageThread::Execute() {
  SetFreeOnTerminate(true);
  while (!Terminated()) {
    TGraphic::TPrepareWork prepare;
    Synchronize([&] {
      // A picture that needs decoding asks for its paint once it is decoded,
      // so that the UI thread never waits for a decode in a paint.
      FImage->SetDeferRepaint(true);
      SyncLoad();
      FImage->SetDeferRepaint(false);
      prepare = FImage->PrepareDraw();
      if (!prepare) FImage->RepaintOwed();
    });
    // The pause counts from the load, whatever the decode takes.
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    if (prepare && !Terminated()) {
      prepare(&StopFlag());
      if (!Terminated()) Synchronize([&] { FImage->RepaintOwed(); });
    }
    prepare = nullptr;
    // The next record's reads then find their memory ready.
    if (!Terminated()) TGraphic::PrepareReadBuffers();
    SleepUntil(next);
  }
}

void TwzImageThread::SyncLoad() { FImage->LoadPicture(); }
