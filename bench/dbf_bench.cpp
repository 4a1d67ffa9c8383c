// Figures for the dBASE engine on a generated table of 1,000,000 records
// (and one of 1,000, to show that opening does not grow with the table
// beyond reading the deletion flags). The tables are written once into
// /tmp/pt_dbf_bench and kept for later runs.
//
// After the Google Benchmark figures, the program times one full scan by the
// engine and one `ogr2ogr -f CSV` of the same file and prints the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench_tables.h"
#include "dbf/dbf.h"

namespace {

using bench::kFolder;
using bench::MakeTable;

const std::string& Big() {
  static const std::string p = MakeTable(1000000);
  return p;
}

void BM_Open(benchmark::State& state) {
  const std::string path = MakeTable(uint32_t(state.range(0)));
  for (auto _ : state) {
    auto t = dbf::Table::Open(path);
    benchmark::DoNotOptimize(t->RecordCount());
  }
}
BENCHMARK(BM_Open)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Opening as the data layer does it: open, then the deletion flags once.
void BM_OpenAndLiveRecords(benchmark::State& state) {
  const std::string path = MakeTable(uint32_t(state.range(0)));
  for (auto _ : state) {
    auto t = dbf::Table::Open(path);
    benchmark::DoNotOptimize(t->LiveRecords().size());
  }
}
BENCHMARK(BM_OpenAndLiveRecords)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Open, then the first record's name as the grid's first row shows it. With
// no code-page mark (arg 0) the first text read is where the engine settles
// the table's code page.
void BM_OpenAndFirstText(benchmark::State& state) {
  const std::string path = MakeTable(1000000, uint8_t(state.range(0)));
  for (auto _ : state) {
    auto t = dbf::Table::Open(path);
    const auto live = t->LiveRecords();
    benchmark::DoNotOptimize(t->FieldText(t->ReadRecord(live.front()), t->FieldIndex("NAME")));
  }
}
BENCHMARK(BM_OpenAndFirstText)->Arg(0x57)->Arg(0)->Unit(benchmark::kMillisecond);

size_t Scan(const dbf::Table& t, const std::vector<uint32_t>& live) {
  const int pict1 = t.FieldIndex("PICT1"), num = t.FieldIndex("NUM");
  size_t bytes = 0;
  for (uint32_t rec : live) {
    std::string r = t.ReadRecord(rec);
    bytes += t.FieldText(r, pict1).size() + t.FieldText(r, num).size();
  }
  return bytes;
}

void BM_FullScanTwoFields(benchmark::State& state) {
  auto t = dbf::Table::Open(Big());
  const auto live = t->LiveRecords();
  for (auto _ : state) {
    t->Refresh();  // start cold in the engine's buffer
    benchmark::DoNotOptimize(Scan(*t, live));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(live.size()));
}
BENCHMARK(BM_FullScanTwoFields)->Unit(benchmark::kMillisecond);

void BM_RandomReads10000(benchmark::State& state) {
  auto t = dbf::Table::Open(Big());
  const auto live = t->LiveRecords();
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, live.size() - 1);
  const int pict1 = t->FieldIndex("PICT1");
  for (auto _ : state) {
    t->Refresh();
    size_t bytes = 0;
    for (int i = 0; i < 10000; ++i) bytes += t->FieldText(t->ReadRecord(live[pick(rng)]), pict1).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RandomReads10000)->Unit(benchmark::kMillisecond);

double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The same full scan by a third-party reader, on the same file.
  const std::string& path = Big();
  const double ours = Seconds([&] {
    auto t = dbf::Table::Open(path);
    auto live = t->LiveRecords();
    benchmark::DoNotOptimize(Scan(*t, live));
  });
  std::printf("\nOpen + deletion flags + full scan of two fields, 1,000,000 records: %.3f s\n", ours);
  if (std::system("command -v ogr2ogr >/dev/null 2>&1") != 0) {
    std::printf("ogr2ogr is not installed: no comparison\n");
    return 0;
  }
  const std::string csv = kFolder + "/scan.csv";
  std::filesystem::remove(csv);
  int rc = 0;
  const double ogr =
      Seconds([&] { rc = std::system(("ogr2ogr -f CSV " + csv + " " + path + " >/dev/null 2>&1").c_str()); });
  std::filesystem::remove(csv);
  std::printf("ogr2ogr -f CSV of the same file:                                  %.3f s%s\n", ogr,
              rc == 0 ? "" : " (ogr2ogr failed)");
  std::printf("ogr2ogr time / engine time:                                       %.1fx\n", ogr / ours);
  return 0;
}
