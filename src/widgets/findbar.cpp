/*
 * A find bar and a filter-count label, both data controls that follow a data set through their own
 * data links. The find bar builds a TRowTest from its text box, field list, match list and case
 * box. Find Next and Find Previous pass that test to the data set's FindNext and write the outcome
 * into the note label. "Show only matching records" adds the same test to the data set's filter.
 * The bar keeps the one test it added in `applied`, so it can replace or drop its own test while
 * leaving the other filter tests in place, and FollowFilter unchecks the box once that test has
 * gone from the filter. While a filter is in force, the count label shows how many records are
 * shown of the table's total; it is hidden otherwise.
 */
#include "widgets/findbar.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/events.h"
#include "data/db.h"

static QString Q(const std::string& s) { return QString::fromStdString(s); }

namespace {

// Compares every member of a TRowTest, so that the bar can find its own test among the filter's
// tests; an equal test put there by other code matches too.
bool SameTest(const TRowTest& a, const TRowTest& b) {
  return a.kind == b.kind && a.field == b.field && a.text == b.text && a.match == b.match &&
         a.matchCase == b.matchCase && a.value == b.value;
}

// Digits in groups of three: "1,204".
std::string Grouped(int64_t n) {
  // Example: 1204 gives the digits "1204", and a comma goes before index 1 because three digits
  // remain after it, giving "1,204"; -5 gives "-5".
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

// ------------------------------------------------------------- TFindBar

struct TFindBar::Impl {
  class Link : public TDataLink {
   public:
    explicit Link(Impl* bar) : FBar(bar) {}
    // Back pointer to the bar's Impl; the bar's destructor sets it to null so that later notices
    // are ignored.
    Impl* FBar;

   protected:
    // Activation can bring a different table, so the field list is rebuilt and the toggle is
    // checked against that table's filter.
    void ActiveChanged() override {
      if (FBar) FBar->FillFields();
      if (FBar) FBar->FollowFilter();
    }
    // A layout change alters the fields but not the filter, so only the list is rebuilt.
    void LayoutChanged() override {
      if (FBar) FBar->FillFields();
    }
    // Data changes include filter changes made by other controls, so the toggle and the Remove
    // Filter button are checked again.
    void DataSetChanged() override {
      if (FBar) FBar->FollowFilter();
    }
    // Moving between records changes nothing the bar shows.
    void DataSetScrolled(int) override {}
  };

  // Catches the bar's keys in every control of it.
  class Keys : public QObject {
   public:
    explicit Keys(Impl* bar) : FBar(bar) {}
    Impl* FBar;

   protected:
    // Installed on each of the bar's controls by the constructor; returning true takes the key
    // away from that control. Shift reverses the direction of Enter and F3.
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (FBar && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool shift = key->modifiers() & Qt::ShiftModifier;
        switch (key->key()) {
          case Qt::Key_Return:
          case Qt::Key_Enter:
          case Qt::Key_F3:
            // An open drop-down list takes Enter itself.
            if (auto* combo = qobject_cast<QComboBox*>(watched); combo && combo->view()->isVisible()) break;
            FBar->owner->FindNext(!shift);
            return true;
          case Qt::Key_Escape:
            // Escape is likewise left to an open list, which closes itself.
            if (auto* combo = qobject_cast<QComboBox*>(watched); combo && combo->view()->isVisible()) break;
            FBar->owner->Close();
            return true;
          default: break;
        }
      }
      return QObject::eventFilter(watched, event);
    }
  };

  // Set by the constructor; the key filter reaches FindNext and Close through it.
  TFindBar* owner = nullptr;
  Link link{this};
  Keys keys{this};
  QFrame* frame = nullptr;
  QLineEdit* text = nullptr;
  QComboBox* field = nullptr;
  QComboBox* match = nullptr;
  QCheckBox* matchCase = nullptr;
  QCheckBox* showOnly = nullptr;
  QPushButton* previous = nullptr;
  QPushButton* next = nullptr;
  QPushButton* removeFilter = nullptr;
  QToolButton* close = nullptr;
  QLabel* note = nullptr;
  // The test "Show only matching records" put into the filter.
  std::optional<TRowTest> applied;

  TDataSet* DataSet() const { return link.Active() ? link.DataSet() : nullptr; }
  TRowTest Test() const;
  void SetNote(const std::string& value) { note->setText(Q(value)); }
  void FillFields();
  void FollowFilter();
  void ShowOnlyToggled(bool on);
  void ApplyFilter();
};

TRowTest TFindBar::Impl::Test() const {
  TRowTest test;
  test.kind = TRowTest::Kind::tkMatch;
  // Example: "All fields" at index 0 gives field -1, and the first real field, at index 1, gives
  // 0.
  test.field = field->currentIndex() - 1;  // "All fields" first
  test.text = text->text().toStdString();
  // The indexes follow the order of the match list's items; any other index counts as "contains".
  switch (match->currentIndex()) {
    case 1: test.match = TMatchKind::mkStartsWith; break;
    case 2: test.match = TMatchKind::mkWhole; break;
    default: test.match = TMatchKind::mkContains; break;
  }
  test.matchCase = matchCase->isChecked();
  return test;
}

// The fields of the open table; the field chosen stays chosen when the new
// table has one of its name.
void TFindBar::Impl::FillFields() {
  // Index 0 is "All fields", which is not remembered by name.
  const QString chosen = field->currentIndex() > 0 ? field->currentText() : QString();
  // Blocking the signals keeps the clear and the refill from reporting index changes.
  const QSignalBlocker block(field);
  field->clear();
  field->addItem("All fields");
  if (TDataSet* ds = DataSet())
    for (TField* f : ds->Fields()) field->addItem(Q(f->FieldName()));
  // MatchFixedString ignores letter case; a hit at index 0 is "All fields" itself, so only an
  // index above 0 counts as the old field.
  const int at = chosen.isEmpty() ? -1 : field->findText(chosen, Qt::MatchFixedString);
  field->setCurrentIndex(at > 0 ? at : 0);
}

// The toggle shows whether its test is still part of the filter (Remove
// Filter, here or in the grid, takes it away).
void TFindBar::Impl::FollowFilter() {
  TDataSet* ds = DataSet();
  bool in = false;
  if (ds && applied)
    for (const TRowTest& t : ds->View().filter) in = in || SameTest(t, *applied);
  // Example: once Remove Filter has emptied the filter, `in` stays false, so `applied` is dropped
  // and the box is unchecked with its signals blocked, which keeps ShowOnlyToggled from putting
  // the test back.
  if (applied && !in) {
    applied.reset();
    const QSignalBlocker block(showOnly);
    showOnly->setChecked(false);
  }
  // Enabled whenever the data set reports a filter, whoever set it.
  removeFilter->setEnabled(ds && ds->Filtered());
}

// Puts the bar's test into the filter in place of the one it put there
// before (the tests of Filter by Selection stay); with no text, takes it out.
void TFindBar::Impl::ApplyFilter() {
  TDataSet* ds = DataSet();
  if (!ds) return;
  std::vector<TRowTest> tests;
  // Every test except the bar's earlier one is kept, in its original order.
  for (const TRowTest& t : ds->View().filter)
    if (!applied || !SameTest(t, *applied)) tests.push_back(t);
  const TRowTest test = Test();
  // Example: with the filter [A, B], where B is the bar's test, and the box checked with new text
  // that gives C, the filter becomes [A, C] and `applied` becomes C; with empty text it becomes
  // [A] and `applied` is cleared.
  const bool on = showOnly->isChecked() && !test.text.empty();
  if (on) tests.push_back(test);
  ds->SetFilter(tests);
  // `applied` changes only after SetFilter returns, so if SetFilter throws, it still names the
  // test that is in force.
  applied.reset();
  if (on) applied = test;
}

// CallHandler reports an error from SetFilter; FollowFilter runs either way, so the toggle and
// Remove Filter match the filter actually in force.
void TFindBar::Impl::ShowOnlyToggled(bool /*on*/) {
  SetNote("");
  CallHandler([this] { ApplyFilter(); });
  FollowFilter();
}

// Every widget is a child of the frame handed to TDataControl, so Qt deletes them together with
// it.
TFindBar::TFindBar(TComponent* owner) : TDataControl(owner, new QFrame), FImpl(std::make_unique<Impl>()) {
  SetLink(FImpl->link);
  Impl& b = *FImpl;
  b.owner = this;
  b.frame = static_cast<QFrame*>(Widget());
  b.frame->setFrameShape(QFrame::StyledPanel);
  b.frame->setAccessibleName("Find");
  auto* grid = new QGridLayout(b.frame);
  grid->setContentsMargins(4, 2, 4, 2);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);

  auto* label = new QLabel("Find:", b.frame);
  b.text = new QLineEdit(b.frame);
  b.text->setAccessibleName("Text to find");
  label->setBuddy(b.text);
  b.field = new QComboBox(b.frame);
  b.field->setAccessibleName("Field to look in");
  b.field->addItem("All fields");
  b.match = new QComboBox(b.frame);
  b.match->setAccessibleName("Match");
  b.match->addItems({"contains", "starts with", "whole field"});
  // Screen readers on Linux name a combo box by its text and its label.
  auto* fieldLabel = new QLabel("In:", b.frame);
  fieldLabel->setBuddy(b.field);
  auto* matchLabel = new QLabel("Match:", b.frame);
  matchLabel->setBuddy(b.match);
  b.matchCase = new QCheckBox("Match case", b.frame);
  b.matchCase->setAccessibleName("Match case");
  b.close = new QToolButton(b.frame);
  b.close->setText(QString::fromUtf8("\xc3\x97"));  // ×
  b.close->setAccessibleName("Close the find bar");
  b.close->setToolTip("Close (Esc)");
  b.close->setAutoRaise(true);
  auto* row1 = new QHBoxLayout;
  row1->addWidget(label);
  row1->addWidget(b.text, 1);
  row1->addWidget(fieldLabel);
  row1->addWidget(b.field);
  row1->addWidget(matchLabel);
  row1->addWidget(b.match);
  row1->addWidget(b.matchCase);
  row1->addWidget(b.close);

  b.previous = new QPushButton("Find Previous", b.frame);
  b.previous->setAccessibleName("Find Previous");
  b.previous->setToolTip("Shift+Enter, Shift+F3");
  b.next = new QPushButton("Find Next", b.frame);
  b.next->setAccessibleName("Find Next");
  b.next->setToolTip("Enter, F3");
  b.showOnly = new QCheckBox("Show only matching records", b.frame);
  b.showOnly->setAccessibleName("Show only matching records");
  b.removeFilter = new QPushButton("Remove Filter", b.frame);
  b.removeFilter->setAccessibleName("Remove Filter");
  b.removeFilter->setToolTip("Ctrl+Shift+R");
  b.removeFilter->setEnabled(false);
  b.note = new QLabel(b.frame);
  b.note->setAccessibleName("Find result");
  auto* row2 = new QHBoxLayout;
  row2->addWidget(b.previous);
  row2->addWidget(b.next);
  row2->addWidget(b.showOnly);
  row2->addWidget(b.removeFilter);
  row2->addWidget(b.note, 1);
  grid->addLayout(row1, 0, 0);
  grid->addLayout(row2, 1, 0);

  // Every control that can take focus gets the key filter, so Enter, F3 and Escape work wherever
  // the focus is in the bar.
  for (QWidget* w : std::initializer_list<QWidget*>{b.text, b.field, b.match, b.matchCase, b.previous, b.next,
                                                    b.showOnly, b.removeFilter, b.close})
    w->installEventFilter(&b.keys);
  // Buttons do not take Enter as a click: Enter always finds.
  b.previous->setAutoDefault(false);
  b.next->setAutoDefault(false);
  b.removeFilter->setAutoDefault(false);

  QObject::connect(b.next, &QPushButton::clicked, [this] { FindNext(true); });
  QObject::connect(b.previous, &QPushButton::clicked, [this] { FindNext(false); });
  QObject::connect(b.close, &QToolButton::clicked, [this] { Close(); });
  QObject::connect(b.showOnly, &QCheckBox::toggled, [&b](bool on) { b.ShowOnlyToggled(on); });
  // The data set's RemoveFilter goes through CallHandler so that its errors reach the error
  // report; FollowFilter then unchecks the box if the bar's test went with the filter.
  QObject::connect(b.removeFilter, &QPushButton::clicked, [&b] {
    b.SetNote("");
    if (TDataSet* ds = b.DataSet()) CallHandler([ds] { ds->RemoveFilter(); });
    b.FollowFilter();
  });
  // A new text or option starts a new search: the old note goes.
  QObject::connect(b.text, &QLineEdit::textEdited, [&b] { b.SetNote(""); });
  // The bar stays hidden until Open.
  SetVisible(false);
}

// The back pointers go null before the link detaches, so notices or key events during teardown
// reach nothing.
TFindBar::~TFindBar() {
  FImpl->link.FBar = nullptr;
  FImpl->keys.FBar = nullptr;
  FImpl->link.SetDataSource(nullptr);
}

// On a bar that is already open, this only moves focus to the text and selects it; OnShowChange
// fires only when the bar is actually shown.
void TFindBar::Open() {
  Impl& b = *FImpl;
  if (!IsOpen()) {
    SetVisible(true);
    b.frame->raise();
    if (OnShowChange) OnShowChange(this);
  }
  b.text->setFocus(Qt::ShortcutFocusReason);
  b.text->selectAll();
}

// Order matters to listeners: the bar is hidden and its note cleared before OnShowChange and then
// OnClosed run; a closed bar returns without firing either.
void TFindBar::Close() {
  if (!IsOpen()) return;
  SetVisible(false);
  FImpl->SetNote("");
  if (OnShowChange) OnShowChange(this);
  if (OnClosed) OnClosed(this);
}

bool TFindBar::IsOpen() const { return Visible(); }

void TFindBar::FindNext(bool forward) {
  Impl& b = *FImpl;
  // Opens the bar first, so a search started from elsewhere shows it; with empty text or no data
  // set it then stops and leaves the note as it was.
  if (!IsOpen()) Open();
  TDataSet* ds = b.DataSet();
  const TRowTest test = b.Test();
  if (!ds || test.text.empty()) return;
  b.SetNote("");
  CallHandler([&] {
    // A changed text or option under "Show only matching records" filters
    // by it first.
    if (b.showOnly->isChecked() && !(b.applied && SameTest(*b.applied, test))) b.ApplyFilter();
    // `wrapped` means the search passed one end of the records and went on from the other, which
    // is what the note reports.
    const TDataSet::TFindResult found = ds->FindNext(test, forward);
    if (!found.found)
      b.SetNote("Not found");
    else if (found.wrapped)
      b.SetNote(forward ? "Continued from the top" : "Continued from the bottom");
  });
  // A search can add the bar's test through ApplyFilter, so the toggle and the Remove Filter
  // button are brought into line afterwards.
  b.FollowFilter();
}

std::string TFindBar::Note() const { return FImpl->note->text().toStdString(); }

QLineEdit* TFindBar::TextBox() const { return FImpl->text; }
QComboBox* TFindBar::FieldBox() const { return FImpl->field; }
QComboBox* TFindBar::MatchBox() const { return FImpl->match; }
QCheckBox* TFindBar::MatchCaseBox() const { return FImpl->matchCase; }
QCheckBox* TFindBar::ShowOnlyBox() const { return FImpl->showOnly; }
QPushButton* TFindBar::RemoveFilterButton() const { return FImpl->removeFilter; }

// --------------------------------------------------------- TFilterCount

struct TFilterCount::Impl {
  class Link : public TDataLink {
   public:
    explicit Link(Impl* count) : FCount(count) {}
    Impl* FCount;

   protected:
    void ActiveChanged() override {
      if (FCount) FCount->Update();
    }
    void DataSetChanged() override {
      if (FCount) FCount->Update();
    }
    void DataSetScrolled(int) override {}
  };

  TFilterCount* owner = nullptr;
  Link link{this};
  QLabel* label = nullptr;
  bool filtered = false;

  void Update();
};

// Runs on every activation and data change; the text and visibility are refreshed each time, but
// OnFilterChange fires only when the filtered state flips, which `filtered` tracks.
void TFilterCount::Impl::Update() {
  TDataSet* ds = link.Active() ? link.DataSet() : nullptr;
  const bool now = ds && ds->Filtered();
  label->setText(now ? Q(CountText(ds->ViewCount(), ds->TableCount(), ds->ViewCountExact(), ds->TableCountExact()))
                     : QString());
  // The accessible name carries the count, so a screen reader announces the numbers along with the
  // label.
  label->setAccessibleName(now ? "Records shown: " + label->text() : QString("Records shown"));
  owner->SetVisible(now);
  if (now == filtered) return;
  filtered = now;
  if (owner->OnFilterChange) owner->OnFilterChange(owner);
}

TFilterCount::TFilterCount(TComponent* owner) : TDataControl(owner, new QLabel), FImpl(std::make_unique<Impl>()) {
  SetLink(FImpl->link);
  FImpl->owner = this;
  FImpl->label = static_cast<QLabel*>(Widget());
  FImpl->label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  FImpl->label->setToolTip("Records the filter shows, of the records in the table");
  SetVisible(false);
}

TFilterCount::~TFilterCount() {
  FImpl->link.FCount = nullptr;
  FImpl->link.SetDataSource(nullptr);
}

std::string TFilterCount::Text() const { return FImpl->label->text().toStdString(); }

bool TFilterCount::Filtered() const { return FImpl->filtered; }

// A count that is not exact gets a "~" before it. Example: 1204 shown exactly out of roughly 50000
// gives "1,204 of ~50,000".
std::string TFilterCount::CountText(int64_t shown, int64_t total, bool shownExact, bool totalExact) {
  return (shownExact ? "" : "~") + Grouped(shown) + " of " + (totalExact ? "" : "~") + Grouped(total);
}
