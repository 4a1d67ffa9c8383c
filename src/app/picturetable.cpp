// The program entry: read the command line, initialise the application,
// create the main window, run the loop; on the way out, stop every worker
// before anything is freed.
//
//   picturetable [OPTION]... [TABLE]
//   picturetable [OPTION]... postgresql://[USER@]HOST[:PORT]/DBNAME TABLE

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fontconfig/fontconfig.h>

#include "app/main.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/thread.h"
#include "data/pg_engine.h"
#include "widgets/application.h"

#include "app/mainicon.xpm"

#ifndef PT_VERSION
#define PT_VERSION "unknown"
#endif

namespace {

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

// Answers --help, --version and a wrong command line; nullopt when the
// program is to run.
std::optional<int> Answer(const startup::CommandLine& line, const std::string& program) {
  switch (line.action) {
    case startup::CommandLine::Action::Help:
      std::fputs(startup::HelpText(program).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case startup::CommandLine::Action::Version:
      std::fputs(startup::VersionText(program, PT_VERSION).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case startup::CommandLine::Action::UsageError:
      std::fputs(startup::UsageErrorText(program, line.error).c_str(), stderr);
      return 2;
    case startup::CommandLine::Action::Run: break;
  }
  return std::nullopt;
}

// Blanks out the password of a database URI in the program's own command
// line, which every user of the machine can read (ps, /proc/PID/cmdline); the
// program works from its copy. Passwords belong in ~/.pgpass or a service
// file all the same: the command line shows them until this has run.
void HidePasswords(int argc, char** argv) {
  constexpr size_t npos = std::string_view::npos;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    const std::string_view s(arg);
    if (!s.starts_with("postgresql://") && !s.starts_with("postgres://")) continue;
    const size_t start = s.find("://") + 3;
    const size_t end = std::min(s.find_first_of("/?", start), s.size());
    const size_t at = s.substr(start, end - start).rfind('@');
    const size_t colon = s.substr(start, end - start).find(':');
    if (at != npos && colon < at)
      for (size_t k = start + colon + 1; k < start + at; ++k) arg[k] = 'x';
    for (size_t p = s.find("password="); p != npos; p = s.find("password=", p + 1))
      for (size_t k = p + 9; k < s.size() && arg[k] != '&'; ++k) arg[k] = 'x';
  }
}

// Loads fontconfig's configuration and its font cache on a thread of its own,
// while the application connects to the display and to the accessibility
// bus. The window's first text needs the fonts, and Qt asks fontconfig for
// them only when the window is built; the two waits then overlap instead of
// adding up. Qt's own initialisation of fontconfig finds it done.
class TFontWarmUp {
 public:
  TFontWarmUp() : FThread([] { FcInit(); }) {}
  ~TFontWarmUp() { Join(); }
  TFontWarmUp(const TFontWarmUp&) = delete;
  TFontWarmUp& operator=(const TFontWarmUp&) = delete;
  // Waits until fontconfig is ready; Qt touches it only after this.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::thread FThread;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0][0] ? paths::BareFileName(argv[0]) : "picturetable";

  // A command line without options of Qt's is answered before any display
  // is opened, so that --help works on a terminal without one.
  startup::CommandLine line = startup::ParseCommandLine(Arguments(argc, argv));
  if (!line.unknownOption)
    if (auto status = Answer(line, program)) return *status;

  TFontWarmUp fonts;
  // Qt takes out the options it knows (-platform, -style, ...); what is left
  // is ours.
  TApplication application(argc, argv);
  if (line.unknownOption) {
    line = startup::ParseCommandLine(Arguments(argc, argv));
    if (auto status = Answer(line, program)) return *status;
  }
  RegisterPgEngine();
  SetCommandLineTable(line.table);
  SetCommandLineDatabase(line.database);
  HidePasswords(argc, argv);
  SetCommandLinePictures(line.pictures);

  Application->Initialize();
  QApplication::setWindowIcon(QIcon(QPixmap(kMainIcon)));
  // Lets the desktop match the window to its menu entry and icon.
  QGuiApplication::setDesktopFileName("io.github.picturetable.PictureTable");

  fonts.Join();
  fmMAIN = new TfmMAIN(nullptr);
  Application->SetMainForm(fmMAIN);
  Application->Run();

  // The window has closed: no worker's hand-over may run from now on.
  fmMAIN->StopWorkers();
  handover::Shutdown();
  delete fmMAIN;
  fmMAIN = nullptr;
  // Told to stop, every worker ends at once; none outlives the application.
  TThread::WaitForAll(2000);
  return 0;
}
