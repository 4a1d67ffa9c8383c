#include "widgets/dbgrid.h"

#include <QAbstractTableModel>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "core/events.h"
#include "data/db.h"
#include "widgets/dbcontrols.h"
#include "widgets/glyph.h"

static QString Q(const std::string& s) { return QString::fromStdString(s); }

namespace {

// The indicator glyphs, drawn once.
QPixmap IndicatorGlyph(TGridIndicator kind) {
  return DrawGlyph(12, [kind](QPainter& p) {
    p.setPen(QPen(Qt::black, 1.2));
    p.setBrush(Qt::black);
    switch (kind) {
      case TGridIndicator::Current: {  // a triangle pointing at the row
        QPolygonF tri({QPointF(3, 1.5), QPointF(9.5, 6), QPointF(3, 10.5)});
        p.drawPolygon(tri);
        break;
      }
      case TGridIndicator::Editing: {  // an I-beam
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::black, 1.4));
        p.drawLine(QPointF(6, 1.5), QPointF(6, 10.5));
        p.drawLine(QPointF(3.5, 1.5), QPointF(8.5, 1.5));
        p.drawLine(QPointF(3.5, 10.5), QPointF(8.5, 10.5));
        break;
      }
      case TGridIndicator::Inserting: {  // a star
        p.setPen(QPen(Qt::black, 1.6));
        for (int i = 0; i < 3; ++i) {
          double a = M_PI / 2 + i * M_PI / 3;
          QPointF d(4.5 * std::cos(a), 4.5 * std::sin(a));
          p.drawLine(QPointF(6, 6) - d, QPointF(6, 6) + d);
        }
        break;
      }
      case TGridIndicator::None: break;
    }
  });
}

}  // namespace

class TGridView;
class TGridModel;

struct TDBGrid::Impl {
  class Link : public TDataLink {
   public:
    explicit Link(Impl* g) : FGrid(g) {}
    Impl* FGrid;
    bool Ready() const { return FGrid && FGrid->view; }

   protected:
    void ActiveChanged() override {
      if (Ready()) FGrid->Reset();
    }
    void DataSetChanged() override {
      if (Ready()) FGrid->Changed();
    }
    void DataSetScrolled(int) override {
      if (Ready()) FGrid->Scrolled();
    }
    // Rows the grid painted blank while they were read have come.
    void RowsArrived() override {
      if (Ready()) FGrid->Repaint();
    }
    void RecordChanged(TField*) override {
      if (Ready()) FGrid->RecordChanged();
    }
    void LayoutChanged() override {
      if (Ready()) FGrid->Reset();
    }
    void EditingChanged() override {
      if (Ready()) FGrid->EditingChanged();
    }
    // Before a post or a move the open editor's text goes into the record.
    // A value the field cannot take raises its error, which stops the post
    // or the move; the editor stays open with the text.
    void UpdateData() override {
      if (Ready()) FGrid->CommitEditor();
    }
    void CheckBrowseMode() override {
      if (Ready()) FGrid->CommitEditor();
    }
  };

  Link link{this};
  QPointer<TGridView> view;  // null once its parent window has deleted it
  TGridModel* model = nullptr;
  bool syncing = false;
  int indicatorRow = -1;
  int insertRow = -1;  // the model's row of the record being inserted
  TGridIndicator indicator = TGridIndicator::None;
  std::array<QPixmap, 4> glyphs;
  QMetaObject::Connection focusConnection, currentConnection;
  std::exception_ptr commitError;  // what the last write of a cell raised

  TDataSet* DataSet() const { return link.Active() ? link.DataSet() : nullptr; }

  void Reset();
  void Changed();
  void Scrolled();
  void Repaint();
  void RecordChanged();
  void EditingChanged();
  void CommitEditor();
  bool CommitEditorReporting();
  bool LeaveCell(const QModelIndex& from, QModelIndex& to);
  void CloseEditor();
  void UpdateIndicator();
  void SyncCurrent();
  void FitColumns();
  void CurrentRowChanged(const QModelIndex& current);
  // For an engine whose row count is an estimate the view holds only the
  // data set's window of rows; a scroll bar of its own stands for the whole
  // table, its thumb where the current record lies, approximately.
  bool Estimated() const;
  void UpdateTableBar();
  void TableBarAction(int action);
  void MoveTo(int row);
  void BeginEdit(int row);
  void FocusChanged(QWidget* old, QWidget* now);
  void DeleteCurrent();
  void CancelEdit();
  // Views: the header's sort arrow and what it tells screen readers; the
  // cell's context menu.
  void UpdateSortIndicator();
  void ContextMenu(const QPoint& at);
  QAction* findAction = nullptr;
  QAction* filterAction = nullptr;
  QAction* removeFilterAction = nullptr;
  TDBGrid* owner = nullptr;
  int announcedSort = -1;  // the sort the header cells last told: field, -2 - field descending, -1 none
};

class TGridModel : public QAbstractTableModel {
 public:
  TGridModel(TDBGrid::Impl* g, QObject* parent) : QAbstractTableModel(parent), FGrid(g) {}
  int rows = 0;
  int cols = 0;

  void BeginReset() { beginResetModel(); }
  void EndReset() { endResetModel(); }
  void BeginInsert(int row) { beginInsertRows({}, row, row); }
  void EndInsert() { endInsertRows(); }
  void BeginRemove(int row) { beginRemoveRows({}, row, row); }
  void EndRemove() { endRemoveRows(); }

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : rows; }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : cols; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    TDataSet* ds = FGrid->DataSet();
    if (!ds || index.row() >= rows || index.column() >= cols) return {};
    try {
      // The record being edited shows its edit buffer.
      if (DataSetEditing(ds) && index.row() == ds->RecNo() - 1) return Q(ds->Fields().at(index.column())->AsString());
      return Q(ds->DisplayText(index.row(), index.column()));
    } catch (...) {
      return {};  // a row that cannot be read shows empty
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    TDataSet* ds = FGrid->DataSet();
    if (orientation == Qt::Horizontal) {
      if (role == Qt::DisplayRole && ds && section < cols) return Q(ds->Fields().at(section)->FieldName());
      if (role == Qt::AccessibleDescriptionRole && ds && section < cols && ds->View().sortField == section)
        return ds->View().descending ? QString("Sorted descending") : QString("Sorted ascending");
      return {};
    }
    if (role == Qt::DecorationRole && section == FGrid->indicatorRow)
      return FGrid->glyphs[static_cast<size_t>(FGrid->indicator)];
    if (role == Qt::DisplayRole) return QString();
    return {};
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    TDataSet* ds = FGrid->DataSet();
    if (ds && index.column() < cols && !ds->Fields().at(index.column())->ReadOnly() && ds->CanModify())
      f |= Qt::ItemIsEditable;
    return f;
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole) return false;
    TDataSet* ds = FGrid->DataSet();
    if (!ds || index.column() >= cols) return false;
    // A failure is kept for the grid, which reports it or raises it: the
    // view itself only learns that the value was not taken.
    try {
      TField* field = ds->Fields().at(index.column());
      std::string text = value.toString().toStdString();
      if (DataSetEditing(ds) && index.row() == ds->RecNo() - 1 && field->AsString() == text)
        return true;                                     // nothing changed: the record is not marked modified
      if (index.row() != ds->RecNo() - 1) return false;  // only the current record is written
      if (!DataSetEditing(ds)) ds->Edit();
      field->SetAsString(text);
      return true;
    } catch (...) {
      FGrid->commitError = std::current_exception();
      return false;
    }
  }

  void AllChanged() {
    if (rows > 0 && cols > 0) emit dataChanged(index(0, 0), index(rows - 1, cols - 1));
  }
  void RowChanged(int row) {
    if (row >= 0 && row < rows && cols > 0) emit dataChanged(index(row, 0), index(row, cols - 1));
  }
  void HeaderRowChanged(int row) {
    if (row >= 0 && row < rows) emit headerDataChanged(Qt::Vertical, row, row);
  }

 private:
  TDBGrid::Impl* FGrid;
};

class TGridDelegate : public QStyledItemDelegate {
 public:
  TGridDelegate(TDBGrid::Impl* g, QObject* parent) : QStyledItemDelegate(parent), FGrid(g) {}
  TDBGrid::Impl* FGrid;

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!FGrid) return nullptr;
    bool ok = false;
    // Typing into a cell puts the record into edit mode.
    CallHandler([&] {
      FGrid->BeginEdit(index.row());
      ok = true;
    });
    if (!ok || !DataSetEditing(FGrid->DataSet())) return nullptr;
    return QStyledItemDelegate::createEditor(parent, option, index);
  }

  // The editor starts with the cell's value; later changes of the row's
  // data leave what the user has typed alone.
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    if (editor->property("pt_filled").toBool()) return;
    editor->setProperty("pt_filled", true);
    QStyledItemDelegate::setEditorData(editor, index);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (FGrid && object->isWidgetType()) {
      if (event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
          case Qt::Key_Tab:
          case Qt::Key_Backtab:
          case Qt::Key_Return:
          case Qt::Key_Enter:
            // A value the field cannot take: reported, and the editor
            // stays open with the text.
            if (!FGrid->CommitEditorReporting()) return true;
            break;
          default: break;
        }
      } else if (event->type() == QEvent::FocusOut) {
        // The editor keeps its text while the focus is elsewhere (an error
        // report, another control); the next move or post of the record
        // takes it over.
        return false;
      }
    }
    return QStyledItemDelegate::eventFilter(object, event);
  }
};

// Every change of the current cell that the view asks for passes here
// first: leaving a cell writes its editor's text into the record, leaving a
// row moves the data set (posting the edit). If either fails, the error has
// been reported and the current cell stays; the click or key that asked for
// the change selects nothing either.
class TGridSelection : public QItemSelectionModel {
 public:
  TGridSelection(TDBGrid::Impl* g, QAbstractItemModel* model, QObject* parent)
      : QItemSelectionModel(model, parent), FGrid(g) {}
  TDBGrid::Impl* FGrid;

  using QItemSelectionModel::select;
  void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
    FRefused = false;
    QModelIndex to = index;
    if (FGrid && !FGrid->LeaveCell(currentIndex(), to)) {
      FRefused = true;
      return;
    }
    QItemSelectionModel::setCurrentIndex(to, command);
  }
  void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override {
    if (FRefused) return;
    QItemSelectionModel::select(selection, command);
  }

 private:
  bool FRefused = false;
};

class TGridView : public QTableView {
 public:
  // The area's own bar sits in a container of its own; the table's bar lies
  // over it in that container, so it follows every layout of the area.
  explicit TGridView(TDBGrid::Impl* g)
      : FGrid(g), tableBar(new QScrollBar(Qt::Vertical, verticalScrollBar()->parentWidget())) {
    tableBar->hide();
    tableBar->setRange(0, kTableBarSteps);
    tableBar->setPageStep(kTableBarSteps / 20);
    tableBar->setAccessibleName("Position in the table");
    tableBar->parentWidget()->installEventFilter(this);
  }
  TDBGrid::Impl* FGrid;
  static constexpr int kTableBarSteps = 1000;
  QScrollBar* tableBar;  // over the whole table, for an estimated row count

  // Shows the table's scroll bar in place of the view's own, or the view's.
  // The view keeps the room of its own bar, and the table's bar covers it.
  // Whether the table's bar is in use is kept apart from isVisible(), which
  // stays false while the window is not shown yet.
  void UseTableBar(bool on) {
    if (on == FTableBarOn) return;
    FTableBarOn = on;
    setVerticalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
    tableBar->setVisible(on);
    PlaceTableBar();
  }
  // Rows the view shows at a time.
  int VisibleRows() const {
    return std::max(1, viewport()->height() / std::max(1, verticalHeader()->defaultSectionSize()));
  }

  // The cell editor that is open, or nullptr.
  QWidget* OpenEditor() const { return state() == EditingState ? indexWidget(currentIndex()) : nullptr; }
  // Hands the editor's text to the model (which writes it into the record).
  void WriteEditor(QWidget* editor) { commitData(editor); }
  void DropOpenEditor() {
    if (state() != EditingState) return;
    QWidget* editor = indexWidget(currentIndex());
    if (editor) closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTableView::resizeEvent(event);
    PlaceTableBar();
  }
  void PlaceTableBar() {
    if (!FTableBarOn) return;
    tableBar->setGeometry(tableBar->parentWidget()->rect());
    tableBar->raise();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show)
      PlaceTableBar();
    return QTableView::eventFilter(watched, event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (FGrid && event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier)) {
      FGrid->DeleteCurrent();
      event->accept();
      return;
    }
    if (FGrid && event->key() == Qt::Key_Escape && DataSetEditing(FGrid->DataSet())) {
      FGrid->CancelEdit();
      event->accept();
      return;
    }
    QTableView::keyPressEvent(event);
  }

 private:
  bool FTableBarOn = false;
};

void TDBGrid::Impl::Reset() {
  CloseEditor();
  TDataSet* ds = DataSet();
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
  syncing = true;
  model->BeginReset();
  model->rows = ds ? ds->DisplayRowCount() : 0;
  model->cols = ds ? ds->FieldCount() : 0;
  indicatorRow = -1;
  indicator = TGridIndicator::None;
  insertRow = ds && ds->State() == TDataSetState::dsInsert ? ds->RecNo() - 1 : -1;
  model->EndReset();
  syncing = false;
  FitColumns();
  UpdateIndicator();
  SyncCurrent();
  UpdateTableBar();
  UpdateSortIndicator();
}

void TDBGrid::Impl::Changed() {
  TDataSet* ds = DataSet();
  if (!ds) return Reset();
  if (ds->FieldCount() != model->cols) return Reset();
  int count = ds->DisplayRowCount();
  bool inserting = ds->State() == TDataSetState::dsInsert;
  if (inserting && insertRow < 0 && count == model->rows + 1 && ds->RecNo() >= 1) {
    // A record being inserted: the rows below it move down; the view keeps
    // its place (no reset, which would be slow on a large table).
    insertRow = ds->RecNo() - 1;
    syncing = true;  // the view moves its current cell along: not a user's move
    model->BeginInsert(insertRow);
    ++model->rows;
    model->EndInsert();
    syncing = false;
  } else if (!inserting && insertRow >= 0 && count == model->rows - 1) {
    // The insert was cancelled: its row goes away.
    int row = insertRow;
    insertRow = -1;
    CloseEditor();
    syncing = true;
    model->BeginRemove(row);
    --model->rows;
    model->EndRemove();
    syncing = false;
  } else if (count != model->rows) {
    return Reset();
  } else if (!inserting) {
    insertRow = -1;  // posted: the rows keep their number, their contents move
  }
  model->AllChanged();
  UpdateIndicator();
  SyncCurrent();
  UpdateTableBar();
  UpdateSortIndicator();
}

void TDBGrid::Impl::Repaint() {
  if (view) view->viewport()->update();
}

void TDBGrid::Impl::Scrolled() {
  UpdateIndicator();
  SyncCurrent();
  UpdateTableBar();
}

bool TDBGrid::Impl::Estimated() const {
  TDataSet* ds = DataSet();
  return ds && ds->Active() && !ds->Features().exactCount;
}

void TDBGrid::Impl::UpdateTableBar() {
  if (!view) return;
  const bool on = Estimated();
  view->UseTableBar(on);
  if (!on) return;
  TDataSet* ds = DataSet();
  const double count = std::max(1, ds->RecordCount());
  const double at = static_cast<double>(ds->WindowPosition()) + std::max(0, ds->RecNo() - 1);
  const int value = static_cast<int>(std::lround(std::clamp(at / count, 0.0, 1.0) * TGridView::kTableBarSteps));
  const QSignalBlocker block(view->tableBar);
  view->tableBar->setValue(value);
}

void TDBGrid::Impl::TableBarAction(int action) {
  TDataSet* ds = DataSet();
  if (!ds || !view) return;
  QScrollBar* bar = view->tableBar;
  if (action == QAbstractSlider::SliderMove && bar->isSliderDown()) return;  // moved when the thumb is let go
  CallHandler([&] {
    CommitEditor();
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd: ds->Next(); break;
      case QAbstractSlider::SliderSingleStepSub: ds->Prior(); break;
      case QAbstractSlider::SliderPageStepAdd: ds->MoveBy(view->VisibleRows()); break;
      case QAbstractSlider::SliderPageStepSub: ds->MoveBy(-view->VisibleRows()); break;
      case QAbstractSlider::SliderToMinimum: ds->First(); break;
      case QAbstractSlider::SliderToMaximum: ds->Last(); break;
      case QAbstractSlider::SliderMove:
        ds->MoveToPosition(static_cast<int64_t>(static_cast<double>(bar->sliderPosition()) / TGridView::kTableBarSteps *
                                                std::max(1, ds->RecordCount())));
        break;
      default: return;
    }
  });
  // Where the data set now stands, whether the move succeeded or not.
  if (!view || !DataSet()) return;
  TDataSet* now = DataSet();
  const double count = std::max(1, now->RecordCount());
  const double at = static_cast<double>(now->WindowPosition()) + std::max(0, now->RecNo() - 1);
  bar->setSliderPosition(static_cast<int>(std::lround(std::clamp(at / count, 0.0, 1.0) * TGridView::kTableBarSteps)));
}

void TDBGrid::Impl::RecordChanged() {
  if (indicatorRow >= 0) model->RowChanged(indicatorRow);
  UpdateIndicator();
}

void TDBGrid::Impl::EditingChanged() {
  if (!DataSetEditing(DataSet())) CloseEditor();
  UpdateIndicator();
}

// Writes what the open cell editor holds into the record; the editor stays
// open. Raises the field's error for a value it cannot take.
void TDBGrid::Impl::CommitEditor() {
  QWidget* editor = view ? view->OpenEditor() : nullptr;
  if (!editor) return;
  commitError = nullptr;
  view->WriteEditor(editor);
  if (commitError) {
    std::exception_ptr error = commitError;
    commitError = nullptr;
    std::rethrow_exception(error);
  }
}

// As CommitEditor, but a failure goes to the error report; false then.
bool TDBGrid::Impl::CommitEditorReporting() {
  bool ok = false;
  CallHandler([&] {
    CommitEditor();
    ok = true;
  });
  return ok;
}

// The user asks to make `to` the current cell (see TGridSelection). On
// success `to` is where the view should go: the requested column of the row
// where the data set now stands.
bool TDBGrid::Impl::LeaveCell(const QModelIndex& from, QModelIndex& to) {
  if (syncing || !view || !to.isValid() || to == from) return true;
  TDataSet* ds = DataSet();
  if (!ds) return true;
  QWidget* editor = view->OpenEditor();
  bool ok = false;
  CallHandler([&] {
    CommitEditor();
    if (to.row() + 1 != ds->RecNo()) {
      MoveTo(to.row() + 1);
      TDataSet* now = DataSet();
      if (now) to = model->index(now->RecNo() - 1, to.column());
    }
    ok = true;
  });
  if (!ok && view) {
    // Show where the data set stands, and give the editor back its focus.
    UpdateIndicator();
    if (editor && view->OpenEditor() == editor) editor->setFocus();
  }
  return ok;
}

void TDBGrid::Impl::CloseEditor() {
  if (view) view->DropOpenEditor();
}

void TDBGrid::Impl::UpdateIndicator() {
  TDataSet* ds = DataSet();
  int row = -1;
  TGridIndicator kind = TGridIndicator::None;
  if (ds && ds->RecNo() >= 1 && ds->RecNo() <= model->rows) {
    row = ds->RecNo() - 1;
    switch (ds->State()) {
      case TDataSetState::dsEdit: kind = TGridIndicator::Editing; break;
      case TDataSetState::dsInsert: kind = TGridIndicator::Inserting; break;
      default: kind = TGridIndicator::Current; break;
    }
  }
  if (row == indicatorRow && kind == indicator) return;
  int old = indicatorRow;
  indicatorRow = row;
  indicator = kind;
  model->HeaderRowChanged(old);
  model->HeaderRowChanged(row);
}

void TDBGrid::Impl::SyncCurrent() {
  TDataSet* ds = DataSet();
  if (!ds || !view) return;
  int row = ds->RecNo() - 1;
  if (row < 0 || row >= model->rows || model->cols == 0) return;
  QModelIndex cur = view->currentIndex();
  int col = cur.isValid() ? cur.column() : 0;
  if (cur.isValid() && cur.row() == row) return;
  bool was = syncing;
  syncing = true;
  QModelIndex idx = model->index(row, std::min(col, model->cols - 1));
  view->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect);
  view->scrollTo(idx);
  syncing = was;
}

void TDBGrid::Impl::FitColumns() {
  TDataSet* ds = DataSet();
  if (!ds || !view) return;
  QFontMetrics fm(view->font());
  for (int c = 0; c < model->cols; ++c) {
    TField* f = ds->Fields().at(c);
    int chars = std::max<int>(std::min(f->DisplayWidth(), 40), static_cast<int>(f->FieldName().size()));
    int w = std::max(fm.averageCharWidth() * chars, fm.horizontalAdvance(Q(f->FieldName()))) + 8;
    view->setColumnWidth(c, std::max(w, 24));
  }
}

void TDBGrid::Impl::CurrentRowChanged(const QModelIndex& current) {
  if (syncing || !current.isValid()) return;
  TDataSet* ds = DataSet();
  if (!ds || current.row() + 1 == ds->RecNo()) return;
  int target = current.row() + 1;
  CallHandler([&] { MoveTo(target); });
  // Whether the move succeeded or not, show where the data set stands.
  if (view && DataSet()) {
    UpdateIndicator();
    SyncCurrent();
  }
}

void TDBGrid::Impl::MoveTo(int row) {
  TDataSet* ds = DataSet();
  int before = ds->DisplayRowCount();
  int inserted = ds->State() == TDataSetState::dsInsert ? ds->RecNo() : 0;
  // Finish the edit first: a cancelled insert takes its row away, and the
  // row the user picked moves up with the rest.
  ds->CheckBrowseMode();
  if (inserted && ds->DisplayRowCount() < before && row > inserted) --row;
  ds->SetRecNo(row);
}

void TDBGrid::Impl::BeginEdit(int row) {
  TDataSet* ds = DataSet();
  if (!ds) return;
  if (row + 1 != ds->RecNo()) MoveTo(row + 1);
  if (!DataSetEditing(ds)) ds->Edit();
}

void TDBGrid::Impl::FocusChanged(QWidget* old, QWidget* now) {
  if (!view || !old || !now) return;
  auto inside = [this](QWidget* w) { return w == view || view->isAncestorOf(w); };
  // Only a move of the focus to another control of the same window counts;
  // a message box or another window taking it does not.
  if (!inside(old) || inside(now) || now->window() != view->window()) return;
  TDataSet* ds = DataSet();
  if (!ds || ds->State() != TDataSetState::dsInsert) return;
  bool typed = false;  // text the field could not take is the user's input too
  try {
    CommitEditor();
  } catch (...) {
    typed = true;
  }
  if (!typed && ds->State() == TDataSetState::dsInsert && !ds->Modified()) CallHandler([ds] { ds->Cancel(); });
}

void TDBGrid::Impl::DeleteCurrent() {
  TDataSet* ds = DataSet();
  if (!ds || ds->IsEmpty()) return;
  if (!ConfirmDeleteRecord()) return;
  if (!DataSet()) return;  // closed while the box was up
  CloseEditor();
  CallHandler([this] { DataSet()->Delete(); });
}

void TDBGrid::Impl::CancelEdit() {
  CloseEditor();
  if (TDataSet* ds = DataSet()) CallHandler([ds] { ds->Cancel(); });
}

TDBGrid::TDBGrid(TComponent* owner) : TDataControl(owner, new TGridView(nullptr)), FImpl(std::make_unique<Impl>()) {
  SetLink(FImpl->link);
  Impl& g = *FImpl;
  for (int k = 0; k < 4; ++k) g.glyphs[static_cast<size_t>(k)] = IndicatorGlyph(static_cast<TGridIndicator>(k));
  g.view = static_cast<TGridView*>(Widget());
  g.view->FGrid = &g;
  g.model = new TGridModel(&g, g.view);
  g.view->setModel(g.model);
  QItemSelectionModel* plain = g.view->selectionModel();
  g.view->setSelectionModel(new TGridSelection(&g, g.model, g.view));
  delete plain;
  g.view->setItemDelegate(new TGridDelegate(&g, g.view));
  g.view->setSelectionMode(QAbstractItemView::SingleSelection);
  g.view->setSelectionBehavior(QAbstractItemView::SelectItems);
  g.view->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                          QAbstractItemView::EditKeyPressed);
  g.view->setTabKeyNavigation(true);
  g.view->setShowGrid(true);
  g.view->setWordWrap(false);
  g.view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  g.view->horizontalHeader()->setHighlightSections(false);
  QHeaderView* indicator = g.view->verticalHeader();
  indicator->setSectionResizeMode(QHeaderView::Fixed);
  indicator->setDefaultSectionSize(g.view->fontMetrics().height() + 4);
  indicator->setFixedWidth(14);
  indicator->setHighlightSections(false);
  indicator->setSectionsClickable(false);
  g.currentConnection =
      QObject::connect(g.view->selectionModel(), &QItemSelectionModel::currentRowChanged,
                       [&g](const QModelIndex& current, const QModelIndex&) { g.CurrentRowChanged(current); });
  QObject::connect(g.view->tableBar, &QScrollBar::actionTriggered, [&g](int action) { g.TableBarAction(action); });
  QObject::connect(g.view->tableBar, &QScrollBar::sliderReleased,
                   [&g] { g.TableBarAction(QAbstractSlider::SliderMove); });
  g.focusConnection = QObject::connect(qApp, &QApplication::focusChanged,
                                       [&g](QWidget* old, QWidget* now) { g.FocusChanged(old, now); });

  // Views: sorting by a header click, the context menu and its keys.
  g.owner = this;
  QHeaderView* header = g.view->horizontalHeader();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setAccessibleDescription("Not sorted");
  QObject::connect(header, &QHeaderView::sectionClicked, [this](int column) { HeaderClicked(column); });
  // A second click soon after the first arrives as a double click.
  QObject::connect(header, &QHeaderView::sectionDoubleClicked, [this](int column) { HeaderClicked(column); });
  g.findAction = new QAction("Find...", g.view);
  g.filterAction = new QAction("Filter by Selection", g.view);
  g.filterAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
  g.filterAction->setShortcutContext(Qt::WindowShortcut);
  g.removeFilterAction = new QAction("Remove Filter", g.view);
  g.removeFilterAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
  g.removeFilterAction->setShortcutContext(Qt::WindowShortcut);
  g.view->addAction(g.filterAction);
  g.view->addAction(g.removeFilterAction);
  QObject::connect(g.findAction, &QAction::triggered, [this] {
    if (OnFind) CallHandler([this] { OnFind(this); });
  });
  QObject::connect(g.filterAction, &QAction::triggered, [this] { FilterBySelection(); });
  QObject::connect(g.removeFilterAction, &QAction::triggered, [this] { RemoveFilter(); });
  g.view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(g.view, &QWidget::customContextMenuRequested, [&g](const QPoint& at) { g.ContextMenu(at); });
}

TDBGrid::~TDBGrid() {
  Impl& g = *FImpl;
  QObject::disconnect(g.focusConnection);
  QObject::disconnect(g.currentConnection);
  g.link.FGrid = nullptr;
  g.link.SetDataSource(nullptr);
  if (g.view) {
    g.view->tableBar->disconnect();
    g.view->FGrid = nullptr;
    static_cast<TGridDelegate*>(g.view->itemDelegate())->FGrid = nullptr;
    static_cast<TGridSelection*>(g.view->selectionModel())->FGrid = nullptr;
  }
}

QTableView* TDBGrid::View() const { return FImpl->view; }

TGridIndicator TDBGrid::Indicator(int row) const {
  return row >= 0 && row == FImpl->indicatorRow ? FImpl->indicator : TGridIndicator::None;
}

// ----------------------------------------------------------------- views

void TDBGrid::Impl::UpdateSortIndicator() {
  if (!view) return;
  TDataSet* ds = DataSet();
  QHeaderView* header = view->horizontalHeader();
  const int field = ds && ds->Active() ? ds->View().sortField : -1;
  const bool descending = field >= 0 && ds->View().descending;
  if (field < 0 || field >= model->cols) {
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setAccessibleDescription("Not sorted");
  } else {
    header->setSortIndicator(field, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    header->setAccessibleDescription(
        Q("Sorted by " + ds->Fields().at(field)->FieldName() + (descending ? ", descending" : ", ascending")));
  }
  // The rest only when the order changed: a data set change costs nothing more.
  const int sorted = field >= 0 && field < model->cols ? (descending ? -2 - field : field) : -1;
  if (sorted == announcedSort) return;
  announcedSort = sorted;
  if (model->cols > 0) emit model->headerDataChanged(Qt::Horizontal, 0, model->cols - 1);
  // Screen readers keep what they read of a header cell until told.
  if (!QAccessible::isActive()) return;
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
  if (!table) return;
  for (int i = 0; i < table->childCount() && i <= model->cols + 1; ++i) {
    QAccessibleInterface* cell = table->child(i);
    if (!cell || cell->role() != QAccessible::ColumnHeader) continue;
    QAccessibleEvent event(cell, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void TDBGrid::Impl::ContextMenu(const QPoint& at) {
  TDataSet* ds = DataSet();
  if (!view || !ds) return;
  // The cell under the pointer becomes current first (a move of the record).
  const QModelIndex cell = view->indexAt(at);
  if (cell.isValid() && cell != view->currentIndex())
    view->selectionModel()->setCurrentIndex(cell, QItemSelectionModel::ClearAndSelect);
  if (!view || !DataSet()) return;
  filterAction->setEnabled(!DataSet()->IsEmpty());
  removeFilterAction->setEnabled(DataSet()->Filtered());
  QMenu menu(view);
  menu.addAction(findAction);
  menu.addSeparator();
  menu.addAction(filterAction);
  menu.addAction(removeFilterAction);
  menu.exec(view->viewport()->mapToGlobal(at));
}

void TDBGrid::FilterBySelection() {
  Impl& g = *FImpl;
  TDataSet* ds = g.DataSet();
  if (!ds || !g.view) return;
  CallHandler([&] {
    g.CommitEditor();
    ds->CheckBrowseMode();  // the value as stored
    if (ds->IsEmpty()) return;
    const QModelIndex cell = g.view->currentIndex();
    const int column = cell.isValid() ? cell.column() : 0;
    if (column < 0 || column >= ds->FieldCount()) return;
    TField* field = ds->Fields().at(column);
    TRowTest test;
    test.kind = TRowTest::Kind::tkEquals;
    test.field = column;
    if (!field->IsNull()) test.value = field->AsString();
    ds->AddFilterTest(test);
    // The column stays current, so that the next selection narrows on it
    // or on a neighbour.
    if (g.view && g.DataSet() && ds->RecNo() >= 1 && ds->RecNo() <= g.model->rows && column < g.model->cols) {
      const bool was = g.syncing;
      g.syncing = true;
      g.view->selectionModel()->setCurrentIndex(g.model->index(ds->RecNo() - 1, column),
                                                QItemSelectionModel::ClearAndSelect);
      g.syncing = was;
    }
  });
}

void TDBGrid::RemoveFilter() {
  Impl& g = *FImpl;
  TDataSet* ds = g.DataSet();
  if (!ds) return;
  CallHandler([&] {
    g.CommitEditor();
    ds->RemoveFilter();
  });
}

void TDBGrid::HeaderClicked(int column) {
  Impl& g = *FImpl;
  TDataSet* ds = g.DataSet();
  if (ds && column >= 0 && column < ds->FieldCount()) {
    CallHandler([&] {
      g.CommitEditor();
      const TRowView& view = ds->View();
      if (view.sortField != column)
        ds->SetSort(column, false);
      else if (!view.descending)
        ds->SetSort(column, true);
      else
        ds->ClearSort();
    });
  }
  // Whether it sorted or not, the arrow shows the order in force.
  if (g.view) g.UpdateSortIndicator();
}
