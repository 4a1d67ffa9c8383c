#pragma once
// Helpers shared by the engine's tests: a scratch folder, fixture copies,
// raw header edits and reading a whole table as text.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "support/command.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace dbftest {

namespace fs = std::filesystem;

inline std::string FixturePath(const std::string& name) { return std::string(PT_FIXTURES) + "/dbf/" + name; }

// A scratch folder removed when the test ends.
class ScratchDir : public ptest::TempDir {
 public:
  ScratchDir() : ptest::TempDir("pt_dbf") {}

  // Copies a fixture table with its memo and code page files; returns the
  // path of the copied .dbf.
  std::string Copy(const std::string& fixture) const {
    std::string stem = fixture.substr(0, fixture.rfind('.'));
    for (const char* ext : {".dbf", ".dbt", ".fpt", ".cpg"}) {
      fs::path from = FixturePath(stem + ext);
      if (fs::exists(from)) fs::copy_file(from, File(stem + ext), fs::copy_options::overwrite_existing);
    }
    return File(stem + ".dbf");
  }
};

using ptest::ReadFile;
using ptest::WriteFile;

// Every live record as its fields' text.
inline std::vector<std::vector<std::string>> LiveRows(const dbf::Table& t) {
  std::vector<std::vector<std::string>> rows;
  for (uint32_t rec : t.LiveRecords()) {
    std::string r = t.ReadRecord(rec);
    std::vector<std::string> row;
    for (size_t f = 0; f < t.Fields().size(); ++f) row.push_back(t.FieldText(r, int(f)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The names in a folder, sorted: what a step left on disk.
inline std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using ptest::CommandOutput;

inline bool HaveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline uint32_t HeaderCount(const std::string& bytes) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(bytes[i])); };
  return b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24);
}

}  // namespace dbftest

namespace dbftest {

// Builds table bytes for the formats no Debian tool writes (dBASE IV memo,
// dBASE 7). Field descriptors as the published layouts give them.
struct FieldSpec {
  std::string name;
  char type;
  int length;
  int decimals = 0;
};

inline std::string BuildTable(uint8_t version, const std::vector<FieldSpec>& fields,
                              const std::vector<std::string>& records, uint8_t languageDriver = 0,
                              const std::string& driverName = "") {
  const bool v7 = version == 0x04 || version == 0x8C;
  const size_t first = v7 ? 68 : 32, size = v7 ? 48 : 32, nameLen = v7 ? 32 : 11;
  int recLen = 1;
  for (const auto& f : fields) recLen += f.type == 'C' && !v7 ? f.length + 256 * f.decimals : f.length;
  const size_t headerLen = first + size * fields.size() + 1;
  std::string b(headerLen, '\0');
  b[0] = char(version);
  b[1] = 124, b[2] = 5, b[3] = 17;
  for (int i = 0; i < 4; ++i) b[4 + i] = char((records.size() >> (8 * i)) & 0xFF);
  b[8] = char(headerLen & 0xFF), b[9] = char(headerLen >> 8);
  b[10] = char(recLen & 0xFF), b[11] = char(recLen >> 8);
  b[29] = char(languageDriver);
  if (v7) b.replace(32, driverName.size(), driverName);
  size_t p = first;
  for (const auto& f : fields) {
    b.replace(p, std::min(f.name.size(), nameLen), f.name.substr(0, nameLen));
    b[p + nameLen] = f.type;
    b[p + nameLen + (v7 ? 1 : 5)] = char(f.length);
    b[p + nameLen + (v7 ? 2 : 6)] = char(f.decimals);
    p += size;
  }
  b[p] = 0x0D;
  for (const auto& r : records) b += r;
  b += '\x1A';
  return b;
}

}  // namespace dbftest
