/*
 * Exchanges files with the window's test driver: each call writes a request into the shared
 * folder, waits up to 120 seconds for the answer file and then parses it or returns its path.
 */
#include "support/desktop_driver.hpp"

#include <stdexcept>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::testing {

std::filesystem::path DesktopDriver::request(const std::string& name, const std::string& content,
                                             const std::string& answer) {
  // Written whole under its final name at once, so the shell never reads half a request.
  platform::write_file_atomic(folder_ / name, content);
  const auto path = folder_ / answer;
  // An answer file that is already there ends the wait at once, so each request needs an unused
  // name; next_ gives evaluate and window theirs, such as e0.js and then w1.window.request.
  if (!eventually([&] { return std::filesystem::exists(path); }, std::chrono::seconds(120))) {
    throw std::runtime_error("the window did not answer " + name);
  }
  return path;
}

nlohmann::json DesktopDriver::evaluate(const std::string& body) {
  const std::string id = "e" + std::to_string(next_++);
  return nlohmann::json::parse(read_file(request(id + ".js", body, id + ".json")));
}

nlohmann::json DesktopDriver::window() {
  const std::string id = "w" + std::to_string(next_++);
  return nlohmann::json::parse(read_file(request(id + ".window.request", "", id + ".window.json")));
}

std::filesystem::path DesktopDriver::snapshot(const std::string& name) {
  return request(name + ".png.request", "", name + ".png");
}

}  // namespace vosketra::testing
