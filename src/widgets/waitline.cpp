/*
 * Shows a database wait and holds back input while it lasts. The observer calls come in the order
 * WaitBegan, WaitShown, then WaitEnded. WaitBegan sets busy cursors and installs an
 * application-wide event filter. WaitShown lays the cancel line over the anchor's foot, and
 * WaitEnded undoes all of it. While FDataSet is set, eventFilter swallows input aimed at guarded
 * widgets, all drops and this window's shortcuts, and lets Escape and the Cancel button cancel the
 * wait.
 */
#include "widgets/waitline.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace {

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease: return true;
    default: return false;
  }
}

// True when object is the widget or any of its ancestors, so an event on a child of a guarded
// widget counts as the widget's own.
bool Within(QObject* object, QWidget* widget) {
  for (QObject* o = object; o; o = o->parent())
    if (o == widget) return true;
  return false;
}

}  // namespace

// Busy widgets are guarded too, so FGuarded ends up holding both lists.
TWaitLine::TWaitLine(QWidget* anchor, std::vector<QWidget*> busy, std::vector<QWidget*> guarded) : FAnchor(anchor) {
  for (QWidget* w : busy) {
    FBusy.emplace_back(w);
    FGuarded.emplace_back(w);
  }
  for (QWidget* w : guarded) FGuarded.emplace_back(w);
  // The line is a sibling of the anchor, so the anchor's geometry is already in the line's
  // coordinates.
  QWidget* parent = anchor ? anchor->parentWidget() : nullptr;
  FLine = new QWidget(parent);
  FLine->setObjectName("WaitLine");
  FLine->setAccessibleName("Waiting for the database");
  FLine->setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(FLine);
  layout->setContentsMargins(4, 1, 1, 1);
  FLabel = new QLabel(FLine);
  FLabel->setObjectName("WaitText");
  FCancel = new QPushButton("Cancel", FLine);
  FCancel->setObjectName("WaitCancel");
  FCancel->setAccessibleName("Cancel the wait");
  FCancel->setFocusPolicy(Qt::StrongFocus);
  layout->addWidget(FLabel, 1);
  layout->addWidget(FCancel);
  QObject::connect(FCancel, &QPushButton::clicked, FLine, [this] {
    if (FDataSet) FDataSet->CancelWait();
  });
  FLine->hide();
}

TWaitLine::~TWaitLine() {
  // The filter is installed only while a wait runs, so it is removed only then.
  if (FDataSet) QApplication::instance()->removeEventFilter(this);
}

void TWaitLine::WaitBegan(TDataSet* dataSet) {
  // Installed only on the first begin, so a later begin does not add it again; the data set given
  // last is the one watched.
  if (!FDataSet) QApplication::instance()->installEventFilter(this);
  FDataSet = dataSet;
  for (auto& w : FBusy)
    if (w) w->setCursor(Qt::BusyCursor);
}

void TWaitLine::WaitShown(TDataSet* dataSet, const std::string& target) {
  if (dataSet != FDataSet || !FAnchor) return;
  const QString text = QString("Waiting for %1 \u2026 (Esc to cancel)").arg(QString::fromStdString(target));
  FLabel->setText(text);
  FLine->setAccessibleDescription(text);
  const QRect g = FAnchor->geometry();
  // The 2 covers the layout's top and bottom margins of 1. For example, hints of 24 and 18 give
  // 26, and an anchor with top 10 and height 200 has bottom() 209, so the line spans y 184 to 209.
  const int height = std::max(FCancel->sizeHint().height(), FLabel->sizeHint().height()) + 2;
  FLine->setGeometry(g.left(), g.bottom() + 1 - height, g.width(), height);
  FLine->raise();
  FLine->show();
}

void TWaitLine::WaitEnded(TDataSet* dataSet) {
  if (dataSet != FDataSet) return;
  FDataSet = nullptr;
  QApplication::instance()->removeEventFilter(this);
  FLine->hide();
  for (auto& w : FBusy)
    if (w) w->unsetCursor();
}

bool TWaitLine::eventFilter(QObject* watched, QEvent* event) {
  if (!FDataSet || !IsUserInput(event->type())) return false;
  QWidget* window = FLine->window();
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Escape in the window cancels (in another window, the viewer, it is
    // that window's).
    if (key->key() == Qt::Key_Escape && Within(watched, window)) {
      // ShortcutOverride is swallowed too, so no shortcut takes Escape, but only KeyPress cancels,
      // so one press cancels once.
      if (event->type() == QEvent::KeyPress) FDataSet->CancelWait();
      return true;
    }
  }
  // Nothing takes a drop while the table cannot be written.
  const QEvent::Type type = event->type();
  if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) return true;
  // This check comes before the guarded widgets, so the Cancel button keeps its input even when it
  // lies inside one of them.
  if (FLine->isVisible() && Within(watched, FCancel)) return false;
  // The data controls take no input, but the focus may move on from them
  // (onto the Cancel button).
  for (const QPointer<QWidget>& w : FGuarded) {
    if (!w || !Within(watched, w)) continue;
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Tab and Backtab pass so the focus can leave a guarded widget.
      if (key == Qt::Key_Tab || key == Qt::Key_Backtab) return false;
    }
    return true;
  }
  // Window shortcuts (Ctrl+F, the filter keys) act on the table.
  if (type == QEvent::Shortcut || type == QEvent::ShortcutOverride) return Within(watched, window);
  return false;
}
