#pragma once
// What a window shows while its data set waits for the engine (data/db.h):
// a busy cursor over the data controls at once, and after 0.3 s a line over
// the foot of the grid, "Waiting for host:port/db … (Esc to cancel)", with
// a Cancel button. Meanwhile the data controls take no input (the grid, the
// navigator, the commands that write the table), and nothing takes a drop;
// Escape in the window cancels, and the focus may move onto the Cancel
// button. Everything else goes on: painting, resizing, moving and closing
// the window, the tiles and their viewer, "Show Picture", the folder box.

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
  // the window; `busy`: the widgets that show a busy cursor and take no
  // input while the data set waits; `guarded`: more widgets that take no
  // input meanwhile (the commands that write the table).
  TWaitLine(QWidget* anchor, std::vector<QWidget*> busy, std::vector<QWidget*> guarded = {});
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
  std::vector<QPointer<QWidget>> FGuarded;  // FBusy's and the others'
  QWidget* FLine = nullptr;
  QLabel* FLabel = nullptr;
  QPushButton* FCancel = nullptr;
  TDataSet* FDataSet = nullptr;
};
