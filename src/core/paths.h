#pragma once
// Folder part and bare file name of a path, and the file existence test.
//
// Two rule sets exist. The host's (posix on Linux) is what the program uses;
// the other is compiled and tested too, because tables written elsewhere
// carry such paths and the rules must stay exact.

#include <string>
#include <string_view>

namespace paths {

namespace posix {
// Separator '/'. The folder part runs up to the last '/', and drops it unless
// it is the first character (the root keeps it) or another '/' precedes it.
std::string FolderPart(std::string_view path);
// Everything after the last '/', or the whole path when there is none.
std::string BareFileName(std::string_view path);
}  // namespace posix

namespace windows {
// Separators '\' and ':'. The folder part runs up to and including the last
// separator; a final '\' is dropped unless a ':' or another '\' precedes it.
// Works on UTF-8, where no byte of a multi-byte character is a separator.
std::string FolderPart(std::string_view path);
std::string BareFileName(std::string_view path);
}  // namespace windows

#ifdef _WIN32
namespace host = windows;
inline constexpr char kSeparator = '\\';
#else
namespace host = posix;
inline constexpr char kSeparator = '/';
#endif

inline std::string FolderPart(std::string_view path) { return host::FolderPart(path); }
inline std::string BareFileName(std::string_view path) { return host::BareFileName(path); }

// True when `path`, taken literally (no wildcards), names a regular file,
// following symbolic links. The file's dates do not matter.
bool FileExists(const std::string& path);

// Full path of the running executable.
std::string ExecutablePath();
// Makes ExecutablePath() answer `path` instead (empty: the real one again).
// For tests, which cannot place their executable beside each table.
void OverrideExecutablePathForTesting(const std::string& path);

}  // namespace paths
