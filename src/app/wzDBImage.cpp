#include "app/wzDBImage.h"

#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <utility>

#include "core/casepath.h"
#include "core/paths.h"
#include "core/text.h"
#include "data/db.h"
#include "graphics/graphics.h"
#include "graphics/jpeg.h"

namespace {
// How long a data change waits for the refresh thread it replaces to end.
constexpr int kReplacedThreadWaitMs = 10;
// The idle moment after a move before the neighbours are decoded ahead.
constexpr int kPrefetchIdleMs = 60;
// How often a tile waiting for another's decode ahead looks again.
constexpr int kPrefetchWaitMs = 10;

bool IsJpeg(const std::string& path) {
  const std::string ext = TPicture::FileExtension(path);
  return ext == "jpg" || ext == "jpeg";
}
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

TwzDBImage::TLoadRequest TwzDBImage::LoadRequest() const {
  TLoadRequest request;
  request.show = FDataLink && FDataLink->Field() && FDataLink->Active() && FActivePicture;
  if (request.show) request.value = FDataLink->Field()->AsString();
  request.folder = FHostDriver;
  if (QWidget* widget = Widget(); widget && Stretch()) {
    const double ratio = widget->devicePixelRatioF();
    request.device = QSize(static_cast<int>(std::lround(widget->width() * ratio)),
                           static_cast<int>(std::lround(widget->height() * ratio)));
  }
  return request;
}

std::vector<TwzDBImage::TLoadRequest> TwzDBImage::NeighbourRequests() const {
  std::vector<TLoadRequest> out;
  const TLoadRequest here = LoadRequest();
  if (!here.show || here.device.isEmpty()) return out;
  TDataSet* data = FDataLink->DataSet();
  if (!data) return out;
  for (int offset : {1, -1, 2, -2}) {
    TFieldValue value = data->HeldNeighbourValue(offset, FDataLink->Field()->Index());
    if (!value || value->empty()) continue;
    TLoadRequest request = here;
    request.value = *value;
    out.push_back(std::move(request));
  }
  return out;
}

std::string TwzDBImage::ResolvePicture(const TLoadRequest& request) {
  if (!request.show) return {};
  std::string value = Trim(request.value);
  if (value.empty()) return {};
  // Tables written on other systems name sub-folders with a backslash.
  // The value is UTF-8 here, where no byte of a multi-byte character
  // can be taken for a backslash.
  std::replace(value.begin(), value.end(), '\\', paths::kSeparator);
  // A value that begins with a separator is an absolute path: put
  // behind the folder it names no file (Linux would read the doubled
  // separator as one and find it).
  if (value.front() == paths::kSeparator) return {};
  // Names written on case-blind systems: resolved once, and the
  // resolved path is the one tested and loaded.
  return paths::ResolveFile(request.folder + paths::kSeparator + value);
}

void TwzDBImage::SetLoadedPicture(const std::string& path, std::unique_ptr<TGraphic> graphic) {
  // Set first: the change of picture reports it.
  FPicturePath = graphic ? path : std::string();
  Picture()->SetGraphic(std::move(graphic));
}

void TwzDBImage::LoadPicture() {
  try {
    const std::string path = ResolvePicture(LoadRequest());
    if (path.empty()) return SetLoadedPicture({}, nullptr);
    // Set first: the change of picture reports it.
    std::string previous = std::exchange(FPicturePath, path);
    try {
      Picture()->LoadFromFile(path);
    } catch (...) {
      FPicturePath = std::move(previous);
      throw;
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
  bool first = true;
  while (!Terminated()) {
    TGraphic::TPrepareWork prepare;
    bool changed = false;
    if (!Synchronize([&] {
          FRequest = FImage->LoadRequest();
          if (FImage->OnRefresh) FImage->OnRefresh();
        }))
      break;
    if (Load()) {
      changed = true;
      Synchronize([&] {
        // A picture that needs decoding asks for its paint once it is
        // decoded, so that the UI thread never waits for a decode in a paint.
        FImage->SetDeferRepaint(true);
        SyncLoad();
        FImage->SetDeferRepaint(false);
        prepare = FImage->PrepareDraw();
        if (!prepare) FImage->RepaintOwed();
      });
    }
    FReady.reset();
    // The pause counts from the load, whatever the decode takes.
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    if (prepare && !Terminated()) {
      prepare(&StopFlag());
      if (!Terminated()) Synchronize([&] { FImage->RepaintOwed(); });
    }
    prepare = nullptr;
    // The next record's reads then find their memory ready.
    if (changed && !Terminated()) TGraphic::PrepareReadBuffers();
    if (first && !Terminated() &&
        SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(kPrefetchIdleMs)))
      Prefetch();
    first = false;
    SleepUntil(next);
  }
}

bool TwzImageThread::Load() {
  FPath = TwzDBImage::ResolvePicture(FRequest);
  if (FPath.empty()) {
    // No file: the tile is cleared, once.
    FWatch.Forget();
    if (FCleared) return false;
    FReady.reset();
    return true;
  }
  try {
    TFileBytes bytes;
    // A move has replaced this thread: it ends without further work.
    if (Terminated() || !FWatch.Check(FPath, &bytes) || Terminated()) return false;
    // Read again after a change of identity, but the same bytes: the tile
    // shows them already.
    if (FShown && FShownPath == FPath && SameBytes(FShownBytes, bytes)) return false;
    FReady = TPicture::LoadGraphic(FPath, bytes);
    if (Terminated()) return false;
    // Decoded ahead for this tile, from this very file: no decode is left.
    if (auto* jpeg = dynamic_cast<TJPEGImage*>(FReady.get()); jpeg && !FRequest.device.isEmpty() && !FWatch.Racy()) {
      const QImage pixels = TTilePrefetch::Instance().Find(FPath, FWatch.Identity(), FRequest.device);
      if (!pixels.isNull()) jpeg->Seed(FRequest.device, pixels);
    }
    return true;
  } catch (...) {
    // A file that cannot be read or shown leaves the tile as it was; it is
    // read again at the next tick.
    FWatch.Forget();
    return false;
  }
}

void TwzImageThread::SyncLoad() {
  const bool clear = !FReady;
  if (!clear) {
    FShownBytes = FReady->Source();
    FShownPath = FPath;
  } else {
    FShownBytes = nullptr;
    FShownPath.clear();
  }
  FImage->SetLoadedPicture(FPath, std::move(FReady));
  FShown = !clear;
  FCleared = clear;
}

void TwzImageThread::Prefetch() {
  if (!TTilePrefetch::Enabled()) return;
  std::vector<TwzDBImage::TLoadRequest> around;
  if (!Synchronize([&] { around = FImage->NeighbourRequests(); })) return;
  TTilePrefetch& store = TTilePrefetch::Instance();
  for (const auto& request : around) {
    if (Terminated()) return;
    const std::string path = TwzDBImage::ResolvePicture(request);
    // Only a JPEG costs a decode worth making ahead.
    if (path.empty() || !IsJpeg(path)) continue;
    try {
      const TFileIdentity before = TFileWatch::Probe(path);
      // The tiles that show one field all ask for the same neighbours, in
      // the same order (the next record first). While another thread makes
      // one, the others wait for it rather than start the one after, so
      // that the next record's decode does not share the cores with three
      // more; a maker that a move stopped gives its claim up, and a waiter
      // takes it.
      bool busy = false;
      bool claimed = store.Claim(path, before, request.device, &busy);
      while (!claimed && busy) {
        if (!SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(kPrefetchWaitMs))) return;
        claimed = store.Claim(path, before, request.device, &busy);
      }
      if (!claimed) continue;
      TFileWatch watch;
      TFileBytes bytes;
      QImage pixels;
      if (watch.Check(path, &bytes) && watch.Identity() == before)
        pixels = TJPEGImage::DecodeScaled(*bytes, request.device, &StopFlag());
      bytes.reset();
      store.Put(path, before, request.device, std::move(pixels), watch.Racy());
    } catch (...) {
      // A file that cannot be read is simply not made ahead.
    }
  }
}

// ---------------------------------------------------------------- TTilePrefetch

TTilePrefetch& TTilePrefetch::Instance() {
  static TTilePrefetch* store = new TTilePrefetch;  // lives to the end of the process
  return *store;
}

std::list<TTilePrefetch::TEntry>::iterator TTilePrefetch::Locate(const std::string& path, const TFileIdentity& identity,
                                                                 QSize device) {
  return std::find_if(FEntries.begin(), FEntries.end(),
                      [&](const TEntry& e) { return e.device == device && e.identity == identity && e.path == path; });
}

QImage TTilePrefetch::Find(const std::string& path, const TFileIdentity& identity, QSize device) {
  std::lock_guard guard(FLock);
  auto it = Locate(path, identity, device);
  if (it == FEntries.end() || it->racy) return {};
  it->asked = std::chrono::steady_clock::now();
  FEntries.splice(FEntries.begin(), FEntries, it);
  return it->pixels;
}

bool TTilePrefetch::Claim(const std::string& path, const TFileIdentity& identity, QSize device, bool* busy) {
  std::lock_guard guard(FLock);
  const auto now = std::chrono::steady_clock::now();
  auto it = Locate(path, identity, device);
  if (busy) *busy = it != FEntries.end() && it->pixels.isNull();
  if (it != FEntries.end()) {
    it->asked = now;
    FEntries.splice(FEntries.begin(), FEntries, it);
    return false;
  }
  FEntries.push_front(TEntry{path, identity, device, QImage(), false, now});
  Trim();
  const int making = static_cast<int>(
      std::count_if(FEntries.begin(), FEntries.end(), [](const TEntry& e) { return e.pixels.isNull(); }));
  FMostMade = std::max(FMostMade, making);
  return true;
}

void TTilePrefetch::Put(const std::string& path, const TFileIdentity& identity, QSize device, QImage pixels,
                        bool racy) {
  QImage dropped;  // freed outside the lock
  std::lock_guard guard(FLock);
  auto it = Locate(path, identity, device);
  if (it == FEntries.end()) return;
  if (pixels.isNull()) {
    FEntries.erase(it);
    return;
  }
  dropped = std::exchange(it->pixels, std::move(pixels));
  it->racy = racy;
  Trim();
}

void TTilePrefetch::Trim() {
  const auto now = std::chrono::steady_clock::now();
  size_t total = 0;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    const bool old = now - it->asked > std::chrono::milliseconds(kKeepMs);
    total += static_cast<size_t>(it->pixels.sizeInBytes());
    if (old || total > kLimitBytes)
      it = FEntries.erase(it);
    else
      ++it;
  }
}

size_t TTilePrefetch::Bytes() {
  std::lock_guard guard(FLock);
  size_t n = 0;
  for (const TEntry& e : FEntries) n += static_cast<size_t>(e.pixels.sizeInBytes());
  return n;
}

int TTilePrefetch::Count() {
  std::lock_guard guard(FLock);
  return static_cast<int>(
      std::count_if(FEntries.begin(), FEntries.end(), [](const TEntry& e) { return !e.pixels.isNull(); }));
}

int TTilePrefetch::MostMadeAtOnce() {
  std::lock_guard guard(FLock);
  return FMostMade;
}

void TTilePrefetch::Clear() {
  std::lock_guard guard(FLock);
  FEntries.clear();
  FMostMade = 0;
}
