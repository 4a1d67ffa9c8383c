/*
 * Wraps Qt widgets in components. TControl holds its widget through a QPointer, a parent pointer
 * and its list of children, and passes geometry, visibility, enabling, tab order and tool tips on
 * to the widget. TButton, TEdit, TImage and TForm each construct their own widget. TImageWidget
 * and TFormWidget call back into their control until the control's destructor makes them forget
 * it. TImage paints its picture's graphic on request and repaints after each change unless
 * repaints are deferred. TForm's close event runs OnClose and then the hook set by the owner of
 * the loop.
 */
#include "widgets/controls.h"

#include <QCloseEvent>
#include <QFont>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <algorithm>

#include "core/events.h"
#include "core/text.h"
#include "graphics/graphics.h"

static QString Q(const std::string& s) { return QString::fromStdString(s); }

// ---------------------------------------------------------------- TControl

TControl::TControl(TComponent* owner, QWidget* widget) : TComponent(owner), FWidget(widget) {}

TControl::~TControl() {
  DestroyComponents();
  // Children whose owner is someone else still sit in this widget; their
  // widgets go with it, so they must forget this parent.
  for (TControl* child : FChildren) child->FParent = nullptr;
  // Takes this control off its parent's list of children, so that the parent never reaches it
  // again after it is gone.
  LeaveParent();
  // The QPointer is null if Qt has already deleted the widget along with a parent widget, and
  // deleting null does nothing.
  delete FWidget.data();
}

void TControl::LeaveParent() {
  if (!FParent) return;
  auto& siblings = FParent->FChildren;
  // Removes every entry for this control, keeping the other siblings in their order.
  siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
}

void TControl::SetParent(TControl* parent) {
  if (parent == FParent) return;
  LeaveParent();
  FParent = parent;
  // Without a widget, only the parent pointer changes and the control joins no list of children,
  // so it takes no part in tab order.
  if (!FWidget) return;
  FWidget->setParent(parent ? parent->ClientWidget() : nullptr);
  if (parent) {
    // Appending keeps the order in which children were added, which the stable sort in
    // ApplyTabOrder keeps for equal TabOrder values.
    parent->FChildren.push_back(this);
    // Qt hides a widget whenever its parent changes, so the control's own flag is applied again.
    FWidget->setVisible(FVisible);
    ApplyTabOrder();
  }
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (FWidget) FWidget->setGeometry(left, top, width, height);
}

int TControl::Left() const { return FWidget ? FWidget->x() : 0; }
int TControl::Top() const { return FWidget ? FWidget->y() : 0; }
int TControl::Width() const { return FWidget ? FWidget->width() : 0; }
int TControl::Height() const { return FWidget ? FWidget->height() : 0; }

bool TControl::Visible() const {
  // A top-level widget reports whether it is shown. A child reports its own flag instead, because
  // Qt calls it invisible while any ancestor is hidden.
  if (!FParent) return FWidget && FWidget->isVisible();
  return FVisible;
}

void TControl::SetVisible(bool value) {
  FVisible = value;
  if (FWidget) FWidget->setVisible(value);
}

// Looks only at this widget and its direct parent, so a disabled grandparent does not count. It is
// false when there is no widget.
bool TControl::Enabled() const { return FWidget && FWidget->isEnabledTo(FWidget->parentWidget()); }

void TControl::SetEnabled(bool value) {
  if (FWidget) FWidget->setEnabled(value);
}

void TControl::SetTabOrder(int value) {
  FTabOrder = value;
  ApplyTabOrder();
}

void TControl::ApplyTabOrder() {
  if (!FParent) return;
  std::vector<TControl*> order;
  // Example: siblings A(2), B(-1), C(0) and D(2), added in that order, give C, A, D, chained C to
  // A and A to D. B stays out of the chain.
  for (TControl* c : FParent->FChildren)
    if (c->FTabOrder >= 0 && c->FWidget) order.push_back(c);
  std::stable_sort(order.begin(), order.end(), [](TControl* a, TControl* b) { return a->FTabOrder < b->FTabOrder; });
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1]->FWidget, order[i]->FWidget);
}

void TControl::SetTabStop(bool value) {
  FTabStop = value;
  if (!FWidget) return;
  Qt::FocusPolicy policy = FWidget->focusPolicy();
  // Only the Tab bit changes, so click focus and the policy's other bits stay as they were.
  int bits = value ? (policy | Qt::TabFocus) : (policy & ~Qt::TabFocus);
  FWidget->setFocusPolicy(static_cast<Qt::FocusPolicy>(bits));
}

void TControl::SetHint(const std::string& value) {
  FHint = value;
  if (FWidget) FWidget->setToolTip(Q(value));
}

// ---------------------------------------------------------------- TButton

namespace {

// The button's face between its frame's sides, in the style's terms.
QRect FaceRect(const QPushButton& button) {
  QStyleOptionButton option;
  option.initFrom(&button);
  // The style's frame width is taken off each side, so the face is the button's rect shrunk by
  // that many pixels all round.
  const int frame = button.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &button);
  return button.rect().adjusted(frame, frame, -frame, -frame);
}

// `font` made smaller, a pixel at a time, until `text` fits `width` pixels
// (ink and advance both); never below 6 pixels.
QFont FittedFont(QFont font, const QString& text, int width) {
  const auto wide = [&](const QFont& f) {
    const QFontMetrics m(f);
    // Both the advance and the ink width are checked, because an overhanging glyph can make the
    // ink wider than the advance.
    return std::max(m.horizontalAdvance(text), m.boundingRect(text).width()) > width;
  };
  if (text.isEmpty() || !wide(font)) return font;
  // A font set in points reports -1 as its pixel size, so the size that Qt resolved is used as the
  // starting point.
  int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
  while (pixels > 6 && wide(font)) font.setPixelSize(--pixels);
  return font;
}

class TButtonWidget : public QPushButton {
 public:
  // Example: a face 75 pixels wide leaves 75 - 2 * 2 = 71 pixels for the caption.
  QFont CaptionFont() const { return FittedFont(font(), text(), FaceRect(*this).width() - 2 * TButton::kCaptionFace); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QFont caption = CaptionFont();
    // As the style draws a push button: bevel, label, focus frame.
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    // The label over the whole face, so that the style's own margins cannot
    // clip a caption that fits the face.
    QStyleOptionButton label = option;
    label.rect = FaceRect(*this);
    // The style measures the label with these metrics, so that it lays out the smaller caption
    // with the font it is drawn in.
    label.fontMetrics = QFontMetrics(caption);
    painter.setFont(caption);
    painter.drawControl(QStyle::CE_PushButtonLabel, label);
    if (option.state & QStyle::State_HasFocus) {
      QStyleOptionFocusRect focus;
      // Copies only the base option's part (state, palette, rect and so on) into the focus option.
      focus.QStyleOption::operator=(option);
      focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
      painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
  }
};

}  // namespace

TButton::TButton(TComponent* owner) : TControl(owner, new TButtonWidget) {
  auto* button = static_cast<QPushButton*>(Widget());
  // Keeps a focused button from becoming a dialog's default button, which Enter would then press.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, [this] { CallNotify(OnClick, this); });
}

std::string TButton::Caption() const { return static_cast<QPushButton*>(Widget())->text().toStdString(); }

void TButton::SetCaption(const std::string& value) { static_cast<QPushButton*>(Widget())->setText(Q(value)); }

// Runs the handler directly, with no widget click behind it.
void TButton::Click() { CallNotify(OnClick, this); }

// The constructor creates this control's widget as a TButtonWidget.
QFont TButton::CaptionFont() const { return static_cast<TButtonWidget*>(Widget())->CaptionFont(); }

// ---------------------------------------------------------------- TEdit

TEdit::TEdit(TComponent* owner) : TControl(owner, new QLineEdit) {}

// The text may be a folder's name on disk, whose bytes need not be UTF-8:
// it is carried losslessly (see ToQString).
std::string TEdit::Text() const { return FromQString(static_cast<QLineEdit*>(Widget())->text()); }

void TEdit::SetText(const std::string& value) { static_cast<QLineEdit*>(Widget())->setText(ToQString(value)); }

// ---------------------------------------------------------------- TImage

class TImageWidget : public QWidget {
 public:
  explicit TImageWidget(TImage* image) : FImage(image) {
    // Nothing is filled: where nothing is drawn the parent shows.
    setAutoFillBackground(false);
  }
  // Called by ~TImage, so that a paint arriving after that point draws nothing.
  void Forget() { FImage = nullptr; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!FImage) return;
    QPainter painter(this);
    FImage->PaintTo(painter);
    if (hasFocus()) {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(Qt::black, 1));
      // The rects are one pixel smaller on the right and bottom because a one-pixel pen draws one
      // pixel beyond the rect's width and height. Black is the outer line and white the inner one.
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
      painter.setPen(QPen(Qt::white, 1));
      painter.drawRect(rect().adjusted(1, 1, -2, -2));
    }
  }

 private:
  TImage* FImage;
};

TImage::TImage(TComponent* owner) : TControl(owner, new TImageWidget(this)), FPicture(std::make_unique<TPicture>()) {
  // The hook captures this control, so ~TImage clears it again.
  FPicture->OnChange = [this] { PictureChanged(); };
}

TImage::~TImage() {
  // The widget forgets the control and the hooks are cleared before FPicture is destroyed and
  // ~TControl runs, so nothing calls back into the part of the object already torn down.
  OnPictureChange = nullptr;
  if (auto* w = static_cast<TImageWidget*>(Widget())) w->Forget();
  FPicture->OnChange = nullptr;
}

void TImage::PictureChanged() {
  if (OnPictureChange) OnPictureChange();
  // The flag is set before the deferral check, so any number of changes while repaints are
  // deferred owe a single update.
  FRepaintOwed = true;
  if (!FDeferRepaint) RepaintOwed();
}

void TImage::RepaintOwed() {
  if (!FRepaintOwed) return;
  FRepaintOwed = false;
  if (Widget()) Widget()->update();
}

void TImage::SetStretch(bool value) {
  if (value == FStretch) return;
  FStretch = value;
  if (Widget()) Widget()->update();
}

void TImage::PaintTo(QPainter& painter) {
  TGraphic* graphic = FPicture->Graphic();
  if (!graphic || graphic->Empty()) return;
  // With Stretch, the graphic is scaled to the widget's rect. Otherwise it is drawn at (0, 0) at
  // its own width and height.
  QRect rect = FStretch ? Widget()->rect() : QRect(0, 0, graphic->Width(), graphic->Height());
  try {
    graphic->Draw(painter, rect);
  } catch (...) {
    // Never let an error cross the paint event, and never open a modal box
    // inside it. The same content failing again (it is re-read every
    // second) is not reported again.
    const TFileBytes& source = graphic->Source();
    // The same bytes count whether they share a buffer or only compare equal. A graphic without
    // source bytes never counts as the same, so each of its failures is reported.
    bool same = source && FFailedSource && (source == FFailedSource || *source == *FFailedSource);
    if (same) return;
    FFailedSource = source;
    std::exception_ptr error = std::current_exception();
    // A zero-delay timer runs the report after the paint event has returned. The exception_ptr
    // keeps the error alive until then.
    QTimer::singleShot(0, [error] { HandleApplicationException(error); });
  }
}

// ---------------------------------------------------------------- TForm

class TFormWidget : public QWidget {
 public:
  explicit TFormWidget(TForm* form) : FForm(form) {}
  void Forget() { FForm = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    // FForm is null once ~TForm has run Forget, so a late close event only closes the widget.
    if (FForm) FForm->Closing();
  }

 private:
  TForm* FForm;
};

TForm::TForm(TComponent* owner) : TControl(owner, new TFormWidget(this)) {
  // The loop's owner decides when it ends (see SetAfterClose).
  Widget()->setAttribute(Qt::WA_QuitOnClose, false);
}

TForm::~TForm() {
  // Forget runs before the owned components go, so a close event during teardown does not reach
  // the form.
  if (auto* w = static_cast<TFormWidget*>(Widget())) w->Forget();
  DestroyComponents();
}

std::string TForm::Caption() const { return Widget()->windowTitle().toStdString(); }

void TForm::SetCaption(const std::string& value) { Widget()->setWindowTitle(Q(value)); }

// For a top-level widget, resize sets the size without the window frame, which is the client area.
void TForm::SetClientSize(int width, int height) { Widget()->resize(width, height); }
int TForm::ClientWidth() const { return Widget()->width(); }
int TForm::ClientHeight() const { return Widget()->height(); }

void TForm::SetPosition(int left, int top) {
  // For a window, move() places the outer frame.
  Widget()->move(left, top);
}

void TForm::SetFont(const std::string& family, int pixelHeight) {
  // Font substitutions apply to the whole process, so they are inserted only once, on the first
  // call from any form.
  static bool substituted = false;
  if (!substituted) {
    substituted = true;
    // Liberation Sans and Arimo have the metrics of the classic sans face.
    const QStringList sans = {
        "Liberation Sans",     "Arimo",           "DejaVu Sans", "AR PL UMing TW", "AR PL UMing TW MBE",
        "WenQuanYi Micro Hei", "Noto Sans CJK TC"};
    QFont::insertSubstitutions("MS Sans Serif", sans);
    QFont::insertSubstitutions("MS Shell Dlg", sans);
  }
  QFont font(Q(family));
  font.setPixelSize(pixelHeight);
  Widget()->setFont(font);
}

void TForm::Show() {
  // raise brings a window that is already shown to the top of the stack.
  Widget()->show();
  Widget()->raise();
}

// close sends a close event, which reaches Closing through TFormWidget::closeEvent.
void TForm::Close() { Widget()->close(); }

void TForm::DoCreate() { CallNotify(OnCreate, this); }

void TForm::Closing() {
  CallNotify(OnClose, this);
  // The hook runs after OnClose, so quitting the loop happens only after the form's own handler
  // has finished.
  if (FAfterClose) FAfterClose();
}
