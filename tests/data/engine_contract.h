#pragma once
// The contract every table engine keeps (data/engine.h), written once and run
// against each engine. An engine's test file gives a backend (a factory that
// makes the contract table and opens connections to it) and instantiates the
// suite:
//
//   INSTANTIATE_TEST_SUITE_P(Dbf, EngineContract,
//       ::testing::Values(EngineContractParam{"dbf", [] { return std::make_unique<DbfBackend>(); }}),
//       EngineContractName);
//
// The cases use only the interface: a second connection plays the other
// program. They cover opening, browsing by keys, edits, inserts, deletes,
// cancels, two connections locking one row, errors, and the live view of a
// data set over the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "data/db.h"
#include "data/engine.h"
#include "support/patience.h"

// What one engine gives the suite.
class EngineContractBackend {
 public:
  virtual ~EngineContractBackend() = default;
  // Makes the contract table afresh: among its fields NAME (a string of up
  // to 20 characters), QTY (an integer number) and DAY (a date), editable,
  // and the rows, in the table's order:
  //   Alpha 1 2024-01-05, Beta 2 2024-02-29, Gamma 3 2023-12-31.
  virtual void CreateTable() = 0;
  // Opens the contract table through a connection of its own.
  virtual std::unique_ptr<TEngineTable> Open() = 0;
  // Opens a table that does not exist: throws.
  virtual std::unique_ptr<TEngineTable> OpenMissing() = 0;
  // Opens the contract table where it can only be read (a read-only file, a
  // table without a primary key).
  virtual std::unique_ptr<TEngineTable> OpenReadOnly() = 0;
  // Makes the table unreadable for the connections open on it (the file
  // gone, the server stopped), then readable again.
  virtual void Break() = 0;
  virtual void Mend() = 0;
};

struct EngineContractParam {
  std::string name;
  std::function<std::unique_ptr<EngineContractBackend>()> make;
};

inline void PrintTo(const EngineContractParam& p, std::ostream* os) { *os << p.name; }

inline std::string EngineContractName(const ::testing::TestParamInfo<EngineContractParam>& info) {
  return info.param.name;
}

namespace contract {

inline int FieldOf(const TEngineTable& t, const std::string& name) {
  const auto& fields = t.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& n = fields[i].name;
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(n[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return static_cast<int>(i);
  }
  return -1;
}

inline std::string Show(const TFieldValue& v) { return v ? *v : "<null>"; }

// Rows as "NAME QTY DAY".
inline std::vector<std::string> Rows(const TEngineTable& t, const std::vector<TEngineRow>& rows) {
  const int name = FieldOf(t, "NAME"), qty = FieldOf(t, "QTY"), day = FieldOf(t, "DAY");
  std::vector<std::string> out;
  for (const TEngineRow& r : rows)
    out.push_back(Show(r.values.at(size_t(name))) + " " + Show(r.values.at(size_t(qty))) + " " +
                  Show(r.values.at(size_t(day))));
  return out;
}

inline std::vector<std::string> Names(const TEngineTable& t, const std::vector<TEngineRow>& rows) {
  const int name = FieldOf(t, "NAME");
  std::vector<std::string> out;
  for (const TEngineRow& r : rows) out.push_back(Show(r.values.at(size_t(name))));
  return out;
}

inline std::string EngineErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EDBEngineError& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return std::string("not an engine error: ") + e.what();
  }
  return "(no error)";
}

// Calls `check` until it is true: a change made elsewhere reaches a live
// view on its own time (a notice through the server, a file written).
inline bool Eventually(const std::function<bool()>& check) { return ptest::WaitUntil(check, ptest::kPatienceMs, 50); }

// The rows `keys` as a data set holds them around its current record
// (`current`, an index into `keys`), asking for `ahead` rows more after them.
inline TPollRequest Held(const std::vector<TRowKey>& keys, int current, int ahead = 0,
                         std::vector<TRowKey> others = {}) {
  TPollRequest held;
  held.window = keys;
  held.current = current;
  held.ahead = ahead;
  held.others = std::move(others);
  return held;
}

// Polls `t` for `held` until it answers with a change that `done` accepts
// (a notifying engine may tell of the change in more than one answer).
inline TPollResult PollUntil(TEngineTable& t, const TPollRequest& held,
                             const std::function<bool(const TPollResult&)>& done) {
  TPollResult last;
  Eventually([&] {
    last = t.Poll(held);
    return last.changed && done(last);
  });
  return last;
}

// A data set over whatever the backend opens.
class EngineDataSet : public TDataSet {
 public:
  EngineDataSet(TComponent* owner, std::function<std::unique_ptr<TEngineTable>()> open)
      : TDataSet(owner), FOpen(std::move(open)) {}

 protected:
  std::unique_ptr<TEngineTable> OpenCursor() override { return FOpen(); }

 private:
  std::function<std::unique_ptr<TEngineTable>()> FOpen;
};

}  // namespace contract

class EngineContract : public ::testing::TestWithParam<EngineContractParam> {
 protected:
  void SetUp() override {
    backend = GetParam().make();
    ASSERT_TRUE(backend);
    backend->CreateTable();
  }
  // The keys of the three rows, as a connection reads them.
  std::vector<TRowKey> Keys(TEngineTable& t) {
    std::vector<TRowKey> keys;
    for (const TEngineRow& r : t.FetchFirst(10)) keys.push_back(r.key);
    return keys;
  }
  std::vector<std::string> Everything() {
    auto t = backend->Open();
    return contract::Rows(*t, t->FetchFirst(100));
  }
  // A data set over a new connection, with a link on NAME that counts the
  // data changes it is told of.
  struct View {
    TComponent owner{nullptr};
    contract::EngineDataSet* ds = nullptr;
    TDataSource* source = nullptr;
    TFieldDataLink link;
    int changes = 0;
    std::string Name() const { return ds->FieldByName("NAME")->AsString(); }
    std::string Cell(int row, const char* field) const { return ds->DisplayText(row, ds->FieldByName(field)->Index()); }
  };
  std::unique_ptr<View> OpenView() {
    auto v = std::make_unique<View>();
    v->ds = new contract::EngineDataSet(&v->owner, [this] { return backend->Open(); });
    v->ds->SetName("Table1");
    v->ds->SetLiveInterval(0);  // the test polls
    v->source = new TDataSource(&v->owner);
    v->source->SetDataSet(v->ds);
    v->link.SetFieldName("NAME");
    v->link.SetDataSource(v->source);
    View* raw = v.get();
    v->link.OnDataChange = [raw](TObject*) { ++raw->changes; };
    v->ds->Open();
    v->changes = 0;
    return v;
  }

  std::unique_ptr<EngineContractBackend> backend;
};

TEST_P(EngineContract, OpensWithItsFieldsAndRowsInOrder) {
  auto t = backend->Open();
  struct Want {
    const char* name;
    TFieldKind kind;
  };
  for (const Want& w :
       {Want{"NAME", TFieldKind::fkString}, Want{"QTY", TFieldKind::fkNumber}, Want{"DAY", TFieldKind::fkDate}}) {
    const int f = contract::FieldOf(*t, w.name);
    ASSERT_GE(f, 0) << w.name;
    const TEngineField& field = t->Fields()[size_t(f)];
    EXPECT_EQ(field.kind, w.kind) << w.name;
    EXPECT_FALSE(field.readOnly) << w.name;
    EXPECT_GT(field.displayWidth, 0) << w.name;
  }
  const TEngineField& name = t->Fields()[size_t(contract::FieldOf(*t, "NAME"))];
  EXPECT_TRUE(name.size == 0 || name.size >= 20) << name.size;
  EXPECT_TRUE(t->Features().canModify);
  EXPECT_EQ(contract::Rows(*t, t->FetchFirst(10)),
            (std::vector<std::string>{"Alpha 1 20240105", "Beta 2 20240229", "Gamma 3 20231231"}));
  if (t->Features().exactCount) {
    EXPECT_EQ(t->RowCount(), 3);
  }
  EXPECT_FALSE(t->Description().empty());
}

TEST_P(EngineContract, BrowsesByKeysFromAnyRow) {
  auto t = backend->Open();
  const std::vector<TRowKey> k = Keys(*t);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_NE(k[0], k[1]);
  EXPECT_NE(k[1], k[2]);
  EXPECT_EQ(Keys(*t), k);  // the same rows, the same keys
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<std::vector<TEngineRow>()> fetch;
    V names;
  };
  const std::vector<Case> cases = {
      {"first two", [&] { return t->FetchFirst(2); }, V{"Alpha", "Beta"}},
      {"last two", [&] { return t->FetchLast(2); }, V{"Beta", "Gamma"}},
      {"last of more than there are", [&] { return t->FetchLast(9); }, V{"Alpha", "Beta", "Gamma"}},
      {"next", [&] { return t->FetchAfter(k[0], 1); }, V{"Beta"}},
      {"after, as far as it goes", [&] { return t->FetchAfter(k[0], 5); }, V{"Beta", "Gamma"}},
      {"after the last", [&] { return t->FetchAfter(k[2], 3); }, V{}},
      {"prior", [&] { return t->FetchBefore(k[2], 1); }, V{"Beta"}},
      {"before, as far as it goes", [&] { return t->FetchBefore(k[2], 5); }, V{"Alpha", "Beta"}},
      {"before the first", [&] { return t->FetchBefore(k[0], 2); }, V{}},
      {"window around the middle", [&] { return t->FetchWindow(k[1], 1, 1); }, V{"Alpha", "Beta", "Gamma"}},
      {"window at the start", [&] { return t->FetchWindow(k[0], 3, 0); }, V{"Alpha"}},
      {"one row", [&] { return std::vector<TEngineRow>{*t->FetchRow(k[1])}; }, V{"Beta"}},
      {"beyond the end: the last rows", [&] { return t->FetchAt(9, 1); }, V{"Gamma"}},
  };
  for (const Case& c : cases) EXPECT_EQ(contract::Names(*t, c.fetch()), c.names) << c.what;
  if (t->Features().exactCount) {
    EXPECT_EQ(contract::Names(*t, t->FetchAt(1, 5)), (V{"Beta", "Gamma"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t->PositionOf(k[size_t(i)]), i);
  }
}

TEST_P(EngineContract, AnEditReadsTheRowAfreshUnderItsLockAndStoresOnlyThatRow) {
  auto a = backend->Open();
  auto b = backend->Open();
  const std::vector<TRowKey> ka = Keys(*a), kb = Keys(*b);
  const int name = contract::FieldOf(*a, "NAME"), qty = contract::FieldOf(*a, "QTY");
  // The other program posts first: a's lock reads its value, not the one
  // a read before.
  b->LockRow(kb[1]);
  b->UpdateRow(kb[1], {{qty, std::string("20")}});
  const TEngineRow locked = a->LockRow(ka[1]);
  EXPECT_EQ(contract::Show(locked.values[size_t(qty)]), "20");
  a->UpdateRow(ka[1], {{name, std::string("Bravo")}});
  EXPECT_EQ(Everything(), (std::vector<std::string>{"Alpha 1 20240105", "Bravo 20 20240229", "Gamma 3 20231231"}));
  // Updated: the lock is gone.
  EXPECT_NO_THROW(b->LockRow(kb[1]));
  b->UnlockRow(kb[1]);
}

TEST_P(EngineContract, TwoConnectionsLockingOneRow) {
  auto a = backend->Open();
  auto b = backend->Open();
  const std::vector<TRowKey> ka = Keys(*a), kb = Keys(*b);
  a->LockRow(ka[1]);
  EXPECT_EQ(contract::EngineErrorOf([&] { b->LockRow(kb[1]); }), kRecordLockedText);
  EXPECT_EQ(contract::EngineErrorOf([&] { b->LockRow(kb[2]); }), "(no error)");  // another row is free
  b->UnlockRow(kb[2]);
  // A cancel gives the row up and leaves it as it was.
  a->UnlockRow(ka[1]);
  EXPECT_EQ(contract::EngineErrorOf([&] { b->LockRow(kb[1]); }), "(no error)");
  EXPECT_EQ(contract::EngineErrorOf([&] { a->LockRow(ka[1]); }), kRecordLockedText);
  // Closing a connection gives up what it held.
  b.reset();
  EXPECT_EQ(contract::EngineErrorOf([&] { a->LockRow(ka[1]); }), "(no error)");
  a->UnlockRow(ka[1]);
  EXPECT_EQ(Everything(), (std::vector<std::string>{"Alpha 1 20240105", "Beta 2 20240229", "Gamma 3 20231231"}));
}

TEST_P(EngineContract, AnInsertedRowIsFoundByItsKeyFromAnotherConnection) {
  auto a = backend->Open();
  auto b = backend->Open();
  const int name = contract::FieldOf(*a, "NAME"), qty = contract::FieldOf(*a, "QTY"),
            day = contract::FieldOf(*a, "DAY");
  const TRowKey full = a->InsertRow({{name, std::string("Delta")}, {qty, std::string("4")}, {day, "20240301"}});
  const TRowKey bare = a->InsertRow({{name, std::string("Echo")}});
  EXPECT_NE(full, bare);
  b->Poll({});  // an exact count is read again
  const std::optional<TEngineRow> row = b->FetchRow(full);
  ASSERT_TRUE(row);
  EXPECT_EQ(contract::Rows(*b, {*row}), std::vector<std::string>{"Delta 4 20240301"});
  EXPECT_EQ(contract::Rows(*b, {*b->FetchRow(bare)}), std::vector<std::string>{"Echo <null> <null>"});
  const std::vector<std::string> names = contract::Names(*b, b->FetchFirst(10));
  EXPECT_EQ(names.size(), 5u);
  for (const char* n : {"Alpha", "Beta", "Gamma", "Delta", "Echo"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  if (b->Features().exactCount) {
    EXPECT_EQ(b->RowCount(), 5);
  }
}

TEST_P(EngineContract, ADeletedRowIsGoneForEveryConnectionAndStillOrdersItsNeighbours) {
  auto a = backend->Open();
  auto b = backend->Open();
  const std::vector<TRowKey> ka = Keys(*a), kb = Keys(*b);
  a->LockRow(ka[1]);
  a->DeleteRow(ka[1]);
  EXPECT_EQ(contract::Names(*a, a->FetchFirst(10)), (std::vector<std::string>{"Alpha", "Gamma"}));
  if (a->Features().exactCount) {
    EXPECT_EQ(a->RowCount(), 2);
  }
  EXPECT_FALSE(b->FetchRow(kb[1]));
  EXPECT_EQ(contract::Names(*b, b->FetchAfter(kb[1], 1)), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(contract::Names(*b, b->FetchBefore(kb[1], 1)), std::vector<std::string>{"Alpha"});
  EXPECT_NE(contract::EngineErrorOf([&] { b->LockRow(kb[1]); }), "(no error)");
  EXPECT_EQ(Everything(), (std::vector<std::string>{"Alpha 1 20240105", "Gamma 3 20231231"}));
}

TEST_P(EngineContract, ValuesAreStoredAsTheyReadBackOrRefused) {
  auto t = backend->Open();
  const int name = contract::FieldOf(*t, "NAME"), qty = contract::FieldOf(*t, "QTY"),
            day = contract::FieldOf(*t, "DAY");
  struct Case {
    int field;
    const char* typed;
    const char* stored;  // nullptr: refused
  };
  for (const Case& c : {Case{qty, "7", "7"}, Case{qty, "abc", nullptr}, Case{day, "20240301", "20240301"},
                        Case{day, "20230229", nullptr}, Case{day, "tomorrow", nullptr}}) {
    std::string got;
    try {
      got = contract::Show(t->NormalizeValue(c.field, c.typed));
    } catch (const EDBEngineError& e) {
      EXPECT_FALSE(e.Text().empty());
      got = "refused";
    }
    EXPECT_EQ(got, c.stored ? c.stored : "refused") << c.typed;
  }
  const int size = t->Fields()[size_t(name)].size;
  if (size > 0) {
    const std::string longer(size_t(size) + 5, 'x');
    EXPECT_EQ(contract::Show(t->NormalizeValue(name, longer)), std::string(size_t(size), 'x'));
  }
  // A refused value changes nothing.
  const std::vector<TRowKey> k = Keys(*t);
  t->LockRow(k[0]);
  EXPECT_THROW(t->UpdateRow(k[0], {{qty, std::string("abc")}}), EDBEngineError);
  t->UnlockRow(k[0]);
  EXPECT_THROW(t->InsertRow({{day, std::string("20230229")}}), EDBEngineError);
  EXPECT_EQ(Everything(), (std::vector<std::string>{"Alpha 1 20240105", "Beta 2 20240229", "Gamma 3 20231231"}));
}

TEST_P(EngineContract, ErrorsAreTheEnginesErrors) {
  EXPECT_NE(contract::EngineErrorOf([&] { backend->OpenMissing(); }), "(no error)");
  EXPECT_TRUE(contract::EngineErrorOf([&] { backend->OpenMissing(); }).find("not an engine error") ==
              std::string::npos);
  auto ro = backend->OpenReadOnly();
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->Features().canModify);
  EXPECT_EQ(contract::Names(*ro, ro->FetchFirst(10)), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  const int name = contract::FieldOf(*ro, "NAME");
  EXPECT_NE(contract::EngineErrorOf([&] { ro->InsertRow({{name, std::string("Delta")}}); }), "(no error)");
  EXPECT_NE(contract::EngineErrorOf([&] { ro->LockRow(Keys(*ro)[0]); }), "(no error)");
  EXPECT_EQ(Everything().size(), 3u);
}

TEST_P(EngineContract, PollTellsOfOtherConnectionsChangesAndOfAnUnreadableTable) {
  auto a = backend->Open();
  auto b = backend->Open();
  const std::vector<TRowKey> ka = Keys(*a), kb = Keys(*b);
  const int qty = contract::FieldOf(*a, "QTY");
  while (a->Poll({}).changed && a->Features().notifies) {
  }  // a notifying engine is quiet once it has told everything
  if (a->Features().notifies) {
    EXPECT_FALSE(a->Poll(contract::Held(ka, 2)).changed);
  }
  b->LockRow(kb[2]);
  b->UpdateRow(kb[2], {{qty, std::string("30")}});
  TPollResult polled;
  EXPECT_TRUE(contract::Eventually([&] { return (polled = a->Poll(contract::Held(ka, 2))).changed; }));
  EXPECT_EQ(contract::Rows(*a, polled.window),
            (std::vector<std::string>{"Alpha 1 20240105", "Beta 2 20240229", "Gamma 30 20231231"}));
  EXPECT_EQ(polled.current, 2);

  backend->Break();
  EXPECT_NE(contract::EngineErrorOf([&] { a->Poll(contract::Held(ka, 2)); }), "(no error)");
  backend->Mend();
  EXPECT_TRUE(contract::Eventually([&] {
    try {
      a->Poll(contract::Held(ka, 2));
      return true;
    } catch (const EDBEngineError&) {
      return false;
    }
  }));
}

// The poll's contract: handed the keys of the rows held, one call gives them
// as they are now, and the count, whatever was called before it.
TEST_P(EngineContract, APollHandsBackTheHeldRowsAsTheyAreNow) {
  auto a = backend->Open();
  auto b = backend->Open();
  const std::vector<TRowKey> k = Keys(*a);
  const int name = contract::FieldOf(*a, "NAME"), qty = contract::FieldOf(*a, "QTY");
  auto rows = [&](const TPollResult& p) { return contract::Rows(*a, p.window); };

  // Another connection changes a held row, deletes one and appends one;
  // this one reads other rows meanwhile, which the poll does not depend on.
  b->LockRow(k[0]);
  b->UpdateRow(k[0], {{qty, std::string("10")}});
  b->LockRow(k[2]);
  b->DeleteRow(k[2]);
  const TRowKey delta = b->InsertRow({{name, std::string("Delta")}, {qty, std::string("4")}});
  a->FetchLast(1);
  a->FetchRow(k[1]);
  const TPollResult p = contract::PollUntil(*a, contract::Held(k, 1, 5, {k[2], k[0]}), [&](const TPollResult& r) {
    return r.window.size() == 3 && r.window.back().key == delta;
  });
  EXPECT_EQ(rows(p), (std::vector<std::string>{"Alpha 10 20240105", "Beta 2 20240229", "Delta 4 <null>"}));
  EXPECT_EQ(p.current, 1);
  EXPECT_TRUE(p.atEnd);
  EXPECT_EQ(p.position, 0);
  EXPECT_EQ(p.count, 3);
  ASSERT_EQ(p.others.size(), 2u);
  EXPECT_FALSE(p.others[0]);  // deleted
  ASSERT_TRUE(p.others[1]);
  EXPECT_EQ(contract::Rows(*a, {*p.others[1]}), std::vector<std::string>{"Alpha 10 20240105"});

  // The current row deleted: the row that followed it takes its place.
  const std::vector<TRowKey> held{k[0], k[1], delta};
  b->LockRow(k[1]);
  b->DeleteRow(k[1]);
  const TPollResult gone =
      contract::PollUntil(*a, contract::Held(held, 1, 5), [&](const TPollResult& r) { return r.window.size() == 2; });
  EXPECT_EQ(contract::Names(*a, gone.window), (std::vector<std::string>{"Alpha", "Delta"}));
  ASSERT_EQ(gone.current, 1);
  EXPECT_EQ(gone.window[1].key, delta);
  EXPECT_EQ(gone.count, 2);

  // The current row deleted at the end: the last rows, the last current.
  b->LockRow(delta);
  b->DeleteRow(delta);
  const TPollResult last = contract::PollUntil(*a, contract::Held({k[0], delta}, 1, 5),
                                               [&](const TPollResult& r) { return r.window.size() == 1; });
  EXPECT_EQ(contract::Names(*a, last.window), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(last.current, 0);
  EXPECT_TRUE(last.atEnd);
  EXPECT_EQ(last.count, 1);

  // Nothing held: the first rows.
  b->InsertRow({{name, std::string("Echo")}});
  const TPollResult first =
      contract::PollUntil(*a, contract::Held({}, -1, 5), [&](const TPollResult& r) { return r.window.size() == 2; });
  EXPECT_EQ(contract::Names(*a, first.window), (std::vector<std::string>{"Alpha", "Echo"}));
  EXPECT_EQ(first.current, 0);
  EXPECT_TRUE(first.atEnd);
  EXPECT_EQ(first.count, 2);
}

// Under a filter, a poll applies it to what others change: a row that comes
// to match joins, a new one that matches shows, and the current (pinned) row
// stays although it no longer matches.
TEST_P(EngineContract, APollUnderAFilterAppliesItToWhatOthersChange) {
  auto a = backend->Open();
  auto b = backend->Open();
  const std::vector<TRowKey> k = Keys(*a);
  const int name = contract::FieldOf(*a, "NAME"), qty = contract::FieldOf(*a, "QTY");
  TRowTest startsWithB;
  startsWithB.field = name;
  startsWithB.text = "b";
  startsWithB.match = TMatchKind::mkStartsWith;
  TRowView view;
  view.filter = {startsWithB};
  a->SetView(view);
  a->PinRow(k[1]);
  ASSERT_EQ(contract::Names(*a, a->FetchFirst(10)), std::vector<std::string>{"Beta"});
  while (a->Poll({}).changed && a->Features().notifies) {
  }

  b->LockRow(k[1]);
  b->UpdateRow(k[1], {{name, std::string("Zulu")}});  // the current row: pinned
  b->LockRow(k[2]);
  b->UpdateRow(k[2], {{name, std::string("Bob")}});  // comes to match, after it
  b->InsertRow({{name, std::string("Bravo")}, {qty, std::string("5")}});
  b->InsertRow({{name, std::string("Other")}});
  const TPollResult p =
      contract::PollUntil(*a, contract::Held({k[1]}, 0, 5), [&](const TPollResult& r) { return r.window.size() >= 3; });
  EXPECT_EQ(contract::Rows(*a, p.window),
            (std::vector<std::string>{"Zulu 2 20240229", "Bob 3 20231231", "Bravo 5 <null>"}));
  EXPECT_EQ(p.current, 0);
  EXPECT_TRUE(p.atEnd);
  if (a->Features().exactCount) {
    EXPECT_EQ(p.count, 3);
  }
}

// ------------------------------------------------ a data set over the engine

TEST_P(EngineContract, TheLiveViewShowsAChangedValueAndTellsNothingWhenNothingChanged) {
  auto v = OpenView();
  auto other = backend->Open();
  const std::vector<TRowKey> k = Keys(*other);
  for (int i = 0; i < 3; ++i) v->ds->PollChanges();
  EXPECT_EQ(v->changes, 0);  // every tile's refresh would restart otherwise
  other->LockRow(k[1]);
  other->UpdateRow(k[1], {{contract::FieldOf(*other, "QTY"), std::string("22")}});
  EXPECT_TRUE(contract::Eventually([&] {
    v->ds->PollChanges();
    return v->Cell(1, "QTY") == "22";
  }));
  EXPECT_GE(v->changes, 1);
  EXPECT_EQ(v->Name(), "Alpha");  // the current record stays
}

TEST_P(EngineContract, TheLiveViewShowsAnAppendedRowAndMovesOffADeletedCurrentOne) {
  auto v = OpenView();
  v->ds->Next();  // Beta
  auto other = backend->Open();
  const std::vector<TRowKey> k = Keys(*other);
  other->InsertRow({{contract::FieldOf(*other, "NAME"), std::string("Delta")}});
  EXPECT_TRUE(contract::Eventually([&] {
    v->ds->PollChanges();
    return v->Cell(3, "NAME") == "Delta";
  }));
  if (v->ds->Features().exactCount) {
    EXPECT_EQ(v->ds->RecordCount(), 4);
  }
  EXPECT_EQ(v->Name(), "Beta");
  other->LockRow(k[1]);
  other->DeleteRow(k[1]);
  EXPECT_TRUE(contract::Eventually([&] {
    v->ds->PollChanges();
    return v->Name() == "Gamma";  // its neighbour
  }));
  EXPECT_EQ(v->ds->RecNo(), 2);
  EXPECT_EQ(v->Cell(1, "NAME"), "Gamma");
  v->ds->Next();
  EXPECT_EQ(v->Name(), "Delta");
}

TEST_P(EngineContract, TheLiveViewNeverOverwritesARowBeingEdited) {
  auto v = OpenView();
  auto other = backend->Open();
  const std::vector<TRowKey> k = Keys(*other);
  v->ds->Edit();
  v->ds->FieldByName("QTY")->SetAsString("11");
  other->LockRow(k[2]);
  other->UpdateRow(k[2], {{contract::FieldOf(*other, "QTY"), std::string("33")}});
  for (int i = 0; i < 3; ++i) v->ds->PollChanges();
  EXPECT_EQ(v->ds->State(), TDataSetState::dsEdit);
  EXPECT_EQ(v->ds->FieldByName("QTY")->AsString(), "11");
  v->ds->Post();
  EXPECT_EQ(Everything(), (std::vector<std::string>{"Alpha 11 20240105", "Beta 2 20240229", "Gamma 33 20231231"}));
  // Cancel leaves the table as it was and gives the lock up (on the table's
  // worker, which the UI does not wait for).
  v->ds->Edit();
  v->ds->FieldByName("QTY")->SetAsString("99");
  v->ds->Cancel();
  EXPECT_TRUE(ptest::WaitUntil([&] { return contract::EngineErrorOf([&] { other->LockRow(k[0]); }) == "(no error)"; }))
      << contract::EngineErrorOf([&] { other->LockRow(k[0]); });
  other->UnlockRow(k[0]);
  EXPECT_EQ(Everything()[0], "Alpha 11 20240105");
}

TEST_P(EngineContract, AFailedRefreshIsQuietThenReportedOnceAndTheViewResumes) {
  auto v = OpenView();
  backend->Break();
  EXPECT_NO_THROW(v->ds->PollChanges());
  EXPECT_NO_THROW(v->ds->PollChanges());
  EXPECT_EQ(v->ds->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(v->changes, 0);
  if (v->ds->Features().exactCount) {
    // A local table still unreadable: the user's next action looks again
    // and reports it. (A server's failure is not reported by a later
    // action that does not fail itself: a move within the rows held asks
    // nothing of the server.)
    EXPECT_THROW(v->ds->Next(), EDBEngineError);
    EXPECT_EQ(v->Name(), "Alpha");
  }
  v->ds->PollChanges();            // still failing: nothing more to report
  EXPECT_NO_THROW(v->ds->Next());  // moves within the rows held
  EXPECT_EQ(v->Name(), "Beta");
  backend->Mend();
  auto other = backend->Open();
  const std::vector<TRowKey> k = Keys(*other);
  other->LockRow(k[0]);
  other->UpdateRow(k[0], {{contract::FieldOf(*other, "NAME"), std::string("Able")}});
  EXPECT_TRUE(contract::Eventually([&] {
    v->ds->PollChanges();
    return v->Cell(0, "NAME") == "Able";
  }));
  EXPECT_NO_THROW(v->ds->Prior());
  EXPECT_EQ(v->Name(), "Able");
}
