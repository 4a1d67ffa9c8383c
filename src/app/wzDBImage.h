#pragma once
// The data-aware picture control: an image bound to one field of a data
// source. The field names a picture file, looked up in the folder HostDriver.
// A refresh thread hands a load of the picture to the UI thread at once after
// every notification of the field's data link, and again every second.

#include <QImage>
#include <QSize>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "graphics/graphics.h"
#include "widgets/controls.h"

class TDataSource;
class TFieldDataLink;

class TwzDBImage : public TImage {
 public:
  explicit TwzDBImage(TComponent* owner);
  ~TwzDBImage() override;

  // The folder put in front of the field's value. Stored as it is: writing
  // it neither reloads nor notifies; the next load uses it.
  const std::string& HostDriver() const { return FHostDriver; }
  void SetHostDriver(const std::string& value) { FHostDriver = value; }

  const std::string& DataField() const { return FDataField; }
  void SetDataField(const std::string& value);

  TDataSource* DataSource() const { return GetDataSource(); }
  TDataSource* GetDataSource() const;
  void SetDataSource(TDataSource* value);

  bool ActivePicture() const { return FActivePicture; }
  void SetActivePicture(bool value);

  // Resolves the field's current value to a file and loads it, or clears
  // the picture, all on the calling (UI) thread; reports nothing. The
  // refresh thread does the same in three steps: LoadRequest on the UI
  // thread, ResolvePicture and the file's read and parse on its own, and
  // SetLoadedPicture on the UI thread.
  void LoadPicture();

  // What a load needs to know of the control, read on the UI thread.
  struct TLoadRequest {
    bool show = false;   // false: the picture is cleared
    std::string value;   // the field's value
    std::string folder;  // HostDriver
    QSize device;        // the stretched tile in device pixels (empty: not stretched)
  };
  TLoadRequest LoadRequest() const;
  // Called on the UI thread at every tick of the refresh thread, as it reads
  // the field for a load (once a second at rest, whether the file changed
  // or not; the picture changes only when it did).
  std::function<void()> OnRefresh;
  // The file a request names ("" for none, or no file), for any thread.
  static std::string ResolvePicture(const TLoadRequest& request);
  // Requests for the records held beside the current one, nearest first
  // (the next, the prior, then two away), for the prefetch; only those held.
  std::vector<TLoadRequest> NeighbourRequests() const;
  // Shows `graphic` (null: clears the picture) loaded from `path`. Runs on
  // the UI thread.
  void SetLoadedPicture(const std::string& path, std::unique_ptr<TGraphic> graphic);

  // The work that makes the next paint of the current picture cheap (a
  // JPEG's decode at the tile's size in device pixels), for any thread to
  // run; empty when there is none. Runs on the UI thread.
  TGraphic::TPrepareWork PrepareDraw() const;

  // The file the picture was loaded from ("" while there is none).
  const std::string& PicturePath() const { return FPicturePath; }

  // The current refresh thread (empty before the first notification).
  const TThreadRef& ImageThread() const { return FImageThread; }

 private:
  void DataChange(TObject* sender);
  void ActiveChange(TObject* sender);

  std::string FDataField;
  std::string FHostDriver;
  std::string FPicturePath;
  TFieldDataLink* FDataLink;
  bool FActivePicture;
  TThreadRef FImageThread;
};

// Tile-size pictures of the records beside the current one, decoded ahead by
// the tiles' refresh threads so that a move to them costs no decode. One for
// the process, guarded. An entry is found by the file's path and identity
// (TFileIdentity) and the tile's size, so a picture whose file changed is
// never shown from it; one read while its file was racily clean is never
// used. At most kLimitBytes in all; entries that no tile asked for lately
// are let go.
class TTilePrefetch {
 public:
  static constexpr size_t kLimitBytes = 16u * 1024 * 1024;
  static constexpr int kKeepMs = 3000;

  static TTilePrefetch& Instance();
  // Whether the tiles decode ahead at all (on unless a test measuring the
  // visible tiles' own decodes turns it off).
  static bool Enabled() { return sEnabled.load(); }
  static void SetEnabled(bool value) { sEnabled.store(value); }
  // The pixels made ahead for `path` as it is now, or null.
  QImage Find(const std::string& path, const TFileIdentity& identity, QSize device);
  // True when the caller should make the entry: none is there or being
  // made (one that is, is marked as asked for). `busy`, when given, tells
  // whether a false answer means another thread is making it now.
  bool Claim(const std::string& path, const TFileIdentity& identity, QSize device, bool* busy = nullptr);
  // Fills a claimed entry; null pixels give the claim up.
  void Put(const std::string& path, const TFileIdentity& identity, QSize device, QImage pixels, bool racy);
  size_t Bytes();
  int Count();
  // The most entries that were being made at one time since the last Clear.
  int MostMadeAtOnce();
  void Clear();

 private:
  struct TEntry {
    std::string path;
    TFileIdentity identity;
    QSize device;
    QImage pixels;  // null while being made
    bool racy = false;
    std::chrono::steady_clock::time_point asked;
  };
  std::list<TEntry>::iterator Locate(const std::string& path, const TFileIdentity& identity, QSize device);
  void Trim();
  std::mutex FLock;
  std::list<TEntry> FEntries;  // most recently asked for first
  int FMostMade = 0;
  static inline std::atomic<bool> sEnabled{true};
};

// Paces the loads of one picture control: a load at once, then one a second,
// until told to stop; the stop request ends the pause at once. Runs at the
// lowest priority.
//
// A load hands over to the UI thread only what must run there: reading the
// field's value and the folder (a first hand-over), and setting a picture
// that is ready (a last one, only when there is something new to show). The
// thread itself resolves the name, opens the file and takes its identity
// (TFileWatch), and reads, compares and parses the bytes only when the
// identity changed; a file that did not change costs an open and an fstat.
// Between a load and the next pause it decodes the loaded picture for the
// tile, so that tiles showing different pictures decode them side by side,
// and then hands over the tile's repaint: the UI thread only draws.
//
// A moment after its first load (each move starts a new thread), unless a
// move stopped it meanwhile, the thread decodes ahead the pictures its field
// names in the records held beside the current one (TTilePrefetch), at its
// lowest priority; a move stops that at once.
class TwzImageThread final : public TThread {
 public:
  explicit TwzImageThread(TwzDBImage* image);

 protected:
  void Execute() override;

 private:
  void SyncLoad();
  // One load; true when it set or cleared the picture.
  bool Load();
  // Decodes the neighbours' pictures ahead.
  void Prefetch();
  TwzDBImage* FImage;  // read only inside hand-overs, on the UI thread
  // Worker side: the file last read, and what the tile shows from it.
  TFileWatch FWatch;
  bool FShown = false;    // a load of this thread set the picture shown now
  bool FCleared = false;  // ... or cleared it
  std::string FShownPath;
  TFileBytes FShownBytes;
  TwzDBImage::TLoadRequest FRequest;  // what the first hand-over read
  std::string FPath;
  std::unique_ptr<TGraphic> FReady;  // the picture the last hand-over sets
};
