#pragma once
// Roles for screen readers where Qt's own are too vague: to Qt a plain
// QWidget is a filler, so a window, a tool bar or a picture drawn on one
// says here what it is.

#include <QAccessible>

class QWidget;

// Presents `widget` to screen readers with `role` from now on.
void SetAccessibleRole(QWidget* widget, QAccessible::Role role);
