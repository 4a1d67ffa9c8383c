// What the program opens at start: a table named on the command line, the
// table beside the executable, or the installed samples in the user's data
// folder; and the command line itself.

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <tuple>

#include "app_test_support.h"
#include "core/startup.h"
#include "widgets/dbcontrols.h"

namespace {

using startup::CommandLine;
using Action = CommandLine::Action;

// Every file under `root`: its bytes and modification time, so that a test
// sees any file created, removed or changed.
using Snapshot = std::map<std::string, std::tuple<std::string, fs::file_time_type, fs::perms>>;

// A missing root gives an empty snapshot. Folders are stored as "<folder>" with their time and
// permissions, so a folder that is added, removed or has its mode changed also shows.
Snapshot Snap(const fs::path& root) {
  Snapshot s;
  std::error_code ec;
  if (!fs::exists(root, ec)) return s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string bytes = e.is_regular_file() ? ReadFile(e.path()) : "<folder>";
    s[e.path().string()] = {bytes, fs::last_write_time(e.path()), e.status().permissions()};
  }
  return s;
}

// mkdtemp fills in the six X's in place, creates the folder with mode 0700 and returns the same
// buffer, which is copied into the result.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  return mkdtemp(tmpl.data());
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is saved before it is overwritten, so a variable that was unset can be told
  // apart from one set to an empty string.
  ScopedEnv(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    setenv(name, value.c_str(), 1);
  }
  // Puts the saved value back, or removes the variable if it was unset when the object was made.
  ~ScopedEnv() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* FName;
  // Empty when the variable was unset at construction.
  std::optional<std::string> FOld;
};

// Changes the working folder for the life of the object and restores the old one on destruction.
class ScopedCwd {
 public:
  // If the change throws, no object exists, so nothing is restored.
  explicit ScopedCwd(const std::string& dir) : FOld(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(FOld); }

 private:
  fs::path FOld;
};

// The window tests, with the executable's folder somewhere that holds no
// table and no installed samples, so that only what a test sets up can show.
class StartTable : public SampleFolder {
 protected:
  // The base fixture is set up first. The executable path then points at an empty root/bin, and
  // XDG_DATA_HOME at root/xdg, which is not created, so a test can tell whether a data folder was
  // made.
  void SetUp() override {
    SampleFolder::SetUp();
    root = MakeTempDir("pt_start_");
    fs::create_directories(root + "/bin");
    paths::OverrideExecutablePathForTesting(root + "/bin/picturetable");
    xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", root + "/xdg");
  }
  // Clears the command-line table so the next test starts without one, then restores XDG_DATA_HOME
  // before the temporary tree is removed.
  void TearDown() override {
    SampleFolder::TearDown();
    SetCommandLineTable("");
    xdg.reset();
    fs::remove_all(root);
  }

  // Copies the sample table (with its code page file) as `folder/name` and
  // the sample pictures beside it; returns the table's path.
  std::string PlaceTable(const std::string& folder, const std::string& name) {
    // copy_file throws if a target exists, so each folder and name may be placed only once per
    // test.
    fs::create_directories(folder);
    const fs::path table = fs::path(folder) / name;
    fs::copy_file(fs::path(dir) / "TEST.dbf", table);
    // The code page file takes the table's stem: CATALOGUE.DBF gets CATALOGUE.cpg beside it.
    fs::copy_file(fs::path(dir) / "TEST.cpg", fs::path(table).replace_extension(".cpg"));
    // These are the pictures the first two records name, as ExpectOpenOn and the Next checks
    // expect.
    for (const char* p : {"red.bmp", "blue.jpg", "green.JPG", "orange.wmf"})
      fs::copy_file(fs::path(dir) / p, fs::path(folder) / p);
    return table.string();
  }

  // An installed layout under `prefix`: bin/picturetable and the samples in
  // share/picturetable/samples.
  void Install(const std::string& prefix) {
    // Copies only the top level of dir; copy_file on a subfolder would throw.
    const fs::path samples = fs::path(prefix) / "share/picturetable/samples";
    fs::create_directories(samples);
    fs::create_directories(fs::path(prefix) / "bin");
    for (const auto& e : fs::directory_iterator(dir)) fs::copy_file(e.path(), samples / e.path().filename());
    // The executable now sits under prefix/bin, which holds no table, so startup must fall back to
    // the installed samples.
    paths::OverrideExecutablePathForTesting(prefix + "/bin/picturetable");
  }

  void ExpectOpenOn(const std::string& folder, const std::string& tableName) {
    // The streamed errors[0] is only evaluated when the check fails, and then at least one error
    // exists.
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(form->Edit1->Text(), folder);
    EXPECT_TRUE(form->Table1->Active());
    EXPECT_EQ(form->Table1->DatabaseName(), folder);
    EXPECT_EQ(form->Table1->TableName(), tableName);
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), folder);
    EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));
  }

  // Exactly one report naming the path. Edit1 still shows the folder, the table stays closed,
  // navigation is off, and the tiles stay blank even after 300 ms of event handling.
  void ExpectReportedAndEmpty(const std::string& path, const std::string& folder) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_EQ(form->Edit1->Text(), folder);
    EXPECT_FALSE(form->Table1->Active());
    EXPECT_FALSE(form->DBNavigator1->ButtonEnabled(TNavigateBtn::nbFirst));
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), "");
    PumpFor(300);
    EXPECT_TRUE(TilesShow("", ""));
  }

  // Workers are stopped and every thread must end before the new form is made, so no thread from
  // the old form touches it. A failed ASSERT here returns only from Restart.
  void Restart() {
    form->StopWorkers();
    delete form;
    form = nullptr;
    ASSERT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
    CreateForm();
  }

  // A fresh temporary folder per test, removed in TearDown.
  std::string root;
  // Restores XDG_DATA_HOME when reset in TearDown.
  std::unique_ptr<ScopedEnv> xdg;
};

}  // namespace

// ------------------------------------------------------------ the command line

TEST(CommandLine, ParsesByGnuRules) {
  // unknown is expected only for an unrecognized option, not for other usage errors such as a bad
  // argument or an extra operand.
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string table;
    std::string error;
    bool unknown;
  };
  const Case cases[] = {
      {{}, Action::Run, "", "", false},
      {{"t.dbf"}, Action::Run, "t.dbf", "", false},
      {{"/a b/Ärger.DBF"}, Action::Run, "/a b/Ärger.DBF", "", false},
      {{"-"}, Action::Run, "-", "", false},
      {{"--", "--help"}, Action::Run, "--help", "", false},  // "--" ends the options
      {{"--help"}, Action::Help, "", "", false},
      {{"t.dbf", "--help"}, Action::Help, "", "", false},  // options after the operand count
      {{"--he"}, Action::Help, "", "", false},             // an unambiguous abbreviation
      {{"--version"}, Action::Version, "", "", false},
      {{"--v"}, Action::Version, "", "", false},
      {{"--version", "--bogus"}, Action::Version, "", "", false},  // the first option decides
      {{"--bogus"}, Action::UsageError, "", "unrecognized option '--bogus'", true},
      {{"-x"}, Action::UsageError, "", "unrecognized option '-x'", true},
      {{"-style", "fusion", "t.dbf"}, Action::UsageError, "", "unrecognized option '-style'", true},
      {{"--help=yes"}, Action::UsageError, "", "option '--help' doesn't allow an argument", false},
      {{"--"}, Action::Run, "", "", false},
      {{"a.dbf", "b.dbf"}, Action::UsageError, "", "extra operand 'b.dbf'", false},
      {{""}, Action::UsageError, "", "the table name is empty", false},
  };
  // Each argument is shown in brackets in the trace, so an empty argument shows as [].
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    CommandLine r = startup::ParseCommandLine(c.args);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.table, c.table);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.unknownOption, c.unknown);
  }
}

// A database URI as the first operand makes the second one the table, and --pictures, given whole
// or abbreviated, sets the picture folder.
TEST(CommandLine, TakesADatabaseTableAndAPictureFolder) {
  struct Case {
    std::vector<std::string> args;
    std::string database, table, pictures, error;
  };
  const Case cases[] = {
      {{"postgresql://me@db.example:5433/catalogue", "pictures"},
       "postgresql://me@db.example:5433/catalogue",
       "pictures",
       "",
       ""},
      {{"postgres:///catalogue", "art.pictures", "--pictures", "/mnt/pics"},
       "postgres:///catalogue",
       "art.pictures",
       "/mnt/pics",
       ""},
      {{"--pic=shared/pics", "t.dbf"}, "", "t.dbf", "shared/pics", ""},
      {{"--", "postgresql://h/db", "--pictures"}, "postgresql://h/db", "--pictures", "", ""},
      {{"postgresql://h/db"}, "", "", "", "missing TABLE after the database URI"},
      {{"postgresql://h/db", ""}, "", "", "", "the table name is empty"},
      {{"postgresql://h/db", "t", "u"}, "", "", "", "extra operand 'u'"},
      {{"--pictures"}, "", "", "", "option '--pictures' requires an argument"},
      {{"--pictures="}, "", "", "", "the picture folder is empty"},
      // A URI, which may hold a password, is never repeated.
      {{"a.dbf", "postgresql://me:Secret1@h/db"}, "", "", "", "extra operand '(a database URI)'"},
  };
  // The expected action follows from the error: none means Run, any message means UsageError.
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    CommandLine r = startup::ParseCommandLine(c.args);
    EXPECT_EQ(r.action, c.error.empty() ? Action::Run : Action::UsageError);
    EXPECT_EQ(r.error, c.error);
    // The other fields are only compared when parsing succeeded.
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.database, c.database);
    EXPECT_EQ(r.table, c.table);
    EXPECT_EQ(r.pictures, c.pictures);
  }
}

// The help text starts with the usage line and lists --help and --version indented six spaces; a
// usage error is exactly one line ending in a newline.
TEST(CommandLine, TextsFollowGnuConventions) {
  const std::string help = startup::HelpText("picturetable");
  EXPECT_TRUE(help.starts_with("Usage: picturetable [OPTION]... [TABLE]\n")) << help;
  EXPECT_NE(help.find("\n      --help "), std::string::npos);
  EXPECT_NE(help.find("\n      --version "), std::string::npos);

  const std::string version = startup::VersionText("picturetable", "1.0.0");
  EXPECT_TRUE(version.starts_with("picturetable 1.0.0\nCopyright (C) ")) << version;
  EXPECT_NE(version.find("MIT"), std::string::npos);

  const std::string error = startup::UsageErrorText("picturetable", "unrecognized option '--bogus'");
  EXPECT_TRUE(error.starts_with("picturetable: unrecognized option '--bogus'")) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << "one line";
  EXPECT_EQ(error.back(), '\n');
}

// ------------------------------------------------------------ data folder and paths

TEST(DataFolder, FollowsTheXdgBaseDirectoryRules) {
  // XDG_DATA_HOME is used only when it is an absolute path, and a trailing slash is dropped. An
  // empty or relative value falls back to HOME/.local/share.
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/u", "/home/u", "/data/u/picturetable"},
      {"/data/u/", "/home/u", "/data/u/picturetable"},
      {nullptr, "/home/u", "/home/u/.local/share/picturetable"},
      {"", "/home/u", "/home/u/.local/share/picturetable"},          // empty: as if unset
      {"rel/data", "/home/u", "/home/u/.local/share/picturetable"},  // relative: ignored
      {nullptr, "/home/u/", "/home/u/.local/share/picturetable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + c.home);
    EXPECT_EQ(startup::DataFolder(c.xdg, c.home), c.expected);
  }
  // Without HOME, the password database's home folder.
  const std::string fallback = startup::DataFolder(nullptr, nullptr);
  // With neither variable set, only the shape of the result can be checked, since the home folder
  // depends on the user running the test.
  EXPECT_TRUE(fallback.starts_with("/")) << fallback;
  EXPECT_TRUE(fallback.ends_with("/.local/share/picturetable")) << fallback;
}

// Folders along the path are resolved through links the way the system resolves them. A link in
// the last component is kept, so a table that is a link stays in the folder where the link is.
TEST(AbsolutePath, ResolvesTheFolderAsTheSystemDoesAndKeepsTheName) {
  const std::string root = MakeTempDir("pt_abs_");
  fs::create_directories(root + "/real/sub");
  fs::create_directory_symlink(root + "/real/sub", root + "/link");
  std::ofstream(root + "/real/t.dbf") << "x";
  fs::create_symlink(root + "/real/t.dbf", root + "/real/sub/alias.dbf");
  {
    // Relative paths resolve against root until the end of this block.
    ScopedCwd cwd(root);
    EXPECT_EQ(startup::AbsolutePath("real/t.dbf"), root + "/real/t.dbf");
    EXPECT_EQ(startup::AbsolutePath("./real/./t.dbf"), root + "/real/t.dbf");
    // ".." after a symbolic link goes up from where the link leads.
    EXPECT_EQ(startup::AbsolutePath("link/../t.dbf"), root + "/real/t.dbf");
    // A table that is itself a link keeps its own folder.
    EXPECT_EQ(startup::AbsolutePath("link/alias.dbf"), root + "/real/sub/alias.dbf");
    // A folder that does not exist is still joined to the working folder, not reported.
    EXPECT_EQ(startup::AbsolutePath("nowhere/t.dbf"), root + "/nowhere/t.dbf");
  }
  EXPECT_EQ(startup::AbsolutePath(root + "/real/t.dbf"), root + "/real/t.dbf");
  EXPECT_EQ(startup::AbsolutePath("/t.dbf"), "/t.dbf");
  fs::remove_all(root);
}

// The root is set to 0755 and a middle folder to 0750 before the first seeding, to check the modes
// of existing folders.
TEST(SeedDataFolder, CopiesTheSamplesOnceAndNeverReplacesAFile) {
  const std::string root = MakeTempDir("pt_seed_");
  const std::string samples = fs::path(PT_SOURCE_DIR) / "samples";
  const std::string data = root + "/a/b/picturetable";
  fs::permissions(root, fs::perms(0755));

  // A file of the user's that a sample would have the name of.
  fs::create_directories(data);
  fs::permissions(root + "/a", fs::perms(0750));
  std::ofstream(data + "/red.bmp") << "mine";
  // The user's red.bmp must survive, while the table and the other samples are copied.
  startup::SeedDataFolder(samples, data, "TEST.dbf");
  EXPECT_EQ(ReadFile(data + "/red.bmp"), "mine");
  EXPECT_EQ(ReadFile(data + "/TEST.dbf"), ReadFile(samples + "/TEST.dbf"));
  EXPECT_EQ(ReadFile(data + "/purple.emf"), ReadFile(samples + "/purple.emf"));
  // A file starting with "." would be something left over from copying.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();

  // A table is there (even edited, even in another case): nothing is copied.
  fs::remove(data + "/blue.jpg");
  // Renamed to another letter case and appended to: the table is still found, so the second
  // seeding must leave every file, time and mode as it was, and must not bring back blue.jpg.
  fs::rename(data + "/TEST.dbf", data + "/test.DBF");
  std::ofstream(data + "/test.DBF", std::ios::app) << "edited";
  const Snapshot before = Snap(data);
  startup::SeedDataFolder(samples, data, "TEST.dbf");
  EXPECT_EQ(Snap(data), before);

  // Folders it creates are private to the user; folders that were there keep
  // their mode.
  fs::remove_all(root + "/a");
  fs::create_directories(root + "/a");
  fs::permissions(root + "/a", fs::perms(0755));
  // Both new and picturetable are created here and must be 0700, while the existing folder a keeps
  // 0755.
  startup::SeedDataFolder(samples, root + "/a/new/picturetable", "TEST.dbf");
  struct stat st;
  ASSERT_EQ(stat((root + "/a/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((root + "/a/new/picturetable").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((root + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::remove_all(root);
}

// A regular file where a folder is needed makes seeding throw a runtime_error whose message names
// the target, and the file itself is left untouched.
TEST(SeedDataFolder, AFolderThatCannotBeMadeIsReportedByName) {
  const std::string root = MakeTempDir("pt_seed_");
  std::ofstream(root + "/file") << "x";  // a file where a folder should be
  const std::string samples = fs::path(PT_SOURCE_DIR) / "samples";
  try {
    startup::SeedDataFolder(samples, root + "/file/picturetable", "TEST.dbf");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(root + "/file/picturetable"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(root + "/file"), "x");
  fs::remove_all(root);
}

// ------------------------------------------------------------ a table on the command line

TEST_F(StartTable, ATableNamedOnTheCommandLineOpensInItsOwnFolder) {
  struct Case {
    const char* what;
    std::string folder;  // under root
    std::string name;
    bool relative;
  };
  const Case cases[] = {
      {"absolute", "/tables", "catalogue.dbf", false},
      {"relative", "/work here/tables", "catalogue.dbf", true},
      {"spaces and non-ASCII", "/Bilder und Fotos/圖片", "Ärger Übersicht.dbf", false},
      {"upper-case extension", "/upper", "CATALOGUE.DBF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = root + c.folder;
    const std::string table = PlaceTable(folder, c.name);
    // Destroyed at the end of each pass, which restores the working folder before the next case.
    std::optional<ScopedCwd> cwd;
    if (c.relative) {
      cwd.emplace(root + "/work here");
      SetCommandLineTable("tables/" + c.name);
    } else {
      SetCommandLineTable(table);
    }
    CreateForm();
    ExpectOpenOn(folder, c.name);
    form->Table1->Next();
    EXPECT_TRUE(TilesShow("green.JPG", "orange.wmf"));
    // Restart makes a fresh form, which is then deleted so the next pass's CreateForm starts with
    // none.
    Restart();  // the next case starts from a fresh window
    errors.clear();
    delete form;
    form = nullptr;
  }
}

// A table placed beside the executable is ignored when one is named on the command line.
TEST_F(StartTable, ATableNamedOnTheCommandLineWinsOverTheOneBesideTheExecutable) {
  PlaceTable(root + "/bin", "TEST.dbf");
  const std::string table = PlaceTable(root + "/mine", "mine.dbf");
  SetCommandLineTable(table);
  CreateForm();
  ExpectOpenOn(root + "/mine", "mine.dbf");
}

// The table is opened from its own folder, but Edit1 and the tiles use the picture folder,
// resolved against the working folder: pics becomes root/shared/pics.
TEST_F(StartTable, PicturesNamesTheFolderThePicturesAreLookedUpIn) {
  // The table in one folder, its pictures only in another, named relative
  // to the working folder.
  const std::string table = PlaceTable(root + "/tables", "mine.dbf");
  fs::create_directories(root + "/shared/pics");
  for (const char* p : {"red.bmp", "blue.jpg", "green.JPG", "orange.wmf"})
    fs::rename(root + "/tables/" + p, root + "/shared/pics/" + p);
  ScopedCwd cwd(root + "/shared");
  SetCommandLineTable(table);
  SetCommandLinePictures("pics");
  CreateForm();
  // Reset right after use so no later form sees it.
  SetCommandLinePictures("");
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(form->Table1->Active());
  EXPECT_EQ(form->Table1->DatabaseName(), root + "/tables");
  EXPECT_EQ(form->Edit1->Text(), root + "/shared/pics");
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Tile(n)->HostDriver(), root + "/shared/pics");
  EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));
}

// Inputs that are not readable tables: a folder with a .dbf name, text, a bitmap, and a table cut
// to 40 bytes.
TEST_F(StartTable, ATableThatCannotBeOpenedIsReportedAndChangesNothingOnDisk) {
  fs::create_directories(root + "/t/a folder.dbf");
  std::ofstream(root + "/t/notes.dbf") << "These are notes, not a table.\n";
  fs::copy_file(fs::path(dir) / "red.bmp", root + "/t/picture.dbf");
  fs::copy_file(fs::path(dir) / "TEST.dbf", root + "/t/short.dbf");
  fs::resize_file(root + "/t/short.dbf", 40);  // a header cut off
  struct Case {
    const char* what;
    std::string path;
    std::string folder;
  };
  const Case cases[] = {
      {"missing", root + "/t/missing.dbf", root + "/t"},
      {"in a missing folder", root + "/t/nowhere/missing.dbf", root + "/t/nowhere"},
      {"a folder", root + "/t/a folder.dbf", root + "/t"},
      {"text", root + "/t/notes.dbf", root + "/t"},
      {"a picture", root + "/t/picture.dbf", root + "/t"},
      {"cut short", root + "/t/short.dbf", root + "/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole tree is snapshotted before each attempt, and compared only after every thread has
    // ended, so a late write would also show.
    const Snapshot before = Snap(root);
    SetCommandLineTable(c.path);
    CreateForm();
    ExpectReportedAndEmpty(c.path, c.folder);
    form->StopWorkers();
    delete form;
    form = nullptr;
    EXPECT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
    EXPECT_EQ(Snap(root), before) << "the disk changed";
    errors.clear();
  }
}

// The window is made and shown without touching the table: a file on a
// share that stopped answering cannot keep it from showing. The table opens
// (or is reported) from the event loop, with the window up.
TEST_F(StartTable, TheWindowShowsBeforeTheTableOpensAndReportsAFailureOverIt) {
  // The form is built without CreateForm, so the test can check state between the constructor,
  // Show and the deferred start.
  const std::string good = PlaceTable(root + "/t", "good.dbf");
  struct Case {
    const char* what;
    std::string path;
    bool opens;
  };
  const Case cases[] = {{"a table", good, true}, {"a missing table", root + "/t/missing.dbf", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetCommandLineTable(c.path);
    size_t visibleAtReport = 0;
    // Counts reports that arrive while the form is visible; adding the bool gives 1 when the
    // single report came over the shown window.
    SetApplicationExceptionHandler([&](std::exception_ptr e) {
      visibleAtReport += form && form->Widget()->isVisible();
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        errors.push_back(x.what());
      }
    });
    form = new TfmMAIN(nullptr);
    EXPECT_FALSE(form->Table1->Active());
    // Right after construction, the table is still closed and its start is pending for the event
    // loop.
    EXPECT_TRUE(form->StartPending());
    form->Show();
    // Waits until the start has run and the table is no longer busy, whether it opened or failed.
    ASSERT_TRUE(PumpUntil([&] { return !form->StartPending() && !form->Table1->Busy(); }));
    EXPECT_EQ(form->Table1->Active(), c.opens);
    if (c.opens) {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(TilesShow("red.bmp", "blue.jpg"));
    } else {
      ExpectReportedAndEmpty(c.path, root + "/t");
      EXPECT_EQ(visibleAtReport, 1u) << "the error is reported over the window";
    }
    form->StopWorkers();
    delete form;
    form = nullptr;
    EXPECT_TRUE(PumpUntil([] { return TThread::LiveCount() == 0; }));
    errors.clear();
  }
}

// ------------------------------------------------------------ no table on the command line

TEST_F(StartTable, WithoutTableOrSamplesBesideTheExecutableTheTableIsMissing) {
  // With nothing beside the executable and no installed samples, the table beside the executable
  // is reported missing, and no data folder is created.
  CreateForm();
  ExpectReportedAndEmpty(root + "/bin/TEST.dbf", root + "/bin");
  EXPECT_FALSE(fs::exists(root + "/xdg")) << "a data folder was made";
}

// The data folder is root/xdg/picturetable, filled from the installed samples the first time.
TEST_F(StartTable, AnInstalledProgramSeedsTheDataFolderOnceAndKeepsTheUsersTable) {
  Install(root + "/usr");
  const std::string data = root + "/xdg/picturetable";
  CreateForm();
  ExpectOpenOn(data, "TEST.dbf");
  for (const auto& e : fs::directory_iterator(root + "/usr/share/picturetable/samples"))
    EXPECT_EQ(ReadFile(data + "/" + e.path().filename().string()), ReadFile(e.path())) << e.path();

  // The user edits the table and replaces a picture.
  form->Table1->Edit();
  form->Table1->FieldByName("PICT1")->SetAsString("magenta.jpeg");
  form->Table1->Post();
  // blue.jpg now holds text, so it is no longer a picture.
  std::ofstream(data + "/blue.jpg", std::ios::trunc) << "my own picture";
  const std::string edited = ReadFile(data + "/TEST.dbf");
  ASSERT_NE(edited, ReadFile(root + "/usr/share/picturetable/samples/TEST.dbf"));

  // The restart must not seed again: the edited table and the user's blue.jpg stay as they are.
  Restart();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(form->Edit1->Text(), data);
  EXPECT_TRUE(TilesShow("magenta.jpeg", ""));  // blue.jpg is no picture any more
  EXPECT_EQ(ReadFile(data + "/blue.jpg"), "my own picture");

  // A picture the user removed comes not back while the table is there.
  fs::remove(data + "/red.bmp");
  // red.bmp must stay gone because the table is still there.
  Restart();
  EXPECT_FALSE(fs::exists(data + "/red.bmp"));
  // The table file is read after the workers have stopped; it must hold exactly the edited bytes.
  form->StopWorkers();
  EXPECT_EQ(ReadFile(data + "/TEST.dbf"), edited);
}

// A table beside an installed executable is opened in place, and no data folder is made.
TEST_F(StartTable, ATableBesideAnInstalledExecutableStillWins) {
  Install(root + "/usr");
  PlaceTable(root + "/usr/bin", "TEST.dbf");
  CreateForm();
  ExpectOpenOn(root + "/usr/bin", "TEST.dbf");
  EXPECT_FALSE(fs::exists(root + "/xdg")) << "a data folder was made";
}

TEST_F(StartTable, ADataFolderThatCannotBeMadeIsReportedAndTheTableStaysClosed) {
  Install(root + "/usr");
  // A regular file named xdg blocks the data folder from being made.
  std::ofstream(root + "/xdg") << "a file where the data folder should be";
  CreateForm();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(root + "/xdg/picturetable"), std::string::npos) << errors[0];
  // Edit1 still shows the intended data folder, while the table stays closed.
  EXPECT_EQ(form->Edit1->Text(), root + "/xdg/picturetable");
  EXPECT_FALSE(form->Table1->Active());
}
