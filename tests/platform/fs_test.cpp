#include "vosketra/platform/fs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::platform {
namespace {

// The claim of an installer's stop request relies on this: whatever already sits at the
// target, also a link to nowhere, stays, and so does the source.
TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& target)> occupy;
    bool renamed;
  };
  const Case cases[] = {
      {"free name", [](const std::filesystem::path&) {}, true},
      {"file", [](const std::filesystem::path& target) { testing::write_file(target, "old"); },
       false},
      {"dangling link",
       [](const std::filesystem::path& target) {
         std::filesystem::create_symlink(target.parent_path() / "nowhere", target);
       },
       false},
      {"folder",
       [](const std::filesystem::path& target) { std::filesystem::create_directory(target); },
       false},
  };
  for (const auto& test_case : cases) {
    testing::TempDir dir;
    const auto source = dir / "update.stop";
    const auto target = dir / "update.accepted";
    testing::write_file(source, "installer-update-v1\n");
    test_case.occupy(target);
    const auto target_kind = std::filesystem::symlink_status(target).type();

    EXPECT_EQ(rename_no_replace(source, target), test_case.renamed) << test_case.name;
    if (test_case.renamed) {
      EXPECT_FALSE(std::filesystem::exists(source)) << test_case.name;
      EXPECT_EQ(testing::read_file(target), "installer-update-v1\n") << test_case.name;
    } else {
      EXPECT_EQ(testing::read_file(source), "installer-update-v1\n") << test_case.name;
      EXPECT_EQ(std::filesystem::symlink_status(target).type(), target_kind) << test_case.name;
    }
  }
  testing::TempDir dir;
  EXPECT_THROW(rename_no_replace(dir / "missing", dir / "target"), PlatformError);
}

}  // namespace
}  // namespace vosketra::platform
