#pragma once
// Controls: thin components over Qt widgets. A control is a component whose
// widget lives inside its parent control's widget; positions and sizes are
// pixels of the parent's client area. Nothing is laid out: a control stays
// where it was put, whatever happens to its parent's size. Everything here
// runs on the UI thread.

#include <QFont>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component.h"

class TPicture;

class TControl : public TComponent {
 public:
  // Frees the components this control owns while its widget is still whole,
  // then deletes the widget.
  ~TControl() override;

  QWidget* Widget() const { return FWidget; }
  // The control whose client area holds this one (null for a form).
  TControl* Parent() const { return FParent; }
  void SetParent(TControl* parent);

  void SetBounds(int left, int top, int width, int height);
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  // The control's own flag: a child of a hidden form is still Visible.
  bool Visible() const;
  void SetVisible(bool value);
  // The control's own flag, whatever its parent's.
  bool Enabled() const;
  void SetEnabled(bool value);
  // Tab order among the siblings, lowest first; -1: not set.
  int TabOrder() const { return FTabOrder; }
  void SetTabOrder(int value);
  // Whether the Tab key stops at this control (clicks still focus it).
  bool TabStop() const { return FTabStop; }
  void SetTabStop(bool value);
  // The tool tip.
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& value);

  // The widget children are put into (the client area).
  QWidget* ClientWidget() const { return FWidget; }

 protected:
  // Takes ownership of `widget`.
  TControl(TComponent* owner, QWidget* widget);

 private:
  void ApplyTabOrder();  // chains the siblings' widgets by TabOrder
  void LeaveParent();    // off the parent's list of children

  QPointer<QWidget> FWidget;
  TControl* FParent = nullptr;
  std::vector<TControl*> FChildren;  // in the order they were put here
  int FTabOrder = -1;
  bool FTabStop = true;
  bool FVisible = true;
  std::string FHint;
};

// A push button. Its caption is drawn whole and centred with at least
// kCaptionFace pixels of the button's face on each side: where the button's
// font is too wide for that, the caption alone is drawn in the same font made
// smaller, one pixel at a time, and the button keeps its size.
class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);
  std::string Caption() const;
  void SetCaption(const std::string& value);
  static constexpr int kCaptionFace = 2;
  // The font the caption is drawn in.
  QFont CaptionFont() const;
  // Called with this button as the sender; an exception leaving it goes to
  // the application's error report.
  TNotifyEvent OnClick;
  void Click();  // as if the user clicked
};

class TEdit : public TControl {
 public:
  explicit TEdit(TComponent* owner);
  // Bytes in, the same bytes out, also when they are not UTF-8 (a folder
  // named in a legacy code page); typed text comes back as UTF-8.
  std::string Text() const;
  void SetText(const std::string& value);
};

// Shows a picture. While it has the keyboard focus, a frame of a black and a
// white line shows it against any picture. With Stretch the graphic covers the whole client area
// without keeping its proportions; without Stretch it is drawn at its own
// size in the top-left corner. Without a graphic nothing is drawn and the
// parent's background shows. Every change of the graphic repaints.
//
// A graphic whose drawing fails (a JPEG whose data turns out damaged when
// it is decoded) leaves the control blank; the error goes to the
// application's error report once per picture content, after the paint.
class TImage : public TControl {
 public:
  explicit TImage(TComponent* owner);
  ~TImage() override;
  TPicture* Picture() const { return FPicture.get(); }
  bool Stretch() const { return FStretch; }
  void SetStretch(bool value);

  // While repaints are deferred, a change of the picture asks for no repaint
  // at once: the control owes one, which RepaintOwed asks for. For pictures
  // made ready for drawing elsewhere, so that their paint need not wait.
  void SetDeferRepaint(bool value) { FDeferRepaint = value; }
  void RepaintOwed();

  // Called after every change of the picture's graphic.
  std::function<void()> OnPictureChange;

 private:
  friend class TImageWidget;
  void PaintTo(class QPainter& painter);
  void PictureChanged();

  std::unique_ptr<TPicture> FPicture;
  bool FStretch = false;
  bool FDeferRepaint = false;
  bool FRepaintOwed = false;
  std::shared_ptr<const std::string> FFailedSource;  // last content reported
};

// The main window and other top-level windows.
class TForm : public TControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  std::string Caption() const;
  void SetCaption(const std::string& value);
  // Sizes the window so that its client area is width x height.
  void SetClientSize(int width, int height);
  int ClientWidth() const;
  int ClientHeight() const;
  // Places the window's outer frame at left, top on the screen.
  void SetPosition(int left, int top);
  // The font of the window and every control in it: `family` (with Linux
  // substitutes for the classic sans faces and a Traditional Chinese face)
  // at `pixelHeight` pixels.
  void SetFont(const std::string& family, int pixelHeight);
  void Show();
  void Close();

  // Called by the creator once every component exists and holds its values.
  // An exception leaving it is reported; the window is still created.
  TNotifyEvent OnCreate;
  void DoCreate();
  // Called when the window has been asked to close, before it is hidden.
  // Closing the application's main form ends its loop.
  TNotifyEvent OnClose;
  // Called after OnClose each time the window closes; the owner of the
  // message loop sets it to follow this form. Empty: nothing happens.
  void SetAfterClose(std::function<void()> hook) { FAfterClose = std::move(hook); }

 private:
  friend class TFormWidget;
  void Closing();

  std::function<void()> FAfterClose;
};
