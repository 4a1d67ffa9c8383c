#pragma once
// A generated dBASE III table of any size, shared by the benchmarks:
// PICT1 C(20), PICT2 C(20), NAME C(30), NUM N(10), DAY D; every 97th record
// is marked deleted. Written once into /tmp/pt_dbf_bench and kept. The
// language driver byte says Windows-1252 unless the caller asks for another
// (0: a table with no code-page mark).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

inline const std::string kFolder = "/tmp/pt_dbf_bench";

// Writes a dBASE III table: PICT1 C(20), PICT2 C(20), NAME C(30), NUM N(10), DAY D.
inline std::string MakeTable(uint32_t records, uint8_t languageDriver = 0x57) {
  const std::string path = kFolder + "/bench_" + std::to_string(records) +
                           (languageDriver == 0x57 ? std::string() : "_ld" + std::to_string(languageDriver)) + ".dbf";
  struct Field {
    const char* name;
    char type;
    int length;
  } fields[] = {{"PICT1", 'C', 20}, {"PICT2", 'C', 20}, {"NAME", 'C', 30}, {"NUM", 'N', 10}, {"DAY", 'D', 8}};
  const int nFields = 5;
  const int recLen = 1 + 20 + 20 + 30 + 10 + 8;
  const int headerLen = 32 + 32 * nFields + 1;
  const uintmax_t size = uintmax_t(headerLen) + uintmax_t(records) * recLen + 1;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == size) return path;
  std::filesystem::create_directories(kFolder);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string head(32, '\0');
  head[0] = 0x03;
  head[1] = 126, head[2] = 1, head[3] = 1;
  for (int i = 0; i < 4; ++i) head[4 + i] = char((records >> (8 * i)) & 0xFF);
  head[8] = char(headerLen & 0xFF), head[9] = char(headerLen >> 8);
  head[10] = char(recLen & 0xFF), head[11] = char(recLen >> 8);
  head[29] = char(languageDriver);
  out << head;
  for (const auto& f : fields) {
    std::string d(32, '\0');
    std::copy(f.name, f.name + std::char_traits<char>::length(f.name), d.begin());
    d[11] = f.type;
    d[16] = char(f.length);
    out << d;
  }
  out << '\x0D';
  char rec[256];  // roomier than a record, so that no field can be cut
  for (uint32_t i = 0; i < records; ++i) {
    char pict1[24], pict2[24], name[32];
    std::snprintf(pict1, sizeof pict1, "p%u.bmp", i);
    std::snprintf(pict2, sizeof pict2, "q%u.jpg", i % 1000);
    std::snprintf(name, sizeof name, "Record number %u", i);
    std::snprintf(rec, sizeof rec, "%c%-20s%-20s%-30s%10u%04u%02u%02u", i % 97 == 0 ? '*' : ' ', pict1, pict2, name, i,
                  1990 + i % 30, 1 + i % 12, 1 + i % 28);
    out.write(rec, recLen);
  }
  out << '\x1A';
  return path;
}

}  // namespace bench
