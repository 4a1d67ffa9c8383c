#include "app/main.h"

#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/hands.h"
#include "app/tiles.h"
#include "app/wzDBImage.h"
#include "core/casepath.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/startup.h"
#include "data/db.h"
#include "widgets/dbcontrols.h"
#include "widgets/dialogs.h"
#include "widgets/findbar.h"
#include "widgets/waitline.h"

TfmMAIN* fmMAIN = nullptr;

static std::string& CommandLineTable() {
  static std::string path;
  return path;
}
static std::string& CommandLineDatabase() {
  static std::string uri;
  return uri;
}
static std::string& CommandLinePictures() {
  static std::string folder;
  return folder;
}

void SetCommandLineTable(const std::string& path) { CommandLineTable() = path; }
void SetCommandLineDatabase(const std::string& uri) { CommandLineDatabase() = uri; }
void SetCommandLinePictures(const std::string& folder) { CommandLinePictures() = folder; }

namespace {

// ------------------------------------------------------------ the form description
//
// Everything the window is made of, in the order its components are created.
// Positions are client pixels; tabOrder -1 means not a tab stop.

struct FormDesc {
  const char* caption;
  int left, top;
  int clientWidth, clientHeight;
  const char* fontName;
  int fontPixels;
};

struct ComponentDesc {
  const char* name;
  const char* className;
  int left = 0, top = 0, width = 0, height = 0;
  const char* caption = nullptr;
  int tabOrder = -1;
  const char* dataSource = nullptr;  // name of a TDataSource
  const char* dataField = nullptr;
  bool stretch = false;
  const char* onClick = nullptr;    // name of a handler of the window
  const char* tableName = nullptr;  // TTable
  const char* dataSet = nullptr;    // TDataSource: name of a data set
};

// Tile n: two rows of five under the grid, one pixel apart.
constexpr ComponentDesc TileDesc(int n) {
  const int column = (n - 1) % tiles::kPerRow, row = (n - 1) / tiles::kPerRow;
  return {.name = tiles::Name(n),
          .className = "TwzDBImage",
          .left = 8 + 138 * column,
          .top = 200 + 130 * row,
          .width = 137,
          .height = 129,
          .dataSource = "DataSource1",
          .dataField = tiles::Field(n),
          .stretch = true};
}

// clang-format off
const FormDesc kForm = {"Thread \xe9\xa1\xaf\xe7\xa4\xba\xe5\x85\x83\xe4\xbb\xb6 Demo",  // "Thread 顯示元件 Demo"
                        192, 107, 701, 539, "MS Sans Serif", 11};

const ComponentDesc kComponents[] = {
    TileDesc(1), TileDesc(2), TileDesc(3), TileDesc(4), TileDesc(5),
    TileDesc(6), TileDesc(7), TileDesc(8), TileDesc(9), TileDesc(10),
    {.name = "DBNavigator1", .className = "TDBNavigator", .left = 8, .top = 8, .width = 240, .height = 25,
     .tabOrder = 0, .dataSource = "DataSource1"},
    {.name = "Button1", .className = "TButton", .left = 8, .top = 472, .width = 75, .height = 25,
     .caption = "Open Picture", .tabOrder = 1, .onClick = "Button1Click"},
    {.name = "Edit1", .className = "TEdit", .left = 8, .top = 504, .width = 353, .height = 21, .tabOrder = 2},
    {.name = "Button2", .className = "TButton", .left = 168, .top = 472, .width = 75, .height = 25,
     .caption = "Show Picture", .tabOrder = 3, .onClick = "Button2Click"},
    {.name = "Button3", .className = "TButton", .left = 248, .top = 472, .width = 75, .height = 25,
     .caption = "Run", .tabOrder = 4, .onClick = "Button3Click"},
    {.name = "Button5", .className = "TButton", .left = 88, .top = 472, .width = 75, .height = 25,
     .caption = "Open Picture 2", .tabOrder = 5, .onClick = "Button1Click"},
    {.name = "DBGrid1", .className = "TDBGrid", .left = 8, .top = 40, .width = 403, .height = 149, .tabOrder = 6,
     .dataSource = "DataSource1"},
    {.name = "Table1", .className = "TTable", .tableName = "TEST.dbf"},
    {.name = "OpenPictureDialog1", .className = "TOpenPictureDialog"},
    {.name = "DataSource1", .className = "TDataSource", .dataSet = "Table1"},
};
// clang-format on

// The navigator is in the tab order at 0 but is not a tab stop itself.
const char* const kNotTabStops[] = {"DBNavigator1"};

using Factory = std::function<TComponent*(TComponent* owner)>;

const std::map<std::string, Factory>& Classes() {
  static const std::map<std::string, Factory> classes = {
      {"TwzDBImage", [](TComponent* o) -> TComponent* { return new TwzDBImage(o); }},
      {"TDBNavigator", [](TComponent* o) -> TComponent* { return new TDBNavigator(o); }},
      {"TDBGrid", [](TComponent* o) -> TComponent* { return new TDBGrid(o); }},
      {"TButton", [](TComponent* o) -> TComponent* { return new TButton(o); }},
      {"TEdit", [](TComponent* o) -> TComponent* { return new TEdit(o); }},
      {"TTable", [](TComponent* o) -> TComponent* { return new TTable(o); }},
      {"TOpenPictureDialog", [](TComponent* o) -> TComponent* { return new TOpenPictureDialog(o); }},
      {"TDataSource", [](TComponent* o) -> TComponent* { return new TDataSource(o); }},
  };
  return classes;
}

template <typename T>
T* Find(const TComponent* owner, const char* name) {
  if (!name) return nullptr;
  T* c = dynamic_cast<T*>(owner->FindComponent(name));
  if (!c) throw std::logic_error(std::string("form description: no component ") + name);
  return c;
}

}  // namespace

// ------------------------------------------------------------ the window

TfmMAIN::TfmMAIN(TComponent* owner) : TForm(owner) {
  CreateFromDescription();
  DoCreate();
}

TfmMAIN::~TfmMAIN() {
  StopWorkers();
  FHands.reset();
  if (Table1) Table1->SetWaitObserver(nullptr);
  FWaitLine.reset();
  // The controls' widgets live inside the window's: free the components
  // while the window is still whole.
  DestroyComponents();
}

void TfmMAIN::CreateFromDescription() {
  SetName("fmMAIN");
  SetCaption(kForm.caption);
  SetFont(kForm.fontName, kForm.fontPixels);
  SetClientSize(kForm.clientWidth, kForm.clientHeight);
  SetPosition(kForm.left, kForm.top);

  // 1. Create every component, in list order.
  for (const ComponentDesc& d : kComponents) {
    TComponent* c = Classes().at(d.className)(this);
    c->SetName(d.name);
  }

  // 2. Apply the stored values; references are resolved now that every
  //    component exists.
  const std::map<std::string, void (TfmMAIN::*)(TObject*)> handlers = {
      {"Button1Click", &TfmMAIN::Button1Click},
      {"Button2Click", &TfmMAIN::Button2Click},
      {"Button3Click", &TfmMAIN::Button3Click},
  };
  std::vector<std::pair<int, TControl*>> tabOrder;
  for (const ComponentDesc& d : kComponents) {
    TComponent* c = FindComponent(d.name);
    if (auto* control = dynamic_cast<TControl*>(c)) {
      control->SetParent(this);
      control->SetBounds(d.left, d.top, d.width, d.height);
      if (d.tabOrder >= 0) tabOrder.emplace_back(d.tabOrder, control);
      control->SetTabStop(d.tabOrder >= 0);
    }
    if (auto* button = dynamic_cast<TButton*>(c)) {
      button->SetCaption(d.caption);
      auto handler = handlers.at(d.onClick);
      button->OnClick = [this, handler](TObject* sender) { (this->*handler)(sender); };
    }
    if (auto* image = dynamic_cast<TwzDBImage*>(c)) {
      image->SetStretch(d.stretch);
      image->SetDataSource(Find<TDataSource>(this, d.dataSource));
      image->SetDataField(d.dataField);
    }
    if (auto* grid = dynamic_cast<TDBGrid*>(c)) grid->SetDataSource(Find<TDataSource>(this, d.dataSource));
    if (auto* nav = dynamic_cast<TDBNavigator*>(c)) nav->SetDataSource(Find<TDataSource>(this, d.dataSource));
    if (auto* table = dynamic_cast<TTable*>(c)) table->SetTableName(d.tableName);
    if (auto* source = dynamic_cast<TDataSource*>(c)) source->SetDataSet(Find<TDataSet>(this, d.dataSet));
  }
  std::sort(tabOrder.begin(), tabOrder.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [order, control] : tabOrder) control->SetTabOrder(order);
  for (const char* name : kNotTabStops) Find<TControl>(this, name)->SetTabStop(false);

  // 3. The published references.
  Table1 = Find<TTable>(this, "Table1");
  DBNavigator1 = Find<TDBNavigator>(this, "DBNavigator1");
  wzDBImage1 = Find<TwzDBImage>(this, "wzDBImage1");
  Button1 = Find<TButton>(this, "Button1");
  OpenPictureDialog1 = Find<TOpenPictureDialog>(this, "OpenPictureDialog1");
  Edit1 = Find<TEdit>(this, "Edit1");
  wzDBImage2 = Find<TwzDBImage>(this, "wzDBImage2");
  wzDBImage3 = Find<TwzDBImage>(this, "wzDBImage3");
  wzDBImage4 = Find<TwzDBImage>(this, "wzDBImage4");
  wzDBImage5 = Find<TwzDBImage>(this, "wzDBImage5");
  wzDBImage6 = Find<TwzDBImage>(this, "wzDBImage6");
  wzDBImage7 = Find<TwzDBImage>(this, "wzDBImage7");
  wzDBImage8 = Find<TwzDBImage>(this, "wzDBImage8");
  Button2 = Find<TButton>(this, "Button2");
  Button3 = Find<TButton>(this, "Button3");
  wzDBImage9 = Find<TwzDBImage>(this, "wzDBImage9");
  wzDBImage10 = Find<TwzDBImage>(this, "wzDBImage10");
  Button5 = Find<TButton>(this, "Button5");
  DataSource1 = Find<TDataSource>(this, "DataSource1");
  DBGrid1 = Find<TDBGrid>(this, "DBGrid1");

  OnCreate = [this](TObject* sender) { FormCreate(sender); };
  FHands = std::make_unique<TTileHands>(this);
  CreateViewControls();
  // While the table waits, the commands that write it and the find bar
  // take no input; the tiles, "Show Picture", "Run" and the folder box do.
  FWaitLine = std::make_unique<TWaitLine>(
      DBGrid1->Widget(), std::vector<QWidget*>{DBGrid1->Widget(), DBNavigator1->Widget()},
      std::vector<QWidget*>{Button1->Widget(), Button5->Widget(), FindBar1 ? FindBar1->Widget() : nullptr});
  Table1->SetWaitObserver(FWaitLine.get());
  // Closing the window while the table waits ends the wait at once; the
  // action unwinds, and the loop ends after it.
  OnClose = [this](TObject*) { Table1->CancelWait(); };
}

void TfmMAIN::FormCreate(TObject* /*Sender*/) {
  Edit1->SetText(paths::FolderPart(paths::ExecutablePath()));
  const std::string database = ChooseStartTable();
  Table1->Close();
  Table1->SetDatabaseName(database);
  if (!CommandLinePictures().empty()) Edit1->SetText(startup::AbsolutePath(CommandLinePictures()));
  // A server that does not answer, or a file on a share that stopped
  // answering, must not keep the window from showing: the table opens on its
  // worker once the window is up, with the wait line, and the window's first
  // paint does not wait for it. An error is reported from there.
  FStartPending = true;
  QTimer::singleShot(0, Widget(), [this] {
    FStartPending = false;
    CallHandler([this] { OpenStartTable(); });
  });
}

void TfmMAIN::OpenStartTable() {
  Table1->Open();
  // A table that can only be browsed says why in the title (never the
  // database's URI, which may hold a password).
  if (Table1->Active() && !Table1->Features().readOnlyReason.empty())
    SetCaption(std::string(kForm.caption) + " (read-only: " + Table1->Features().readOnlyReason + ")");
  UpdateHostDrivers();
}

// Which table opens and which picture folder the edit box starts with, when
// it is not TEST.dbf in the executable's folder: a table of a database named
// on the command line, with the working folder for pictures; a table named on
// the command line, in its own folder; or, for an installed program (samples
// under ../share beside the executable's folder) whose folder holds no
// TEST.dbf, TEST.dbf in the user's data folder, which is filled from the
// samples first. Returns the database the table is in: the URI, or the
// table's folder (the edit box's text then).
std::string TfmMAIN::ChooseStartTable() {
  if (!CommandLineDatabase().empty()) {
    Edit1->SetText(std::filesystem::current_path().string());
    Table1->SetTableName(CommandLineTable());
    return CommandLineDatabase();
  }
  if (!CommandLineTable().empty()) {
    const std::string path = startup::AbsolutePath(CommandLineTable());
    Edit1->SetText(paths::FolderPart(path));
    Table1->SetTableName(paths::BareFileName(path));
    return Edit1->Text();
  }
  const std::string exeFolder = paths::FolderPart(paths::ExecutablePath());
  const std::string& table = Table1->TableName();
  if (!paths::ResolveCase(exeFolder + "/" + table).empty()) return Edit1->Text();
  const std::string samples = startup::InstalledSamples(exeFolder, table);
  if (samples.empty()) return Edit1->Text();
  const std::string data = startup::DataFolder();
  Edit1->SetText(data);
  startup::SeedDataFolder(samples, data, table);
  return Edit1->Text();
}

void TfmMAIN::UpdateHostDrivers() {
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* image = As<TwzDBImage>(Components(i))) image->SetHostDriver(Edit1->Text());
}

void TfmMAIN::Button1Click(TObject* Sender) {
  OpenPictureDialog1->SetInitialDir(Edit1->Text());
  if (!OpenPictureDialog1->Execute()) return;
  // The clicked button picks the field: Button5 the second, any other the
  // first (PictureButton answers the other way round).
  AssignPicture(Sender == Button5 ? tiles::kSecondField : tiles::kFirstField, OpenPictureDialog1->FileName());
}

TButton* TfmMAIN::PictureButton(const std::string& field) const {
  return field == tiles::kSecondField ? Button5 : Button1;
}

void TfmMAIN::AssignPicture(const std::string& field, const std::string& path) {
  Edit1->SetText(paths::FolderPart(path));
  UpdateHostDrivers();
  Table1->Edit();
  Table1->FieldByName(field)->SetAsString(paths::BareFileName(path));
  Table1->Post();
}

void TfmMAIN::OpenTable(const std::string& path) {
  const std::string folder = paths::FolderPart(path), name = paths::BareFileName(path);
  if (Table1->Active()) Table1->CheckBrowseMode();
  {
    // The new table must open before the current one closes.
    TTable probe(nullptr);
    probe.SetName(Table1->Name());
    probe.SetDatabaseName(folder);
    probe.SetTableName(name);
    probe.Open();
  }
  if (Button3->Caption() == "Stop") Button3Click(Button3);  // the caption says the stepper runs
  Edit1->SetText(folder);
  Table1->Close();
  Table1->SetDatabaseName(folder);
  Table1->SetTableName(name);
  Table1->Open();
  UpdateHostDrivers();
}

void TfmMAIN::Button2Click(TObject* /*Sender*/) {
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* image = As<TwzDBImage>(Components(i))) image->SetActivePicture(!image->ActivePicture());
}

void TfmMAIN::Button3Click(TObject* Sender) {
  auto* button = As<TButton>(Sender);
  // The button's caption tells whether the stepper runs, by design.
  if (button->Caption() == "Run") {
    FRunThread = TThread::New<TRunThread>(this);
    button->SetCaption("Stop");
  } else {
    if (FRunThread) {
      FRunThread.Terminate();
      FRunThread.Reset();
    }
    button->SetCaption("Run");
  }
}

void TfmMAIN::StepRecord() {
  // A step due while the table waits for its engine is skipped.
  if (!Table1->Active() || Table1->Busy()) return;
  if (Table1->Eof())
    Table1->First();
  else
    Table1->Next();
}

void TfmMAIN::StopWorkers() {
  if (FRunThread) FRunThread.Terminate();
  FRunThread.Reset();
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* image = As<TwzDBImage>(Components(i)))
      if (image->ImageThread()) image->ImageThread().Terminate();
}

// ------------------------------------------------------------ the record stepper

TRunThread::TRunThread(TfmMAIN* form) : FForm(form) {}

void TRunThread::Execute() {
  SetFreeOnTerminate(true);
  while (!Terminated()) {
    Sleep(200);
    if (Terminated()) break;
    try {
      Synchronize([this] { SyncStep(); });
    } catch (...) {
      return;  // a failed step ends the stepper; its report follows (SyncStep)
    }
  }
}

namespace {

// Shows the error report for a failed step once `stepper` has ended, from
// the event loop: the step's hand-over has returned by then, so the report's
// own loop goes on serving the refresh threads' hand-overs, and the button
// finds no stepper to stop.
void ReportWhenEnded(const TThreadRef& stepper, std::exception_ptr error) {
  QTimer::singleShot(stepper.Finished() ? 0 : 1, [stepper, error] {
    if (!stepper.Finished()) return ReportWhenEnded(stepper, error);
    HandleApplicationException(error);
  });
}

}  // namespace

void TRunThread::SyncStep() {
  try {
    FForm->StepRecord();
  } catch (...) {
    // The failure is raised again in the stepper's thread and ends it.
    ReportWhenEnded(Ref(), std::current_exception());
    throw;
  }
}

// ------------------------------------------------------------ finding and filtering
//
// The find bar opens at the window's foot, the window growing by its
// height: every control keeps its place, and the tiles, which show the
// record a find reaches, stay whole. Closed, the window is as it was.

namespace {
constexpr const char* kFilteredSuffix = " (filtered)";
}

void TfmMAIN::CreateViewControls() {
  FindBar1 = new TFindBar(this);
  FindBar1->SetName("FindBar1");
  FindBar1->SetParent(this);
  FindBar1->SetBounds(0, ClientHeight(), ClientWidth(), TFindBar::kHeight);
  FindBar1->SetTabStop(false);
  FindBar1->SetDataSource(DataSource1);
  FindBar1->OnShowChange = [this](TObject*) { FindBarShowChange(); };
  FindBar1->OnClosed = [this](TObject*) { DBGrid1->Widget()->setFocus(Qt::OtherFocusReason); };

  FilterCount1 = new TFilterCount(this);
  FilterCount1->SetName("FilterCount1");
  FilterCount1->SetParent(this);
  FilterCount1->SetBounds(256, 8, 155, 25);
  FilterCount1->SetTabStop(false);
  FilterCount1->SetDataSource(DataSource1);
  FilterCount1->OnFilterChange = [this](TObject*) { UpdateFilteredCaption(); };

  DBGrid1->OnFind = [this](TObject*) { OpenFindBar(); };

  QWidget* window = Widget();
  auto* find = new QShortcut(QKeySequence::Find, window);
  find->setContext(Qt::WindowShortcut);
  QObject::connect(find, &QShortcut::activated, [this] { OpenFindBar(); });
  auto* next = new QShortcut(QKeySequence(Qt::Key_F3), window);
  next->setContext(Qt::WindowShortcut);
  QObject::connect(next, &QShortcut::activated, [this] { FindBar1->FindNext(true); });
  auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), window);
  previous->setContext(Qt::WindowShortcut);
  QObject::connect(previous, &QShortcut::activated, [this] { FindBar1->FindNext(false); });
}

void TfmMAIN::OpenFindBar() { FindBar1->Open(); }

void TfmMAIN::FindBarShowChange() {
  const bool room = FindBar1->IsOpen();
  if (room == FFindBarRoom) return;
  FFindBarRoom = room;
  if (room) {
    FindBar1->SetBounds(0, ClientHeight(), ClientWidth(), TFindBar::kHeight);
    SetClientSize(ClientWidth(), ClientHeight() + TFindBar::kHeight);
  } else {
    SetClientSize(ClientWidth(), std::max(TFindBar::kHeight, ClientHeight() - TFindBar::kHeight));
  }
}

void TfmMAIN::UpdateFilteredCaption() {
  std::string caption = Caption();
  const std::string suffix = kFilteredSuffix;
  if (caption.size() >= suffix.size() && caption.compare(caption.size() - suffix.size(), suffix.size(), suffix) == 0)
    caption.erase(caption.size() - suffix.size());
  if (FilterCount1->Filtered()) caption += suffix;
  SetCaption(caption);
}
