// Feeds arbitrary bytes to the dBASE engine as a table file and reads every
// record and field. The input's first byte chooses whether a memo file (the
// rest of the input, from its middle on) sits beside the table.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "dbf/dbf.h"

namespace {

std::string Folder() {
  // Memory-backed when the system has it: the engine reads real files.
  static std::string folder = [] {
    char shm[] = "/dev/shm/pt_dbf_fuzz_XXXXXX";
    char tmp[] = "/tmp/pt_dbf_fuzz_XXXXXX";
    char* p = mkdtemp(shm);
    if (!p) p = mkdtemp(tmp);
    if (!p) std::abort();
    return std::string(p);
  }();
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string table = Folder() + "/t.dbf";
  for (const char* ext : {"/t.dbt", "/t.fpt"}) ::unlink((Folder() + ext).c_str());
  // A table whose version says it has a memo gets the tail of the input as
  // its memo file when the input is long enough.
  size_t tableSize = size;
  if (size > 64 && (data[0] == 0x83 || data[0] == 0x8B || data[0] == 0x30 || data[0] == 0xF5 || data[0] == 0x8C)) {
    tableSize = size / 2;
    const char* ext = (data[0] == 0x30 || data[0] == 0xF5) ? "/t.fpt" : "/t.dbt";
    Put(Folder() + ext, data + tableSize, size - tableSize);
  }
  Put(table, data, tableSize);
  try {
    auto t = dbf::Table::Open(table);
    auto live = t->LiveRecords();
    (void)live;
    uint32_t n = t->RecordCount();
    for (uint32_t rec = 0; rec < n && rec < 4096; ++rec) {
      std::string r = t->ReadRecord(rec);
      for (size_t f = 0; f < t->Fields().size(); ++f) {
        try {
          t->FieldText(r, int(f));
          t->FieldIsNull(r, int(f));
          if (t->Fields()[f].editable) {
            std::string copy = r;
            try {
              t->SetFieldText(copy, int(f), t->FieldText(r, int(f)));
            } catch (const EDBEngineError&) {
            }
          }
        } catch (const EDBEngineError&) {
        }
      }
    }
  } catch (const EDBEngineError&) {
  }
  return 0;
}
