/*
 * Splits a path into its folder part and bare file name under either the posix or the windows
 * rules, tests whether a path names a regular file, and finds the running executable.
 * ExecutablePath checks a static override first, which tests set and clear.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace paths {

namespace posix {
std::string FolderPart(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {};
  // Examples: "/a" gives "/", "a//b" gives "a//", and "a/b" gives "a".
  bool keep = i == 0 || path[i - 1] == '/';
  return std::string(path.substr(0, keep ? i + 1 : i));
}

std::string BareFileName(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}
}  // namespace posix

namespace windows {
static size_t LastSeparator(std::string_view path) { return path.find_last_of("\\:"); }

std::string FolderPart(std::string_view path) {
  size_t i = LastSeparator(path);
  if (i == std::string_view::npos) return {};
  // Examples: "C:\x" keeps the backslash and gives "C:\", "C:x" gives "C:", and "a\b" gives "a".
  bool drop = path[i] == '\\' && !(i > 0 && (path[i - 1] == ':' || path[i - 1] == '\\'));
  return std::string(path.substr(0, drop ? i : i + 1));
}

std::string BareFileName(std::string_view path) {
  size_t i = LastSeparator(path);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}
}  // namespace windows

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static std::string& ExecutableOverride() {
  static std::string path;
  return path;
}

void OverrideExecutablePathForTesting(const std::string& path) { ExecutableOverride() = path; }

std::string ExecutablePath() {
  if (!ExecutableOverride().empty()) return ExecutableOverride();
  std::vector<char> buf(4096);
  for (;;) {
    // readlink writes no terminator and truncates silently. A result that fills the whole buffer
    // may therefore be cut, so the buffer doubles and the read is tried again.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace paths
