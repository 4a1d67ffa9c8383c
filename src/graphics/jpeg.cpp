#include "graphics/jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <QImage>
#include <QPainter>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "graphics/scaled.h"

namespace {

// Memory libjpeg may take for one decode (progressive files keep every
// coefficient of the picture).
constexpr long kMaxDecoderMemory = 512L * 1024 * 1024;
// Largest decoded result; a bigger picture is decoded at a smaller DCT scale.
constexpr int64_t kMaxDecodePixels = int64_t{1} << 26;
// Largest picture a file may declare.
constexpr int64_t kMaxPixels = int64_t{1} << 30;

std::atomic<long> gDecodes{0};
std::atomic<long> gDecoderMemory{kMaxDecoderMemory};
thread_local long tDecodesHere = 0;

// Failures that say nothing about the file: the same data may decode once
// memory is free again.
bool PassingFailure(int code) { return code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE; }

// ---------------------------------------------------------------- libjpeg
// libjpeg is C: its fatal errors leave through error_exit, which longjmps
// back into the stage that called it. The stages hold nothing with a
// destructor, so the jump skips no C++ cleanup; the caller frees the
// decompressor and throws.

struct TErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<TErrorManager*>(cinfo->err)->jump, 1); }
void EmitMessage(j_common_ptr, int) {}  // warnings are ignored
void OutputMessage(j_common_ptr) {}

struct TDecompressor {
  jpeg_decompress_struct cinfo;
  TErrorManager err;
  bool created = false;

  TDecompressor() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
  }
  ~TDecompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  TDecompressor(const TDecompressor&) = delete;
  TDecompressor& operator=(const TDecompressor&) = delete;
  int Code() const { return err.pub.msg_code; }
};

bool StageHeader(TDecompressor* d, const unsigned char* data, unsigned long size, bool markers = false) {
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = ErrorExit;
  d->err.pub.emit_message = EmitMessage;
  d->err.pub.output_message = OutputMessage;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->cinfo.mem->max_memory_to_use = gDecoderMemory.load(std::memory_order_relaxed);
  jpeg_mem_src(&d->cinfo, data, size);
  // The EXIF block (APP1) says which way up the picture is.
  if (markers) jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

bool StageStart(TDecompressor* d, unsigned int scale, J_COLOR_SPACE space) {
  if (setjmp(d->err.jump)) return false;
  d->cinfo.scale_num = scale;
  d->cinfo.scale_denom = 8;
  d->cinfo.out_color_space = space;
  d->cinfo.quantize_colors = FALSE;
  jpeg_start_decompress(&d->cinfo);
  return true;
}

// Reads every scanline, or stops between two when `*stop` turns true
// (*stopped is then set).
bool StageRead(TDecompressor* d, JSAMPROW* rows, const std::atomic<bool>* stop, bool* stopped) {
  if (setjmp(d->err.jump)) return false;
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      *stopped = true;
      return true;
    }
    JDIMENSION line = d->cinfo.output_scanline;
    if (jpeg_read_scanlines(&d->cinfo, rows + line, d->cinfo.output_height - line) == 0)
      break;  // cannot happen with an in-memory source; never spin
  }
  return true;
}

[[noreturn]] void Fail(int code) { throw EJPEG(Format("JPEG error #%d", code)); }

struct THeaderInfo {
  int width = 0, height = 0, components = 0;
  bool progressive = false;
  int orientation = 1;
};

// The EXIF Orientation tag (0x0112) of IFD0 in an APP1 block, 1 to 8; 1 when
// there is none or the block is damaged or says something absurd. Only IFD0
// is read, every offset is checked against the block, and no offset is
// followed to another IFD, so no block can make this loop.
int ExifOrientation(const unsigned char* p, size_t n) {
  static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (n < 6 + 8 || std::memcmp(p, kExif, 6) != 0) return 1;
  p += 6;
  n -= 6;
  bool little;
  if (p[0] == 'I' && p[1] == 'I')
    little = true;
  else if (p[0] == 'M' && p[1] == 'M')
    little = false;
  else
    return 1;
  auto u16 = [&](size_t at) -> unsigned {
    return little ? unsigned(p[at]) | unsigned(p[at + 1]) << 8 : unsigned(p[at]) << 8 | unsigned(p[at + 1]);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | uint32_t{u16(at + 2)} << 16 : uint32_t{u16(at)} << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > n) return 1;
  const unsigned count = u16(static_cast<size_t>(ifd));
  // An IFD cut short by the end of the block: the block is damaged.
  if (ifd + 2 + uint64_t{count} * 12 > n) return 1;
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    if (entry + 12 > n) return 1;
    const auto e = static_cast<size_t>(entry);
    if (u16(e) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 1;
    const unsigned value = u16(e + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int ExifOrientation(const jpeg_decompress_struct& c) {
  for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data) {
      const unsigned char* data = m->data;
      if (m->data_length >= 6 && std::memcmp(data, "Exif", 4) == 0) return ExifOrientation(data, m->data_length);
    }
  return 1;
}

// Orientations 5 to 8 store the picture turned a quarter: its upright
// width is the stored height.
bool Transposed(int orientation) { return orientation >= 5 && orientation <= 8; }

// The stored pixels `image` turned upright for EXIF `orientation`.
QImage Upright(const QImage& image, int orientation) {
  if (orientation <= 1 || orientation > 8 || image.isNull()) return image;
  const int w = image.width(), h = image.height();
  const bool turn = Transposed(orientation);
  QImage out(turn ? h : w, turn ? w : h, image.format());
  if (out.isNull()) return image;
  const int bpp = image.depth() / 8;
  const int ow = out.width(), oh = out.height();
  for (int v = 0; v < oh; ++v) {
    uchar* dst = out.scanLine(v);
    for (int u = 0; u < ow; ++u) {
      int x = u, y = v;  // the stored pixel shown at (u, v)
      switch (orientation) {
        case 2: x = w - 1 - u, y = v; break;          // mirrored left to right
        case 3: x = w - 1 - u, y = h - 1 - v; break;  // turned half round
        case 4: x = u, y = h - 1 - v; break;          // mirrored top to bottom
        case 5: x = v, y = u; break;                  // mirrored along the main diagonal
        case 6: x = v, y = h - 1 - u; break;          // to be turned a quarter clockwise
        case 7: x = w - 1 - v, y = h - 1 - u; break;  // mirrored along the other diagonal
        case 8: x = w - 1 - v, y = u; break;          // to be turned a quarter anticlockwise
        default: break;
      }
      std::memcpy(dst + u * bpp, image.constScanLine(y) + x * bpp, static_cast<size_t>(bpp));
    }
  }
  return out;
}

// Reads the header of `bytes` into a fresh decompressor; throws EJPEG.
std::unique_ptr<TDecompressor> OpenHeader(const std::string& bytes, THeaderInfo* info) {
  auto d = std::make_unique<TDecompressor>();
  if (!StageHeader(d.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<unsigned long>(bytes.size()), info != nullptr))
    Fail(d->Code());
  const auto& c = d->cinfo;
  if (int64_t{c.image_width} * c.image_height > kMaxPixels) Fail(JERR_IMAGE_TOO_BIG);
  if (info) {
    info->width = static_cast<int>(c.image_width);
    info->height = static_cast<int>(c.image_height);
    info->components = c.num_components;
    info->progressive = c.progressive_mode;
    info->orientation = ExifOrientation(c);
  }
  return d;
}

int ChooseScale(int64_t width, int64_t height, int64_t atLeastW, int64_t atLeastH) {
  auto out = [](int64_t size, int n) { return (size * n + 7) / 8; };
  int n = 8;
  if (atLeastW > 0 && atLeastH > 0) {
    for (int s = 1; s <= 8; ++s)
      if (out(width, s) >= atLeastW && out(height, s) >= atLeastH) {
        n = s;
        break;
      }
  }
  while (n > 1 && out(width, n) * out(height, n) > kMaxDecodePixels) --n;
  return n;
}

// A decode given up on request, not failed.
constexpr int kStopped = -1;

// Decodes at scale n/8. Returns a null image and sets *code on a fatal error,
// or to kStopped when `*stop` turned true first.
QImage DecodeAt(const std::string& bytes, int scale, int* code, const std::atomic<bool>* stop = nullptr) {
  std::unique_ptr<TDecompressor> d;
  try {
    d = OpenHeader(bytes, nullptr);
  } catch (const EJPEG&) {
    // A header that loaded once fails again only if memory ran out.
    *code = JERR_OUT_OF_MEMORY;
    return {};
  }
  gDecodes.fetch_add(1, std::memory_order_relaxed);
  ++tDecodesHere;
  auto& c = d->cinfo;
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  const bool grey = c.jpeg_color_space == JCS_GRAYSCALE;
  J_COLOR_SPACE space = grey   ? JCS_GRAYSCALE
                        : cmyk ? JCS_CMYK
                               : (QSysInfo::ByteOrder == QSysInfo::LittleEndian ? JCS_EXT_BGRA : JCS_EXT_ARGB);
  if (!StageStart(d.get(), static_cast<unsigned>(scale), space)) {
    *code = d->Code();
    return {};
  }
  QImage image(static_cast<int>(c.output_width), static_cast<int>(c.output_height),
               grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
  if (image.isNull() || c.output_components != (grey ? 1 : 4)) {
    *code = JERR_OUT_OF_MEMORY;
    return {};
  }
  PrefaultMemory(image.bits(), static_cast<size_t>(image.sizeInBytes()));
  std::vector<JSAMPROW> rows(c.output_height);
  for (JDIMENSION y = 0; y < c.output_height; ++y) rows[y] = image.scanLine(static_cast<int>(y));
  bool stopped = false;
  if (!StageRead(d.get(), rows.data(), stop, &stopped)) {
    *code = d->Code();
    return {};
  }
  if (stopped) {
    *code = kStopped;
    return {};
  }
  if (cmyk) {
    // Adobe's writers store CMYK inverted (0 is full ink), and say so with
    // their APP14 marker; other writers store plain ink amounts.
    const bool inverted = c.saw_Adobe_marker;
    for (int y = 0; y < image.height(); ++y) {
      uchar* p = image.scanLine(y);
      QRgb* out = reinterpret_cast<QRgb*>(p);
      for (int x = 0; x < image.width(); ++x) {
        int cc = p[4 * x], m = p[4 * x + 1], yy = p[4 * x + 2], k = p[4 * x + 3];
        if (!inverted) cc = 255 - cc, m = 255 - m, yy = 255 - yy, k = 255 - k;
        out[x] = qRgb(cc * k / 255, m * k / 255, yy * k / 255);
      }
    }
  }
  return image;
}

uint64_t ContentHash(const std::string& b) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  };
  uint64_t size = b.size();
  mix(reinterpret_cast<const char*>(&size), sizeof size);
  constexpr size_t kEdge = 4096, kSample = 64, kSamples = 32;
  if (b.size() <= 2 * kEdge + kSample * kSamples) {
    mix(b.data(), b.size());
  } else {
    mix(b.data(), kEdge);
    mix(b.data() + b.size() - kEdge, kEdge);
    size_t step = (b.size() - 2 * kEdge - kSample) / kSamples;
    for (size_t i = 0; i < kSamples; ++i) mix(b.data() + kEdge + i * step, kSample);
  }
  return h;
}

}  // namespace

// ---------------------------------------------------------------- content

struct TJPEGImage::Content {
  TFileBytes bytes;
  uint64_t hash = 0;
  int width = 0, height = 0;  // as stored
  int orientation = 1;        // EXIF: how the stored pixels are turned upright

  // The stored size that shows upright as `size`.
  QSize Stored(QSize size) const { return Transposed(orientation) ? size.transposed() : size; }

  std::mutex lock;
  std::condition_variable idle;  // `busy` went false
  bool busy = false;             // a thread decodes or scales it now
  QImage decoded;                // upright, at DCT scale `scale`/8; null before the first decode
  int scale = 0;
  bool failed = false;    // decoding hit a fatal error
  bool passing = false;   // ... for a reason that may pass (memory)
  bool reported = false;  // ... and a draw has thrown it
  int errorCode = 0;
  TScaledImages scaled;

  size_t Bytes() {
    std::lock_guard guard(lock);
    return bytes->size() + static_cast<size_t>(decoded.sizeInBytes()) + scaled.Bytes();
  }

  // A new load of this content: a failure for a passing reason gets another
  // try. It was reported already, if at all, and is not reported again.
  void Reloaded() {
    std::lock_guard guard(lock);
    if (failed && passing) failed = passing = false;
  }

  // Whether a draw over `size` device pixels finds all it needs (or the
  // failure to report). Called with `lock` held and nobody busy.
  bool Ready(QSize size) {
    if (failed) return true;
    const bool huge = int64_t{size.width()} * size.height() > kMaxScaledPixels;
    if (!huge && !scaled.Find(size).isNull()) return true;
    const QSize stored = Stored(size);
    const int need = ChooseScale(width, height, stored.width(), stored.height());
    return !decoded.isNull() && scale >= need && (huge || decoded.size() == size);
  }

  // Makes what a draw over `size` device pixels needs, unless it is there:
  // the decode at the smallest DCT scale covering `size`, and the smooth-
  // scaled copy for that size (none for a huge target, which is drawn from
  // the decode). Waits first while another thread works on this content.
  // Called and returns with `held` locked; the work runs unlocked.
  // Work stopped through `stop` leaves the content as it found it; so does a
  // stop that comes while it waits for another thread.
  void Produce(QSize size, std::unique_lock<std::mutex>& held, const std::atomic<bool>* stop = nullptr) {
    if (stop) {
      // Nobody tells this lock of the stop request: look at it now and then.
      while (!idle.wait_for(held, std::chrono::milliseconds(2), [&] { return !busy; }))
        if (stop->load(std::memory_order_relaxed)) return;
      if (stop->load(std::memory_order_relaxed)) return;
    } else {
      idle.wait(held, [&] { return !busy; });
    }
    if (Ready(size)) return;
    const QSize stored = Stored(size);
    const int need = ChooseScale(width, height, stored.width(), stored.height());
    const bool decode = decoded.isNull() || scale < need;
    const bool huge = int64_t{size.width()} * size.height() > kMaxScaledPixels;
    busy = true;
    QImage source = decoded;
    held.unlock();
    int code = 0;
    // Turned upright after the scaled decode, which stays as fast.
    if (decode) source = Upright(DecodeAt(*bytes, need, &code, stop), orientation);
    QImage copy;
    if (!source.isNull() && !huge && source.size() != size)
      copy = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    held.lock();
    if (source.isNull() && code == kStopped) {
      // Given up: whoever needs it next makes it.
    } else if (source.isNull()) {
      failed = true;
      passing = PassingFailure(code);
      errorCode = code;
    } else {
      if (decode) {
        decoded = std::move(source);
        scale = need;
      }
      if (!copy.isNull()) scaled.Put(size, copy);
    }
    busy = false;
    idle.notify_all();
  }
};

namespace {

using TContentPtr = std::shared_ptr<TJPEGImage::Content>;

// Decoded pictures by content, most recently used first. Bounded by bytes
// and by count; a graphic still showing a picture keeps its content alive on
// its own.
class TContentCache {
 public:
  static constexpr size_t kLimitBytes = 96u * 1024 * 1024;
  static constexpr size_t kLimitCount = 48;

  TContentPtr Find(const TFileBytes& bytes, uint64_t hash) {
    std::lock_guard guard(FLock);
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
      if ((*it)->hash == hash && SameBytes((*it)->bytes, bytes)) {
        TContentPtr found = *it;
        FItems.splice(FItems.begin(), FItems, it);
        return found;
      }
    }
    return nullptr;
  }
  void Touch(const TContentPtr& content) {
    std::lock_guard guard(FLock);
    FItems.remove(content);
    FItems.push_front(content);
    Trim();
  }
  void Clear() {
    std::lock_guard guard(FLock);
    FItems.clear();
  }
  size_t Bytes() {
    std::lock_guard guard(FLock);
    size_t n = 0;
    for (auto& c : FItems) n += c->Bytes();
    return n;
  }

 private:
  void Trim() {
    size_t total = 0, count = 0;
    for (auto it = FItems.begin(); it != FItems.end();) {
      total += (*it)->Bytes();
      ++count;
      // The newest entry stays whatever its size.
      if (count > 1 && (total > kLimitBytes || count > kLimitCount))
        it = FItems.erase(it);
      else
        ++it;
    }
  }
  std::mutex FLock;
  std::list<TContentPtr> FItems;
};

TContentCache& Cache() {
  static TContentCache* cache = new TContentCache;  // lives to the end of the process
  return *cache;
}

}  // namespace

// ---------------------------------------------------------------- TJPEGImage

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;

long TJPEGImage::DecodeCount() { return gDecodes.load(); }
long TJPEGImage::DecodeCountOnThisThread() { return tDecodesHere; }
void TJPEGImage::SetDecoderMemoryLimit(long bytes) { gDecoderMemory.store(bytes > 0 ? bytes : kMaxDecoderMemory); }
void TJPEGImage::ClearCache() { Cache().Clear(); }
size_t TJPEGImage::CacheBytes() { return Cache().Bytes(); }
size_t TJPEGImage::CacheLimit() { return TContentCache::kLimitBytes; }

void TJPEGImage::LoadFromBytes(TFileBytes bytes) {
  if (!bytes) Fail(JERR_INPUT_EMPTY);
  THeaderInfo info;
  OpenHeader(*bytes, &info);  // throws on a damaged header
  uint64_t hash = ContentHash(*bytes);
  TContentPtr content = Cache().Find(bytes, hash);
  if (!content) {
    content = std::make_shared<Content>();
    content->bytes = bytes;
    content->hash = hash;
    content->width = info.width;
    content->height = info.height;
    content->orientation = info.orientation;
  } else {
    content->Reloaded();
  }
  Cache().Touch(content);
  FContent = std::move(content);
  FSource = FContent->bytes;
  // The size the picture shows at, upright.
  FWidth = Transposed(info.orientation) ? info.height : info.width;
  FHeight = Transposed(info.orientation) ? info.width : info.height;
  FComponents = info.components;
  FProgressive = info.progressive;
}

void TJPEGImage::TakeOver(TGraphic& previous) {
  auto* jpeg = dynamic_cast<TJPEGImage*>(&previous);
  if (!jpeg || !jpeg->FContent) return TGraphic::TakeOver(previous);
  FContent = jpeg->FContent;
  FSource = FContent->bytes;
  FWidth = jpeg->FWidth;
  FHeight = jpeg->FHeight;
  FComponents = jpeg->FComponents;
  FProgressive = jpeg->FProgressive;
  FContent->Reloaded();
  Cache().Touch(FContent);
}

QImage TJPEGImage::Decode(int atLeastWidth, int atLeastHeight) const {
  if (!FContent) return {};
  int code = 0;
  const QSize stored = FContent->Stored(QSize(atLeastWidth, atLeastHeight));
  QImage image = DecodeAt(*FContent->bytes,
                          ChooseScale(FContent->width, FContent->height, stored.width(), stored.height()), &code);
  if (image.isNull()) Fail(code);
  return Upright(image, FContent->orientation);
}

void TJPEGImage::Verify() const { Decode(1, 1); }

TGraphic::TPrepareWork TJPEGImage::PrepareDraw(QSize deviceSize) {
  if (!FContent || deviceSize.isEmpty()) return {};
  std::shared_ptr<Content> content = FContent;
  {
    std::lock_guard held(content->lock);
    if (!content->busy && content->Ready(deviceSize)) return {};
  }
  return [content, deviceSize](const std::atomic<bool>* stop) {
    std::unique_lock held(content->lock);
    content->Produce(deviceSize, held, stop);
  };
}

void TJPEGImage::Draw(QPainter& painter, const QRect& rect) {
  if (!FContent || rect.isEmpty()) return;
  const QSize size = DeviceSize(painter, rect);
  if (size.isEmpty()) return;
  const bool huge = int64_t{size.width()} * size.height() > kMaxScaledPixels;
  Content& c = *FContent;
  QImage image;
  {
    std::unique_lock held(c.lock);
    c.Produce(size, held);
    if (c.failed) {
      if (c.reported) return;
      c.reported = true;
      int code = c.errorCode;
      held.unlock();
      Fail(code);
    }
    image = huge || c.decoded.size() == size ? c.decoded : c.scaled.Find(size);
  }
  if (image.isNull()) return;
  Cache().Touch(FContent);
  if (huge) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect), image);
    painter.restore();
  } else {
    painter.drawImage(QRectF(rect), image);
  }
}

int TJPEGImage::Orientation() const { return FContent ? FContent->orientation : 1; }

QImage TJPEGImage::DecodeScaled(const std::string& bytes, QSize deviceSize, const std::atomic<bool>* stop) {
  if (deviceSize.isEmpty()) return {};
  THeaderInfo info;
  try {
    OpenHeader(bytes, &info);
  } catch (const EJPEG&) {
    return {};
  }
  const QSize stored = Transposed(info.orientation) ? deviceSize.transposed() : deviceSize;
  const int scale = ChooseScale(info.width, info.height, stored.width(), stored.height());
  int code = 0;
  QImage image = Upright(DecodeAt(bytes, scale, &code, stop), info.orientation);
  if (image.isNull() || (stop && stop->load())) return {};
  if (image.size() != deviceSize) image = image.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}

void TJPEGImage::Seed(QSize deviceSize, const QImage& pixels) {
  if (!FContent || pixels.isNull() || pixels.size() != deviceSize) return;
  if (int64_t{deviceSize.width()} * deviceSize.height() > kMaxScaledPixels) return;
  std::lock_guard held(FContent->lock);
  if (FContent->busy || FContent->failed || FContent->Ready(deviceSize)) return;
  FContent->scaled.Put(deviceSize, pixels);
}
