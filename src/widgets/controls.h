#pragma once
// Controls: thin components over Qt widgets. A control is a component whose
// widget lives inside its parent control's widget; positions and sizes are
// pixels of the parent's client area. Everything here runs on the UI thread.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "core/component.h"

class TPicture;

class TControl : public TComponent {
 public:
  ~TControl() override;  // deletes the widget

  QWidget* Widget() const { return FWidget; }
  // The control whose client area holds this one (null for a form).
  TControl* Parent() const { return FParent; }
  void SetParent(TControl* parent);

  void SetBounds(int left, int top, int width, int height);
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  bool Visible() const;
  void SetVisible(bool value);
  bool Enabled() const;
  void SetEnabled(bool value);
  // Tab order among the siblings; -1: not a tab stop.
  int TabOrder() const { return FTabOrder; }
  void SetTabOrder(int value);
  bool TabStop() const;
  void SetTabStop(bool value);
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& value);

  // The widget children are put into (the client area).
  virtual QWidget* ClientWidget() const { return FWidget; }

 protected:
  // Takes ownership of `widget`.
  TControl(TComponent* owner, QWidget* widget);

 private:
  QPointer<QWidget> FWidget;
  TControl* FParent = nullptr;
  int FTabOrder = -1;
  std::string FHint;
};

class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);
  std::string Caption() const;
  void SetCaption(const std::string& value);
  TNotifyEvent OnClick;  // called with this button as the sender
  void Click();          // as if the user clicked
};

class TEdit : public TControl {
 public:
  explicit TEdit(TComponent* owner);
  std::string Text() const;
  void SetText(const std::string& value);
};

// Shows a picture. With Stretch the graphic covers the whole client area
// without keeping its proportions; without a graphic nothing is drawn and
// the parent's background shows. Every change of the graphic repaints.
class TImage : public TControl {
 public:
  explicit TImage(TComponent* owner);
  ~TImage() override;
  TPicture* Picture() const { return FPicture.get(); }
  bool Stretch() const { return FStretch; }
  void SetStretch(bool value);

 private:
  std::unique_ptr<TPicture> FPicture;
  bool FStretch = false;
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
  // Places the window's outer frame at left, top on the screen.
  void SetPosition(int left, int top);
  void SetFont(const std::string& family, int pixelHeight);
  void Show();
  void Close();

  // Called by the creator once every component exists and holds its values.
  TNotifyEvent OnCreate;
  void DoCreate();
  // Called when the window has been asked to close, before it is hidden.
  TNotifyEvent OnClose;
};
