#pragma once
// The data-aware picture control: an image bound to one field of a data
// source. The field names a picture file, looked up in the folder HostDriver.
// A refresh thread hands a load of the picture to the UI thread at once after
// every notification of the field's data link, and again every second.

#include <functional>
#include <string>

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
  // the picture. Runs on the UI thread, handed over by the refresh thread;
  // reports nothing.
  void LoadPicture();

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

// Paces the loads of one picture control: a load at once, then one a second,
// until told to stop; the stop request ends the pause at once. Runs at the
// lowest priority. Between a load and the next pause it decodes the loaded
// picture for the tile, so that tiles showing different pictures decode them
// side by side, and then hands over the tile's repaint: the UI thread only
// draws.
class TwzImageThread final : public TThread {
 public:
  explicit TwzImageThread(TwzDBImage* image);

 protected:
  void Execute() override;

 private:
  void SyncLoad();
  TwzDBImage* FImage;  // read only inside hand-overs, on the UI thread
};
