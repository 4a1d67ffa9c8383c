// Finding, filtering and sorting in the PostgreSQL engine on a table of
// 10,000,000 rows made with generate_series on a throwaway server, through
// the engine directly (no window):
//   1. sort by a text column: the first page, Last, Next;
//   2. Filter by Selection (equals) on an integer column: the first page;
//   3. find next by "starts with" on the text column;
//   4. find next by "contains" on the text column;
// first without any index but the primary key, then with the indexes the
// README documents ("Finding records"). Each figure is the median of 31
// runs (nine, or three for what takes 200 ms or more), after one unmeasured run,
// beside psql running the same statement as many times in one session
// (\timing, which takes in the round trip as the engine's figure does), and
// the resident memory growth of this process over it all. Prints figures;
// asserts nothing. Usage: bench_pg_view [rows, default 10000000]; with
// PT_BENCH_PG_URI set, on that server's tables cat and cat_ix (see main).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/engine.h"
#include "data/pg_engine.h"
#include "support/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// How many runs a figure is the median of: 31 for what takes under 20 ms
// (where a busy machine's noise is largest), nine under 200 ms, else three.
// Each side runs once first, unmeasured, so that both start with warm caches.
int Runs(double firstMs) { return firstMs < 20 ? 31 : firstMs < 200 ? 9 : 3; }

int gRuns = 3;  // the runs of the operation being measured

double Timed(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  gRuns = Runs(Ms(Clock::now() - t0));
  std::vector<double> runs;
  for (int i = 0; i < gRuns; ++i) {
    const auto t = Clock::now();
    fn();
    runs.push_back(Ms(Clock::now() - t));
  }
  return Median(runs);
}

// psql's own \timing of `sql` (which takes in the round trip, as the
// engine's figure does), in one session: once unmeasured, then as many
// runs as the engine's figure had, the median.
double PsqlMs(const std::string& uri, const std::string& sql) {
  const std::string file = "/tmp/pt-view-bench.sql";
  {
    std::ofstream out(file);
    out << sql << ";\n\\timing on\n";
    for (int i = 0; i < gRuns; ++i) out << sql << ";\n";
  }
  std::string out;
  ptest::PgServer::Run("psql -X -q -At -d '" + uri + "' -f " + file + " -o /dev/null", &out);
  std::vector<double> runs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("Time: ", 0) == 0) runs.push_back(std::atof(line.c_str() + 6));
  return Median(runs);
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

void Report(const char* what, double engine, double psql, const char* target) {
  std::printf("  %-50s engine %9.2f ms   psql %9.2f ms   ratio %.2f  (median of %d)  %s\n", what, engine, psql,
              psql > 0 ? engine / psql : 0.0, gRuns, target);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 10000000;
  // PT_BENCH_PG_URI: a server that already holds the tables `cat` (the
  // primary key only) and `cat_ix` (the same rows with the README's
  // indexes), made as below, so that runs do not wait for the indexes.
  const char* given = std::getenv("PT_BENCH_PG_URI");
  std::unique_ptr<ptest::PgServer> own;
  std::string uri;
  if (given) {
    uri = given;
    std::printf("server %s, tables cat and cat_ix as made before\n", uri.c_str());
  } else {
    own = std::make_unique<ptest::PgServer>();
    uri = own->Uri();
    const auto made = Clock::now();
    own->Psql(
        "create table cat (id bigint, name text, grp integer);"
        "insert into cat select i, md5(i::text), i % 1000 from generate_series(1, " +
        std::to_string(rows) +
        ") i;"
        "alter table cat add primary key (id); vacuum analyze cat");
    std::printf("table cat of %ld rows (id bigint primary key, name text = md5(id), grp = id %% 1000) made in %.1f s\n",
                rows, Ms(Clock::now() - made) / 1000);
  }

  const long rss0 = ResidentKb();
  const int name = 1, grp = 2;

  for (bool indexed : {false, true}) {
    const std::string tableName = given && indexed ? "cat_ix" : "cat";
    auto table = OpenPgDriver(uri)->OpenTable(tableName);
    const std::string select = "select id, id, name, grp from " + tableName + " where ";
    if (indexed && own) {
      ptest::PgServer& server = *own;
      const auto t0 = Clock::now();
      server.Psql(
          "create extension if not exists pg_trgm;"
          "create index cat_name on cat (name nulls first, id);"
          "create index cat_name_lower on cat (lower(name) text_pattern_ops);"
          "create index cat_name_trgm on cat using gin (lower(name) gin_trgm_ops);"
          "create index cat_grp on cat (grp); analyze cat");
      std::printf("\nthe README's indexes made in %.1f s\n", Ms(Clock::now() - t0) / 1000);
    }
    std::printf("\n-- %s\n", indexed ? "with the indexes" : "without indexes (the primary key only)");

    // 1. Sort by name.
    TRowView sorted;
    sorted.sortField = name;
    std::vector<TEngineRow> page;
    const double first = Timed([&] {
      table->SetView(sorted);
      page = table->FetchFirst(50);
    });
    Report("sort by name: first page (50 rows)", first,
           PsqlMs(uri, select + "true and true order by name asc nulls first, id limit 50"),
           indexed ? "(target < 500 ms)" : "");
    const double last = Timed([&] { table->FetchLast(50); });
    Report("sort by name: Last", last,
           PsqlMs(uri, select + "true and true order by name desc nulls last, id desc limit 50"),
           indexed ? "(target < 200 ms)" : "");
    const TEngineRow anchor = page.back();
    const double next = Timed([&] { table->FetchAfter(anchor.key, 50); });
    Report("sort by name: Next (50 rows after the first page)", next,
           PsqlMs(uri, select + "true and (name, id) > (" + Quoted(*anchor.values[name]) + ", " + *anchor.values[0] +
                           ") order by name asc nulls first, id limit 50"),
           indexed ? "(target < 20 ms)" : "");

    // 2. Filter by Selection: grp equals 7.
    TRowView filtered;
    TRowTest equals;
    equals.kind = TRowTest::Kind::tkEquals;
    equals.field = grp;
    equals.value = "7";
    filtered.filter = {equals};
    const double filter = Timed([&] {
      table->SetView(filtered);
      table->FetchFirst(50);
    });
    Report("Filter by Selection grp = 7: first page", filter,
           PsqlMs(uri, select + "(grp = 7) and true order by id limit 50"), indexed ? "(target < 500 ms)" : "");

    // 3. and 4. Find next from the first row, in the table's order.
    table->SetView(TRowView{});
    const TRowKey from = table->FetchFirst(1).at(0).key;
    for (TMatchKind match : {TMatchKind::mkStartsWith, TMatchKind::mkContains}) {
      TRowTest test;
      test.field = name;
      test.match = match;
      test.text = match == TMatchKind::mkStartsWith ? "ffff" : "abcdef";
      const std::string pattern = match == TMatchKind::mkStartsWith ? "ffff%" : "%abcdef%";
      bool wrapped = false;
      const double find = Timed([&] { table->Find(test, from, true, &wrapped); });
      Report(match == TMatchKind::mkStartsWith ? "find next, name starts with \"ffff\""
                                               : "find next, name contains \"abcdef\"",
             find,
             PsqlMs(uri, "select id from " + tableName + " where true and (lower(name) like lower(" + Quoted(pattern) +
                             ") escape E'\\\\') and (id) > (1) order by id limit 1"),
             !indexed                            ? ""
             : match == TMatchKind::mkStartsWith ? "(target < 300 ms)"
                                                 : "(target < 1000 ms)");
    }
  }
  std::printf("\nresident memory growth of this process: %.1f MB (target < 50 MB)\n",
              double(ResidentKb() - rss0) / 1024);
  return 0;
}
