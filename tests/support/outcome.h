#pragma once
// What a data set action ended in, as a word a test can compare: "abort"
// for the silent abort of an action refused while a call is outstanding or
// cancelled, "none" when it returned, or the error's text.

#include <exception>
#include <functional>
#include <string>

#include "core/errors.h"

namespace ptest {

inline std::string Outcome(const std::function<void()>& action) {
  try {
    action();
  } catch (const EAbort&) {
    return "abort";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "none";
}

}  // namespace ptest
