#pragma once
// What the program opens at start: the command line, the user's data folder
// and the installed samples. Plain C++ and POSIX, no Qt, so that the command
// line can be answered before any display is opened.

#include <string>
#include <vector>

namespace startup {

// ------------------------------------------------------------ command line
//
//   picturetable [OPTION]... [TABLE]
//   picturetable [OPTION]... postgresql://[user@]host[:port]/dbname TABLE
//
// GNU rules: options and the operand may come in any order, "--" ends the
// options, a long option may be shortened while it stays unambiguous, and a
// lone "-" is an operand.

struct CommandLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  std::string table;  // the TABLE operand; empty when none was given
  // The database URI (postgresql:// or postgres://) that TABLE is in;
  // empty for a dBASE table.
  std::string database;
  // --pictures DIR: the folder the picture box starts with, as written;
  // empty when not given.
  std::string pictures;
  std::string error;  // UsageError: what was wrong, e.g. "unrecognized option '--x'"
  // The error is an option this parser does not know. It may belong to the
  // toolkit, which takes its own options out of the command line when it
  // starts; parse what is left again then.
  bool unknownOption = false;
};

// `args` without the program name. Stops at the first option that decides
// the outcome (--help, --version, an unknown or malformed option).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Texts for --help and --version, and the one-line usage error (each ends
// with a newline). `program` is the name the program was started by.
std::string HelpText(const std::string& program);
std::string VersionText(const std::string& program, const std::string& version);
std::string UsageErrorText(const std::string& program, const std::string& error);

// ------------------------------------------------------------ where the table is

// `path` made absolute against the working folder. Its folder is resolved as
// the system resolves it (symbolic links, "." and ".."); the last component
// is kept as written, so a table that is a symbolic link keeps its own folder.
std::string AbsolutePath(const std::string& path);

// The samples of an installed program: `<exe folder>/../share/picturetable/samples`
// when that folder holds `tableName`; otherwise an empty string (a build
// folder, or a copy of the executable anywhere).
std::string InstalledSamples(const std::string& exeFolder, const std::string& tableName);

// The user's data folder for the program: $XDG_DATA_HOME/picturetable, or
// $HOME/.local/share/picturetable when XDG_DATA_HOME is unset, empty or not
// absolute (as the XDG base directory rules say). `xdgDataHome` and `home`
// are the variables' values (nullptr when unset); without a usable HOME the
// password database's home folder is used. Throws std::runtime_error when
// there is no home folder at all.
std::string DataFolder(const char* xdgDataHome, const char* home);
// The same, from the environment.
std::string DataFolder();

// Fills `dataFolder` from `samples` unless `tableName` is already there (by
// the case rule of casepath.h): creates the folder (mode 0700 for each level
// it creates), copies every file of `samples` that the folder lacks, and the
// table last, so that a table that is there is complete. Never replaces a
// file. Throws std::runtime_error naming the file or folder on failure.
void SeedDataFolder(const std::string& samples, const std::string& dataFolder, const std::string& tableName);

}  // namespace startup
