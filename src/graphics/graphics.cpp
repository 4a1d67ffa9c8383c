#include "graphics/graphics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <vector>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "graphics/bitmap.h"
#include "graphics/icon.h"
#include "graphics/jpeg.h"
#include "graphics/metafile.h"

bool SameBytes(const TFileBytes& a, const TFileBytes& b) {
  if (!a || !b) return false;
  if (a == b) return true;
  return a->size() == b->size() && std::memcmp(a->data(), b->data(), a->size()) == 0;
}

void PrefaultMemory(void* data, size_t size) {
  constexpr size_t kWorthIt = 256 * 1024;  // below that, the faults cost little
  if (!data || size < kWorthIt) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
#ifdef MADV_POPULATE_WRITE
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// ---------------------------------------------------------------- TGraphic

namespace {

// Buffers of file bytes that nobody holds any more, kept for the next read.
// Every tile re-reads its file once a second, and most of those reads find
// bytes they already have and let them go at once; a buffer fresh from the
// system would have its pages faulted in anew on every read, which costs
// more than the read itself and slows the decoding threads beside it.
class TReadBuffers {
 public:
  // A buffer with room for `size` bytes, kept or new.
  std::unique_ptr<std::string> Take(size_t size) {
    {
      std::lock_guard guard(FLock);
      FRecent[FRecentNext++ % FRecent.size()] = RoundedUp(size);
      auto best = FKept.end();
      for (auto it = FKept.begin(); it != FKept.end(); ++it) {
        const size_t room = (*it)->capacity();
        if (Fits(room, size) && (best == FKept.end() || room < (*best)->capacity())) best = it;
      }
      if (best != FKept.end()) {
        std::unique_ptr<std::string> buffer = std::move(*best);
        FKept.erase(best);
        return buffer;
      }
    }
    return Fresh(RoundedUp(size));
  }

  // Keeps kSpares buffers as large as the largest of the latest reads, made
  // on the calling thread. One thread at a time does it; the others go on.
  void Prepare() {
    for (;;) {
      size_t size = 0;
      {
        std::lock_guard guard(FLock);
        if (FPreparing) return;
        size = *std::max_element(FRecent.begin(), FRecent.end());
        const size_t fitting =
            std::count_if(FKept.begin(), FKept.end(), [&](const auto& b) { return Fits(b->capacity(), size); });
        // Small buffers cost little to make where they are needed, and
        // spares never push out the buffers that are kept.
        if (size < kWorthPreparing || size > kMaxBuffer || fitting >= kSpares || FKept.size() >= kMaxCount ||
            KeptBytes() + size > kMaxBytes)
          return;
        FPreparing = true;
      }
      std::unique_ptr<std::string> buffer;
      try {
        buffer = Fresh(size);
      } catch (const std::bad_alloc&) {
        // Short of memory: the reads make their own buffers, as before.
      }
      std::lock_guard guard(FLock);
      FPreparing = false;
      if (!buffer) return;
      FKept.push_back(std::move(buffer));
    }
  }

  // Takes back a buffer nobody holds; the oldest kept ones make room. The
  // buffers that go are freed outside the lock.
  void Give(std::unique_ptr<std::string> buffer) {
    std::vector<std::unique_ptr<std::string>> dropped;
    if (buffer->capacity() > kMaxBuffer) return;
    std::lock_guard guard(FLock);
    FKept.push_back(std::move(buffer));
    while (FKept.size() > kMaxCount || KeptBytes() > kMaxBytes) {
      dropped.push_back(std::move(FKept.front()));
      FKept.erase(FKept.begin());
    }
  }

 private:
  // A buffer with room for `size` bytes that does not waste more than it holds.
  static bool Fits(size_t room, size_t size) { return room >= size && room <= 2 * size + kSlack; }
  // A new buffer, its pages in place and written once: in a virtual machine
  // the first write to a page can cost a fault on the host even after the
  // system has put the page in place. The buffer keeps that length, and a
  // read shortens it, so that only what a longer file needs is written again.
  static std::unique_ptr<std::string> Fresh(size_t rounded) {
    auto buffer = std::make_unique<std::string>();
    buffer->reserve(rounded);
    PrefaultMemory(buffer->data(), buffer->capacity());
    buffer->resize(rounded);
    return buffer;
  }
  size_t KeptBytes() const {
    size_t n = 0;
    for (const auto& b : FKept) n += b->capacity();
    return n;
  }
  // Sizes rounded up to eight steps an octave, so that files of about one
  // size (a folder of photographs) fit each other's buffers.
  static size_t RoundedUp(size_t size) {
    size_t octave = 1;
    while (octave < size && octave < (size_t{1} << 40)) octave <<= 1;
    const size_t step = std::max<size_t>(octave / 8, 4096);
    return (size + step - 1) / step * step;
  }
  static constexpr size_t kSlack = 64 * 1024;
  static constexpr size_t kMaxBuffer = 16u * 1024 * 1024;
  static constexpr size_t kMaxBytes = 32u * 1024 * 1024;
  static constexpr size_t kMaxCount = 6;
  static constexpr size_t kSpares = 3;
  static constexpr size_t kWorthPreparing = 256 * 1024;
  std::mutex FLock;
  std::vector<std::unique_ptr<std::string>> FKept;
  std::array<size_t, 8> FRecent{};  // rounded sizes of the latest reads
  size_t FRecentNext = 0;
  bool FPreparing = false;
};

TReadBuffers& ReadBuffers() {
  static TReadBuffers* buffers = new TReadBuffers;  // lives to the end of the process
  return *buffers;
}

}  // namespace

namespace {

std::atomic<int64_t> gTimestampGranularity{0};
std::atomic<long> gWatchReads{0};
std::atomic<int64_t> gRacyWindow{int64_t{2} * 1000000000};

int64_t Nanoseconds(const struct timespec& t) {
  int64_t ns = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  const int64_t g = gTimestampGranularity.load(std::memory_order_relaxed);
  if (g > 1) ns -= ((ns % g) + g) % g;
  return ns;
}

TFileIdentity IdentityOf(const struct stat& st) {
  TFileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeNs = Nanoseconds(st.st_mtim);
  id.ctimeNs = Nanoseconds(st.st_ctim);
  return id;
}

int64_t NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Closes a descriptor when it goes out of scope.
struct TFd {
  int fd;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TFileBytes TGraphic::ReadFile(const std::string& path) {
  TFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) throw EFOpenError(Format("Cannot open file %s", path.c_str()));
  return ReadFile(fd.fd, path, nullptr);
}

TFileBytes TGraphic::ReadFile(int fd, const std::string& path, TFileIdentity* identity) {
  auto fail = [&] { return EFOpenError(Format("Cannot open file %s", path.c_str())); };
  struct stat st {};
  // A folder opens on Linux but is no file to read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw fail();
  if (identity) *identity = IdentityOf(st);
  // One allocation of the size the file has now; a file that grows or
  // shrinks meanwhile is read to its end all the same.
  std::shared_ptr<std::string> bytes(ReadBuffers().Take(static_cast<size_t>(st.st_size)).release(),
                                     [](std::string* b) { ReadBuffers().Give(std::unique_ptr<std::string>(b)); });
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == bytes->size()) bytes->resize(done + 65536);
    ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail();
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  return bytes;
}

// ---------------------------------------------------------------- TFileWatch

bool TFileWatch::Check(const std::string& path, TFileBytes* bytes) {
  TFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    Forget();
    throw EFOpenError(Format("Cannot open file %s", path.c_str()));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Forget();
    throw EFOpenError(Format("Cannot open file %s", path.c_str()));
  }
  const TFileIdentity now = IdentityOf(st);
  if (!FPath.empty() && path == FPath && now == FIdentity && !FRacy) return false;
  // The moment of the read: a write after it with a timestamp not after it
  // is what the identity cannot see.
  const int64_t readAt = NowNs();
  TFileIdentity seen;
  try {
    *bytes = TGraphic::ReadFile(fd.fd, path, &seen);
  } catch (...) {
    Forget();
    throw;
  }
  gWatchReads.fetch_add(1, std::memory_order_relaxed);
  const int64_t racy = gRacyWindow.load(std::memory_order_relaxed);
  FPath = path;
  FIdentity = seen;
  FRacy = racy > 0 && (seen.mtimeNs > readAt - racy || seen.ctimeNs > readAt - racy);
  return true;
}

TFileIdentity TFileWatch::Probe(const std::string& path) {
  TFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw EFOpenError(Format("Cannot open file %s", path.c_str()));
  return IdentityOf(st);
}

void TFileWatch::SetTimestampGranularity(int64_t ns) { gTimestampGranularity.store(ns); }
void TFileWatch::SetRacyWindow(int64_t ns) { gRacyWindow.store(ns); }
long TFileWatch::ReadCount() { return gWatchReads.load(); }

void TGraphic::PrepareReadBuffers() { ReadBuffers().Prepare(); }

void TGraphic::LoadFromFile(const std::string& path) { LoadFromBytes(ReadFile(path)); }

TGraphic::TPrepareWork TGraphic::PrepareDraw(QSize) { return {}; }

void TGraphic::TakeOver(TGraphic& previous) {
  TFileBytes bytes = previous.Source();
  FSource = nullptr;
  LoadFromBytes(bytes);
}

void TGraphic::LoadSameAs(TGraphic& previous) {
  TFileBytes saved = FSource;
  FSource = previous.Source();
  try {
    TakeOver(previous);
  } catch (...) {
    FSource = saved;
    throw;
  }
  FSource = previous.Source();
}

// ---------------------------------------------------------------- registry

namespace {

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

std::vector<TPicture::Format>& Registry() {
  static std::vector<TPicture::Format> formats = [] {
    std::vector<TPicture::Format> f;
    auto metafile = [] { return std::unique_ptr<TGraphic>(new TMetafile); };
    f.push_back({"wmf", "Metafiles", metafile});
    f.push_back({"emf", "Enhanced Metafiles", metafile});
    f.push_back({"ico", "Icons", [] { return std::unique_ptr<TGraphic>(new TIcon); }});
    f.push_back({"bmp", "Bitmaps", [] { return std::unique_ptr<TGraphic>(new TBitmap); }});
    auto jpeg = [] { return std::unique_ptr<TGraphic>(new TJPEGImage); };
    f.push_back({"jpeg", "JPEG Image File", jpeg});
    f.push_back({"jpg", "JPEG Image File", jpeg});
    return f;
  }();
  return formats;
}

}  // namespace

const std::vector<TPicture::Format>& TPicture::Formats() {
  std::lock_guard lock(RegistryMutex());
  return Registry();
}

void TPicture::RegisterFileFormat(const std::string& extension, const std::string& description,
                                  TGraphicFactory factory) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back({LowerCase(extension), description, std::move(factory)});
}

const TPicture::Format* TPicture::FindFormat(const std::string& extension) {
  std::string ext = LowerCase(extension);
  std::lock_guard lock(RegistryMutex());
  const auto& formats = Registry();
  for (auto it = formats.rbegin(); it != formats.rend(); ++it)
    if (it->extension == ext) return &*it;
  return nullptr;
}

std::string TPicture::FileExtension(const std::string& path) {
  std::string name = paths::BareFileName(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return LowerCase(name.substr(dot + 1));
}

std::vector<TPicture::FilterEntry> TPicture::GraphicFilter() {
  std::lock_guard lock(RegistryMutex());
  const auto& formats = Registry();
  std::vector<FilterEntry> out;
  std::string all;
  for (auto it = formats.rbegin(); it != formats.rend(); ++it) {
    std::string pattern = "*." + it->extension;
    out.push_back({it->description + " (" + pattern + ")", pattern});
    if (!all.empty()) all += ';';
    all += pattern;
  }
  if (formats.size() > 1) out.insert(out.begin(), {"All (" + all + ")", all});
  return out;
}

// ---------------------------------------------------------------- TPicture

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic) {
  FGraphic = std::move(graphic);
  Changed();
}

int TPicture::Width() const { return FGraphic ? FGraphic->Width() : 0; }
int TPicture::Height() const { return FGraphic ? FGraphic->Height() : 0; }

void TPicture::Changed() {
  if (OnChange) OnChange();
}

std::unique_ptr<TGraphic> TPicture::LoadGraphic(const std::string& path, TFileBytes bytes) {
  std::string ext = FileExtension(path);
  const Format* format = FindFormat(ext);
  if (!format) throw EInvalidGraphic(::Format("Unknown picture file extension (.%s)", ext.c_str()));
  std::unique_ptr<TGraphic> graphic = format->factory();
  graphic->LoadFromBytes(std::move(bytes));
  return graphic;
}

void TPicture::LoadFromFile(const std::string& path) {
  std::string ext = FileExtension(path);
  const Format* format = FindFormat(ext);
  if (!format) throw EInvalidGraphic(::Format("Unknown picture file extension (.%s)", ext.c_str()));
  std::unique_ptr<TGraphic> graphic = format->factory();
  TFileBytes bytes = TGraphic::ReadFile(path);
  TGraphic* old = FGraphic.get();
  const TGraphic& fresh = *graphic;
  if (old && typeid(*old) == typeid(fresh) && SameBytes(old->Source(), bytes))
    graphic->LoadSameAs(*old);
  else
    graphic->LoadFromBytes(std::move(bytes));
  SetGraphic(std::move(graphic));
}
