/*
 * Routes every exception that leaves an event handler to one process-wide reporter. CallHandler
 * catches the exception and passes it on; HandleApplicationException drops EAbort silently, then
 * calls the installed handler or writes the message to standard error.
 */
#include "core/events.h"

#include <cstdio>

#include "core/errors.h"

static TExceptionHandler& Handler() {
  // A function-local static is built on first use, so a handler can be installed before any other
  // static object is ready.
  static TExceptionHandler handler;
  return handler;
}

void SetApplicationExceptionHandler(TExceptionHandler handler) { Handler() = std::move(handler); }

void HandleApplicationException(std::exception_ptr error) {
  // A cancelled action has been told already: the user cancelled it.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  if (Handler()) {
    Handler()(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
  }
}

void CallHandler(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}
