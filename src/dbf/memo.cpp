/*
 * Opens a table's memo file and reads memo texts by block number. Open must run first: it picks
 * .fpt for FoxPro or .dbt otherwise, resolves the name's letter case, checks for a regular file
 * and reads the block size from the first 32 bytes. Text then handles three layouts: FoxPro blocks
 * with a big-endian length, dBASE IV blocks marked FF FF 08 00 with a little-endian length, and
 * dBASE III text ending at 0x1A. Every memo text is capped at kMemoCap bytes, and a pointer past
 * the end of the file throws.
 */
#include "dbf/memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/bytes.h"
#include "dbf/files.h"

namespace dbf {
namespace {
constexpr size_t kMemoCap = 16 * 1024 * 1024;  // longest memo text shown
}  // namespace

MemoFile::~MemoFile() {
  if (FFd >= 0) ::close(FFd);
}

void MemoFile::Open(const std::string& tablePath, bool foxPro, uint8_t version) {
  FTablePath = tablePath;
  const bool fox = foxPro;
  const std::string expected = TableBase(tablePath) + (fox ? ".fpt" : ".dbt");
  // The memo in any letter case, as a table from a case-blind system names it.
  const std::string found = SideFile(tablePath, fox ? ".fpt" : ".dbt");
  if (found.empty()) Fail(FTablePath, "Memo file is missing", {"Expected: " + expected});
  FFd = ::open(found.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (FFd < 0 && errno == ENOENT) Fail(FTablePath, "Memo file is missing", {"Expected: " + expected});
  if (FFd < 0)
    Fail(FTablePath, "Cannot open the memo file",
         {"Memo file: " + found, std::string("System error: ") + std::strerror(errno)});
  FPath = found;
  struct stat st;
  if (::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode))
    Fail(FTablePath, "Cannot open the memo file", {"Memo file: " + FPath});
  FKind = fox ? Kind::Fpt : Kind::Dbt;
  uint8_t h[32] = {};
  ssize_t n = ReadAt(FFd, h, sizeof h, 0);
  if (n < 0) SysFail(FTablePath, "Cannot read the memo file");
  if (fox) {
    // FoxPro keeps the block size big-endian in bytes 6-7; zero means 64.
    FBlockSize = (uint32_t(h[6]) << 8) | h[7];
    if (FBlockSize == 0) FBlockSize = 64;
  } else {
    FBlockSize = 512;
    // Version 0x83 always uses 512; others take a nonzero 16-bit size at byte 20 when the header
    // is long enough.
    if (version != 0x83 && n >= 22) {
      uint16_t bs = bytes::LoadLe16(h + 20);
      if (bs != 0) FBlockSize = bs;
    }
  }
}

std::string MemoFile::Text(uint32_t block, const std::string& field) const {
  if (block == 0 || FFd < 0) return "";
  struct stat st;
  // The size is taken on each call, so a memo file that grew since Open is still read in full.
  if (::fstat(FFd, &st) != 0) SysFail(FTablePath, "Cannot read the memo file");
  // Block 3 with 512-byte blocks starts at byte 1536.
  const off_t off = off_t(block) * FBlockSize;
  auto past = [&]() {
    Fail(FPath, "Table is damaged: a memo pointer is past the end of the memo file",
         {"Field: " + field, "Block: " + std::to_string(block)});
  };
  if (off >= st.st_size) past();
  std::string out;
  if (FKind == Kind::Fpt) {
    uint8_t h[8];
    if (ReadAt(FFd, h, 8, off) != 8) past();
    uint32_t len = bytes::LoadBe32(h + 4);
    // The stated length must fit in the file even though at most kMemoCap bytes of it are read.
    if (off + 8 + off_t(len) > st.st_size) past();
    out.resize(std::min<size_t>(len, kMemoCap));
    if (ReadAt(FFd, out.data(), out.size(), off + 8) != ssize_t(out.size())) past();
    return out;
  }
  uint8_t h[8];
  ssize_t got = ReadAt(FFd, h, 8, off);
  if (got == 8 && h[0] == 0xFF && h[1] == 0xFF && h[2] == 0x08 && h[3] == 0x00) {
    // dBASE IV block: its length includes the 8-byte block header.
    uint32_t len = bytes::LoadLe32(h + 4);
    // The stored length includes the 8-byte header, so it is never below 8.
    if (len < 8 || off + off_t(len) > st.st_size) past();
    out.resize(std::min<size_t>(len - 8, kMemoCap));
    if (ReadAt(FFd, out.data(), out.size(), off + 8) != ssize_t(out.size())) past();
    return out;
  }
  // dBASE III: text runs to the first 0x1A.
  char buf[4096];
  off_t pos = off;
  while (out.size() < kMemoCap) {
    ssize_t r = ReadAt(FFd, buf, sizeof buf, pos);
    // An error or the end of the file ends the text without a 0x1A.
    if (r <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(buf, 0x1A, size_t(r)));
    if (end) {
      out.append(buf, size_t(end - buf));
      break;
    }
    out.append(buf, size_t(r));
    pos += r;
  }
  // The last chunk can overshoot the cap by up to 4095 bytes, so the text is cut back to it.
  if (out.size() > kMemoCap) out.resize(kMemoCap);
  return out;
}

}  // namespace dbf
