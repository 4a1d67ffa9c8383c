// Finding, filtering and sorting in the dBASE engine: views over copies of
// fixtures/view.dbf (GDAL, from view.csv) and fixtures/logical.dbf
// (python3-dbf), and the read-only open of a table whose production index
// this engine does not maintain (fixtures/mdx.dbf with mdx.mdx).
//
// view.dbf, record by record (NAME C(12), QTY N(7,2), DAY D, OK N(1), NOTE C(20)):
//   0 Harbour   12.50 20240301  50%
//   1 Alpha     -3.00 20231231  500
//   2 (blank)    7.00 (blank)   Sale 50% off
//   3 Delta    (blank) 20240115 (blank)
//   4 Alpha    100.00 20240301  Ébène
//   5 Zulu      12.50 20220630  café
//   6 Bravo      0.00 20240301  CAFÉ
//   7 (blank)  -10.00 20210101  (blank)
//   8 Echo       2.25 20230505  harbour view
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/engine.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

const std::string kFixtures = std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/";
constexpr int kName = 0, kQty = 1, kDay = 2, kNote = 4;

uint32_t RecOf(const TRowKey& key) {
  uint32_t rec = 0;
  for (char c : key) rec = (rec << 8) | static_cast<unsigned char>(c);
  return rec;
}
TRowKey KeyOf(uint32_t rec) {
  TRowKey key(4, '\0');
  for (int i = 0; i < 4; ++i) key[size_t(i)] = static_cast<char>((rec >> (24 - 8 * i)) & 0xFF);
  return key;
}
std::vector<uint32_t> Recs(const std::vector<TEngineRow>& rows) {
  std::vector<uint32_t> out;
  for (const TEngineRow& r : rows) out.push_back(RecOf(r.key));
  return out;
}

TRowTest Match(int field, const std::string& text, TMatchKind match = TMatchKind::mkContains, bool matchCase = false) {
  TRowTest t;
  t.kind = TRowTest::Kind::tkMatch;
  t.field = field;
  t.text = text;
  t.match = match;
  t.matchCase = matchCase;
  return t;
}
TRowTest Equals(int field, TFieldValue value) {
  TRowTest t;
  t.kind = TRowTest::Kind::tkEquals;
  t.field = field;
  t.value = std::move(value);
  return t;
}
TRowView Sort(int field, bool descending, std::vector<TRowTest> filter = {}) {
  TRowView v;
  v.sortField = field;
  v.descending = descending;
  v.filter = std::move(filter);
  return v;
}
TRowView Filter(std::vector<TRowTest> filter) { return Sort(-1, false, std::move(filter)); }

class DbfView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program takes LC_COLLATE from the user; the tests fix it.
    ASSERT_NE(std::setlocale(LC_COLLATE, "C.UTF-8"), nullptr);
  }
  std::unique_ptr<TEngineTable> Open(const std::string& fixture = "view.dbf") {
    if (!std::filesystem::exists(FDir.File(fixture)))
      std::filesystem::copy_file(kFixtures + fixture, FDir.File(fixture));
    return OpenDbfDriver(FDir.Path())->OpenTable(fixture);
  }

  ptest::TempDir FDir{"pt-view"};
};

// Every way of walking the view gives the same records in the same order:
// FetchFirst, FetchLast, FetchAt, FetchAfter/FetchBefore chains,
// FetchWindow, PositionOf, RowCount and FetchRow.
void ExpectWalk(TEngineTable& t, const std::vector<uint32_t>& expected) {
  SCOPED_TRACE(::testing::PrintToString(expected));
  const int n = int(expected.size());
  ASSERT_EQ(t.RowCount(), n);
  EXPECT_EQ(Recs(t.FetchFirst(100)), expected);
  EXPECT_EQ(Recs(t.FetchLast(100)), expected);
  if (n == 0) return;
  EXPECT_EQ(Recs(t.FetchLast(1)), std::vector<uint32_t>{expected.back()});
  std::vector<uint32_t> forward{expected.front()}, backward{expected.back()};
  while (true) {
    auto next = t.FetchAfter(KeyOf(forward.back()), 1);
    if (next.empty()) break;
    forward.push_back(RecOf(next[0].key));
    ASSERT_LE(forward.size(), expected.size());
  }
  while (true) {
    auto prev = t.FetchBefore(KeyOf(backward.front()), 1);
    if (prev.empty()) break;
    backward.insert(backward.begin(), RecOf(prev[0].key));
    ASSERT_LE(backward.size(), expected.size());
  }
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(backward, expected);
  for (int i = 0; i < n; ++i) {
    const TRowKey key = KeyOf(expected[size_t(i)]);
    EXPECT_EQ(t.PositionOf(key), i);
    EXPECT_EQ(Recs(t.FetchAt(i, 1)), std::vector<uint32_t>{expected[size_t(i)]});
    EXPECT_TRUE(t.FetchRow(key).has_value());
    std::vector<uint32_t> window(expected.begin() + std::max(0, i - 1), expected.begin() + std::min(n, i + 2));
    EXPECT_EQ(Recs(t.FetchWindow(key, 1, 1)), window);
  }
}

TEST_F(DbfView, SortsEachKindWithBlanksFirstAscendingAndTiesInRecordOrder) {
  auto t = Open();
  struct Case {
    int field;
    bool descending;
    std::vector<uint32_t> order;
  } cases[] = {
      // Text: blanks first, Alpha's two records in record order both ways.
      {kName, false, {2, 7, 1, 4, 6, 3, 8, 0, 5}},
      {kName, true, {5, 0, 8, 3, 6, 1, 4, 2, 7}},
      // Numbers as numbers: -10 before -3, 12.50 before 100.00.
      {kQty, false, {3, 7, 1, 6, 8, 2, 0, 5, 4}},
      {kQty, true, {4, 0, 5, 2, 8, 6, 1, 7, 3}},
      // Dates as dates, the blank one first.
      {kDay, false, {2, 7, 5, 8, 1, 3, 0, 4, 6}},
      {kDay, true, {0, 4, 6, 3, 1, 8, 5, 7, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("field " + std::to_string(c.field) + (c.descending ? " descending" : " ascending"));
    t->SetView(Sort(c.field, c.descending));
    EXPECT_EQ(t->View().sortField, c.field);
    ExpectWalk(*t, c.order);
  }
  // Back to the table's own order.
  t->SetView(TRowView());
  ExpectWalk(*t, {0, 1, 2, 3, 4, 5, 6, 7, 8});

  // Logicals: blank, then F, then T.
  auto l = Open("logical.dbf");
  l->SetView(Sort(1, false));
  ExpectWalk(*l, {2, 1, 4, 0, 3});
  l->SetView(Sort(1, true));
  ExpectWalk(*l, {0, 3, 1, 4, 2});
}

TEST_F(DbfView, SortsTextByTheUsersCollation) {
  // A code page's bytes are not its order: the sort compares the UTF-8 text
  // the grid shows (É after every ASCII letter under C.UTF-8).
  auto t = Open();
  t->SetView(Sort(kNote, false));
  ExpectWalk(*t, {3, 7, 0, 1, 6, 2, 5, 8, 4});
}

TEST_F(DbfView, SortsTextAsGnuSortDoesUnderALinguisticCollation) {
  // The user's collation (here en_US.UTF-8, where case, accents and
  // punctuation weigh less than letters) orders text, as GNU sort orders
  // the same values under it.
  if (!std::setlocale(LC_COLLATE, "en_US.UTF-8")) GTEST_SKIP() << "the en_US.UTF-8 locale is not installed";
  auto t = Open();
  t->SetView(Sort(kNote, false));
  std::vector<std::string> ours;
  for (const TEngineRow& r : t->FetchFirst(100))
    if (r.values[kNote]) ours.push_back(*r.values[kNote]);
  std::string lines;
  for (const std::string& v : ours) lines += v + "\n";
  ptest::WriteFile(FDir.File("notes.txt"), lines);
  const std::string sorted = FDir.File("sorted.txt");
  ASSERT_EQ(std::system(("LC_ALL=en_US.UTF-8 sort -o " + sorted + " " + FDir.File("notes.txt")).c_str()), 0);
  std::vector<std::string> gnu;
  std::istringstream in(ptest::ReadFile(sorted));
  for (std::string line; std::getline(in, line);) gnu.push_back(line);
  EXPECT_EQ(ours, gnu);
  EXPECT_EQ(ours.size(), 7u);
  // Not the code-point order: "café" comes before "CAFÉ" and "Sale 50% off"
  // after "harbour view".
  EXPECT_NE(ours, (std::vector<std::string>{"50%", "500", "CAFÉ", "Sale 50% off", "café", "harbour view", "Ébène"}));
  // Descending is the reverse, blanks last.
  t->SetView(Sort(kNote, true));
  std::vector<std::string> down;
  for (const TEngineRow& r : t->FetchFirst(100)) down.push_back(r.values[kNote].value_or("(blank)"));
  std::vector<std::string> expected(gnu.rbegin(), gnu.rend());
  expected.push_back("(blank)");
  expected.push_back("(blank)");
  EXPECT_EQ(down, expected);
}

// A table large enough to be sorted in several parts on two threads, made by
// ogr2ogr: 70,000 values of a C(80) field (after an ID), among them blanks, duplicates,
// values that differ only in case, accents or punctuation, and long values
// that share their first 40 characters. Under C.UTF-8 and en_US.UTF-8 the
// sort gives the records in the order strcoll gives them, ties (strcoll
// equal) in record order, blanks first ascending and last descending.
TEST_F(DbfView, ALargeSortOrdersAsStrcollDoes) {
  const char* words[] = {"café", "Café", "cafe", "CAFÉ", "Ébène", "ebene", "50%", "500", "a-b", "ab", "a b", "Zulu"};
  std::vector<std::string> values;
  for (int i = 0; i < 70000; ++i) {
    const std::string n = std::to_string(i / 10 % 3000);
    switch (i % 10) {
      case 0: values.emplace_back(); break;
      case 1: values.push_back("/srv/pictures/catalogue/2024/harbour-" + n + ".jpg"); break;
      case 2: values.push_back("/srv/pictures/catalogue/2024/harbour-" + n + ".JPG"); break;
      case 3: values.push_back("/srv/pictures/catalogue/2024/harbour " + n + ".jpg"); break;
      case 4: values.push_back("Record number " + std::to_string(i % 977)); break;
      case 5: values.emplace_back(words[i / 10 % 12]); break;
      case 6: values.push_back("Harbour at dusk " + std::to_string(i % 50)); break;
      case 7: values.push_back("harbour at dusk " + std::to_string(i % 50)); break;
      case 8:
        values.push_back("The quick brown fox jumps over the lazy dog, picture " + std::to_string(i % 100));
        break;
      default: values.emplace_back("x");
    }
  }
  {
    std::string csv = "ID,NOTE\n";
    for (size_t i = 0; i < values.size(); ++i) csv += std::to_string(i) + ",\"" + values[i] + "\"\n";
    ptest::WriteFile(FDir.File("large.csv"), csv);
    ptest::WriteFile(FDir.File("large.csvt"), "\"Integer(6)\",\"String(80)\"\n");
  }
  ASSERT_EQ(
      std::system(
          ("cd '" + FDir.Path() + "' && ogr2ogr -f 'ESRI Shapefile' large.dbf large.csv >/dev/null 2>&1").c_str()),
      0);
  auto t = OpenDbfDriver(FDir.Path())->OpenTable("large.dbf");
  ASSERT_EQ(t->RowCount(), 70000);
  ASSERT_EQ(t->FetchFirst(70000)[5].values[1], values[5]);  // read back as written

  for (const char* locale : {"C.UTF-8", "en_US.UTF-8"}) {
    if (!std::setlocale(LC_COLLATE, locale)) continue;
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::string(locale) + (descending ? " descending" : " ascending"));
      std::vector<uint32_t> expected;
      for (uint32_t r = 0; r < values.size(); ++r) expected.push_back(r);
      std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
        const std::string &va = values[a], &vb = values[b];
        if (va.empty() || vb.empty()) return descending ? vb.empty() && !va.empty() : va.empty() && !vb.empty();
        const int c = std::strcoll(va.c_str(), vb.c_str());
        return descending ? c > 0 : c < 0;
      });
      t->SetView(Sort(1, descending));
      const std::vector<uint32_t> got = Recs(t->FetchFirst(70000));
      ASSERT_EQ(got.size(), expected.size());
      size_t firstDifference = 0;
      while (firstDifference < got.size() && got[firstDifference] == expected[firstDifference]) ++firstDifference;
      EXPECT_EQ(firstDifference, got.size())
          << "record " << got[std::min(firstDifference, got.size() - 1)] << " where strcoll puts "
          << expected[std::min(firstDifference, got.size() - 1)];
      // Last and the places agree with the order.
      EXPECT_EQ(Recs(t->FetchLast(3)), std::vector<uint32_t>(expected.end() - 3, expected.end()));
      EXPECT_EQ(t->PositionOf(KeyOf(expected[41234])), 41234);
    }
  }
}

TEST_F(DbfView, FiltersByMatchKindCaseAndEquality) {
  auto t = Open();
  struct Case {
    const char* what;
    std::vector<TRowTest> filter;
    std::vector<uint32_t> rows;
  } cases[] = {
      // "%" is an ordinary character: 50% is found, 500 is not.
      {"contains 50%", {Match(kNote, "50%")}, {0, 2}},
      {"starts with 50", {Match(kNote, "50", TMatchKind::mkStartsWith)}, {0, 1}},
      {"whole 50%", {Match(kNote, "50%", TMatchKind::mkWhole)}, {0}},
      // Case folded for Latin letters beyond ASCII, or kept.
      {"café any case", {Match(kNote, "Café")}, {5, 6}},
      {"café match case", {Match(kNote, "café", TMatchKind::mkContains, true)}, {5}},
      {"ÉBÈNE any case", {Match(kNote, "ÉBÈNE", TMatchKind::mkWhole)}, {4}},
      // Every field: NAME Harbour and NOTE "harbour view".
      {"any field harbour", {Match(-1, "harbour")}, {0, 8}},
      {"any field Harbour, case", {Match(-1, "Harbour", TMatchKind::mkContains, true)}, {0}},
      // Numbers and dates as the grid shows them.
      {"number whole 12.50", {Match(kQty, "12.50", TMatchKind::mkWhole)}, {0, 5}},
      {"negative numbers", {Match(kQty, "-")}, {1, 7}},
      {"dates of 2024", {Match(kDay, "2024", TMatchKind::mkStartsWith)}, {0, 3, 4, 6}},
      // Equality, and blank values keeping the blank records.
      {"equals Alpha", {Equals(kName, "Alpha")}, {1, 4}},
      {"equals null", {Equals(kName, std::nullopt)}, {2, 7}},
      {"equals empty", {Equals(kNote, "")}, {3, 7}},
      {"equals blank number", {Equals(kQty, std::nullopt)}, {3}},
      {"equals 12.5 as a number", {Equals(kQty, "12.5")}, {0, 5}},
      {"equals blank date", {Equals(kDay, std::nullopt)}, {2}},
      // Tests are ANDed.
      {"Alpha of 2024", {Equals(kName, "Alpha"), Match(kDay, "2024", TMatchKind::mkStartsWith)}, {4}},
      {"nothing", {Match(kName, "xyz")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t->SetView(Filter(c.filter));
    ExpectWalk(*t, c.rows);
  }
}

TEST_F(DbfView, FilterAndSortCombine) {
  auto t = Open();
  t->SetView(Sort(kName, true, {Match(kDay, "2024", TMatchKind::mkStartsWith)}));
  ExpectWalk(*t, {0, 3, 6, 4});
  // A record outside the view has a place: the one it would take.
  EXPECT_EQ(t->PositionOf(KeyOf(8)), 1);  // Echo, between Harbour and Delta
  EXPECT_EQ(Recs(t->FetchAfter(KeyOf(8), 5)), (std::vector<uint32_t>{3, 6, 4}));
  EXPECT_EQ(Recs(t->FetchBefore(KeyOf(8), 5)), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(t->FetchRow(KeyOf(8)).has_value());
}

TEST_F(DbfView, ABadViewIsRefusedAndTheOldOneStays) {
  auto t = Open();
  t->SetView(Filter({Equals(kName, "Alpha")}));
  EXPECT_THROW(t->SetView(Sort(17, false)), EDBEngineError);
  EXPECT_THROW(t->SetView(Filter({Equals(-1, "x")})), EDBEngineError);
  EXPECT_THROW(t->SetView(Filter({Match(9, "x")})), EDBEngineError);
  EXPECT_EQ(t->View().filter.size(), 1u);
  ExpectWalk(*t, {1, 4});
}

TEST_F(DbfView, FindsInTheViewsOrderAndWraps) {
  auto t = Open();
  bool wrapped = true;
  auto find = [&](const TRowTest& test, std::optional<uint32_t> from, bool forward) -> std::optional<uint32_t> {
    auto key = t->Find(test, from ? KeyOf(*from) : TRowKey(), forward, &wrapped);
    if (!key) return std::nullopt;
    return RecOf(*key);
  };
  const TRowTest fifty = Match(kNote, "50");
  // Table order.
  EXPECT_EQ(find(fifty, std::nullopt, true), 0u);
  EXPECT_FALSE(wrapped);
  EXPECT_EQ(find(fifty, 0, true), 1u);
  EXPECT_EQ(find(fifty, 1, true), 2u);
  EXPECT_FALSE(wrapped);
  EXPECT_EQ(find(fifty, 2, true), 0u);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(find(fifty, 0, false), 2u);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(find(fifty, 2, false), 1u);
  EXPECT_FALSE(wrapped);
  EXPECT_EQ(find(fifty, std::nullopt, false), 2u);
  EXPECT_FALSE(wrapped);
  // "50%" finds 50% and "Sale 50% off", never 500.
  EXPECT_EQ(find(Match(kNote, "50%"), 0, true), 2u);
  EXPECT_EQ(find(Match(kNote, "50%"), 2, true), 0u);
  EXPECT_TRUE(wrapped);
  // The only match, found again from itself after going round.
  EXPECT_EQ(find(Match(kNote, "Ébène", TMatchKind::mkWhole, true), 4, true), 4u);
  EXPECT_TRUE(wrapped);
  // Not found.
  EXPECT_EQ(find(Match(-1, "nowhere"), 3, true), std::nullopt);
  EXPECT_EQ(find(Match(-1, "nowhere"), 3, false), std::nullopt);

  // Sorted by name: 2 7 1 4 6 3 8 0 5.
  t->SetView(Sort(kName, false));
  const TRowTest alpha = Match(kName, "alpha", TMatchKind::mkStartsWith);
  EXPECT_EQ(find(alpha, 2, true), 1u);
  EXPECT_EQ(find(alpha, 1, true), 4u);
  EXPECT_FALSE(wrapped);
  EXPECT_EQ(find(alpha, 4, true), 1u);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(find(alpha, 6, false), 4u);
  EXPECT_FALSE(wrapped);
  EXPECT_EQ(find(alpha, 7, false), 4u);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(find(Match(kQty, "12.50"), 8, true), 0u);  // Harbour comes before Zulu

  // Within a filter: rec 1 (Alpha of 2023) is not in the view.
  t->SetView(Filter({Match(kDay, "2024", TMatchKind::mkStartsWith)}));
  EXPECT_EQ(find(Match(-1, "alpha"), std::nullopt, true), 4u);
  EXPECT_EQ(find(Match(-1, "alpha"), 4, true), 4u);
  EXPECT_TRUE(wrapped);
  // From a record outside the view: the search starts where it would stand.
  EXPECT_EQ(find(Match(-1, "a"), 1, true), 3u);
  EXPECT_FALSE(wrapped);
}

TEST_F(DbfView, APinnedRecordStaysAtItsPlaceUntilAnotherIsPinned) {
  auto t = Open();
  t->SetView(Sort(kQty, false, {Equals(kName, "Alpha")}));
  ExpectWalk(*t, {1, 4});
  t->PinRow(KeyOf(6));  // Bravo, 0.00: between -3 and 100
  ExpectWalk(*t, {1, 6, 4});
  t->PinRow(KeyOf(0));  // Harbour 12.50
  ExpectWalk(*t, {1, 0, 4});
  t->PinRow(KeyOf(4));  // a matching record: nothing added
  ExpectWalk(*t, {1, 4});
  // A view set while a record is pinned keeps it too.
  t->PinRow(KeyOf(5));
  t->SetView(Filter({Equals(kName, "Alpha")}));
  ExpectWalk(*t, {1, 4, 5});
  t->PinRow(TRowKey());
  ExpectWalk(*t, {1, 4});
}

TEST_F(DbfView, AnEditKeepsTheOrderAndTheFilterTrue) {
  auto t = Open();
  t->SetView(Sort(kQty, false, {Equals(kName, "Alpha")}));
  t->PinRow(KeyOf(4));
  // Record 4 stops matching and moves first by its new quantity: it stays
  // while it is current (pinned).
  t->LockRow(KeyOf(4));
  t->UpdateRow(KeyOf(4), {{kName, "Zed"}, {kQty, "-50"}});
  ExpectWalk(*t, {4, 1});
  EXPECT_EQ(t->FetchRow(KeyOf(4))->values[kName], TFieldValue("Zed"));
  // The user moves away: it leaves.
  t->PinRow(KeyOf(1));
  ExpectWalk(*t, {1});
  // An edit that makes a record match brings it in at its place.
  t->LockRow(KeyOf(7));
  t->UpdateRow(KeyOf(7), {{kName, "Alpha"}});
  ExpectWalk(*t, {7, 1});
  // Without a filter, an edit re-places the record in the order.
  t->SetView(Sort(kQty, true));
  t->PinRow(TRowKey());
  t->LockRow(KeyOf(6));
  t->UpdateRow(KeyOf(6), {{kQty, "1000"}});
  ExpectWalk(*t, {6, 0, 5, 2, 8, 1, 7, 4, 3});
  // A record inserted under a filter shows until the user moves away.
  t->SetView(Sort(kQty, false, {Equals(kName, "Alpha")}));
  const TRowKey added = t->InsertRow({{kName, "Newcomer"}, {kQty, "5"}});
  ExpectWalk(*t, {7, 1, RecOf(added)});
  t->PinRow(KeyOf(1));
  ExpectWalk(*t, {7, 1});
  // The file holds the edits.
  auto again = Open();
  EXPECT_EQ(again->FetchRow(KeyOf(4))->values[kName], TFieldValue("Zed"));
}

TEST_F(DbfView, RecordsOtherProgramsAppendJoinAtTheNextPoll) {
  auto t = Open();
  auto other = Open();
  t->SetView(Sort(kQty, false, {Equals(kName, "Alpha")}));
  ExpectWalk(*t, {1, 4});
  const uint32_t a = RecOf(other->InsertRow({{kName, "Alpha"}, {kQty, "1"}}));
  other->InsertRow({{kName, "Omega"}, {kQty, "2"}});
  const uint32_t b = RecOf(other->InsertRow({{kName, "Alpha"}, {kQty, "-99"}}));
  ExpectWalk(*t, {1, 4});
  t->Poll({});
  ExpectWalk(*t, {b, 1, a, 4});
  // Unsorted, they join at the end in file order.
  t->SetView(Filter({Equals(kName, "Alpha")}));
  const uint32_t c = RecOf(other->InsertRow({{kName, "Alpha"}}));
  t->Poll({});
  ExpectWalk(*t, {1, 4, a, b, c});
  // Records another program changes in place leave the view or join it at
  // the next poll (the file's times tell that it was written).
  other->LockRow(KeyOf(4));
  other->UpdateRow(KeyOf(4), {{kName, "Changed"}});
  other->LockRow(KeyOf(6));
  other->UpdateRow(KeyOf(6), {{kName, "Alpha"}});
  t->Poll({});
  ExpectWalk(*t, {1, 6, a, b, c});
  t->Refresh();
  ExpectWalk(*t, {1, 6, a, b, c});
}

TEST_F(DbfView, ManyAppendedRecordsJoinTheOrderToo) {
  // More records than are placed one by one: the view is built again.
  auto t = Open();
  auto other = Open();
  t->SetView(Sort(kQty, true, {Equals(kName, "Alpha")}));
  std::vector<uint32_t> expected;
  for (int i = 0; i < 100; ++i) {
    const uint32_t rec = RecOf(other->InsertRow({{kName, i % 2 ? "Alpha" : "Other"}, {kQty, std::to_string(i)}}));
    if (i % 2) expected.insert(expected.begin(), rec);  // larger quantities first
  }
  expected.insert(expected.begin(), 4);  // 100.00 first
  expected.push_back(1);                 // -3.00 last
  t->Poll({});
  ExpectWalk(*t, expected);
}

TEST_F(DbfView, DeletedRecordsLeaveTheView) {
  auto t = Open();
  auto other = Open();
  t->SetView(Sort(kName, false));
  other->LockRow(KeyOf(4));
  other->DeleteRow(KeyOf(4));
  t->LockRow(KeyOf(6));
  t->DeleteRow(KeyOf(6));
  EXPECT_EQ(Recs(t->FetchFirst(100)), (std::vector<uint32_t>{2, 7, 1, 3, 8, 0, 5}));
  ExpectWalk(*t, {2, 7, 1, 3, 8, 0, 5});
}

// A table whose production index this engine would leave stale opens
// read-only, and neither file changes.
TEST_F(DbfView, ATableWithAProductionIndexOpensReadOnly) {
  // The index as a case-blind system names it: found by the case rule.
  std::filesystem::copy_file(kFixtures + "mdx.dbf", FDir.File("mdx.dbf"));
  std::filesystem::copy_file(kFixtures + "mdx.mdx", FDir.File("MDX.MDX"));
  const std::string table = ptest::ReadFile(FDir.File("mdx.dbf"));
  const std::string index = ptest::ReadFile(FDir.File("MDX.MDX"));
  ASSERT_FALSE(table.empty());
  ASSERT_FALSE(index.empty());
  {
    auto t = OpenDbfDriver(FDir.Path())->OpenTable("mdx.dbf");
    EXPECT_FALSE(t->Features().canModify);
    EXPECT_EQ(t->Features().readOnlyReason, "index file not maintained");
    EXPECT_EQ(t->RowCount(), 3);
    EXPECT_EQ(t->FetchFirst(1).at(0).values[0], TFieldValue("Alpha"));
    EXPECT_THROW(t->LockRow(t->FetchFirst(1).at(0).key), EDBEngineError);
    EXPECT_THROW(t->InsertRow({{0, "Delta"}}), EDBEngineError);
    t->SetView(Sort(0, true));
    EXPECT_EQ(t->FetchFirst(1).at(0).values[0], TFieldValue("Gamma"));
  }
  EXPECT_EQ(ptest::ReadFile(FDir.File("mdx.dbf")), table);
  EXPECT_EQ(ptest::ReadFile(FDir.File("MDX.MDX")), index);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir.Path()), {}), 2);

  // The flag without its index file: the table opens for editing as before.
  std::filesystem::remove(FDir.File("MDX.MDX"));
  auto t = OpenDbfDriver(FDir.Path())->OpenTable("mdx.dbf");
  EXPECT_TRUE(t->Features().canModify);
  EXPECT_EQ(t->Features().readOnlyReason, "");
  const TRowKey key = t->FetchFirst(1).at(0).key;
  t->LockRow(key);
  t->UpdateRow(key, {{0, "Edited"}});
  EXPECT_EQ(t->FetchRow(key)->values[0], TFieldValue("Edited"));
}

}  // namespace
