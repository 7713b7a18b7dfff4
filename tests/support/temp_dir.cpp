/*
 * Gives tests folders, environment variables and a time zone that are undone at scope end, plus
 * whole-file reads and writes. The scoped objects save the old state in the constructor and put it
 * back in the destructor, so nested changes to one variable must end in reverse order.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vosketra/platform/env.hpp"

namespace vosketra::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vosketra-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // Resolves symlinks, so path() compares equal to the resolved paths other code reports; on macOS
  // the temporary folder lies behind one.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
  if (value) {
    platform::set_env(name_, *value);
  } else {
    platform::unset_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    platform::set_env(name_, *previous_);
  } else {
    platform::unset_env(name_);
  }
}

ScopedTimeZone::ScopedTimeZone(const std::string& rule) {
  zone_.emplace("TZ", rule);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // Restores TZ before tzset() rereads it; a plain member would be restored only after this body,
  // too late for tzset().
  zone_.reset();
  ::tzset();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

// Blank lines are kept and a final newline adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream stream(read_file(path));
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // A bare file name has no parent, and there is no folder to create for it.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vosketra::testing
