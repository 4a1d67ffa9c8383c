#pragma once
// The main window: the picture table in a grid with a navigator, ten picture
// tiles, the picture folder, and the four commands.

#include <memory>
#include <string>

#include "core/thread.h"
#include "widgets/controls.h"

class TTable;
class TDBNavigator;
class TDBGrid;
class TDataSource;
class TOpenPictureDialog;
class TwzDBImage;
class TTileHands;
class TFindBar;
class TFilterCount;
class TWaitLine;

class TfmMAIN : public TForm {
 public:
  explicit TfmMAIN(TComponent* owner);
  ~TfmMAIN() override;

  // Components, in declaration order.
  TTable* Table1 = nullptr;
  TDBNavigator* DBNavigator1 = nullptr;
  TwzDBImage* wzDBImage1 = nullptr;
  TButton* Button1 = nullptr;
  TOpenPictureDialog* OpenPictureDialog1 = nullptr;
  TEdit* Edit1 = nullptr;
  TwzDBImage* wzDBImage2 = nullptr;
  TwzDBImage* wzDBImage3 = nullptr;
  TwzDBImage* wzDBImage4 = nullptr;
  TwzDBImage* wzDBImage5 = nullptr;
  TwzDBImage* wzDBImage6 = nullptr;
  TwzDBImage* wzDBImage7 = nullptr;
  TwzDBImage* wzDBImage8 = nullptr;
  TButton* Button2 = nullptr;
  TButton* Button3 = nullptr;
  TwzDBImage* wzDBImage9 = nullptr;
  TwzDBImage* wzDBImage10 = nullptr;
  TButton* Button5 = nullptr;
  TDataSource* DataSource1 = nullptr;
  TDBGrid* DBGrid1 = nullptr;

  // Event handlers.
  void Button1Click(TObject* Sender);
  void FormCreate(TObject* Sender);
  void Button2Click(TObject* Sender);
  void Button3Click(TObject* Sender);
  // The button whose click picks a picture for `field` (Button1Click's
  // choice of field, the other way round).
  TButton* PictureButton(const std::string& field) const;

  // Puts the bare name of the picture file `path` into `field` of the
  // current record, as a pick in the picture dialog does: the picture
  // folder becomes the file's, then the record is edited and posted.
  void AssignPicture(const std::string& field, const std::string& path);
  // Opens the table `path` in place of the current one, in its own folder,
  // as the command line would. An edit in progress is posted first; a post
  // that fails, or a table that cannot be opened, keeps the current table.
  // The record stepper stops.
  void OpenTable(const std::string& path);
  // Drops, viewers, menus and keys for the tiles.
  TTileHands* Hands() const { return FHands.get(); }

  // Sends the record stepper and every picture control's refresh thread a
  // stop request. The program calls it when the window has closed, before
  // anything is destroyed.
  void StopWorkers();

  // What shows a wait for the table (for tests).
  TWaitLine* WaitLine() const { return FWaitLine.get(); }

  // The table chosen at start has yet to be opened: it opens from the event
  // loop once the window is up (for tests).
  bool StartPending() const { return FStartPending; }

  // The current record stepper, if one runs (for tests).
  const TThreadRef& RunThread() const { return FRunThread; }

  // One step of the record stepper (on the UI thread).
  void StepRecord();

  // Finding and filtering: the find bar, at the window's foot while open
  // (the window grows by its height), and the count of the records a
  // filter shows, beside the navigator.
  TFindBar* FindBar1 = nullptr;
  TFilterCount* FilterCount1 = nullptr;
  // Ctrl+F: opens the find bar with the focus in its text box.
  void OpenFindBar();

 private:
  void CreateFromDescription();
  std::string ChooseStartTable();
  void UpdateHostDrivers();
  // Views: makes the find bar and the count, and the window's keys for them.
  void CreateViewControls();
  // Makes room for the find bar at the window's foot, or gives it back.
  void FindBarShowChange();
  // The title ends in "(filtered)" while a filter is on.
  void UpdateFilteredCaption();
  bool FFindBarRoom = false;
  // Opens the table chosen at start, and says in the title when it can only
  // be browsed.
  void OpenStartTable();

  bool FStartPending = false;
  TThreadRef FRunThread;
  std::unique_ptr<TTileHands> FHands;
  std::unique_ptr<TWaitLine> FWaitLine;
};

// Walks the picture table by itself: every 200 ms it hands one step to the
// UI thread, until told to stop.
class TRunThread final : public TThread {
 public:
  explicit TRunThread(TfmMAIN* form);

 protected:
  void Execute() override;

 private:
  void SyncStep();
  TfmMAIN* FForm;  // read only inside hand-overs, on the UI thread
};

extern TfmMAIN* fmMAIN;

// The table named on the command line, as the user wrote it (relative to the
// working folder or absolute); empty for none. The window opens it at start
// in place of TEST.dbf.
void SetCommandLineTable(const std::string& path);
// The database URI (postgresql://...) the command line named, with the table
// given to SetCommandLineTable; empty for a dBASE table.
void SetCommandLineDatabase(const std::string& uri);
// The folder --pictures named (as written); the edit box starts with it in
// place of the table's folder (or, for a database, the working folder).
void SetCommandLinePictures(const std::string& folder);
