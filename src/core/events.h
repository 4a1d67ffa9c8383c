#pragma once
// Calling event handlers. An exception that leaves a handler must not cross
// Qt's event dispatch: it is given to the application's error report (the
// widgets layer installs it) and the program goes on.

#include <exception>
#include <functional>

#include "core/component.h"

using TExceptionHandler = std::function<void(std::exception_ptr)>;

// Installs the handler that reports exceptions leaving event handlers.
// Without one, the message is written to standard error.
void SetApplicationExceptionHandler(TExceptionHandler handler);

// Hands an exception to the installed handler.
void HandleApplicationException(std::exception_ptr error);

// Runs `fn`, and reports any exception that leaves it.
void CallHandler(const std::function<void()>& fn);

// Calls `event(sender)` if it is set, reporting any exception.
inline void CallNotify(const TNotifyEvent& event, TObject* sender) {
  if (event) CallHandler([&] { event(sender); });
}
