/*
 * Writes test scripts as executable files and points PATH at their temporary folder, which is
 * initialised before the override that uses its path.
 */
#include "support/fake_programs.hpp"

#include <cstdlib>

namespace vosketra::testing {

namespace fs = std::filesystem;

void write_program(const fs::path& dir, const std::string& name, const std::string& script) {
  write_file(dir / name, script);
  fs::permissions(dir / name, fs::perms::owner_all);
}

FakePrograms::FakePrograms(bool alone)
    : path_("PATH",
            alone ? dir_.path().string() : dir_.path().string() + ":" + std::getenv("PATH")) {}

}  // namespace vosketra::testing
