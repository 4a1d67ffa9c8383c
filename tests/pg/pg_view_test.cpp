// Finding, filtering and sorting in the PostgreSQL engine, through the
// engine interface (data/engine.h) on a throwaway server: LIKE's wildcards
// and escape taken literally, values matched in their shown forms, case,
// nulls and blanks in filters and orders, keyset paging both ways across
// ties and nulls, the pinned row, Find with wrapping, the scroll bar's jump
// under a sort, and the live view under a filter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/pg_engine.h"
#include "support/pg_server_env.h"

using ptest::Server;

namespace {

using Ids = std::vector<std::string>;

class PgView : public testing::Test {
 protected:
  void SetUp() override {
    // id name qty day ok: ties (Beta twice), nulls and a blank name, and
    // values that hold LIKE's wildcards, its escape and a quote.
    Server().Psql(
        "drop schema if exists v cascade; create schema v;"
        "create table v.items (id integer primary key, name text, qty integer, day date, ok boolean);"
        "insert into v.items values"
        " (1, 'Harbour at dusk', 1, '2024-01-05', true),"
        " (2, '50% off', 500, '2024-02-29', false),"
        " (3, '500 items', 50, null, null),"
        " (4, 'a_b', null, '2023-12-31', true),"
        " (5, 'axb', 2, '2023-01-01', false),"
        " (6, null, 7, '2022-06-15', true),"
        " (7, '', 3, '2021-03-03', false),"
        " (8, 'It''s', 4, '2020-02-02', null),"
        " (9, 'harbour', 5, '2019-09-09', true),"
        " (10, 'HARBOUR AT DAWN', 6, '2018-08-08', false),"
        " (11, 'Beta', 8, '2017-07-07', true),"
        " (12, 'Beta', 8, '2016-06-06', true),"
        " (13, 'a\\b', 9, '2014-04-04', false)");
    table = OpenPgDriver(Server().Uri())->OpenTable("v.items");
  }

  std::unique_ptr<TEngineTable> table;

  static constexpr int kName = 1, kQty = 2, kDay = 3, kOk = 4;

  static Ids IdsOf(const std::vector<TEngineRow>& rows) {
    Ids out;
    for (const TEngineRow& r : rows) out.push_back(r.values.at(0).value_or("<null>"));
    return out;
  }
  TRowKey KeyOf(const std::string& id) {
    for (const TEngineRow& r : table->FetchFirst(100))
      if (r.values.at(0) == id) return r.key;
    return {};
  }
  static TRowTest Match(int field, const std::string& text, TMatchKind match, bool matchCase = false) {
    TRowTest t;
    t.field = field;
    t.text = text;
    t.match = match;
    t.matchCase = matchCase;
    return t;
  }
  static TRowTest Equals(int field, TFieldValue value) {
    TRowTest t;
    t.kind = TRowTest::Kind::tkEquals;
    t.field = field;
    t.value = std::move(value);
    return t;
  }
  Ids Filtered(const std::vector<TRowTest>& tests) {
    TRowView view;
    view.filter = tests;
    table->SetView(view);
    return IdsOf(table->FetchFirst(100));
  }
  // The whole view read page by page: forward from the first page with
  // FetchAfter, and backward from the last with FetchBefore.
  Ids Forward(int page) {
    std::vector<TEngineRow> rows = table->FetchFirst(page), all = rows;
    while (!rows.empty()) {
      rows = table->FetchAfter(all.back().key, page);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return IdsOf(all);
  }
  Ids Backward(int page) {
    std::vector<TEngineRow> rows = table->FetchLast(page), all = rows;
    while (!rows.empty()) {
      rows = table->FetchBefore(all.front().key, page);
      all.insert(all.begin(), rows.begin(), rows.end());
    }
    return IdsOf(all);
  }
};

TEST_F(PgView, MatchesTakeWildcardsAndQuotesLiterallyAndCompareShownForms) {
  const auto c = TMatchKind::mkContains, s = TMatchKind::mkStartsWith, w = TMatchKind::mkWhole;
  struct Case {
    TRowTest test;
    Ids ids;
  };
  const Case cases[] = {
      {Match(kName, "50%", c), {"2"}},  // not "500 items"
      {Match(kName, "a_b", c), {"4"}},  // not "axb"
      {Match(kName, "a\\b", c), {"13"}},
      {Match(kName, "_", c), {"4"}},
      {Match(kName, "%", s), {}},
      {Match(kName, "It's", w), {"8"}},
      {Match(kName, "harbour", c), {"1", "9", "10"}},
      {Match(kName, "harbour", c, true), {"9"}},
      {Match(kName, "HARBOUR AT", s), {"1", "10"}},
      {Match(kName, "Harbour", w), {"9"}},
      {Match(kName, "Harbour", w, true), {}},
      // Numbers, dates and logicals as the grid shows them.
      {Match(kQty, "50", w), {"3"}},
      {Match(kQty, "50", c), {"2", "3"}},
      {Match(kDay, "202402", s), {"2"}},
      {Match(kDay, "20231231", w), {"4"}},
      {Match(kDay, "-", c), {}},
      {Match(kOk, "t", w), {"1", "4", "6", "9", "11", "12"}},
      {Match(kOk, "t", w, true), {}},
      // Any field: the name, or the number 500 or 50.
      {Match(-1, "50", c), {"2", "3"}},
      {Match(-1, "2023", s), {"4", "5"}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Filtered({k.test}), k.ids) << "field " << k.test.field << " text " << k.test.text;
}

TEST_F(PgView, EqualsKeepsTheValueOrTheBlanksAndTestsAreAnded) {
  EXPECT_EQ(Filtered({Equals(kName, std::string())}), (Ids{"6", "7"}));
  EXPECT_EQ(Filtered({Equals(kName, std::nullopt)}), (Ids{"6", "7"}));
  EXPECT_EQ(Filtered({Equals(kQty, std::nullopt)}), (Ids{"4"}));
  EXPECT_EQ(Filtered({Equals(kName, std::string("Beta"))}), (Ids{"11", "12"}));
  EXPECT_EQ(Filtered({Equals(kName, std::string("beta"))}), (Ids{}));
  EXPECT_EQ(Filtered({Equals(kDay, std::string("20240229"))}), (Ids{"2"}));
  EXPECT_EQ(Filtered({Equals(kOk, std::string("F"))}), (Ids{"2", "5", "7", "10", "13"}));
  EXPECT_EQ(Filtered({Equals(kOk, std::string("F")), Match(kName, "a", TMatchKind::mkContains)}),
            (Ids{"5", "10", "13"}));
  EXPECT_EQ(table->RowCount(), 3);
  // A value the field cannot hold is refused by the first read under the
  // view (SetView sends nothing), and the view before it is back.
  TRowView bad;
  bad.filter = {Equals(kQty, std::string("many"))};
  table->SetView(bad);
  EXPECT_THROW(table->FetchFirst(100), EDBEngineError);
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"5", "10", "13"}));
  EXPECT_EQ(table->View().filter.size(), 2u);
  // Two views set without a read between them: the one the server took
  // last is back, whichever read comes first (here a count).
  TRowView sorted = table->View();
  sorted.sortField = kName;
  table->SetView(sorted);
  table->SetView(bad);
  EXPECT_THROW(table->RowCount(), EDBEngineError);
  EXPECT_EQ(table->View().filter.size(), 2u);
  EXPECT_EQ(table->View().sortField, -1);
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"5", "10", "13"}));
  // A view that was read once stays when the next one fails.
  table->SetView(sorted);
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"10", "13", "5"}));
  table->SetView(bad);
  EXPECT_THROW(table->Find(Match(kName, "x", TMatchKind::mkContains), TRowKey(), true, nullptr), EDBEngineError);
  EXPECT_EQ(table->View().sortField, kName);
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"10", "13", "5"}));
}

TEST_F(PgView, SortsPageBothWaysAcrossTiesAndNulls) {
  struct Case {
    int field;
    bool descending;
    std::vector<TRowTest> filter;
    Ids ids;
  };
  // Text in the server's collation (the test server's C.UTF-8: by code
  // point); nulls first ascending, last descending; ties by the key,
  // ascending either way.
  const Case cases[] = {
      {kName, false, {}, {"6", "7", "2", "3", "11", "12", "10", "1", "8", "13", "4", "5", "9"}},
      {kName, true, {}, {"9", "5", "4", "13", "8", "1", "10", "11", "12", "3", "2", "7", "6"}},
      {kQty, false, {}, {"4", "1", "5", "7", "8", "9", "10", "6", "11", "12", "13", "3", "2"}},
      {kQty, true, {}, {"2", "3", "13", "11", "12", "6", "10", "9", "8", "7", "5", "1", "4"}},
      {kDay, true, {}, {"2", "1", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "3"}},
      {kOk, false, {}, {"3", "8", "2", "5", "7", "10", "13", "1", "4", "6", "9", "11", "12"}},
      {kOk, true, {Match(kName, "b", TMatchKind::mkContains)}, {"1", "4", "9", "11", "12", "5", "10", "13"}},
  };
  for (const Case& k : cases) {
    TRowView view;
    view.sortField = k.field;
    view.descending = k.descending;
    view.filter = k.filter;
    table->SetView(view);
    const std::string what = "field " + std::to_string(k.field) + (k.descending ? " descending" : "");
    EXPECT_EQ(IdsOf(table->FetchFirst(100)), k.ids) << what;
    for (int page : {1, 2, 5}) {
      EXPECT_EQ(Forward(page), k.ids) << what << ", pages of " << page;
      EXPECT_EQ(Backward(page), k.ids) << what << ", pages of " << page;
    }
    // A window around each row, in one statement.
    for (size_t i = 0; i < k.ids.size(); ++i) {
      const TRowKey key = KeyOf(k.ids[i]);
      const Ids expected(k.ids.begin() + static_cast<long>(i >= 2 ? i - 2 : 0),
                         k.ids.begin() + static_cast<long>(std::min(i + 3, k.ids.size())));
      EXPECT_EQ(IdsOf(table->FetchWindow(key, 2, 2)), expected) << what << " around " << k.ids[i];
      EXPECT_EQ(table->PositionOf(key), static_cast<int64_t>(i)) << what;
    }
    EXPECT_EQ(table->RowCount(), static_cast<int64_t>(k.ids.size())) << what;
  }
  // The default view again: the key's order.
  table->SetView(TRowView{});
  EXPECT_EQ(IdsOf(table->FetchFirst(3)), (Ids{"1", "2", "3"}));
}

TEST_F(PgView, APageAfterARowThatChangedOrWentIsPlacedWhereItWasRead) {
  TRowView view;
  view.sortField = kName;
  table->SetView(view);
  const std::vector<TEngineRow> first = table->FetchFirst(5);  // 6 7 2 3 11
  ASSERT_EQ(IdsOf(first), (Ids{"6", "7", "2", "3", "11"}));
  Server().Psql("delete from v.items where id = 3; update v.items set name = 'zzz' where id = 2");
  EXPECT_EQ(IdsOf(table->FetchAfter(first[3].key, 2)), (Ids{"11", "12"}));
  EXPECT_EQ(IdsOf(table->FetchBefore(first[3].key, 2)), (Ids{"6", "7"}));
  table->Refresh();
  EXPECT_EQ(IdsOf(table->FetchAfter(first[2].key, 1)), Ids{});  // "zzz" is last now
}

TEST_F(PgView, APinnedRowStaysInItsPlaceWhateverTheFilter) {
  const TRowKey beta = KeyOf("11");
  TRowView view;
  view.filter = {Match(kName, "harbour", TMatchKind::mkContains)};
  view.sortField = kName;
  table->SetView(view);
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"10", "1", "9"}));
  table->PinRow(beta);
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"11", "10", "1", "9"}));
  EXPECT_EQ(IdsOf(table->FetchWindow(beta, 1, 1)), (Ids{"11", "10"}));
  EXPECT_EQ(table->RowCount(), 4);
  table->PinRow({});
  EXPECT_EQ(IdsOf(table->FetchFirst(100)), (Ids{"10", "1", "9"}));
}

TEST_F(PgView, FindSearchesFromARowInTheViewsOrderAndWraps) {
  TRowView view;
  view.sortField = kName;  // 6 7 2 3 11 12 10 1 8 13 4 5 9
  table->SetView(view);
  const TRowTest harbour = Match(kName, "harbour", TMatchKind::mkContains);
  struct Case {
    std::string from;
    bool forward;
    std::string found;
    bool wrapped;
  };
  const Case cases[] = {
      {"", true, "10", false}, {"", false, "9", false},  {"10", true, "1", false}, {"1", true, "9", false},
      {"9", true, "10", true}, {"10", false, "9", true}, {"8", false, "1", false}, {"12", true, "10", false},
  };
  for (const Case& k : cases) {
    bool wrapped = !k.wrapped;
    const std::optional<TRowKey> found =
        table->Find(harbour, k.from.empty() ? TRowKey() : KeyOf(k.from), k.forward, &wrapped);
    ASSERT_TRUE(found) << k.from;
    std::optional<TEngineRow> row = table->FetchRow(*found);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->values.at(0), k.found) << "from " << k.from << (k.forward ? " forward" : " backward");
    EXPECT_EQ(wrapped, k.wrapped) << "from " << k.from;
  }
  // The only match, found from itself after a full turn; and none at all.
  bool wrapped = false;
  const TRowKey its = KeyOf("13");
  EXPECT_EQ(table->Find(Match(kName, "a\\b", TMatchKind::mkWhole), its, true, &wrapped), its);
  EXPECT_TRUE(wrapped);
  EXPECT_FALSE(table->Find(Match(kName, "nowhere", TMatchKind::mkContains), its, true, &wrapped));
  // Within the filter only.
  view.filter = {Equals(kOk, std::string("F"))};
  table->SetView(view);
  EXPECT_EQ(table->FetchRow(*table->Find(harbour, {}, true, &wrapped))->values.at(0), "10");
  EXPECT_FALSE(table->Find(Match(kName, "Harbour at dusk", TMatchKind::mkWhole), {}, true, &wrapped));
}

TEST_F(PgView, TheLiveViewAppliesTheFilterToWhatOthersInsert) {
  TRowView view;
  view.filter = {Match(kName, "harbour", TMatchKind::mkContains)};
  table->SetView(view);
  const std::vector<TEngineRow> rows = table->FetchFirst(10);
  ASSERT_EQ(IdsOf(rows), (Ids{"1", "9", "10"}));
  Server().Psql("insert into v.items (id, name) values (20, 'Old harbour'), (21, 'Market')");
  // No trigger: every poll reads the rows held again, with the filter; the
  // row that now matches comes after the last one held.
  TPollRequest held;
  for (const TEngineRow& r : rows) held.window.push_back(r.key);
  held.current = 0;
  held.ahead = 10;
  const TPollResult polled = table->Poll(held);
  EXPECT_TRUE(polled.changed);
  EXPECT_EQ(IdsOf(polled.window), (Ids{"1", "9", "10", "20"}));
  EXPECT_EQ(polled.current, 0);
  EXPECT_EQ(polled.count, 4);
}

// A sorted table of kExactLimit rows or more: the scroll bar's jump lands
// near the fraction asked for, from the column's statistics or, before
// there are any, from a sample, without reading the rows before it.
TEST_F(PgView, AJumpUnderASortLandsNearItsFraction) {
  Server().Psql(
      "create table v.many (id integer primary key, word text) with (autovacuum_enabled = false);"
      "insert into v.many select i, case when i % 10 = 0 then null else lpad(((i * 7919) % 40000)::text, 6, '0') end "
      "from generate_series(1, 40000) i;"
      "vacuum v.many");  // the table's size known, its column's statistics not yet
  auto many = OpenPgDriver(Server().Uri())->OpenTable("v.many");
  for (bool analysed : {false, true}) {
    if (analysed) Server().Psql("analyze v.many");
    for (bool descending : {false, true}) {
      TRowView view;
      view.sortField = 1;
      view.descending = descending;
      many->SetView(view);
      for (double fraction : {0.05, 0.5, 0.9}) {
        const int64_t position = static_cast<int64_t>(fraction * 40000);
        const std::vector<TEngineRow> rows = many->FetchAt(position, 3);
        ASSERT_EQ(rows.size(), 3u) << (analysed ? "statistics" : "sample") << (descending ? ", desc " : " ")
                                   << fraction;
        // Where the row landed, counted by hand: rows before it in the view.
        const TFieldValue word = rows[0].values.at(1);
        const std::string before = !word
                                       ? (descending ? "count(*) filter (where word is not null)" : "0")
                                       : "count(*) filter (where " + std::string(descending ? "word > '" : "word < '") +
                                             *word + "' or " + (descending ? "false" : "word is null") + ")";
        const double landed = std::stod(Server().Psql("select " + before + " from v.many")) / 40000.0;
        EXPECT_NEAR(landed, fraction, 0.05)
            << (analysed ? "statistics" : "sample") << (descending ? ", desc " : " ") << fraction;
      }
    }
  }
}

}  // namespace

// On a table too large to count, a filtered view's count is the planner's
// estimate, unless a read took the view's rows whole: then it is their
// number, and exact, until the rows or the view change. The table's own
// count stays an estimate.
TEST_F(PgView, AViewReadWholeIsCountedExactlyOnALargeTable) {
  Server().Psql(
      "create table v.large (id integer primary key, word text);"
      "insert into v.large select i, 'w' || (i % 1000) from generate_series(1, 20000) i; analyze v.large");
  auto large = OpenPgDriver(Server().Uri())->OpenTable("v.large");
  large->RowCount();
  EXPECT_FALSE(large->CountExact());
  TRowView view;
  view.filter = {Equals(1, std::string("w7"))};  // 20 rows
  large->SetView(view);
  struct Read {
    const char* what;
    std::function<std::vector<TEngineRow>()> read;
    bool whole;
  };
  const Read reads[] = {
      {"first page", [&] { return large->FetchFirst(50); }, true},
      {"last page", [&] { return large->FetchLast(50); }, true},
      {"window around a row", [&] { return large->FetchWindow(large->FetchFirst(1).at(0).key, 25, 25); }, true},
      {"a page smaller than the view", [&] { return large->FetchFirst(10); }, false},
      {"a window smaller than the view", [&] { return large->FetchWindow(large->FetchLast(1).at(0).key, 5, 5); },
       false},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    r.read();
    const int64_t count = large->RowCount();
    EXPECT_EQ(large->CountExact(), r.whole);
    if (r.whole) {
      EXPECT_EQ(count, 20);
    }
  }
  // Rows changed (here by this program): counted anew, as an estimate until
  // a read takes the view whole again.
  large->FetchFirst(50);
  large->Refresh();
  large->RowCount();
  EXPECT_FALSE(large->CountExact());
  Server().Psql("insert into v.large values (20001, 'w7')");
  large->FetchFirst(50);
  EXPECT_EQ(large->RowCount(), 21);
  EXPECT_TRUE(large->CountExact());
  // Another view forgets the count.
  view.filter = {Equals(1, std::string("w8"))};
  large->SetView(view);
  large->RowCount();
  EXPECT_FALSE(large->CountExact());
  // The small table is counted whole, filter or not.
  table->RowCount();
  EXPECT_TRUE(table->CountExact());
  EXPECT_EQ(Filtered({Equals(kName, std::string("Beta"))}), (Ids{"11", "12"}));
  EXPECT_EQ(table->RowCount(), 2);
  EXPECT_TRUE(table->CountExact());
}
