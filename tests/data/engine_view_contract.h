#pragma once
// Finding, filtering and sorting give the same answer on every engine: the
// same finds, filters and sorts run on one table, a dBASE file made by
// GDAL's ogr2ogr from fixtures/view_contract.csv, and on its copy made by ogr2ogr on
// a PostgreSQL server, and each gives the sequence of records written
// below by hand. An engine's test file gives a backend and instantiates the
// suite, as for engine_contract.h.
//
// The table, in record order (NAME QTY DAY; "" a blank):
//   Gamma 3 20231231, Alpha 10 20240105, Old harbour 5 20240229,
//   "" 7 20220615, Beta 2 "", Harbour mouth "" 20210303, Beta 20 20200202,
//   Delta 50% 500 20190909, Echo 500 50 20180808.
// Its names begin with distinct capital letters (but for the two equal
// ones): so the server's collation (C.UTF-8 on the test server, or any
// en_US.UTF-8 one) and the C library's strcoll under C.UTF-8 or en_US.UTF-8
// order them alike. They would differ on names that differ only in case or
// in punctuation and spaces ("beta" and "Beta", "O'Hara" and "Oh"): en_US
// compares letters first and case and punctuation later, C.UTF-8 compares
// code points.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/engine.h"

namespace views {
// The field of that name, ignoring ASCII case (ogr2ogr writes it in lower
// case on the server), or -1.
inline int FieldOf(const TEngineTable& t, const std::string& name) {
  const auto& fields = t.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& n = fields[i].name;
    bool same = n.size() == name.size();
    for (size_t k = 0; k < n.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(n[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace views

class EngineViewBackend {
 public:
  virtual ~EngineViewBackend() = default;
  // Opens the table above, afresh.
  virtual std::unique_ptr<TEngineTable> Open() = 0;
};

struct EngineViewParam {
  std::string name;
  std::function<std::unique_ptr<EngineViewBackend>()> make;
};

inline void PrintTo(const EngineViewParam& p, std::ostream* os) { *os << p.name; }
inline std::string EngineViewName(const ::testing::TestParamInfo<EngineViewParam>& info) { return info.param.name; }

class EngineViewContract : public ::testing::TestWithParam<EngineViewParam> {
 protected:
  using Seq = std::vector<std::string>;
  void SetUp() override {
    backend = GetParam().make();
    ASSERT_TRUE(backend);
    table = backend->Open();
    name = views::FieldOf(*table, "NAME");
    qty = views::FieldOf(*table, "QTY");
    day = views::FieldOf(*table, "DAY");
    ASSERT_GE(name, 0);
    ASSERT_GE(qty, 0);
    ASSERT_GE(day, 0);
  }
  // Each record as "NAME/QTY/DAY", blanks (null or empty) as "".
  Seq Records(const std::vector<TEngineRow>& rows) const {
    Seq out;
    for (const TEngineRow& r : rows) {
      auto v = [&](int f) { return r.values.at(size_t(f)).value_or(""); };
      out.push_back(v(name) + "/" + v(qty) + "/" + v(day));
    }
    return out;
  }
  // The whole view, read forward by pages of two, and backward likewise:
  // both must give the same sequence.
  Seq Seen(const TRowView& view) {
    table->SetView(view);
    std::vector<TEngineRow> page = table->FetchFirst(2), all = page;
    while (!page.empty()) {
      page = table->FetchAfter(all.back().key, 2);
      all.insert(all.end(), page.begin(), page.end());
    }
    std::vector<TEngineRow> back = table->FetchLast(2), allBack = back;
    while (!back.empty()) {
      back = table->FetchBefore(allBack.front().key, 2);
      allBack.insert(allBack.begin(), back.begin(), back.end());
    }
    EXPECT_EQ(Records(allBack), Records(all)) << "read backward";
    return Records(all);
  }
  TRowTest Match(int field, const std::string& text, TMatchKind match, bool matchCase = false) const {
    TRowTest t;
    t.field = field;
    t.text = text;
    t.match = match;
    t.matchCase = matchCase;
    return t;
  }
  TRowTest Equals(int field, TFieldValue value) const {
    TRowTest t;
    t.kind = TRowTest::Kind::tkEquals;
    t.field = field;
    t.value = std::move(value);
    return t;
  }

  std::unique_ptr<EngineViewBackend> backend;
  std::unique_ptr<TEngineTable> table;
  int name = -1, qty = -1, day = -1;
};

// The records by name.
namespace views {
inline const std::string kGamma = "Gamma/3/20231231", kAlpha = "Alpha/10/20240105", kOld = "Old harbour/5/20240229",
                         kBlank = "/7/20220615", kBeta2 = "Beta/2/", kMouth = "Harbour mouth//20210303",
                         kBeta20 = "Beta/20/20200202", kDelta = "Delta 50%/500/20190909",
                         kEcho = "Echo 500/50/20180808";
}  // namespace views

TEST_P(EngineViewContract, SortsOrderByKindWithBlanksFirstAndTiesInRecordOrder) {
  using namespace views;
  struct Case {
    int field;
    bool descending;
    Seq records;
  };
  const Case cases[] = {
      {name, false, {kBlank, kAlpha, kBeta2, kBeta20, kDelta, kEcho, kGamma, kMouth, kOld}},
      {name, true, {kOld, kMouth, kGamma, kEcho, kDelta, kBeta2, kBeta20, kAlpha, kBlank}},
      {qty, false, {kMouth, kBeta2, kGamma, kOld, kBlank, kAlpha, kBeta20, kEcho, kDelta}},
      {day, true, {kOld, kAlpha, kGamma, kBlank, kMouth, kBeta20, kDelta, kEcho, kBeta2}},
  };
  for (const Case& c : cases) {
    TRowView view;
    view.sortField = c.field;
    view.descending = c.descending;
    EXPECT_EQ(Seen(view), c.records) << "field " << c.field << (c.descending ? " descending" : "");
  }
  EXPECT_EQ(Seen(TRowView{}), (Seq{kGamma, kAlpha, kOld, kBlank, kBeta2, kMouth, kBeta20, kDelta, kEcho}));
}

TEST_P(EngineViewContract, FiltersKeepTheSameRecords) {
  using namespace views;
  const auto c = TMatchKind::mkContains, s = TMatchKind::mkStartsWith, w = TMatchKind::mkWhole;
  struct Case {
    std::vector<TRowTest> filter;
    int sortField;
    Seq records;
  };
  const Case cases[] = {
      {{Match(name, "harbour", c)}, -1, {kOld, kMouth}},
      {{Match(name, "harbour", c, true)}, -1, {kOld}},
      {{Match(name, "Harbour", s, true)}, -1, {kMouth}},
      {{Match(name, "b", s)}, -1, {kBeta2, kBeta20}},
      {{Match(name, "50%", c)}, -1, {kDelta}},
      {{Match(-1, "500", c)}, -1, {kDelta, kEcho}},
      {{Match(qty, "50", w)}, -1, {kEcho}},
      {{Match(day, "202402", c)}, -1, {kOld}},
      {{Match(day, "20231231", w)}, -1, {kGamma}},
      {{Equals(name, std::string())}, -1, {kBlank}},
      {{Equals(qty, std::nullopt)}, -1, {kMouth}},
      {{Equals(name, std::string("Beta"))}, qty, {kBeta2, kBeta20}},
      {{Equals(name, std::string("Beta")), Match(day, "2020", s)}, -1, {kBeta20}},
      {{Match(name, "a", c)}, name, {kAlpha, kBeta2, kBeta20, kDelta, kGamma, kMouth, kOld}},
  };
  for (const Case& k : cases) {
    TRowView view;
    view.filter = k.filter;
    view.sortField = k.sortField;
    EXPECT_EQ(Seen(view), k.records) << "case " << (&k - cases);
  }
}

TEST_P(EngineViewContract, FindsTheSameRecordsInTheViewsOrder) {
  using namespace views;
  TRowView view;
  view.sortField = name;  // Blank Alpha Beta2 Beta20 Delta Echo Gamma Mouth Old
  table->SetView(view);
  std::vector<TEngineRow> rows = table->FetchFirst(20);
  ASSERT_EQ(rows.size(), 9u);
  auto keyOf = [&](const std::string& record) {
    for (const TEngineRow& r : rows)
      if (Records({r}).front() == record) return r.key;
    return TRowKey();
  };
  auto recordOf = [&](const std::optional<TRowKey>& key) -> std::string {
    if (!key) return "(none)";
    std::optional<TEngineRow> row = table->FetchRow(*key);
    return row ? Records({*row}).front() : "(gone)";
  };
  struct Case {
    TRowTest test;
    std::string from;
    bool forward;
    std::string found;
    bool wrapped;
  };
  const Case cases[] = {
      {Match(name, "a", TMatchKind::mkContains), "", true, kAlpha, false},
      {Match(name, "a", TMatchKind::mkContains), kBeta20, true, kDelta, false},
      {Match(name, "a", TMatchKind::mkContains), kBeta20, false, kBeta2, false},
      {Match(name, "harbour", TMatchKind::mkContains), kOld, true, kMouth, true},
      {Match(name, "harbour", TMatchKind::mkContains), kMouth, false, kOld, true},
      {Match(-1, "50", TMatchKind::mkContains), kAlpha, true, kDelta, false},
      {Match(qty, "2", TMatchKind::mkWhole), "", false, kBeta2, false},
      {Match(name, "zebra", TMatchKind::mkContains), kAlpha, true, "(none)", false},
  };
  for (const Case& k : cases) {
    bool wrapped = !k.wrapped;
    const std::optional<TRowKey> found =
        table->Find(k.test, k.from.empty() ? TRowKey() : keyOf(k.from), k.forward, &wrapped);
    EXPECT_EQ(recordOf(found), k.found) << "case " << (&k - cases);
    if (found) {
      EXPECT_EQ(wrapped, k.wrapped) << "case " << (&k - cases);
    }
  }
}
