#pragma once
// Test-only: the text a listener (or its owner) refuses a call with.
#include <functional>
#include <string>

#include "net/ServerThread.h"

namespace vexo::testing {

// The message of the EServerException that f raises, or "no refusal" when it raises none.
inline std::string ServerRefusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const EServerException& e) {
    return e.what();
  }
  return "no refusal";
}

}  // namespace vexo::testing
