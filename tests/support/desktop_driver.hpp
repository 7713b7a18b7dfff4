// Driving the real desktop window from a test, through the test driver that development
// builds of vosketra-desktop compile in (VOSKETRA_TEST_DRIVER_DIR). One object per window.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vosketra::testing {

class DesktopDriver {
 public:
  // `folder` is the value the shell was started with in VOSKETRA_TEST_DRIVER_DIR.
  explicit DesktopDriver(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Runs `body` as an async function in the page and returns {"ok": true, "value": …} or
  // {"ok": false, "error": "…"}; the value is the function's JSON-serialised result.
  nlohmann::json evaluate(const std::string& body);
  // {"title", "width", "height", "visible", "presented", "uri"} of the window `main`.
  nlohmann::json window();
  // Writes a PNG of the visible page to `png` (a path inside the driver folder's name space).
  std::filesystem::path snapshot(const std::string& name);

 private:
  std::filesystem::path request(const std::string& name, const std::string& content,
                                const std::string& answer);
  std::filesystem::path folder_;
  int next_ = 0;
};

}  // namespace vosketra::testing
