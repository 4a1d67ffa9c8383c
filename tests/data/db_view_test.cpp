// Finding, filtering and sorting through a data set over a real .dbf file
// (views.dbf, see fixtures/README.md): what the user walks through, the
// current record kept through every change of view, and the links told.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/component.h"
#include "data/db.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/";

enum Field { kName = 0, kPict1 = 1, kPict2 = 2, kQty = 3 };

TRowTest Equals(int field, std::optional<std::string> value) {
  TRowTest t;
  t.kind = TRowTest::Kind::tkEquals;
  t.field = field;
  t.value = std::move(value);
  return t;
}

TRowTest Match(const std::string& text, int field = -1, TMatchKind match = TMatchKind::mkContains,
               bool matchCase = false) {
  TRowTest t;
  t.kind = TRowTest::Kind::tkMatch;
  t.field = field;
  t.text = text;
  t.match = match;
  t.matchCase = matchCase;
  return t;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kFixtures + "views.dbf", dir.Path() + "/TEST.dbf");
    table = new TTable(&owner);
    table->SetName("Table1");
    table->SetDatabaseName(dir.Path());
    table->SetTableName("TEST.dbf");
    source = new TDataSource(&owner);
    source->SetDataSet(table);
    link.SetFieldName("PICT1");
    link.OnDataChange = [this](TObject*) { tileSaw = link.Field() ? link.Field()->AsString() : "-"; };
    link.SetDataSource(source);
    table->Open();
  }

  std::string Name() const { return table->FieldByName("NAME")->AsString(); }
  // The names of the records a walk from First to Eof meets.
  std::vector<std::string> Walk() {
    std::vector<std::string> names;
    for (table->First(); !table->Eof(); table->Next()) names.push_back(Name());
    return names;
  }
  // The names backwards, from Last to Bof.
  std::vector<std::string> WalkBack() {
    std::vector<std::string> names;
    for (table->Last(); !table->Bof(); table->Prior()) names.push_back(Name());
    return names;
  }
  void GoTo(const std::string& name) {
    for (table->First(); !table->Eof() && Name() != name; table->Next()) {
    }
    ASSERT_EQ(Name(), name);
  }
  // What another program holds in the file.
  std::unique_ptr<TTable> Another() {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName(dir.Path());
    t->SetTableName("TEST.dbf");
    t->Open();
    return t;
  }

  ptest::TempDir dir{"pt-views"};
  TComponent owner{nullptr};
  TTable* table = nullptr;
  TDataSource* source = nullptr;
  TFieldDataLink link;
  std::string tileSaw;  // PICT1 as a tile bound to it last saw it
};

const std::vector<std::string> kAll = {"Harbour at dusk", "Alpine lake", "Beta",    "harbour wall",
                                       "Gamma",           "Delta",       "50% off", "Zeta"};

TEST_F(ViewTest, FiltersKeepTheMatchingRecordsAndNarrowAndCount) {
  table->AddFilterTest(Equals(kPict1, "h1.bmp"));
  EXPECT_TRUE(table->Filtered());
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "harbour wall"}));
  EXPECT_EQ(WalkBack(), (std::vector<std::string>{"harbour wall", "Harbour at dusk"}));
  EXPECT_EQ(table->RecordCount(), 2);
  EXPECT_EQ(table->ViewCount(), 2);
  EXPECT_EQ(table->TableCount(), 8);
  // Another field ANDs. The current record, which does not pass it, stays
  // until the walk moves away from it.
  ASSERT_EQ(Name(), "Harbour at dusk");
  table->AddFilterTest(Equals(kPict2, std::nullopt));
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "harbour wall"}));
  EXPECT_EQ(Walk(), (std::vector<std::string>{"harbour wall"}));
  EXPECT_EQ(table->TableCount(), 8);
  table->RemoveFilter();
  EXPECT_FALSE(table->Filtered());
  EXPECT_EQ(Walk(), kAll);
  EXPECT_EQ(table->RecordCount(), 8);
}

TEST_F(ViewTest, BlankValuesKeepTheBlankRecords) {
  GoTo("Alpine lake");
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>("")}) {
    table->SetFilter({Equals(kPict1, blank)});
    EXPECT_EQ(Walk(), (std::vector<std::string>{"Alpine lake", "Gamma", "Zeta"}));
  }
}

TEST_F(ViewTest, SortOrdersByKindAndKeepsTheCurrentRecord) {
  GoTo("Gamma");
  table->SetSort(kQty, false);
  EXPECT_EQ(Name(), "Gamma");  // the current record stays current
  EXPECT_EQ(table->RecNo(), 3);
  EXPECT_EQ(tileSaw, "");  // Gamma's PICT1 is blank
  // Numbers as numbers (12 after 7, 40 last); ties in the table's order.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Zeta", "Beta", "Gamma", "Harbour at dusk", "harbour wall", "Alpine lake",
                                              "Delta", "50% off"}));
  table->Last();
  EXPECT_EQ(Name(), "50% off");
  table->SetSort(kQty, true);
  EXPECT_EQ(Name(), "50% off");
  table->First();
  EXPECT_EQ(Name(), "50% off");
  table->Last();
  EXPECT_EQ(Name(), "Zeta");
  // Text: blanks first when ascending.
  table->SetSort(kPict1, false);
  table->First();
  EXPECT_EQ(table->FieldByName("PICT1")->AsString(), "");
  table->Last();
  EXPECT_EQ(table->FieldByName("PICT1")->AsString(), "h1.bmp");
  table->ClearSort();
  EXPECT_EQ(Walk(), kAll);
}

TEST_F(ViewTest, SortAndFilterCombine) {
  table->SetSort(kName, true);
  table->SetFilter({Equals(kPict2, std::nullopt)});
  const std::vector<std::string> walked = Walk();
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked.front(), "harbour wall");  // descending by name, whatever the collation does with case
  table->First();
  table->Last();
  EXPECT_EQ(Name(), walked.back());
}

TEST_F(ViewTest, FindMovesThroughMatchesAndWraps) {
  struct Step {
    TRowTest test;
    bool forward;
    std::string name;  // current after the find
    bool found, wrapped;
  };
  // From "Harbour at dusk", the first record.
  const std::vector<Step> steps = {
      {Match("harbour"), true, "harbour wall", true, false},
      {Match("harbour"), true, "Harbour at dusk", true, true},
      {Match("harbour"), false, "harbour wall", true, true},  // back past the top: from the bottom
      {Match("Harbour", -1, TMatchKind::mkContains, true), true, "Harbour at dusk", true, true},
      {Match("12", kQty, TMatchKind::mkWhole), true, "Alpine lake", true, false},
      {Match("12", kQty, TMatchKind::mkWhole), true, "Delta", true, false},
      {Match("1", kQty, TMatchKind::mkWhole), true, "Zeta", true, false},
      {Match("b", kPict1, TMatchKind::mkStartsWith), true, "Beta", true, true},
      {Match("50%"), true, "50% off", true, false},
      {Match("nowhere"), true, "50% off", false, false},  // nothing moves
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++) + ": " + s.test.text);
    const TDataSet::TFindResult r = table->FindNext(s.test, s.forward);
    EXPECT_EQ(r.found, s.found);
    EXPECT_EQ(r.wrapped, s.wrapped);
    EXPECT_EQ(Name(), s.name);
    // A tile follows the record found.
    EXPECT_EQ(tileSaw, table->FieldByName("PICT1")->AsString());
  }
}

TEST_F(ViewTest, FindStaysWithinTheFilterInTheCurrentOrder) {
  table->SetFilter({Equals(kPict2, std::nullopt)});  // Beta, harbour wall, 50% off
  table->SetSort(kQty, true);                        // 50% off (40), harbour wall (7), Beta (2)
  table->First();
  ASSERT_EQ(Name(), "50% off");
  TDataSet::TFindResult r = table->FindNext(Match("e", kName), true);  // Delta and Zeta are filtered out
  EXPECT_TRUE(r.found && !r.wrapped);
  EXPECT_EQ(Name(), "Beta");
  r = table->FindNext(Match("e", kName), true);  // the only match: found again, from the top
  EXPECT_TRUE(r.found && r.wrapped);
  EXPECT_EQ(Name(), "Beta");
  r = table->FindNext(Match("a"), true);  // on from the top of this order
  EXPECT_TRUE(r.found && r.wrapped);
  EXPECT_EQ(Name(), "harbour wall");
  r = table->FindNext(Match("Delta"), false);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(Name(), "harbour wall");
}

TEST_F(ViewTest, ARecordThatStopsMatchingStaysUntilTheUserMovesAway) {
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  table->First();
  ASSERT_EQ(Name(), "Harbour at dusk");
  table->Edit();
  table->FieldByName("PICT1")->SetAsString("x.bmp");
  table->Post();
  EXPECT_EQ(Name(), "Harbour at dusk");
  EXPECT_EQ(table->FieldByName("PICT1")->AsString(), "x.bmp");
  EXPECT_EQ(table->RecNo(), 1);
  table->Next();
  EXPECT_EQ(Name(), "harbour wall");
  // Left behind: gone from the view.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"harbour wall"}));
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_EQ(Another()->RecordCount(), 8);  // and still in the file
}

TEST_F(ViewTest, ARecordInsertedUnderAFilterStaysUntilTheUserMovesAway) {
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  table->Append();
  table->FieldByName("NAME")->SetAsString("Newcomer");
  table->FieldByName("PICT1")->SetAsString("n.bmp");
  table->Post();
  EXPECT_EQ(Name(), "Newcomer");
  EXPECT_EQ(tileSaw, "n.bmp");
  table->First();
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "harbour wall"}));
}

TEST_F(ViewTest, ASetFilterKeepsTheCurrentRecordEvenWhenItDoesNotMatch) {
  GoTo("Gamma");
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  EXPECT_EQ(Name(), "Gamma");
  table->Prior();  // Gamma sits after harbour wall, at its place in the order
  EXPECT_EQ(Name(), "harbour wall");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "harbour wall"}));
}

TEST_F(ViewTest, TheLiveViewReappliesTheFilterToWhatOthersAdd) {
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  table->First();
  {
    auto other = Another();
    other->Append();
    other->FieldByName("NAME")->SetAsString("Harbour lights");
    other->FieldByName("PICT1")->SetAsString("h1.bmp");
    other->Post();
    other->Append();
    other->FieldByName("NAME")->SetAsString("Elsewhere");
    other->FieldByName("PICT1")->SetAsString("x.bmp");
    other->Post();
  }
  table->PollChanges();
  EXPECT_EQ(table->RecordCount(), 3);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "harbour wall", "Harbour lights"}));
}

TEST_F(ViewTest, TheLiveViewReappliesTheFilterToWhatOthersChange) {
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  table->First();
  {
    auto other = Another();
    for (other->First(); !other->Eof() && other->FieldByName("NAME")->AsString() != "Beta"; other->Next()) {
    }
    other->Edit();
    other->FieldByName("PICT1")->SetAsString("h1.bmp");
    other->Post();
  }
  table->PollChanges();
  EXPECT_EQ(table->RecordCount(), 3);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "Beta", "harbour wall"}));
}

TEST_F(ViewTest, AViewTheEngineCannotShowLeavesTheOldOne) {
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  EXPECT_ANY_THROW(table->SetFilter({Equals(99, "x")}));
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Harbour at dusk", "harbour wall"}));
  EXPECT_ANY_THROW(table->SetSort(99, false));
  EXPECT_EQ(table->View().sortField, -1);
}

TEST_F(ViewTest, ClosingForgetsTheView) {
  table->SetFilter({Equals(kPict1, "h1.bmp")});
  table->SetSort(kQty, true);
  table->Close();
  table->Open();
  EXPECT_FALSE(table->Filtered());
  EXPECT_TRUE(table->View().IsDefault());
  EXPECT_EQ(Walk(), kAll);
}

}  // namespace
