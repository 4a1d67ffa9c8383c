/*
 * Turns the command line into a CommandLine value, and finds and fills the folders the program
 * opens at start. ParseCommandLine walks the arguments once, hands each long option to
 * LongOptionOf, and sorts the operands into either a dBASE table or a database URI with its table.
 * DataFolder and InstalledSamples give the two folders that SeedDataFolder takes. SeedDataFolder
 * copies the sample files first and the table last, so a table that is present means the copy
 * finished.
 */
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
  bool argument = false;  // takes a value: "--name VALUE" or "--name=VALUE"
};
// LongOptionOf searches this table. Because abbreviations match by prefix, adding an option can
// make a short form that worked before ambiguous.
constexpr LongOption kOptions[] = {
    {"help", CommandLine::Action::Help},
    {"pictures", CommandLine::Action::Run, true},
    {"version", CommandLine::Action::Version},
};

// Every failed parse returns through here, so action, error and unknownOption are always set
// together.
CommandLine Error(std::string text, bool unknown = false) {
  CommandLine r;
  r.action = CommandLine::Action::UsageError;
  r.error = std::move(text);
  r.unknownOption = unknown;
  return r;
}

// "--name" or "--name=value": the option it names, or an error. An option
// that takes a value gives its name in `error` and the value, when attached,
// in `table`; `unknownOption` then says whether the value is still to come.
CommandLine LongOptionOf(const std::string& arg) {
  const size_t eq = arg.find('=');
  // The name lies between "--" and the first '='. For "--pic=x" it is "pic"; for "--help" it is
  // "help".
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const LongOption* exact = nullptr;
  std::vector<const LongOption*> prefixed;
  for (const LongOption& o : kOptions) {
    if (name == o.name) exact = &o;
    // An empty name, as in "--=x", matches no prefix, so it is reported as unrecognized rather
    // than ambiguous.
    if (!name.empty() && std::string_view(o.name).starts_with(name)) prefixed.push_back(&o);
  }
  // An exact name wins; otherwise exactly one prefix match is needed. For example, "--h" gives
  // Help, "--v" gives Version and "--p" gives the pictures option.
  const LongOption* match = exact ? exact : prefixed.size() == 1 ? prefixed[0] : nullptr;
  if (!match && prefixed.size() > 1) {
    std::string text = "option '" + arg.substr(0, eq) + "' is ambiguous; possibilities:";
    for (const LongOption* o : prefixed) text += std::string(" '--") + o->name + "'";
    return Error(text);
  }
  if (!match) return Error("unrecognized option '" + arg + "'", true);
  CommandLine r;
  r.action = match->action;
  if (match->argument) {
    r.error = match->name;
    r.unknownOption = eq == std::string::npos;
    if (eq != std::string::npos) r.table = arg.substr(eq + 1);
    return r;
  }
  // A flag given a value, such as "--help=x", is an error; the value is not ignored.
  if (eq != std::string::npos) return Error(std::string("option '--") + match->name + "' doesn't allow an argument");
  return r;
}

// A database named by a URI that libpq takes.
bool IsDatabaseUri(const std::string& operand) {
  return operand.starts_with("postgresql://") || operand.starts_with("postgres://");
}

[[noreturn]] void Fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  // The message names what failed, the path and the system's reason, in the form "Cannot create
  // the folder <path>: <reason>".
  throw std::runtime_error(what + " " + path.string() + ": " + ec.message());
}

// Creates `folder` and any missing parent, each new level with mode 0700.
void MakeFolders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  // Recurses up to the first folder that exists, then creates the levels on the way back down. The
  // root has no relative path, which ends the recursion.
  if (folder.has_relative_path() && folder.parent_path() != folder) MakeFolders(folder.parent_path());
  // EEXIST is accepted, so a folder that another process made in the meantime does not fail the
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    Fail("Cannot create the folder", folder, std::error_code(errno, std::generic_category()));
}

void CopyIfMissing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // skip_existing leaves a file that is already there untouched, and reports no error for it.
  fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
  if (ec) Fail("Cannot copy " + from.string() + " to", to, ec);
}

// Copies `from` to `to` so that `to` appears whole or not at all, and never
// replaces a file that is there.
void CopyWhole(const fs::path& from, const fs::path& to) {
  std::string partName = ".";
  // The part file is hidden and carries the process id. For "TEST.dbf" in process 42 it is
  // ".TEST.dbf.part42", so two processes seeding at the same time do not share it.
  partName.append(to.filename().string()).append(".part").append(std::to_string(::getpid()));
  const fs::path part = to.parent_path() / partName;
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    const std::error_code copyError = ec;
    fs::remove(part, ec);
    Fail("Cannot copy " + from.string() + " to", to, copyError);
  }
  // link fails with EEXIST instead of replacing `to`. A table that appeared in the meantime is
  // therefore kept, and the part file is removed.
  if (::link(part.c_str(), to.c_str()) == 0 || errno == EEXIST) {
    fs::remove(part, ec);
    return;
  }
  // A file system without hard links: a rename, right after the check.
  const int err = errno;
  // link's errno was saved first because exists and rename may change errno. If the rename fails
  // but some file is at `to`, the call still succeeds.
  if (!fs::exists(to, ec) && ::rename(part.c_str(), to.c_str()) == 0) return;
  fs::remove(part, ec);
  if (!fs::exists(to, ec))
    Fail("Cannot copy " + from.string() + " to", to, std::error_code(err, std::generic_category()));
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  std::string pictures;
  bool options = true;
  // Options and operands may be mixed. "t.dbf --help" still yields Help, because the first
  // deciding option returns at once.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", arguments such as "--x" and "-" are kept as operands.
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.starts_with("--")) {
      CommandLine r = LongOptionOf(arg);
      if (r.action != CommandLine::Action::Run) return r;
      // The only option with a value: --pictures DIR.
      if (r.unknownOption && i + 1 == args.size()) return Error("option '--pictures' requires an argument");
      // "--pictures DIR" takes the next argument even when it starts with '-', since i is advanced
      // past it; "--pictures=DIR" takes the attached value.
      pictures = r.unknownOption ? args[++i] : r.table;
      if (pictures.empty()) return Error("the picture folder is empty");
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return Error("unrecognized option '" + arg + "'", true);
    } else {
      operands.push_back(arg);
    }
  }
  CommandLine r;
  r.pictures = pictures;
  // A database URI may hold a password: no message repeats it.
  auto shown = [](const std::string& operand) { return IsDatabaseUri(operand) ? "(a database URI)" : operand; };
  if (!operands.empty() && IsDatabaseUri(operands[0])) {
    if (operands.size() < 2) return Error("missing TABLE after the database URI");
    if (operands.size() > 2) return Error("extra operand '" + shown(operands[2]) + "'");
    if (operands[1].empty()) return Error("the table name is empty");
    r.database = operands[0];
    r.table = operands[1];
    return r;
  }
  if (operands.size() > 1) return Error("extra operand '" + shown(operands[1]) + "'");
  if (!operands.empty()) {
    if (operands[0].empty()) return Error("the table name is empty");
    r.table = operands[0];
  }
  return r;
}

std::string HelpText(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]... [TABLE]\n"
         "  or:  " +
         program +
         " [OPTION]... postgresql://[USER@]HOST[:PORT]/DBNAME TABLE\n"
         "Browse a dBASE table, or a table on a PostgreSQL server, and show the\n"
         "pictures that its fields PICT1 and PICT2 name, in ten tiles that follow the\n"
         "current record.\n"
         "\n"
         "TABLE is a dBASE table file (.dbf) of any name. Its folder is where the\n"
         "pictures are looked up at start. Without TABLE, the program opens TEST.dbf\n"
         "beside its executable; an installed program opens TEST.dbf in\n"
         "$XDG_DATA_HOME/picturetable (by default ~/.local/share/picturetable),\n"
         "copying the sample table and pictures there when it is not there yet.\n"
         "\n"
         "After a postgresql:// or postgres:// URI, TABLE is a table of that database,\n"
         "optionally as SCHEMA.TABLE; its rows are shown in the order of its primary\n"
         "key (a table without one opens read-only). The URI takes everything libpq\n"
         "takes: query parameters such as sslmode and service, the PGHOST, PGUSER,\n"
         "PGDATABASE and PGSERVICE variables, and passwords from ~/.pgpass; so\n"
         "postgresql:///catalogue opens the database catalogue over the local socket.\n"
         "Keep passwords in ~/.pgpass or a service file, not on the command line,\n"
         "where other users can see them. Pictures are looked up in the working\n"
         "folder at start.\n"
         "\n"
         "      --pictures=DIR  look the pictures up in DIR at start\n"
         "      --help          display this help and exit\n"
         "      --version       output version information and exit\n"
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
  return program + ": " + error + " (usage: " + program + " [--pictures=DIR] [TABLE | URI TABLE]; see --help)\n";
}

std::string AbsolutePath(const std::string& path) {
  const fs::path p = fs::absolute(path);
  std::error_code ec;
  // Only the folder is canonicalized. When the folder does not exist, canonical fails and the
  // lexical form is used, so "x/../t.dbf" still becomes "<cwd>/t.dbf".
  fs::path folder = fs::canonical(p.parent_path(), ec);
  if (ec) folder = p.parent_path().lexically_normal();
  std::string out = folder.string();
  // The root already ends in '/', so the slash is not doubled: "/t.dbf" stays "/t.dbf".
  if (out.empty() || out.back() != '/') out += '/';
  return out + p.filename().string();
}

std::string InstalledSamples(const std::string& exeFolder, const std::string& tableName) {
  // For an executable folder "/usr/bin", the samples folder is "/usr/share/picturetable/samples".
  // A trailing '/' on exeFolder would make parent_path return "/usr/bin" instead.
  const fs::path samples = fs::path(exeFolder).parent_path() / "share" / "picturetable" / "samples";
  // An empty answer from ResolveCase is taken to mean the table is not there.
  if (paths::ResolveCase((samples / tableName).string()).empty()) return {};
  return samples.string();
}

std::string DataFolder(const char* xdgDataHome, const char* home) {
  // Only an absolute XDG_DATA_HOME counts. A relative or empty value falls through to HOME.
  if (xdgDataHome && xdgDataHome[0] == '/') return (fs::path(xdgDataHome) / "picturetable").lexically_normal().string();
  std::string base = home && home[0] == '/' ? home : "";
  if (base.empty()) {
    // getpwuid is the last resort when HOME is unset or relative, and its home folder must be
    // absolute as well.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') base = pw->pw_dir;
  }
  if (base.empty()) throw std::runtime_error("Cannot find the home folder for the data folder");
  return (fs::path(base) / ".local" / "share" / "picturetable").lexically_normal().string();
}

std::string DataFolder() { return DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

void SeedDataFolder(const std::string& samples, const std::string& dataFolder, const std::string& tableName) {
  const fs::path data(dataFolder);
  // A table already there, by the case rule, means an earlier seed finished, since the table is
  // copied last. Nothing is checked or copied in that case.
  if (!paths::ResolveCase((data / tableName).string()).empty()) return;
  MakeFolders(data);
  std::vector<fs::path> files;
  std::error_code ec;
  // An error from the iterator ends the loop and is reported after it. Only regular files are
  // collected; subfolders are not copied.
  for (fs::directory_iterator it(samples, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) Fail("Cannot read the folder", samples, ec);
  // Sorting gives a fixed copy order that does not depend on the order in which the directory
  // lists its entries.
  std::sort(files.begin(), files.end());
  const fs::path* table = nullptr;
  for (const fs::path& f : files) {
    // The table, matched by its exact file name, is held back and copied after every other file.
    if (f.filename() == tableName)
      table = &f;
    else
      CopyIfMissing(f, data / f.filename());
  }
  // CopyWhole makes the table appear only once it is complete. When the samples hold no such
  // table, nothing more is done and no error is raised.
  if (table) CopyWhole(*table, data / tableName);
}

}  // namespace startup
