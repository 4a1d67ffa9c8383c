// Finding, filtering and sorting in the dBASE engine on the generated table
// of 1,000,000 records (bench_tables.h): a sort on a character field beside
// GNU sort of the same column extracted to a file (same run, same
// LC_COLLATE; each the median of three runs, the sort with its peak memory),
// a sort on a number, filters, a find that scans the whole table, and the
// heap each view keeps per record; before them open and Last without a
// view, the figures that must not change. Prints figures only.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_tables.h"
#include "data/engine.h"

namespace {

double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The process's resident memory, and its peak since the last reset.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}
long ResetPeakKb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKb("VmRSS:");
}
long PeakKb() { return StatusKb("VmHWM:"); }

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

TRowTest Match(int field, const std::string& text, TMatchKind match = TMatchKind::mkContains) {
  TRowTest t;
  t.field = field;
  t.text = text;
  t.match = match;
  return t;
}

int FieldIndex(TEngineTable& t, const std::string& name) {
  for (size_t i = 0; i < t.Fields().size(); ++i)
    if (t.Fields()[i].name == name) return int(i);
  return -1;
}

}  // namespace

int main() {
  // The program takes LC_COLLATE from the user's environment, as here.
  const char* collate = std::setlocale(LC_COLLATE, "");
  std::printf("LC_COLLATE: %s\n", collate ? collate : "(not set)");
  const std::string path = bench::MakeTable(1000000);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const std::string file = std::filesystem::path(path).filename().string();

  std::unique_ptr<TEngineTable> t;
  const double open = Seconds([&] { t = OpenDbfDriver(folder)->OpenTable(file); });
  const double last = Seconds([&] { t->FetchLast(30); });
  const int64_t records = t->RowCount();
  std::printf("no view: open %.1f ms, Last (30 rows) %.2f ms, %lld live records\n", open * 1e3, last * 1e3,
              (long long)records);
  const int name = FieldIndex(*t, "NAME"), pict1 = FieldIndex(*t, "PICT1"), num = FieldIndex(*t, "NUM");

  // Sorts: the view set and its first page read, as a header click does;
  // each three times, the median shown, with the peak of resident memory
  // above what the process held before the sort.
  auto sortBy = [&](const char* what, int field, bool descending) {
    TRowView v;
    v.sortField = field;
    v.descending = descending;
    std::vector<double> runs;
    double l = 0, kept = 0;
    long peak = 0;
    for (int run = 0; run < 3; ++run) {
      const size_t before = HeapInUse();
      const long rss = ResetPeakKb();
      runs.push_back(Seconds([&] {
        t->SetView(v);
        t->FetchFirst(30);
      }));
      peak = std::max(peak, PeakKb() - rss);
      l = Seconds([&] { t->FetchLast(30); });
      t->PositionOf(t->FetchLast(1).at(0).key);  // builds the record-to-place table
      kept = double(HeapInUse() - before) / double(records);
      t->SetView(TRowView());
    }
    std::printf(
        "sort by %-22s %7.1f ms  (runs %.0f, %.0f, %.0f; Last then %.2f ms; peak +%.0f MB; kept %.1f bytes a record)\n",
        what, Median(runs) * 1e3, runs[0] * 1e3, runs[1] * 1e3, runs[2] * 1e3, l * 1e3, double(peak) / 1024, kept);
  };
  sortBy("NAME (C 30) ascending", name, false);
  // GNU sort of the same column, extracted to a file beforehand, three
  // times, right after the sort above.
  const std::string column = bench::kFolder + "/name_column.txt";
  {
    std::ofstream out(column, std::ios::trunc);
    std::vector<TEngineRow> rows = t->FetchFirst(100000);
    while (!rows.empty()) {
      for (const TEngineRow& r : rows) out << r.values[size_t(name)].value_or(std::string()) << '\n';
      rows = t->FetchAfter(rows.back().key, 100000);
    }
  }
  int rc = 0;
  std::vector<double> gnu, gnu1;
  for (int run = 0; run < 3; ++run) {
    gnu.push_back(Seconds([&] { rc |= std::system(("sort -o /dev/null " + column).c_str()); }));
    gnu1.push_back(Seconds([&] { rc |= std::system(("sort --parallel=1 -S 200M -o /dev/null " + column).c_str()); }));
  }
  std::printf("GNU sort of NAME, same LC_COLLATE:      %7.1f ms  (runs %.0f, %.0f, %.0f; one thread: %.1f ms)%s\n",
              Median(gnu) * 1e3, gnu[0] * 1e3, gnu[1] * 1e3, gnu[2] * 1e3, Median(gnu1) * 1e3,
              rc == 0 ? "" : " (sort failed)");
  std::filesystem::remove(column);
  sortBy("NAME descending", name, true);
  sortBy("PICT1 (C 20) ascending", pict1, false);
  sortBy("NUM (N 10) descending", num, true);

  // Filters: every record's field tested.
  auto filter = [&](const char* what, const TRowTest& test) {
    TRowView v;
    v.filter = {test};
    const size_t before = HeapInUse();
    const double s = Seconds([&] {
      t->SetView(v);
      t->FetchFirst(30);
    });
    const double kept = double(HeapInUse() - before) / double(records);
    std::printf("filter %-31s %7.1f ms  (%lld match; kept %.2f bytes a record)\n", what, s * 1e3,
                (long long)t->RowCount(), kept);
    t->SetView(TRowView());
  };
  filter("NAME contains \"99\" (any case)", Match(name, "99"));
  filter("PICT1 starts with \"p1\"", Match(pict1, "p1", TMatchKind::mkStartsWith));
  filter("any field contains \"zzz\"", Match(-1, "zzz"));

  // A find that matches nothing scans every record once.
  const TRowKey from = t->FetchFirst(1).at(0).key;
  bool wrapped = false;
  const double find = Seconds([&] { t->Find(Match(name, "nowhere"), from, true, &wrapped); });
  std::printf("find NAME contains \"nowhere\" (no match): %6.1f ms\n", find * 1e3);
  TRowView sorted;
  sorted.sortField = name;
  t->SetView(sorted);
  const double findSorted = Seconds([&] { t->Find(Match(name, "nowhere"), from, true, &wrapped); });
  std::printf("the same find in the NAME order:        %7.1f ms\n", findSorted * 1e3);
  return 0;
}
