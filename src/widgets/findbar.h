#pragma once
// Finding and filtering records: the find bar (Ctrl+F) and the count of the
// records a filter lets through. Both follow their data source's data set;
// the finding and filtering itself is the engine's (data/db.h, views).

#include <cstdint>
#include <memory>
#include <string>

#include "widgets/datacontrol.h"

class QLineEdit;
class QComboBox;
class QCheckBox;
class QPushButton;
class QLabel;

// A bar of two rows: the text to find, the field it is looked for in ("All
// fields" or one field), how it matches (contains, starts with, whole field)
// and "Match case"; then Find Previous, Find Next, "Show only matching
// records", Remove Filter and a note ("Not found", "Continued from the
// top"). It opens on "All fields", contains, match case off; what the user
// chooses stays while the bar lives (closing only hides it).
//
// Keys inside the bar: Enter or F3 finds the next record, Shift+Enter or
// Shift+F3 the previous one; Escape closes the bar. The window gives it
// Ctrl+F and F3 (Open, FindNext).
class TFindBar : public TDataControl {
 public:
  explicit TFindBar(TComponent* owner);
  ~TFindBar() override;

  // Shows the bar (then OnShowChange: the window makes room) with the
  // focus in its text box, the text selected.
  void Open();
  // Hides it; OnShowChange, then OnClosed (the window gives the focus back).
  void Close();
  bool IsOpen() const;
  // Finds the next (or previous) record that matches what the bar says,
  // from the current one, in the current order, within the current filter;
  // the note tells how it went. With no text, only opens the bar.
  void FindNext(bool forward);
  // The note the bar shows: "", "Not found", "Continued from the top",
  // "Continued from the bottom".
  std::string Note() const;

  QLineEdit* TextBox() const;
  QComboBox* FieldBox() const;
  QComboBox* MatchBox() const;
  QCheckBox* MatchCaseBox() const;
  QCheckBox* ShowOnlyBox() const;
  QPushButton* RemoveFilterButton() const;

  // The bar's height in pixels (fixed).
  static constexpr int kHeight = 58;
  // After it is shown or hidden (IsOpen says which).
  TNotifyEvent OnShowChange;
  TNotifyEvent OnClosed;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> FImpl;
};

// While a filter is on: how many records it lets through, of how many in
// the table ("37 of 1,204"; "~37 of ~10,000,000" for an engine that only
// estimates, "37 of ~10,000,000" where it counted the few records shown).
// Hidden while no filter is on.
class TFilterCount : public TDataControl {
 public:
  explicit TFilterCount(TComponent* owner);
  ~TFilterCount() override;
  // What it shows ("" while no filter is on).
  std::string Text() const;
  // Whether the data set is filtered, as last seen.
  bool Filtered() const;
  // After a filter came or went.
  TNotifyEvent OnFilterChange;

  // "37 of 1,204"; each estimate with "~".
  static std::string CountText(int64_t shown, int64_t total, bool shownExact, bool totalExact);

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> FImpl;
};
