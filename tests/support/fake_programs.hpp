// Stand-in programs for tests: shell scripts that a child process finds on PATH instead of
// the real FFmpeg or system tool. Each object belongs to one test thread.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::testing {

// Writes `script` (starting with its "#!" line) as the executable file `dir/name`.
void write_program(const std::filesystem::path& dir, const std::string& name,
                   const std::string& script);

// A folder of stand-in programs ahead of the rest of PATH for the object's lifetime; with
// `alone` it is the whole PATH, so no real program answers.
class FakePrograms {
 public:
  explicit FakePrograms(bool alone = false);
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  void add(const std::string& name, const std::string& script) const {
    write_program(dir_.path(), name, script);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace vosketra::testing
