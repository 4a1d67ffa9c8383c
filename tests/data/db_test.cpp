// The data-access layer over real .dbf files: moves and their flags, the
// notifications that reach field data links, edits read back from the file,
// locks between two table components, and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/component.h"
#include "core/errors.h"
#include "data/db.h"
#include "support/command.h"
#include "support/estimated_engine.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Fixture tables are copied out of the source tree before use, never opened where they lie, so a
// test can write to its copy without changing the fixture for the next test.
const std::string kFixtures = std::string(PT_SOURCE_DIR) + "/tests/data/fixtures/";

// Each Form gets its own temporary folder under the "pt-data" prefix, so tests never share a
// TEST.dbf.
class TempDir : public ptest::TempDir {
 public:
  TempDir() : ptest::TempDir("pt-data") {}
};

// A table that can also announce a change of its field layout.
class TTestTable : public TTable {
 public:
  using TTable::TTable;
  // DataEvent is protected on the data set, so this is the only way a test can raise
  // deLayoutChange; counting links hear it as a data change, and recording links hear it as
  // "layout".
  void ChangeLayout() { DataEvent(TDataEvent::deLayoutChange); }
};

// How often each handler of one field data link ran. The defaulted == lets a test compare both
// counts at once, and the operator<< below makes gtest print them readably when they differ.
struct Counts {
  int data = 0;
  int active = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{data " << c.data << ", active " << c.active << "}";
}

// The handlers capture `counts` by reference, so the Counts must outlive the link; Form keeps that
// order by declaring c1 and c2 before link1 and link2.
std::unique_ptr<TFieldDataLink> CountingLink(Counts& counts) {
  auto link = std::make_unique<TFieldDataLink>();
  link->OnDataChange = [&counts](TObject*) { ++counts.data; };
  link->OnActiveChange = [&counts](TObject*) { ++counts.active; };
  return link;
}

// Runs `fn` and returns the what() of any std::exception it throws, or "(no error)" when it
// returns normally; anything not derived from std::exception still propagates.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// One form's worth of components: Table1 over a copy of a fixture in a temp
// folder, DataSource1, and two field data links bound to PICT1 and PICT2.
struct Form {
  // Table1 and DataSource1 are raw pointers owned by `owner` and freed with it. The links get
  // their field names now but stay unbound until Bind, so nothing is looked up yet.
  Form() {
    table = new TTestTable(&owner);
    table->SetName("Table1");
    source = new TDataSource(&owner);
    source->SetName("DataSource1");
    source->SetDataSet(table);
    link1 = CountingLink(c1);
    link2 = CountingLink(c2);
    link1->SetFieldName("PICT1");
    link2->SetFieldName("PICT2");
  }

  // Copies the fixture to <temp>/TEST.dbf and points Table1 at it.
  void Use(const std::string& fixture) {
    // overwrite_existing lets a test call Use more than once on the same Form.
    fs::copy_file(kFixtures + fixture, File(), fs::copy_options::overwrite_existing);
    table->SetDatabaseName(dir.Path());
    table->SetTableName("TEST.dbf");
  }
  std::string File() const { return dir.Path() + "/TEST.dbf"; }
  // Kept apart from Use so a test can choose when the links hear the open, or bind them to a table
  // whose open fails.
  void Bind() {
    link1->SetDataSource(source);
    link2->SetDataSource(source);
  }
  // The links are bound before Open so they hear it. Reset afterwards makes every later count
  // start at zero, so a test counts only its own actions.
  void OpenWith(const std::string& fixture) {
    Use(fixture);
    Bind();
    table->Open();
    Reset();
  }
  // Chained assignment: both counters are zeroed from one value-initialised Counts.
  void Reset() { c1 = c2 = Counts{}; }
  std::string Value(const char* field) { return table->FieldByName(field)->AsString(); }

  // A second table component on the same file.
  std::unique_ptr<TTable> Another() {
    // Has no owner and no links; the caller's unique_ptr owns it. It opens at once, so it reads
    // the file as it is on disk now.
    auto t = std::make_unique<TTable>(nullptr);
    t->SetName("Table2");
    t->SetDatabaseName(dir.Path());
    t->SetTableName("TEST.dbf");
    t->Open();
    return t;
  }
  // Every record of the file as a fresh component reads it: field by field,
  // joined by '|'.
  std::vector<std::string> FileRows() {
    // Reads through a fresh component rather than Table1, so pending values in Table1's buffer
    // never show up here. For three.dbf the first row is "Alpha|a1.bmp|a2.jpg|1". The component
    // goes away at the end of the call.
    auto t = Another();
    std::vector<std::string> rows;
    for (t->First(); !t->Eof(); t->Next()) {
      std::string row;
      // The "|" separator goes only before the second and later fields.
      for (int i = 0; i < t->FieldCount(); ++i) row += (i ? "|" : "") + t->Fields()[i]->AsString();
      rows.push_back(row);
    }
    return rows;
  }

  TempDir dir;
  // Declared after `dir` and before the links, so it is destroyed after the links are gone: the
  // links never outlive the source they are bound to, and the file's folder outlives the table.
  TComponent owner{nullptr};
  TTestTable* table = nullptr;
  TDataSource* source = nullptr;
  Counts c1, c2;
  // Declared last, so destroyed first: while c1 and c2, which their handlers write to, and the
  // source they are bound to still exist.
  std::unique_ptr<TFieldDataLink> link1, link2;
};

// Mixes the gtest fixture with Form so TEST_F bodies use table, link1, c1 and the rest directly.
class DataTest : public ::testing::Test, public Form {};

// ------------------------------------------------------------- the walks

// One step of the record stepper.
void Step(TDataSet* t) {
  // A closed table makes the step do nothing. At the end it wraps to First; otherwise it goes
  // Next. On three.dbf, starting on Alpha: Beta, Gamma, Gamma with Eof (a Next that finds no
  // record), then Alpha again.
  if (!t->Active()) return;
  if (t->Eof())
    t->First();
  else
    t->Next();
}

struct WalkCase {
  const char* fixture;
  bool open;
  std::vector<std::string> names;  // NAME of the current record after each step
  std::vector<bool> eof;           // the end-of-data flag after each step
  // Data changes each link gets per step; the expected count grows by this much on every step.
  int notified;                    // notifications per step
};

// Gives gtest a readable name for a case in failure messages, e.g. "three.dbf (closed)".
void PrintTo(const WalkCase& w, std::ostream* os) { *os << w.fixture << (w.open ? "" : " (closed)"); }

class WalkTest : public ::testing::TestWithParam<WalkCase>, public Form {};

TEST_P(WalkTest, StepsAsTheStepperDoes) {
  const WalkCase& w = GetParam();
  // The file is copied and the links bound whether or not the table is opened; the closed case
  // checks that steps on a never-opened table notify nobody.
  Use(w.fixture);
  Bind();
  if (w.open) {
    table->Open();
    EXPECT_TRUE(table->Bof());
    // Right after open the current record is the first, so Bof is up, and Eof is up only when
    // there are no records.
    EXPECT_EQ(table->Eof(), table->RecordCount() == 0);
  }
  // Zeroes the counts the open caused, so only the steps are counted.
  Reset();
  for (size_t i = 0; i < w.names.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    Step(table);
    // A closed table is not asked for a field value; "" is expected in its place.
    EXPECT_EQ(table->Active() ? Value("NAME") : "", w.names[i]);
    EXPECT_EQ(table->Eof(), w.eof[i]);
    // Cumulative: after step i (from 0) each link has had notified*(i+1) data changes and no
    // active change. For three.dbf at step 3 that is {3, 0}.
    EXPECT_EQ(c1, (Counts{w.notified * static_cast<int>(i + 1), 0}));
    EXPECT_EQ(c2, (Counts{w.notified * static_cast<int>(i + 1), 0}));
  }
}

// one.dbf alternates: Next on its only record raises Eof and stays on Alpha, then First clears it.
// empty.dbf keeps Eof up yet still notifies once per step. The closed case never notifies.
INSTANTIATE_TEST_SUITE_P(
    Data, WalkTest,
    ::testing::Values(WalkCase{"three.dbf",
                               true,
                               {"Beta", "Gamma", "Gamma", "Alpha", "Beta", "Gamma", "Gamma", "Alpha"},
                               {false, false, true, false, false, false, true, false},
                               1},
                      WalkCase{"one.dbf", true, {"Alpha", "Alpha", "Alpha", "Alpha"}, {true, false, true, false}, 1},
                      WalkCase{"empty.dbf", true, {"", "", ""}, {true, true, true}, 1},
                      WalkCase{"three.dbf", false, {"", "", ""}, {true, true, true}, 0}),
    [](const auto& info) {
      // The suite name is the fixture's stem, prefixed with "Closed" for the unopened case:
      // "three", "one", "empty", "Closedthree".
      return std::string(info.param.open ? "" : "Closed") + fs::path(info.param.fixture).stem().string();
    });

// MoveBy returns the distance actually moved: from record 1 by 5 it moves 2 and raises Eof; from
// record 2 by -5 it moves only 1 and raises Bof.
TEST_F(DataTest, MovesAtTheEdges) {
  OpenWith("three.dbf");
  EXPECT_EQ(table->RecNo(), 1);
  EXPECT_EQ(table->MoveBy(5), 2);  // stops on the last record and marks the end
  EXPECT_TRUE(table->Eof());
  EXPECT_EQ(table->RecNo(), 3);
  EXPECT_EQ(table->MoveBy(-1), -1);
  EXPECT_FALSE(table->Eof());
  EXPECT_EQ(table->MoveBy(-5), -1);
  EXPECT_TRUE(table->Bof());
  EXPECT_EQ(Value("NAME"), "Alpha");
  table->Last();  // the last record, with the flag up
  EXPECT_TRUE(table->Eof());
  EXPECT_FALSE(table->Bof());
  table->SetRecNo(2);
  EXPECT_EQ(Value("NAME"), "Beta");
  EXPECT_FALSE(table->Eof());
  // Unlike Last, SetRecNo onto the last row leaves Eof down.
  table->SetRecNo(3);  // arriving on the last row does not mark the end
  EXPECT_FALSE(table->Eof());
}

// ------------------------------------------------ the notification table

struct NotifyCase {
  const char* name;
  // May be null; CountsWhatReachesTheLinks then runs the action straight after the open.
  std::function<void(Form&)> setup;  // after opening three.dbf with both links
  std::function<void(Form&)> action;
  Counts pict1, pict2;
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class NotificationTable : public ::testing::TestWithParam<NotifyCase> {};

// The parameterised class does not inherit Form, so each case builds its own, with its own
// temporary folder and fresh counts.
TEST_P(NotificationTable, CountsWhatReachesTheLinks) {
  const NotifyCase& c = GetParam();
  Form t;
  t.OpenWith("three.dbf");
  if (c.setup) c.setup(t);
  t.Reset();
  c.action(t);
  EXPECT_EQ(t.c1, c.pict1) << "PICT1";
  EXPECT_EQ(t.c2, c.pict2) << "PICT2";
}

// Shorthand for the expected counts: nothing, one data change, and one data plus one active
// change.
const Counts k0{0, 0}, kData{1, 0}, kBoth{1, 1};

void SetPict1(Form& t, const char* v) { t.table->FieldByName("PICT1")->SetAsString(v); }

// A move that finds no record still notifies once (NextFindingNoRecord, PriorFindingNoRecord), but
// a move from an edge whose flag is already up notifies nobody (NextWhileAtEnd, PriorAfterFirst).
// Setting a field reaches only the link bound to that field, and setting NAME reaches neither.
INSTANTIATE_TEST_SUITE_P(
    Data, NotificationTable,
    ::testing::Values(
        NotifyCase{"FirstWhileOnFirst", nullptr, [](Form& t) { t.table->First(); }, kData, kData},
        NotifyCase{"Last", nullptr, [](Form& t) { t.table->Last(); }, kData, kData},
        NotifyCase{"LastWhileOnLast", [](Form& t) { t.table->Last(); }, [](Form& t) { t.table->Last(); }, kData, kData},
        NotifyCase{"Next", nullptr, [](Form& t) { t.table->Next(); }, kData, kData},
        NotifyCase{"NextFindingNoRecord", [](Form& t) { t.table->MoveBy(2); }, [](Form& t) { t.table->Next(); }, kData,
                   kData},
        NotifyCase{"NextWhileAtEnd", [](Form& t) { t.table->Last(); }, [](Form& t) { t.table->Next(); }, k0, k0},
        NotifyCase{"PriorRightAfterOpen", nullptr, [](Form& t) { t.table->Prior(); }, k0, k0},
        NotifyCase{"PriorAfterFirst",
                   [](Form& t) {
                     // Next then First leaves the table on the first record with Bof already up,
                     // so the Prior that follows moves nothing and stays silent.
                     t.table->Next();
                     t.table->First();
                   },
                   [](Form& t) { t.table->Prior(); }, k0, k0},
        NotifyCase{"PriorFindingNoRecord",
                   [](Form& t) {
                     // Next then Prior returns to the first record without raising Bof, so the
                     // next Prior finds no record, raises the flag and notifies.
                     t.table->Next();
                     t.table->Prior();
                   },
                   [](Form& t) { t.table->Prior(); }, kData, kData},
        NotifyCase{"MoveByZero", [](Form& t) { t.table->Next(); }, [](Form& t) { t.table->MoveBy(0); }, k0, k0},
        NotifyCase{"Edit", nullptr, [](Form& t) { t.table->Edit(); }, kData, kData},
        NotifyCase{"EditWhileEditing", [](Form& t) { t.table->Edit(); }, [](Form& t) { t.table->Edit(); }, k0, k0},
        NotifyCase{"SetPict1", [](Form& t) { t.table->Edit(); }, [](Form& t) { SetPict1(t, "x.bmp"); }, kData, k0},
        NotifyCase{"SetPict2", [](Form& t) { t.table->Edit(); },
                   [](Form& t) { t.table->FieldByName("PICT2")->SetAsString("y.bmp"); }, k0, kData},
        NotifyCase{"SetOtherField", [](Form& t) { t.table->Edit(); },
                   [](Form& t) { t.table->FieldByName("NAME")->SetAsString("Zeta"); }, k0, k0},
        NotifyCase{"Insert", nullptr, [](Form& t) { t.table->Insert(); }, kData, kData},
        NotifyCase{"Append", nullptr, [](Form& t) { t.table->Append(); }, kData, kData},
        NotifyCase{"Delete", nullptr, [](Form& t) { t.table->Delete(); }, kData, kData},
        NotifyCase{"Post",
                   [](Form& t) {
                     // The edit needs a changed value, so that Post has something to write.
                     t.table->Edit();
                     SetPict1(t, "x.bmp");
                   },
                   [](Form& t) { t.table->Post(); }, kData, kData},
        NotifyCase{"Cancel", [](Form& t) { t.table->Edit(); }, [](Form& t) { t.table->Cancel(); }, kData, kData},
        NotifyCase{"Refresh", nullptr, [](Form& t) { t.table->Refresh(); }, kData, kData},
        NotifyCase{"Open", [](Form& t) { t.table->Close(); }, [](Form& t) { t.table->Open(); }, kBoth, kBoth},
        NotifyCase{"Close", nullptr, [](Form& t) { t.table->Close(); }, kBoth, kBoth},
        NotifyCase{"DetachDataSource", nullptr, [](Form& t) { t.link1->SetDataSource(nullptr); }, kBoth, k0},
        NotifyCase{"AttachDataSource", [](Form& t) { t.link1->SetDataSource(nullptr); },
                   [](Form& t) { t.link1->SetDataSource(t.source); }, kBoth, k0},
        NotifyCase{"DisableDataSource", nullptr, [](Form& t) { t.source->SetEnabled(false); }, kBoth, kBoth},
        NotifyCase{"EnableDataSource", [](Form& t) { t.source->SetEnabled(false); },
                   [](Form& t) { t.source->SetEnabled(true); }, kBoth, kBoth},
        NotifyCase{"MoveWhileDisabled", [](Form& t) { t.source->SetEnabled(false); },
                   [](Form& t) {
                     // Neither move reaches a link through the disabled source.
                     t.table->Next();
                     t.table->Last();
                   },
                   k0, k0},
        NotifyCase{"LayoutChange", nullptr, [](Form& t) { static_cast<TTestTable*>(t.table)->ChangeLayout(); }, kData,
                   kData},
        NotifyCase{"FieldNameChanged", nullptr, [](Form& t) { t.link1->SetFieldName("PICT2"); }, kData, k0},
        NotifyCase{"FieldNameEmptied", nullptr, [](Form& t) { t.link1->SetFieldName(""); }, kData, k0},
        NotifyCase{"FieldNameSame", nullptr, [](Form& t) { t.link1->SetFieldName("PICT1"); }, k0, k0},
        NotifyCase{"FieldNameWhileClosed", [](Form& t) { t.table->Close(); },
                   [](Form& t) { t.link1->SetFieldName("PICT2"); }, k0, k0},
        // A move that ends an edit: the post of the changed record, then the move.
        NotifyCase{"NextPostsChangedEdit",
                   [](Form& t) {
                     // A changed edit: the Next that follows first posts it and then moves, which
                     // makes two data changes for each link.
                     t.table->Edit();
                     SetPict1(t, "x.bmp");
                   },
                   [](Form& t) { t.table->Next(); }, Counts{2, 0}, Counts{2, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------- what each hook of a link hears

// A link that writes down every hook it hears, with the hook's argument.
class RecordingLink : public TDataLink {
 public:
  // Every hook this link has heard, in order, cleared by the test before its action.
  std::vector<std::string> heard;

 protected:
  void ActiveChanged() override { heard.push_back(Active() ? "active" : "inactive"); }
  void DataSetChanged() override { heard.push_back("changed"); }
  void DataSetScrolled(int distance) override { heard.push_back("scrolled " + std::to_string(distance)); }
  // "-" stands for a null field, which means the whole record changed.
  void RecordChanged(TField* field) override { heard.push_back("record " + (field ? field->FieldName() : "-")); }
  void LayoutChanged() override { heard.push_back("layout"); }
  void EditingChanged() override { heard.push_back("editing"); }
  // Heard when a post asks the link for values it holds but has not written yet.
  void UpdateData() override { heard.push_back("update"); }
  void CheckBrowseMode() override { heard.push_back("check"); }
};

struct HookCase {
  const char* name;
  std::function<void(Form&)> setup;  // after opening three.dbf
  std::function<void(Form&)> action;
  std::vector<std::string> heard;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class HookTable : public ::testing::TestWithParam<HookCase> {};

// The link is attached after OpenWith, so it never records the open, and `heard` is cleared after
// the setup, so only the action is recorded.
TEST_P(HookTable, EachEventReachesItsOwnHookWithItsArgument) {
  const HookCase& c = GetParam();
  Form t;
  t.OpenWith("three.dbf");
  RecordingLink link;
  link.SetDataSource(t.source);
  if (c.setup) c.setup(t);
  link.heard.clear();
  c.action(t);
  EXPECT_EQ(link.heard, c.heard);
}

using Heard = std::vector<std::string>;

// Each move asks CheckBrowseMode first, then either scrolls by the distance actually moved
// (clamped: from 3 by -5 is -2, and a Next that finds no record is 0) or reports a change (First).
// Setting a field names only that field. A post asks for pending edits, then ends editing, then
// reports the change.
INSTANTIATE_TEST_SUITE_P(
    Data, HookTable,
    ::testing::Values(
        HookCase{"NextScrollsByOne", nullptr, [](Form& t) { t.table->Next(); }, Heard{"check", "scrolled 1"}},
        HookCase{"MoveBackStopsAtTheFirst", [](Form& t) { t.table->Last(); }, [](Form& t) { t.table->MoveBy(-5); },
                 Heard{"check", "scrolled -2"}},
        HookCase{"NextFindingNoRecordScrollsByNothing", [](Form& t) { t.table->MoveBy(2); },
                 [](Form& t) { t.table->Next(); }, Heard{"check", "scrolled 0"}},
        HookCase{"FirstIsAChangeNotAScroll", [](Form& t) { t.table->Next(); }, [](Form& t) { t.table->First(); },
                 Heard{"check", "changed"}},
        HookCase{"SetFieldNamesTheField", [](Form& t) { t.table->Edit(); },
                 [](Form& t) { t.table->FieldByName("PICT2")->SetAsString("y.bmp"); }, Heard{"record PICT2"}},
        HookCase{"EditChangesTheWholeRecord", nullptr, [](Form& t) { t.table->Edit(); },
                 Heard{"check", "editing", "record -"}},
        HookCase{"PostAsksForPendingEditsFirst",
                 [](Form& t) {
                   // A changed edit, so Post writes and goes through every one of its hooks.
                   t.table->Edit();
                   SetPict1(t, "x.bmp");
                 },
                 [](Form& t) { t.table->Post(); }, Heard{"update", "editing", "changed"}},
        HookCase{"LayoutChange", nullptr, [](Form& t) { static_cast<TTestTable*>(t.table)->ChangeLayout(); },
                 Heard{"layout"}},
        HookCase{"Close", nullptr, [](Form& t) { t.table->Close(); }, Heard{"inactive"}},
        HookCase{"NothingWhileDisabled", [](Form& t) { t.source->SetEnabled(false); },
                 [](Form& t) {
                   // Move, edit and set a field: nothing reaches a link through the disabled
                   // source.
                   t.table->Next();
                   t.table->Edit();
                   t.table->FieldByName("PICT1")->SetAsString("x.bmp");
                 },
                 Heard{}}),
    [](const auto& info) { return std::string(info.param.name); });

// The source is deleted directly, before its owner. Each link loses its data source, turns
// inactive and has no field. Each heard exactly one data and one active change, and the table no
// longer lists any data source.
TEST_F(DataTest, DestroyedDataSourceLeavesLinksInactive) {
  OpenWith("three.dbf");
  EXPECT_TRUE(link1->Active());
  delete source;
  EXPECT_EQ(link1->DataSource(), nullptr);
  EXPECT_EQ(link2->DataSource(), nullptr);
  EXPECT_FALSE(link1->Active());
  EXPECT_EQ(link1->Field(), nullptr);
  EXPECT_EQ(c1, kBoth);
  EXPECT_EQ(c2, kBoth);
  // The move reaches no one: the counts stay at kBoth.
  table->Next();  // reaches no one
  EXPECT_EQ(c1, kBoth);
  EXPECT_TRUE(table->DataSources().empty());
}

// Destroying one link leaves the other link served, and the table still lists its single data
// source.
TEST_F(DataTest, DestroyedLinkLeavesItsDataSource) {
  OpenWith("three.dbf");
  link1.reset();
  table->Next();
  EXPECT_EQ(c2, kData);
  EXPECT_EQ(table->DataSources().size(), 1u);
}

TEST_F(DataTest, LinkSeesFieldValues) {
  OpenWith("three.dbf");
  ASSERT_NE(link1->Field(), nullptr);
  EXPECT_EQ(link1->Field()->AsString(), "a1.bmp");
  table->Next();
  EXPECT_EQ(link2->Field()->AsString(), "b2.wmf");
  // Field names are looked up without regard to case.
  EXPECT_EQ(table->FieldByName("qty")->AsString(), "2");  // names ignore case
  // PICT1 is a 12-character string field; this width is why longer values are cut in
  // ValuesAreCutAndValidated.
  EXPECT_EQ(table->FieldByName("PICT1")->Size(), 12);
  EXPECT_EQ(table->FieldByName("PICT1")->Kind(), TFieldKind::fkString);
  EXPECT_EQ(table->FieldByName("QTY")->Kind(), TFieldKind::fkNumber);
  // Closing drops the fields: the link's field becomes null and the count is 0.
  table->Close();
  EXPECT_EQ(link1->Field(), nullptr);
  EXPECT_EQ(table->FieldCount(), 0);
}

// ------------------------------------------------------- field not found

TEST_F(DataTest, MissingFieldOnOpen) {
  // nopict.dbf has no PICT1. link1 is bound before nameLink, so the failing lookup comes first.
  Use("nopict.dbf");
  Counts cn;
  auto nameLink = CountingLink(cn);
  nameLink->SetFieldName("NAME");
  link1->SetDataSource(source);
  nameLink->SetDataSource(source);
  // The open reports the missing field under the component's name, yet the table stays active.
  EXPECT_EQ(ErrorOf([&] { table->Open(); }), "Table1: Field 'PICT1' not found");
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(link1->Field(), nullptr);
  EXPECT_EQ(c1, k0);  // neither handler for that change
  // Links after the failing one are still served.
  EXPECT_TRUE(nameLink->Active());
  ASSERT_NE(nameLink->Field(), nullptr);
  EXPECT_EQ(nameLink->Field()->AsString(), "Alpha");
  EXPECT_EQ(cn, kBoth);
}

TEST_F(DataTest, MissingFieldOnSetFieldName) {
  Use("nopict.dbf");
  // link1 now asks for NAME, which exists, so the open fails only on link2's PICT2.
  link1->SetFieldName("NAME");
  Bind();
  EXPECT_EQ(ErrorOf([&] { table->Open(); }), "Table1: Field 'PICT2' not found");
  // link2 is detached so that it stops taking part in what follows.
  link2->SetDataSource(nullptr);
  ASSERT_NE(link1->Field(), nullptr);
  Reset();
  // A change to a missing field throws, but keeps the new name, clears the field and runs neither
  // handler.
  EXPECT_EQ(ErrorOf([&] { link1->SetFieldName("PICT1"); }), "Table1: Field 'PICT1' not found");
  EXPECT_EQ(link1->FieldName(), "PICT1");
  EXPECT_EQ(link1->Field(), nullptr);
  EXPECT_EQ(c1, k0);
  EXPECT_EQ(ErrorOf([&] { table->FieldByName("PICT2"); }), "Table1: Field 'PICT2' not found");
  // FindField returns null for a missing name where FieldByName throws.
  EXPECT_EQ(table->FindField("PICT2"), nullptr);
}

// ----------------------------------------------------------------- errors

TEST_F(DataTest, ClosedTableErrors) {
  // The table is pointed at a file but never opened.
  Use("three.dbf");
  const std::string closed = "Table1: Cannot perform this operation on a closed dataset";
  for (auto op : std::vector<std::function<void()>>{
           [&] { table->Edit(); }, [&] { table->Insert(); }, [&] { table->Append(); }, [&] { table->Post(); },
           [&] { table->Delete(); }, [&] { table->First(); }, [&] { table->Next(); }, [&] { table->Refresh(); }})
    EXPECT_EQ(ErrorOf(op), closed);
  // Cancel on a closed table throws nothing and leaves it inactive.
  table->Cancel();  // nothing to abandon
  EXPECT_EQ(table->State(), TDataSetState::dsInactive);
  EXPECT_FALSE(table->CanModify());
  EXPECT_EQ(table->RecordCount(), 0);
}

TEST_F(DataTest, SetFieldOutsideEditMode) {
  OpenWith("three.dbf");
  // Setting a field and posting are both refused in browse mode, and the stored value stays as it
  // was.
  EXPECT_EQ(ErrorOf([&] { SetPict1(*this, "x.bmp"); }), "Table1: Dataset not in edit or insert mode");
  EXPECT_EQ(ErrorOf([&] { table->Post(); }), "Table1: Dataset not in edit or insert mode");
  EXPECT_EQ(Value("PICT1"), "a1.bmp");
}

// No fixture is copied, so TEST.dbf does not exist. The open must throw EDBEngineError naming the
// file; an error of any other type escapes the catch and fails the test.
TEST_F(DataTest, MissingTableIsAnEngineError) {
  table->SetDatabaseName(dir.Path());
  table->SetTableName("TEST.dbf");
  try {
    table->Open();
    FAIL() << "opened a missing table";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("TEST.dbf"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(table->Active());
}

TEST_F(DataTest, LocationOnlyChangesWhileClosed) {
  OpenWith("three.dbf");
  EXPECT_EQ(ErrorOf([&] { table->SetDatabaseName("/elsewhere"); }),
            "Table1: Cannot perform this operation on an open dataset");
  // The refused change leaves FilePath as it was.
  EXPECT_EQ(table->FilePath(), File());
}

// Runs `fn` where the file really cannot be written: as an unprivileged user
// when the tests run as root (root writes read-only files). Returns what
// `fn` reported, empty when all went well.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
  // When the tests do not run as root, `fn` simply runs in this process.
  if (::geteuid() != 0) return fn();
  // The pipe carries the child's report back to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The child works on a forked copy of this process, so whatever `fn` does to Table1 there does
  // not change the parent's Table1. The group is dropped before the user, because once the uid is
  // no longer root the process can no longer change its gid.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string r;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      r = "cannot drop privileges";
    else
      r = fn();
    if (!r.empty() && ::write(fds[1], r.data(), r.size()) < 0) r.clear();
    ::_exit(r.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  // Reads until end of input: the parent has closed its write end, so the read ends when the
  // child's end closes.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An empty report is failure unless the child exited normally with status 0, for example when it
  // was killed by a signal.
  if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out = "child failed";
  return out;
}

// The folder is opened to other users so that the unprivileged child can reach the file, and the
// file itself is made read-only.
TEST_F(DataTest, ReadOnlyTable) {
  Use("three.dbf");
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(File().c_str(), 0444);
  Bind();
  const std::string problems = AsUnprivileged([&]() -> std::string {
    std::string r;
    auto expect = [&r](bool ok, const std::string& what) {
      if (!ok) r += what + "\n";
    };
    try {
      table->Open();  // no message
    } catch (const std::exception& e) {
      return std::string("open failed: ") + e.what();
    }
    // A read-only file opens as a non-modifiable table rather than failing.
    expect(table->Active() && !table->CanModify(), "opened writable");
    expect(Value("PICT1") == "a1.bmp", "cannot read");
    const std::string ro = "Table1: Cannot modify a read-only dataset";
    // The actual message of Edit goes into the report, so a failure shows what was said.
    expect(ErrorOf([&] { table->Edit(); }) == ro, "Edit: " + ErrorOf([&] { table->Edit(); }));
    expect(ErrorOf([&] { table->Insert(); }) == ro, "Insert");
    expect(ErrorOf([&] { table->Append(); }) == ro, "Append");
    expect(ErrorOf([&] { table->Delete(); }) == ro, "Delete");
    expect(table->State() == TDataSetState::dsBrowse, "left browse mode");
    // Moving still works on a read-only table.
    table->Next();
    expect(Value("NAME") == "Beta", "cannot move");
    return r;
  });
  EXPECT_EQ(problems, "");
  // Read in the parent: the file still holds all three records.
  EXPECT_EQ(FileRows().size(), 3u);
}

// ---------------------------------------------------- edits on the file

TEST_F(DataTest, EditPostWritesInPlace) {
  OpenWith("three.dbf");
  table->Next();
  table->Edit();
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  SetPict1(*this, "new.bmp");
  EXPECT_TRUE(table->Modified());
  EXPECT_EQ(Value("PICT1"), "new.bmp");
  // Row 1 of column 1 is Beta's PICT1: the grid shows the pending value before anything is
  // written.
  EXPECT_EQ(table->DisplayText(1, 1), "new.bmp");    // the grid shows the pending value
  EXPECT_EQ(FileRows()[1], "Beta|b1.ico|b2.wmf|2");  // nothing written yet
  table->Post();
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  // After the post the table stays on the record it edited.
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(FileRows(),
            (std::vector<std::string>{"Alpha|a1.bmp|a2.jpg|1", "Beta|new.bmp|b2.wmf|2", "Gamma|c1.emf|c2.jpeg|3"}));
}

// The value is cut to the field's 12 characters: "a-very-long-file-name.jpeg" becomes
// "a-very-long-". A non-numeric QTY throws EDatabaseError and leaves the old value in place.
TEST_F(DataTest, ValuesAreCutAndValidated) {
  OpenWith("three.dbf");
  table->Edit();
  SetPict1(*this, "a-very-long-file-name.jpeg");
  EXPECT_EQ(Value("PICT1"), "a-very-long-");
  EXPECT_THROW(table->FieldByName("QTY")->SetAsString("lots"), EDatabaseError);
  EXPECT_EQ(Value("QTY"), "1");
  table->FieldByName("QTY")->SetAsString("42");
  table->Post();
  EXPECT_EQ(FileRows()[0], "Alpha|a-very-long-|a2.jpg|42");
}

TEST_F(DataTest, CancelDiscards) {
  OpenWith("three.dbf");
  table->Edit();
  SetPict1(*this, "gone.bmp");
  table->Cancel();
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Value("PICT1"), "a1.bmp");
  // The inserted row is a placeholder; Cancel removes it (3 display rows again) and goes back to
  // Alpha.
  table->Insert();
  SetPict1(*this, "gone.bmp");
  table->Cancel();
  EXPECT_EQ(table->DisplayRowCount(), 3);
  EXPECT_EQ(Value("NAME"), "Alpha");
  EXPECT_EQ(FileRows().size(), 3u);
  EXPECT_EQ(FileRows()[0], "Alpha|a1.bmp|a2.jpg|1");
}

// Insert shows a blank placeholder row before the current one (4 display rows, 3 records, RecNo 2,
// with Beta moved to row 2), but the post appends it to the end of the file, so it becomes record
// 4 and stays current.
TEST_F(DataTest, InsertGoesBeforeCurrentAndPostAppends) {
  OpenWith("three.dbf");
  table->Next();  // Beta
  table->Insert();
  EXPECT_EQ(table->State(), TDataSetState::dsInsert);
  EXPECT_EQ(table->DisplayRowCount(), 4);
  EXPECT_EQ(table->RecordCount(), 3);
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_EQ(table->DisplayText(1, 0), "");
  EXPECT_EQ(table->DisplayText(2, 0), "Beta");
  EXPECT_EQ(Value("NAME"), "");
  table->FieldByName("NAME")->SetAsString("Delta");
  EXPECT_EQ(table->DisplayText(1, 0), "Delta");
  table->Post();
  EXPECT_EQ(table->RecordCount(), 4);
  EXPECT_EQ(table->RecNo(), 4);  // the file's order: it stays current, as the last row
  EXPECT_EQ(Value("NAME"), "Delta");
  EXPECT_EQ(FileRows().back(), "Delta|||");
  table->Append();
  // Append puts the placeholder after the last record, at 5.
  EXPECT_EQ(table->RecNo(), 5);
  table->FieldByName("NAME")->SetAsString("Eps");
  table->First();  // a move posts the changed insert
  EXPECT_EQ(FileRows().size(), 5u);
  EXPECT_EQ(FileRows().back(), "Eps|||");
}

// Moving off an edit with nothing changed ends it without writing, and frees the lock: another
// component can then edit record 1.
TEST_F(DataTest, MoveAbandonsUnchangedEditAndInsert) {
  OpenWith("three.dbf");
  table->Edit();
  table->Next();
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  auto other = Another();
  other->Edit();  // the lock was released
  other->Cancel();
  table->Insert();
  // A move off an unchanged insert also writes nothing; the file keeps 3 records.
  table->Next();
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(FileRows().size(), 3u);
}

TEST_F(DataTest, DeleteMakesNextCurrent) {
  OpenWith("three.dbf");
  table->Next();
  table->Delete();  // Beta
  EXPECT_EQ(Value("NAME"), "Gamma");
  EXPECT_EQ(table->RecordCount(), 2);
  // Deleting the last record makes the new last record current: Alpha, at 1, with Eof down.
  table->Delete();  // Gamma, the last: the new last one becomes current
  EXPECT_EQ(Value("NAME"), "Alpha");
  EXPECT_EQ(table->RecNo(), 1);
  EXPECT_FALSE(table->Eof());
  EXPECT_EQ(FileRows(), std::vector<std::string>{"Alpha|a1.bmp|a2.jpg|1"});
  // Once empty, RecNo is 0, both flags are up, NAME reads "", and a further delete is refused.
  table->Delete();
  EXPECT_TRUE(table->IsEmpty());
  EXPECT_TRUE(table->Eof() && table->Bof());
  EXPECT_EQ(table->RecNo(), 0);
  EXPECT_EQ(Value("NAME"), "");
  EXPECT_EQ(ErrorOf([&] { table->Delete(); }), "Table1: Cannot perform this operation on an empty dataset");
  // Soft delete: the records are still in the file, marked.
  EXPECT_EQ(fs::file_size(File()), fs::file_size(kFixtures + "three.dbf"));
}

// Edit on an empty table switches to insert with a single placeholder row.
TEST_F(DataTest, EditOnEmptyTableInserts) {
  OpenWith("empty.dbf");
  EXPECT_TRUE(table->Eof() && table->Bof());
  table->Edit();
  EXPECT_EQ(table->State(), TDataSetState::dsInsert);
  EXPECT_EQ(table->DisplayRowCount(), 1);
  EXPECT_EQ(table->RecNo(), 1);
  SetPict1(*this, "pic.jpg");
  table->Post();
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_EQ(Value("PICT1"), "pic.jpg");
  EXPECT_EQ(FileRows(), std::vector<std::string>{"|pic.jpg||"});
}

TEST_F(DataTest, ThirdPartyReaderSeesOurWrites) {
  // Checks the file with an independent reader; the test is skipped where ogrinfo is missing.
  if (ptest::CommandOutput("command -v ogrinfo").empty()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  OpenWith("three.dbf");
  table->Edit();
  SetPict1(*this, "edited.bmp");
  table->Post();
  table->Append();
  table->FieldByName("NAME")->SetAsString("Delta");
  table->FieldByName("PICT2")->SetAsString("d2.ico");
  table->FieldByName("QTY")->SetAsString("7");
  table->Post();
  table->First();
  table->Next();
  table->Delete();  // Beta
  table->Close();
  const std::string out = ptest::CommandOutput("ogrinfo -al -q '" + File() + "'");
  EXPECT_NE(out.find("PICT1 (String) = edited.bmp"), std::string::npos) << out;
  EXPECT_NE(out.find("NAME (String) = Delta"), std::string::npos) << out;
  EXPECT_NE(out.find("PICT2 (String) = d2.ico"), std::string::npos) << out;
  EXPECT_NE(out.find("QTY (Integer) = 7"), std::string::npos) << out;
  // The deleted Beta does not appear in ogrinfo's output, while Gamma does.
  EXPECT_EQ(out.find("Beta"), std::string::npos) << out;
  EXPECT_NE(out.find("Gamma"), std::string::npos) << out;
}

// ------------------------------------------ two components on one file

TEST_F(DataTest, TwoTablesOnOneFile) {
  // A record locked by one component can be neither edited nor deleted by another; the refused
  // edit leaves the other component browsing.
  OpenWith("three.dbf");
  auto other = Another();
  table->Next();
  other->Next();
  table->Edit();
  EXPECT_THROW(other->Edit(), EDBEngineError);  // the record is locked
  EXPECT_EQ(other->State(), TDataSetState::dsBrowse);
  EXPECT_THROW(other->Delete(), EDBEngineError);
  EXPECT_EQ(other->RecordCount(), 3);
  SetPict1(*this, "mine.bmp");
  table->Post();
  // Refresh shows the posted value and keeps the other component on record 2; after the post the
  // lock is free again.
  other->Refresh();
  EXPECT_EQ(other->FieldByName("PICT1")->AsString(), "mine.bmp");
  EXPECT_EQ(other->RecNo(), 2);
  other->Edit();  // free again
  other->Cancel();
}

// Table1 read record 1 before the other component changed PICT2. Edit re-reads the record from the
// file, so posting PICT1 keeps their PICT2.
TEST_F(DataTest, EditStartsFromTheFileNotAStaleCopy) {
  OpenWith("three.dbf");
  auto other = Another();
  EXPECT_EQ(Value("PICT2"), "a2.jpg");  // read once, then kept
  other->Edit();
  other->FieldByName("PICT2")->SetAsString("theirs.jpg");
  other->Post();
  table->Edit();
  SetPict1(*this, "mine.bmp");
  table->Post();
  EXPECT_EQ(FileRows()[0], "Alpha|mine.bmp|theirs.jpg|1");  // nothing of theirs lost
}

// The other component appends Delta and deletes Alpha, so the count stays 3 both before and after
// Refresh. The current record stays Beta, which is now record 1 because Alpha is gone.
TEST_F(DataTest, RefreshShowsAppendsAndKeepsCurrent) {
  OpenWith("three.dbf");
  table->Next();
  auto other = Another();
  other->Append();
  other->FieldByName("NAME")->SetAsString("Delta");
  other->Post();
  other->First();
  other->Delete();  // Alpha
  EXPECT_EQ(table->RecordCount(), 3);
  table->Refresh();
  EXPECT_EQ(table->RecordCount(), 3);
  EXPECT_EQ(Value("NAME"), "Beta");
  EXPECT_EQ(table->RecNo(), 1);
  table->Last();
  EXPECT_EQ(Value("NAME"), "Delta");
}

// Close drops the changed edit without writing it and frees the lock, so another component can
// edit record 1.
TEST_F(DataTest, CloseReleasesTheLockAndDropsTheEdit) {
  OpenWith("three.dbf");
  table->Edit();
  SetPict1(*this, "dropped.bmp");
  table->Close();
  EXPECT_EQ(table->State(), TDataSetState::dsInactive);
  auto other = Another();
  other->Edit();
  other->Cancel();
  EXPECT_EQ(FileRows()[0], "Alpha|a1.bmp|a2.jpg|1");
}

// --------------------------------------------------------- write failure

// Lowers the largest file size this process may write, so that a write at
// or past `limit` bytes fails with EFBIG; restores it when it goes.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
  // process. Only the soft limit is lowered, from a saved copy that the destructor puts back. Ok
  // reports whether the new limit took effect; the tests assert it.
  explicit FileSizeLimit(rlim_t limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    rlimit r = FOld;
    r.rlim_cur = limit;
    FOk = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &FOld); }
  bool Ok() const { return FOk; }

 private:
  rlimit FOld{};
  bool FOk = false;
};

TEST_F(DataTest, FailedWriteKeepsTheEditPending) {
  OpenWith("three.dbf");
  table->Last();  // its bytes lie past the limit below
  table->Edit();
  SetPict1(*this, "pending.bmp");
  {
    FileSizeLimit limit(200);
    ASSERT_TRUE(limit.Ok());
    // A failed write keeps the edit pending with its typed value, and the record in the file stays
    // as it was.
    EXPECT_THROW(table->Post(), EDBEngineError);
  }
  EXPECT_EQ(table->State(), TDataSetState::dsEdit);
  EXPECT_TRUE(table->Modified());
  EXPECT_EQ(Value("PICT1"), "pending.bmp");
  EXPECT_EQ(FileRows()[2], "Gamma|c1.emf|c2.jpeg|3");
  // The limit is gone once its block closes, so this post succeeds.
  table->Post();  // written by the next post
  EXPECT_EQ(FileRows()[2], "Gamma|pending.bmp|c2.jpeg|3");

  table->Append();
  table->FieldByName("NAME")->SetAsString("Delta");
  {
    // The limit is the file's current size, so any byte appended fails.
    FileSizeLimit limit(fs::file_size(File()));
    ASSERT_TRUE(limit.Ok());
    EXPECT_THROW(table->Post(), EDBEngineError);
  }
  // The failed append stays in insert with NAME kept, and the file still holds 3 records.
  EXPECT_EQ(table->State(), TDataSetState::dsInsert);
  EXPECT_EQ(Value("NAME"), "Delta");
  EXPECT_EQ(FileRows().size(), 3u);
  table->Post();
  EXPECT_EQ(FileRows().size(), 4u);
  EXPECT_EQ(FileRows().back(), "Delta|||");
}

// The names dbfread (a reader that stops at the end-of-file mark) finds in
// a table file, joined by '|'.
std::string DbfreadNames(const std::string& path) {
  // print adds a newline, so for three.dbf the output is "Alpha|Beta|Gamma\n". The path is passed
  // in single quotes as the script's first argument.
  return ptest::CommandOutput(
      "/usr/bin/python3 -c \"import sys, dbfread; "
      "print('|'.join(r['NAME'] for r in dbfread.DBF(sys.argv[1])))\" '" +
      path + "'");
}

// The whole file as raw bytes, for an exact before-and-after comparison.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed append leaves the file exactly as it was (no torn record after the
// end mark, which a reader that stops there would take for one), the typed
// record stays in insert state, and a post once there is room writes it.
// Two ways to run out of room: a write limit that cuts the write part-way
// (always possible), and a full tmpfs (needs the right to mount one).
class FailedAppend;
struct AppendCase {
  const char* name;
  // Makes the next append fail; returns why it cannot here, or "".
  std::string (*fill)(FailedAppend&);
  // Undoes what fill did, so that the next post has room to succeed.
  void (*makeRoom)(FailedAppend&);
  const char* error;  // the system's reason in the message
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class FailedAppend : public ::testing::TestWithParam<AppendCase>, public Form {
 public:
  // The table is closed before the mount goes, since a file still open on it would keep the mount
  // busy; the size limit is lifted before that.
  ~FailedAppend() override {
    table->Close();
    limit.reset();
    if (mounted) std::system(("umount '" + mnt.Path() + "'").c_str());
  }
  std::unique_ptr<FileSizeLimit> limit;
  ptest::TempDir mnt{"pt-full"};
  bool mounted = false;
};

const AppendCase kAppendCases[] = {
    {"WriteLimitPartWayThroughTheRecord",
     [](FailedAppend& f) {
       // A limit 10 bytes past the current end, so the write of a 39-byte record stops part-way.
       f.limit = std::make_unique<FileSizeLimit>(fs::file_size(f.File()) + 10);
       return f.limit->Ok() ? std::string() : std::string("setrlimit failed");
     },
     [](FailedAppend& f) { f.limit.reset(); }, "File too large"},
    {"FullTmpfs",
     [](FailedAppend& f) {
       // A 256 KiB tmpfs over the folder; where mounting is not allowed the case is skipped.
       if (std::system(("mount -t tmpfs -o size=256k tmpfs '" + f.mnt.Path() + "' 2>/dev/null").c_str()) != 0)
         return std::string("mounting a tmpfs is not permitted here: run the tests as root to try a full disk");
       f.mounted = true;
       // The table is moved into the tmpfs: closed, copied there under the same name, and reopened
       // from the new folder.
       f.table->Close();
       fs::copy_file(f.File(), f.mnt.File("TEST.dbf"));
       f.table->SetDatabaseName(f.mnt.Path());
       f.table->Open();
       // Records until the next one needs a new page of the file system.
       const uintmax_t recordLength = 1 + 10 + 12 + 12 + 4;
       // Pads the file while the next record still fits in the current 4096-byte page. A file of
       // 4000 bytes gives 4000 + 39 = 4039, which fits, so one more record is added; at 4060 the
       // sum is 4099 and the loop stops, so the next append needs a new page.
       while (fs::file_size(f.mnt.File("TEST.dbf")) % 4096 + recordLength <= 4096) {
         f.table->Append();
         f.table->FieldByName("NAME")->SetAsString("Pad");
         f.table->Post();
       }
       // Fills every remaining block of the tmpfs; dd stops with an error once the disk is full,
       // and its status is not checked.
       std::system(("dd if=/dev/zero of='" + f.mnt.Path() + "/filler' bs=4k 2>/dev/null").c_str());
       return std::string();
     },
     [](FailedAppend& f) { fs::remove(f.mnt.File("filler")); }, "No space left on device"},
};

TEST_P(FailedAppend, LeavesTheFileByteForByteAndPostsOnceThereIsRoom) {
  if (ptest::CommandOutput("/usr/bin/python3 -c 'import dbfread; print(1)'") != "1\n")
    GTEST_SKIP() << "dbfread (python3-dbfread) is not installed";
  OpenWith("three.dbf");
  // fill runs after the open; a non-empty reason skips the case.
  const std::string skip = GetParam().fill(*this);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string path = table->FilePath();
  const std::string before = Bytes(path);
  const std::string names = DbfreadNames(path);
  table->Append();
  table->FieldByName("NAME")->SetAsString("Delta");
  const std::string error = ErrorOf([&] { table->Post(); });
  EXPECT_NE(error.find("Cannot write to the table"), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  // The bytes are compared exactly: no part of the failed record may be left after the end mark.
  EXPECT_TRUE(Bytes(path) == before) << "the file changed";
  EXPECT_EQ(DbfreadNames(path), names);
  EXPECT_EQ(table->State(), TDataSetState::dsInsert);
  EXPECT_EQ(Value("NAME"), "Delta");
  GetParam().makeRoom(*this);
  table->Post();
  // `names` ends in a newline. Dropping it and appending "|Delta\n" turns "Alpha|Beta|Gamma\n"
  // into "Alpha|Beta|Gamma|Delta\n".
  EXPECT_EQ(DbfreadNames(path), names.substr(0, names.size() - 1) + "|Delta\n");
}

// Each case is named after its `name` field.
INSTANTIATE_TEST_SUITE_P(Data, FailedAppend, ::testing::ValuesIn(kAppendCases),
                         [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

// A program that saves by writing a new file and renaming it over the table:
// what is open is no longer the table. The live view says so once, at the
// user's next action, and not in the background.
TEST_F(DataTest, ATableReplacedByAnotherProgramIsReportedOnceAtTheNextAction) {
  OpenWith("three.dbf");
  fs::copy_file(File(), dir.Path() + "/saved.dbf");
  // The rename puts a different file under the same path, which is what a program does when it
  // saves through a new file.
  fs::rename(dir.Path() + "/saved.dbf", File());
  // Background polling reports nothing, however often it runs.
  EXPECT_NO_THROW(table->PollChanges());
  EXPECT_NO_THROW(table->PollChanges());
  std::string text = "(no error)";
  try {
    table->Next();
  } catch (const EDBEngineError& e) {
    // Text() is compared exactly, not the full what().
    text = e.Text();
  }
  EXPECT_EQ(text, "Table was replaced by another program");
  // The failed move leaves the current record where it was, and the next move works: the
  // replacement is reported only once.
  EXPECT_EQ(Value("NAME"), "Alpha");
  EXPECT_NO_THROW(table->Next());
  EXPECT_EQ(Value("NAME"), "Beta");
}

// ------------------------------------------ tables larger than the window

// A data set holds only some rows at a time; walking, jumping and showing
// rows must still give every row at its exact position. 250 records written
// by ogr2ogr: "Row 1" ... "Row 250", QTY the same number.
TEST_F(DataTest, EveryRowOfATableLargerThanTheWindowIsReachedAndShownAtItsPosition) {
  {
    std::ofstream csv(dir.Path() + "/big.csv");
    csv << "NAME,PICT1,PICT2,QTY\n";
    for (int i = 1; i <= 250; ++i) csv << "Row " << i << ",p" << i << ".bmp,q" << i << ".jpg," << i << "\n";
    // The .csvt file gives ogr2ogr the type and width of each column, matching three.dbf's layout.
    std::ofstream(dir.Path() + "/big.csvt") << "\"String(10)\",\"String(12)\",\"String(12)\",\"Integer(4)\"\n";
  }
  // Writing an ESRI Shapefile named TEST.dbf leaves the .dbf that the table opens; a non-zero
  // status fails the test here.
  ASSERT_EQ(
      std::system(("cd '" + dir.Path() + "' && ogr2ogr -f 'ESRI Shapefile' TEST.dbf big.csv >/dev/null 2>&1").c_str()),
      0);
  table->SetDatabaseName(dir.Path());
  table->SetTableName("TEST.dbf");
  Bind();
  table->Open();
  ASSERT_EQ(table->RecordCount(), 250);
  auto name = [&](int n) { return "Row " + std::to_string(n); };
  // The record number and the move advance together; after the 250th record the last Next raises
  // Eof.
  for (int n = 1; n <= 250; ++n, table->Next()) {
    ASSERT_EQ(Value("NAME"), name(n));
    ASSERT_EQ(table->RecNo(), n);
  }
  EXPECT_TRUE(table->Eof());
  for (int n = 250; n >= 1; --n, table->Prior()) ASSERT_EQ(Value("NAME"), name(n)) << "back";
  EXPECT_TRUE(table->Bof());
  // Jumps as a grid's click asks for them, from wherever the last one left.
  for (int row : {125, 1, 51, 50, 250, 200, 199, 2, 100}) {
    table->SetRecNo(row);
    EXPECT_EQ(Value("NAME"), name(row));
    EXPECT_EQ(table->RecNo(), row);
  }
  // Rows shown without moving, all of them, in any order.
  for (int row : {249, 0, 120, 60, 61, 199, 200}) EXPECT_EQ(table->DisplayText(row, 0), name(row + 1));
  // The last jump went to 100, and showing rows did not move off it.
  EXPECT_EQ(table->FieldByName("NAME")->AsString(), name(100));  // showing moved nothing
  // A delete far from the start, and another program's append: positions
  // stay exact.
  table->SetRecNo(180);
  // After deleting record 180, "Row 181" takes its place at 180.
  table->Delete();
  EXPECT_EQ(Value("NAME"), name(181));
  EXPECT_EQ(table->RecNo(), 180);
  EXPECT_EQ(table->RecordCount(), 249);
  auto other = Another();
  other->Append();
  other->FieldByName("NAME")->SetAsString("Row 251");
  other->Post();
  // PollChanges picks up the other component's append: 250 records, with "Row 251" at display row
  // 249.
  table->PollChanges();
  EXPECT_EQ(table->RecordCount(), 250);
  EXPECT_EQ(table->DisplayText(249, 0), "Row 251");
  table->Last();
  EXPECT_EQ(Value("NAME"), "Row 251");
  EXPECT_EQ(table->RecNo(), 250);
}

// An engine that only estimates its count (a server's table of a million
// rows): the data set walks and jumps from the rows it holds, never holds
// more than a window of them, and shows only those.
TEST(EstimatedCount, TheDataSetWalksAndJumpsFromAWindowOfRows) {
  ptest::EstimatedEngine* engine = nullptr;
  ptest::EstimatedDataSet t(nullptr, engine);
  t.Open();
  TField* name = t.FieldByName("NAME");
  // The rows are named from "Row 0", so Last lands on "Row 999999".
  auto row = [](int64_t n) { return "Row " + std::to_string(n); };
  for (int n = 0; n < 450; ++n, t.Next()) ASSERT_EQ(name->AsString(), row(n));
  // After 450 steps forward it still holds at most 200 rows.
  EXPECT_LE(t.DisplayRowCount(), 200);
  // The row shown at RecNo() - 1 is the current record.
  EXPECT_EQ(t.DisplayText(t.RecNo() - 1, 0), row(450));
  for (int n = 450; n >= 0; --n, t.Prior()) ASSERT_EQ(name->AsString(), row(n)) << "back";
  EXPECT_TRUE(t.Bof());
  struct Case {
    const char* what;
    std::function<void()> move;
    int64_t lands;
  };
  // MoveBy(301) from 999698 would pass the end, so it stops on the last row, 999999.
  // MoveToPosition goes straight to the middle without walking there.
  for (const Case& c :
       {Case{"Last", [&] { t.Last(); }, 999999}, Case{"Prior", [&] { t.Prior(); }, 999998},
        Case{"back 300", [&] { t.MoveBy(-300); }, 999698}, Case{"on 301, past the end", [&] { t.MoveBy(301); }, 999999},
        Case{"half-way", [&] { t.MoveToPosition(500000); }, 500000},
        Case{"back 1000", [&] { t.MoveBy(-1000); }, 499000}, Case{"First", [&] { t.First(); }, 0}}) {
    c.move();
    EXPECT_EQ(name->AsString(), row(c.lands)) << c.what;
    EXPECT_EQ(t.DisplayText(t.RecNo() - 1, 0), row(c.lands)) << c.what;
    EXPECT_LE(t.DisplayRowCount(), 200) << c.what;
  }
  // A row beyond those held shows "".
  EXPECT_EQ(t.DisplayText(t.DisplayRowCount() + 5, 0), "");  // nothing beyond what is held
  // This engine's data set cannot be modified.
  EXPECT_FALSE(t.CanModify());
}

}  // namespace
