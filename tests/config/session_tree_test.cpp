/*
 * Checks that files sorted newest first fall back to path order when their times are equal, so the
 * result does not depend on the order they arrived in.
 */
#include "config/session_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vosketra::session_tree {
namespace {

namespace fs = std::filesystem;

TEST(SortNewestFirst, EqualTimesGoInPathOrderWhateverOrderTheyCameIn) {
  // Three files share the older time and arrive as b, a, d, so the tie rule has to put a first.
  const fs::file_time_type older{std::chrono::seconds(100)};
  const fs::file_time_type newer{std::chrono::seconds(200)};
  std::vector<StampedFile> files = {
      {"/r/b/session.json", older},
      {"/r/c/session.json", newer},
      {"/r/a/session.json", older},
      {"/r/d/session.json", older},
  };
  sort_newest_first(files);
  std::vector<fs::path> paths;
  for (const auto& file : files) {
    paths.push_back(file.path);
  }
  EXPECT_EQ(paths, (std::vector<fs::path>{"/r/c/session.json", "/r/a/session.json",
                                          "/r/b/session.json", "/r/d/session.json"}));
}

}  // namespace
}  // namespace vosketra::session_tree
