#pragma once
// File access shared by the table and its memo: positioned reads and writes
// that retry after interruptions, and the errors that name the file.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dbf {

// Reads exactly `n` bytes at `off`, or fewer at the end of the file. Returns
// the count read; -1 on an error (errno set).
ssize_t ReadAt(int fd, void* buf, size_t n, off_t off);
// Writes all `n` bytes at `off`; false on an error (errno set).
bool WriteAt(int fd, const void* buf, size_t n, off_t off);

// The table's path without its extension: the memo and the .cpg file are
// found by adding theirs.
std::string TableBase(const std::string& path);

// The file beside the table with the extension `ext` (".dbt", ".cpg"), found
// by the case rule of core/casepath.h: the name as written, else the one
// entry that equals it ignoring case. Empty when there is none.
std::string SideFile(const std::string& tablePath, const std::string& ext);

// "File: <path>", the first detail line of every error.
std::string FileDetail(const std::string& path);

// Throws the engine's error: `text`, then the file, then `more`.
[[noreturn]] void Fail(const std::string& path, const std::string& text, std::vector<std::string> more = {});
// As Fail, with the system's message for errno as the last detail.
[[noreturn]] void SysFail(const std::string& path, const std::string& text);

}  // namespace dbf
