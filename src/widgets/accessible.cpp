#include "widgets/accessible.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace {

// The accessible role a widget of ours takes, where Qt's own is too vague.
constexpr const char* kRoleProperty = "picturetableRole";

QAccessibleInterface* AccessibleFor(const QString& /*className*/, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  const QVariant role = widget->property(kRoleProperty);
  if (!role.isValid()) return nullptr;
  return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

void SetAccessibleRole(QWidget* widget, QAccessible::Role role) {
  static const bool factory = (QAccessible::installFactory(AccessibleFor), true);
  (void)factory;
  widget->setProperty(kRoleProperty, int(role));
}
