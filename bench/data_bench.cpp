// The data layer as the grid and the stepper use it, on a generated table of
// 1,000,000 records: open, a full scan (First, then Next to the end, reading
// PICT1 and PICT2 as strings), and 10,000 random moves; then the same table
// exported by `ogr2ogr -f CSV`, printed as a ratio; and the live view's poll
// when nothing changed. Prints figures only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench_tables.h"
#include "data/db.h"

namespace {
double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main() {
  const std::string path = bench::MakeTable(1000000);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const std::string name = std::filesystem::path(path).filename().string();

  TTable table(nullptr);
  table.SetName("Table1");
  table.SetDatabaseName(folder);
  table.SetTableName(name);
  auto t0 = std::chrono::steady_clock::now();
  table.Open();
  double open = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  long records = 0;
  TField* pict1 = table.FieldByName("PICT1");
  TField* pict2 = table.FieldByName("PICT2");
  for (table.First(); !table.Eof(); table.Next()) {
    bytes += pict1->AsString().size() + pict2->AsString().size();
    ++records;
  }
  double scan = Seconds(t0);

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> row(1, table.RecordCount());
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    table.SetRecNo(row(rng));
    bytes += pict1->AsString().size();
  }
  double moves = Seconds(t0);

  // The live view's once-a-second poll when no other program changed
  // anything: the header and the rows held are read again and compared.
  table.SetRecNo(table.RecordCount() / 2);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) table.PollChanges();
  double polls = Seconds(t0);

  std::printf("open (deletion flags read once):          %8.1f ms  (%d live records)\n", open * 1e3,
              table.RecordCount());
  std::printf("full scan, First..Next reading 2 fields:  %8.1f ms  (%ld records, %zu bytes)\n", scan * 1e3, records,
              bytes);
  std::printf("10,000 random moves:                      %8.1f ms\n", moves * 1e3);
  std::printf("live-view poll, nothing changed:          %8.1f us each (once a second while browsing)\n", polls * 1e3);

  {
    // The same records with no code-page mark: the first value read is where
    // the engine settles the table's code page.
    const std::string plain = bench::MakeTable(1000000, 0);
    TTable unmarked(nullptr);
    unmarked.SetName("Table2");
    unmarked.SetDatabaseName(folder);
    unmarked.SetTableName(std::filesystem::path(plain).filename().string());
    t0 = std::chrono::steady_clock::now();
    unmarked.Open();
    bytes += unmarked.FieldByName("PICT1")->AsString().size();
    std::printf("no code-page mark: open + first value:    %8.1f ms\n", Seconds(t0) * 1e3);
  }

  const std::string csv = folder + "/data_scan.csv";
  std::filesystem::remove(csv);
  t0 = std::chrono::steady_clock::now();
  int rc = std::system(("ogr2ogr -f CSV " + csv + " " + path + " >/dev/null 2>&1").c_str());
  double ogr = Seconds(t0);
  std::filesystem::remove(csv);
  if (rc != 0) {
    std::printf("ogr2ogr failed or is missing: no comparison\n");
    return 0;
  }
  std::printf("ogr2ogr -f CSV of the same file:          %8.1f ms\n", ogr * 1e3);
  std::printf("ogr2ogr / (open + full scan):             %8.1fx  (target: at least 5x)\n", ogr / (open + scan));
  return 0;
}
