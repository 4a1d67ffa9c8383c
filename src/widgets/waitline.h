#pragma once
// What a window shows while its data set waits for the engine (data/db.h):
// a busy cursor over the data controls at once, and after 0.3 s a line over
// the foot of the grid, "Waiting for host:port/db … (Esc to cancel)", with
// a Cancel button. Meanwhile user input goes nowhere, except Escape (which
// cancels), the Cancel button, and moving the focus onto it; painting,
// resizing, moving and closing the window go on.

#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "data/db.h"

class QLabel;
class QPushButton;
class QWidget;

class TWaitLine final : public QObject, public TWaitObserver {
 public:
  // `anchor`: the widget the line lies over the foot of (the grid), inside
  // the window; `busy`: the widgets that show a busy cursor.
  TWaitLine(QWidget* anchor, std::vector<QWidget*> busy);
  ~TWaitLine() override;

  void WaitBegan(TDataSet* dataSet) override;
  void WaitShown(TDataSet* dataSet, const std::string& target) override;
  void WaitEnded(TDataSet* dataSet) override;

  // For tests and the window.
  QWidget* Line() const { return FLine; }
  QPushButton* CancelButton() const { return FCancel; }
  QLabel* Label() const { return FLabel; }
  bool Waiting() const { return FDataSet != nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> FAnchor;
  std::vector<QPointer<QWidget>> FBusy;
  QWidget* FLine = nullptr;
  QLabel* FLabel = nullptr;
  QPushButton* FCancel = nullptr;
  TDataSet* FDataSet = nullptr;
};
