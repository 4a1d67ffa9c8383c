#include "core/startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/casepath.h"

namespace fs = std::filesystem;

namespace startup {

namespace {

struct LongOption {
  const char* name;
  CommandLine::Action action;
};
constexpr LongOption kOptions[] = {
    {"help", CommandLine::Action::Help},
    {"version", CommandLine::Action::Version},
};

CommandLine Error(std::string text, bool unknown = false) {
  CommandLine r;
  r.action = CommandLine::Action::UsageError;
  r.error = std::move(text);
  r.unknownOption = unknown;
  return r;
}

// "--name" or "--name=value": the option it names, or an error.
CommandLine LongOptionOf(const std::string& arg) {
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const LongOption* exact = nullptr;
  std::vector<const LongOption*> prefixed;
  for (const LongOption& o : kOptions) {
    if (name == o.name) exact = &o;
    if (!name.empty() && std::string_view(o.name).starts_with(name)) prefixed.push_back(&o);
  }
  const LongOption* match = exact ? exact : prefixed.size() == 1 ? prefixed[0] : nullptr;
  if (!match && prefixed.size() > 1) {
    std::string text = "option '" + arg.substr(0, eq) + "' is ambiguous; possibilities:";
    for (const LongOption* o : prefixed) text += std::string(" '--") + o->name + "'";
    return Error(text);
  }
  if (!match) return Error("unrecognized option '" + arg + "'", true);
  if (eq != std::string::npos) return Error(std::string("option '--") + match->name + "' doesn't allow an argument");
  CommandLine r;
  r.action = match->action;
  return r;
}

[[noreturn]] void Fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw std::runtime_error(what + " " + path.string() + ": " + ec.message());
}

// Creates `folder` and any missing parent, each new level with mode 0700.
void MakeFolders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_relative_path() && folder.parent_path() != folder) MakeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    Fail("Cannot create the folder", folder, std::error_code(errno, std::generic_category()));
}

void CopyIfMissing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
  if (ec) Fail("Cannot copy " + from.string() + " to", to, ec);
}

// Copies `from` to `to` so that `to` appears whole or not at all, and never
// replaces a file that is there.
void CopyWhole(const fs::path& from, const fs::path& to) {
  std::string partName = ".";
  partName.append(to.filename().string()).append(".part").append(std::to_string(::getpid()));
  const fs::path part = to.parent_path() / partName;
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    const std::error_code copyError = ec;
    fs::remove(part, ec);
    Fail("Cannot copy " + from.string() + " to", to, copyError);
  }
  if (::link(part.c_str(), to.c_str()) == 0 || errno == EEXIST) {
    fs::remove(part, ec);
    return;
  }
  // A file system without hard links: a rename, right after the check.
  const int err = errno;
  if (!fs::exists(to, ec) && ::rename(part.c_str(), to.c_str()) == 0) return;
  fs::remove(part, ec);
  if (!fs::exists(to, ec))
    Fail("Cannot copy " + from.string() + " to", to, std::error_code(err, std::generic_category()));
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.starts_with("--")) {
      CommandLine r = LongOptionOf(arg);
      if (r.action != CommandLine::Action::Run) return r;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return Error("unrecognized option '" + arg + "'", true);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() > 1) return Error("extra operand '" + operands[1] + "'");
  CommandLine r;
  if (!operands.empty()) {
    if (operands[0].empty()) return Error("the table name is empty");
    r.table = operands[0];
  }
  return r;
}

std::string HelpText(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]... [TABLE]\n"
         "Browse a dBASE table and show the pictures that its fields PICT1 and PICT2\n"
         "name, in ten tiles that follow the current record.\n"
         "\n"
         "TABLE is a dBASE table file (.dbf) of any name. Its folder is where the\n"
         "pictures are looked up at start. Without TABLE, the program opens TEST.dbf\n"
         "beside its executable; an installed program opens TEST.dbf in\n"
         "$XDG_DATA_HOME/picturetable (by default ~/.local/share/picturetable),\n"
         "copying the sample table and pictures there when it is not there yet.\n"
         "\n"
         "      --help     display this help and exit\n"
         "      --version  output version information and exit\n"
         "\n"
         "The options of Qt (-platform, -style, -geometry, ...) are accepted too.\n"
         "\n"
         "Exit status is 0 when the window was closed, 2 for a wrong command line.\n";
}

std::string VersionText(const std::string& program, const std::string& version) {
  return program + " " + version +
         "\n"
         "Copyright (C) 2026 The picturetable authors.\n"
         "License MIT: <https://opensource.org/licenses/MIT>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

std::string UsageErrorText(const std::string& program, const std::string& error) {
  return program + ": " + error + " (usage: " + program + " [--help] [--version] [TABLE])\n";
}

std::string AbsolutePath(const std::string& path) {
  const fs::path p = fs::absolute(path);
  std::error_code ec;
  fs::path folder = fs::canonical(p.parent_path(), ec);
  if (ec) folder = p.parent_path().lexically_normal();
  std::string out = folder.string();
  if (out.empty() || out.back() != '/') out += '/';
  return out + p.filename().string();
}

std::string InstalledSamples(const std::string& exeFolder, const std::string& tableName) {
  const fs::path samples = fs::path(exeFolder).parent_path() / "share" / "picturetable" / "samples";
  if (paths::ResolveCase((samples / tableName).string()).empty()) return {};
  return samples.string();
}

std::string DataFolder(const char* xdgDataHome, const char* home) {
  if (xdgDataHome && xdgDataHome[0] == '/') return (fs::path(xdgDataHome) / "picturetable").lexically_normal().string();
  std::string base = home && home[0] == '/' ? home : "";
  if (base.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') base = pw->pw_dir;
  }
  if (base.empty()) throw std::runtime_error("Cannot find the home folder for the data folder");
  return (fs::path(base) / ".local" / "share" / "picturetable").lexically_normal().string();
}

std::string DataFolder() { return DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

void SeedDataFolder(const std::string& samples, const std::string& dataFolder, const std::string& tableName) {
  const fs::path data(dataFolder);
  if (!paths::ResolveCase((data / tableName).string()).empty()) return;
  MakeFolders(data);
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(samples, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) Fail("Cannot read the folder", samples, ec);
  std::sort(files.begin(), files.end());
  const fs::path* table = nullptr;
  for (const fs::path& f : files) {
    if (f.filename() == tableName)
      table = &f;
    else
      CopyIfMissing(f, data / f.filename());
  }
  if (table) CopyWhole(*table, data / tableName);
}

}  // namespace startup
