// A private X display for tests that open real windows: Xvfb on a display number it picks
// itself, reachable through its local socket only (-nolisten tcp). One object per test.
#pragma once

#include <optional>
#include <string>

#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

class PrivateDisplay {
 public:
  // Starts Xvfb and waits (generously) until it names its display. Throws std::runtime_error
  // when it cannot; available() tells a test whether Xvfb is installed at all.
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  static bool available();
  // ":<n>", the value for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  std::optional<platform::ChildProcess> server_;
  std::string name_;
};

}  // namespace vosketra::testing
