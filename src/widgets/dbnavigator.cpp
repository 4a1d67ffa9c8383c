/*
 * Ten tool buttons, each with its own drawn glyph, act on the linked data set, and their enabled
 * state follows that data set's state. The data link (Impl::Link) turns every notice it gets into
 * a single UpdateButtons call: activation, data change, scroll, edit-state change and record
 * change. UpdateButtons reads Bof, Eof, CanModify, IsEmpty and the editing state and enables each
 * button to match. A click goes to BtnClick, which runs the matching data set call inside
 * CallHandler, so a failure reaches the error report instead of escaping the Qt slot.
 */
#include "widgets/dbnavigator.h"

#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <array>

#include "core/events.h"
#include "data/db.h"
#include "widgets/dbcontrols.h"
#include "widgets/glyph.h"

namespace {

// Tooltip and accessible name of each button, indexed by its TNavigateBtn value, so the order must
// match the enum's.
const char* const kHints[10] = {"First record",  "Prior record", "Next record", "Last record", "Insert record",
                                "Delete record", "Edit record",  "Post edit",   "Cancel edit", "Refresh data"};

// Draws the button's 16-pixel glyph; the bars beside First and Last mark the ends of the table,
// and the switch has no default, so an unlisted kind gets a blank icon.
QIcon NavGlyph(TNavigateBtn b) {
  return QIcon(DrawGlyph(16, [b](QPainter& p) {
    QColor ink(0, 0, 0);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // A filled triangle with its tip at (tipX, 8) and its base the vertical segment at baseX from
    // y 3 to 13; a tipX below baseX points left.
    auto tri = [&](double tipX, double baseX) {
      p.drawPolygon(QPolygonF({QPointF(tipX, 8), QPointF(baseX, 3), QPointF(baseX, 13)}));
    };
    switch (b) {
      case TNavigateBtn::nbFirst:
        p.drawRect(QRectF(3, 3, 2, 10));
        tri(5.5, 12);
        break;
      case TNavigateBtn::nbPrior: tri(4.5, 11); break;
      case TNavigateBtn::nbNext: tri(11.5, 5); break;
      case TNavigateBtn::nbLast:
        tri(10.5, 4);
        p.drawRect(QRectF(11, 3, 2, 10));
        break;
      case TNavigateBtn::nbInsert:
        p.drawRect(QRectF(7, 3, 2, 10));
        p.drawRect(QRectF(3, 7, 10, 2));
        break;
      case TNavigateBtn::nbDelete: p.drawRect(QRectF(3, 7, 10, 2)); break;
      case TNavigateBtn::nbEdit:  // a triangle pointing up
        p.drawPolygon(QPolygonF({QPointF(8, 4), QPointF(13, 12), QPointF(3, 12)}));
        break;
      case TNavigateBtn::nbPost: {  // a check mark
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0, 110, 0), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
        break;
      }
      case TNavigateBtn::nbCancel: {  // a cross
        p.setPen(QPen(QColor(170, 0, 0), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
        break;
      }
      case TNavigateBtn::nbRefresh: {  // a circular arrow
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ink, 1.8));
        p.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({QPointF(8, 0.5), QPointF(11.5, 3), QPointF(8, 5.5)}));
        break;
      }
    }
  }));
}

class TNavWidget : public QWidget {
 public:
  // Filled by the TDBNavigator constructor in TNavigateBtn order; UpdateButtons, ButtonEnabled and
  // ButtonWidget index it by that enum.
  std::array<QToolButton*, 10> buttons{};

 protected:
  // Example: at width 253, w is 25 and extra is 3, so buttons 0 to 2 are 26 pixels wide and the
  // other seven 25, which adds up to exactly 253.
  void resizeEvent(QResizeEvent*) override {
    // The buttons share the width evenly; the remainder goes to the first.
    int n = static_cast<int>(buttons.size());
    int w = width() / n, extra = width() % n, x = 0;
    for (int i = 0; i < n; ++i) {
      int bw = w + (i < extra ? 1 : 0);
      buttons[static_cast<size_t>(i)]->setGeometry(x, 0, bw, height());
      x += bw;
    }
  }
};

}  // namespace

struct TDBNavigator::Impl {
  class Link : public TDataLink {
   public:
    explicit Link(Impl* n) : FNav(n) {}
    // Back pointer to the owning Impl; the navigator's destructor sets it to null, so a notice
    // that arrives during teardown does nothing.
    Impl* FNav;

   protected:
    void ActiveChanged() override { Update(); }
    void DataSetChanged() override { Update(); }
    void DataSetScrolled(int) override { Update(); }
    void EditingChanged() override { Update(); }
    void RecordChanged(TField*) override { Update(); }

   private:
    void Update() {
      if (FNav) FNav->UpdateButtons();
    }
  };

  Link link{this};
  // QPointer reads null once Qt has destroyed the widget, so UpdateButtons and the accessors check
  // it before touching the buttons.
  QPointer<TNavWidget> widget;

  void UpdateButtons() {
    // Every flag starts false, so all ten buttons stay disabled while the link is inactive or has
    // no data set.
    std::array<bool, 10> on{};
    TDataSet* ds = link.Active() ? link.DataSet() : nullptr;
    if (ds) {
      bool editing = DataSetEditing(ds);
      bool canModify = ds->CanModify();
      // Example: an open, modifiable, non-empty set in browse mode and away from either end
      // enables everything except Post and Cancel; at the last record, Next and Last go off as
      // well.
      on[0] = on[1] = !ds->Bof();
      on[2] = on[3] = !ds->Eof();
      on[4] = canModify;
      on[5] = canModify && !ds->IsEmpty();
      on[6] = canModify && !editing;
      on[7] = on[8] = canModify && editing;
      on[9] = true;
    }
    // The flags are worked out even without a widget; only applying them needs it.
    if (!widget) return;
    for (size_t i = 0; i < on.size(); ++i) widget->buttons[i]->setEnabled(on[i]);
  }
};

// The TNavWidget is handed to TDataControl and then cast back; the first UpdateButtons call comes
// only after all ten slots are filled.
TDBNavigator::TDBNavigator(TComponent* owner) : TDataControl(owner, new TNavWidget), FImpl(std::make_unique<Impl>()) {
  SetLink(FImpl->link);
  auto* w = static_cast<TNavWidget*>(Widget());
  FImpl->widget = w;
  for (int i = 0; i < 10; ++i) {
    auto* b = new QToolButton(w);
    auto kind = static_cast<TNavigateBtn>(i);
    b->setIcon(NavGlyph(kind));
    b->setToolTip(kHints[i]);
    b->setAccessibleName(kHints[i]);
    b->setObjectName(QString("nav") + QString::number(i));
    // NoFocus leaves keyboard focus where it was when a button is clicked.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(false);
    // The kind is captured by value, so each button keeps its own action after the loop moves on.
    QObject::connect(b, &QToolButton::clicked, [this, kind] { BtnClick(kind); });
    w->buttons[static_cast<size_t>(i)] = b;
  }
  FImpl->UpdateButtons();
}

TDBNavigator::~TDBNavigator() {
  // The back pointer goes null before the link detaches, so any notice that detaching sends cannot
  // reach an Impl that is being destroyed.
  FImpl->link.FNav = nullptr;
  FImpl->link.SetDataSource(nullptr);
}

void TDBNavigator::DataSourceChanged() { FImpl->UpdateButtons(); }

// This does not consult the buttons' enabled state; with an active link it runs the call whatever
// the button shows, and with no data set it does nothing.
void TDBNavigator::BtnClick(TNavigateBtn button) {
  TDataSet* ds = FImpl->link.Active() ? FImpl->link.DataSet() : nullptr;
  if (!ds) return;
  CallHandler([&] {
    switch (button) {
      case TNavigateBtn::nbFirst: ds->First(); break;
      case TNavigateBtn::nbPrior: ds->Prior(); break;
      case TNavigateBtn::nbNext: ds->Next(); break;
      case TNavigateBtn::nbLast: ds->Last(); break;
      case TNavigateBtn::nbInsert: ds->Insert(); break;
      case TNavigateBtn::nbDelete:
        // The link is checked again after the confirmation, because the data source can change
        // while the question is open.
        if (ConfirmDeleteRecord() && FImpl->link.Active()) ds->Delete();
        break;
      case TNavigateBtn::nbEdit: ds->Edit(); break;
      case TNavigateBtn::nbPost: ds->Post(); break;
      case TNavigateBtn::nbCancel: ds->Cancel(); break;
      case TNavigateBtn::nbRefresh: ds->Refresh(); break;
    }
  });
}

// Reports the button's own enabled flag, that is, the result of the last UpdateButtons; it is
// false once the widget is gone.
bool TDBNavigator::ButtonEnabled(TNavigateBtn button) const {
  return FImpl->widget && FImpl->widget->buttons[static_cast<size_t>(button)]->isEnabled();
}

QWidget* TDBNavigator::ButtonWidget(TNavigateBtn button) const {
  return FImpl->widget ? FImpl->widget->buttons[static_cast<size_t>(button)] : nullptr;
}
