#pragma once
// The memo file beside a table: dBASE III/IV (.dbt) or FoxPro (.fpt). Gives
// the stored bytes of a memo by its block number; the table converts them.

#include <cstdint>
#include <string>

namespace dbf {

class MemoFile {
 public:
  MemoFile() = default;
  MemoFile(const MemoFile&) = delete;
  MemoFile& operator=(const MemoFile&) = delete;
  ~MemoFile();

  // Opens the memo of the table at `tablePath` (a FoxPro table's .fpt, any
  // other's .dbt) and reads its block size. Throws when it is missing or
  // cannot be read.
  void Open(const std::string& tablePath, bool foxPro, uint8_t version);

  // The bytes of the memo at `block` (at most 16 MiB); empty for block 0 or
  // when no memo file is open. Throws when the block lies past the end.
  // `field` names the field in the error.
  std::string Text(uint32_t block, const std::string& field) const;

 private:
  enum class Kind { None, Dbt, Fpt };
  std::string FTablePath;
  Kind FKind = Kind::None;
  int FFd = -1;
  std::string FPath;
  uint32_t FBlockSize = 512;
};

}  // namespace dbf
