// What a call throws, as text, for tests that compare messages exactly.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/error.h"

namespace ferrowain::testing {

// The message of any exception f throws, or "<no error>".
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The message of the Error f throws (any other exception escapes), or "(no error)".
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace ferrowain::testing
