/*
 * Gives the table and memo code positioned reads and writes that retry after EINTR, finds
 * companion files by the table's base name, and throws the engine's error with the file as the
 * first detail line.
 */
#include "dbf/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/casepath.h"
#include "core/errors.h"

namespace dbf {

ssize_t ReadAt(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off + off_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: the short count is returned, not an error.
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

bool WriteAt(int fd, const void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off + off_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(r);
  }
  return true;
}

std::string TableBase(const std::string& path) {
  std::string base = path;
  size_t dot = base.find_last_of('.');
  size_t slash = base.find_last_of('/');
  // Only a dot in the last path component is an extension: "/data/x.dir/table" is kept whole,
  // "/data/t.dbf" becomes "/data/t".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return base;
}

std::string SideFile(const std::string& tablePath, const std::string& ext) {
  return paths::ResolveCase(TableBase(tablePath) + ext);
}

std::string FileDetail(const std::string& path) { return "File: " + path; }

void Fail(const std::string& path, const std::string& text, std::vector<std::string> more) {
  std::vector<std::string> details{FileDetail(path)};
  for (auto& m : more) details.push_back(std::move(m));
  throw EDBEngineError(text, std::move(details));
}

void SysFail(const std::string& path, const std::string& text) {
  // errno is saved before building the message, which could change it.
  int e = errno;
  Fail(path, text, {std::string("System error: ") + std::strerror(e)});
}

}  // namespace dbf
