#pragma once
// Pictures: the graphic classes, the picture container and the registry of
// picture formats. QtGui only.
//
// Graphics are used on the UI thread. The caches that several graphics share
// (decoded JPEG pixels, scaled images) are guarded, so graphics living on
// different threads do not race on them.

#include <QRect>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component.h"

class QPainter;

// A file's bytes, shared between graphics loaded from the same content.
using TFileBytes = std::shared_ptr<const std::string>;

// True when both hold the same bytes (size first, then memcmp).
bool SameBytes(const TFileBytes& a, const TFileBytes& b);

// Gives the whole pages inside a freshly allocated block of `size` bytes
// their memory in one system call, before they are written, instead of one
// page fault per page (a fault costs far more than its share of the call,
// most of all in a virtual machine). Does nothing where the system cannot.
void PrefaultMemory(void* data, size_t size);

// What tells one version of a file from another without reading it: the
// file's device, inode, size and the times of its last write (mtime) and last
// change of any kind (ctime), in nanoseconds.
struct TFileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = -1;  // -1: none taken
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// Watches one file for a reader that looks at it again and again (a tile
// once a second): Check opens it and takes its identity with fstat (the open
// makes a network file system revalidate what it caches, where a bare stat
// would trust it), and reads the bytes only when the identity differs from
// the one the last read saw.
//
// A file written within the timestamp tick of a read can keep its identity
// (a file system that keeps seconds only, or a write within the same clock
// tick). So while the mtime or ctime of what was read lies within two
// seconds of the moment it was read, the next Check reads it again.
class TFileWatch {
 public:
  // Returns true and sets *bytes when the file may have changed since the
  // last read (always for the first Check, or a Check of another path);
  // false when it has not. Throws EFOpenError "Cannot open file %s" for a
  // file that cannot be opened or read, or is no regular file; the next
  // Check then reads it again.
  bool Check(const std::string& path, TFileBytes* bytes);
  // The identity the last read saw, and whether it was racily clean.
  const TFileIdentity& Identity() const { return FIdentity; }
  bool Racy() const { return FRacy; }
  // The identity `path` has now (an open and an fstat); throws EFOpenError
  // as Check does.
  static TFileIdentity Probe(const std::string& path);
  // Forgets the last read: the next Check reads.
  void Forget() { FPath.clear(); }

  // For tests: timestamps are cut down to multiples of `ns` (0: as the file
  // system gives them), as a file system with coarse timestamps keeps them.
  static void SetTimestampGranularity(int64_t ns);
  // For tests: the window of the racy rule (2 s; 0 turns the rule off).
  static void SetRacyWindow(int64_t ns);
  // The number of Checks in this process that read a file.
  static long ReadCount();

 private:
  std::string FPath;
  TFileIdentity FIdentity;
  bool FRacy = false;
};

class TGraphic : public TObject {
 public:
  // Reads the file (throws EFOpenError "Cannot open file %s") and loads it.
  void LoadFromFile(const std::string& path);
  // Parses and validates `bytes`; throws EInvalidGraphic, EJPEG, ... on a
  // damaged file, leaving the graphic as it was.
  virtual void LoadFromBytes(TFileBytes bytes) = 0;

  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual bool Empty() const = 0;

  // Draws the graphic stretched over `rect`, proportions not kept.
  virtual void Draw(QPainter& painter, const QRect& rect) = 0;

  // Work that makes a later Draw over `deviceSize` device pixels cheap (a
  // JPEG's decode and scaling), safe to run on any thread; empty when there
  // is none. Draw waits for such work while it runs on another thread; work
  // not begun yet when Draw comes is done by Draw, and then finds it done.
  // The work gives up early, leaving nothing half done, once `*stop` (when
  // given) turns true.
  using TPrepareWork = std::function<void(const std::atomic<bool>* stop)>;
  virtual TPrepareWork PrepareDraw(QSize deviceSize);

  // Checks data that only a draw would look at (a JPEG's pixels), without
  // drawing and without any effect on what Draw reports later; throws the
  // decoder's error for damaged data. Other formats check it all at load.
  virtual void Verify() const {}

  // The bytes this graphic was loaded from (null before a load).
  const TFileBytes& Source() const { return FSource; }

  // Loads this graphic from the content `previous` was loaded from: the
  // picture container calls it in place of LoadFromBytes when a file's bytes
  // are identical to previous->Source() and `previous` is of the same class.
  // Source() already returns previous.Source() when it is called. The
  // default loads those bytes again; a class that decodes overrides it to
  // share what `previous` parsed and decoded instead.
  virtual void TakeOver(TGraphic& previous);

  // Reads a whole file; throws EFOpenError "Cannot open file %s".
  static TFileBytes ReadFile(const std::string& path);
  // The same, from a file opened already (left open); also gives its
  // identity when `identity` is given. Throws EFOpenError naming `path`.
  static TFileBytes ReadFile(int fd, const std::string& path, TFileIdentity* identity);
  // Makes ready, on the calling thread, a few buffers of the size the latest
  // reads needed, so that the next reads of files that large find memory
  // whose pages are in place. For threads that hand reads to another thread
  // that must not wait: a first touch of fresh memory is slow.
  static void PrepareReadBuffers();

 protected:
  TFileBytes FSource;

 private:
  friend class TPicture;
  void LoadSameAs(TGraphic& previous);
};

// The concrete classes live in their own headers.
class TBitmap;
class TIcon;
class TMetafile;
class TJPEGImage;

using TGraphicFactory = std::function<std::unique_ptr<TGraphic>()>;

class TPicture : public TObject {
 public:
  TPicture();
  ~TPicture() override;

  TGraphic* Graphic() const { return FGraphic.get(); }
  // Replaces the graphic (nullptr clears it) and reports the change.
  void SetGraphic(std::unique_ptr<TGraphic> graphic);
  int Width() const;
  int Height() const;

  // Picks the graphic class by the extension (lower-cased text after the last
  // dot of the file name; newest registration first), reads the file and, on
  // success, replaces the graphic and reports the change. On failure the old
  // graphic stays and the error is raised:
  //   EInvalidGraphic "Unknown picture file extension (.%s)"
  //   EFOpenError "Cannot open file %s"
  //   the decoder's error for a damaged file.
  // A file whose bytes equal those of the current graphic still replaces it
  // and reports the change, but the new graphic takes over what the old one
  // decoded (TGraphic::TakeOver).
  void LoadFromFile(const std::string& path);

  // A new graphic of the class the extension of `path` picks, loaded from
  // `bytes`, for any thread to make and hand over to SetGraphic. Throws as
  // LoadFromFile does.
  static std::unique_ptr<TGraphic> LoadGraphic(const std::string& path, TFileBytes bytes);

  // Called after every change of the graphic.
  std::function<void()> OnChange;

  struct Format {
    std::string extension;    // lower case, no dot
    std::string description;  // "Bitmaps", ...
    TGraphicFactory factory;
  };
  // The registry, in registration order: wmf, emf, ico, bmp, jpeg, jpg, then
  // whatever RegisterFileFormat added.
  static const std::vector<Format>& Formats();
  // Appends a format (the extension is lower-cased); a later registration of
  // the same extension wins the lookup.
  static void RegisterFileFormat(const std::string& extension, const std::string& description, TGraphicFactory factory);
  // The newest format for `extension` (any case, no dot), or nullptr.
  static const Format* FindFormat(const std::string& extension);
  // The extension the lookup uses for `path`: the lower-cased text after the
  // last dot of the file name (empty when the name has no dot).
  static std::string FileExtension(const std::string& path);

  struct FilterEntry {
    std::string label;     // "JPEG Image File (*.jpg)"
    std::string patterns;  // "*.jpg"
  };
  // The open dialog's file types: "All (...)" first when there is more than
  // one format, then every format from the newest to the oldest.
  static std::vector<FilterEntry> GraphicFilter();

 private:
  void Changed();
  std::unique_ptr<TGraphic> FGraphic;
};
