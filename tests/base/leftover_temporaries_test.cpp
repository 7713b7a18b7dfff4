#include "base/leftover_temporaries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::leftover_temporaries {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverTemporaries, OnlyRegularTemporariesOfAcceptedTargetsGo) {
  testing::TempDir temp;
  const fs::path folder = temp / "workspace";
  const fs::path leftover = folder / platform::unique_temp_name("config.json");
  const fs::path other_target = folder / platform::unique_temp_name("session.json");
  const fs::path outside = temp / "outside.txt";
  const fs::path link = folder / platform::unique_temp_name("config.json");
  const fs::path named_folder = folder / platform::unique_temp_name("config.json");
  const fs::path nested = folder / "sub" / platform::unique_temp_name("config.json");
  for (const fs::path& file : {leftover, other_target, outside, nested, folder / "config.json",
                               folder / ".config.json.backup.tmp", folder / "config.json.tmp"}) {
    testing::write_file(file, "x");
  }
  fs::create_symlink(outside, link);
  fs::create_directories(named_folder / "inside");

  const std::size_t removed =
      remove_abandoned(folder, [](std::string_view target) { return target == "config.json"; });

  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(leftover));
  for (const fs::path& kept :
       {other_target, outside, nested, folder / "config.json", folder / ".config.json.backup.tmp",
        folder / "config.json.tmp", named_folder / "inside"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(remove_abandoned(temp / "missing", [](std::string_view) { return true; }), 0u);
}

// Writers that may be alive in another process: only their own temporaries go, and only once
// they are older than any write lasts.
TEST(LeftoverTemporaries, StaleOwnTemporariesGoAndFreshOrForeignOnesStay) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    minutes age;
    bool removed;
  };
  const std::string own = platform::unique_temp_name("api.json");
  const Case cases[] = {
      {own, minutes(60 * 24), true},
      {platform::unique_temp_name("api.json"), kStaleAfter + minutes(1), true},
      {platform::unique_temp_name("api.json"), kStaleAfter - minutes(1), false},
      {platform::unique_temp_name("api.json"), minutes(0), false},
      {platform::unique_temp_name("session.json"), minutes(60 * 24), false},
      {platform::unique_temp_name("api.json.bak"), minutes(60 * 24), false},
      {"api.json", minutes(60 * 24), false},
      {".api.json.tmp", minutes(60 * 24), false},
      {".api.json.0123.tmp", minutes(60 * 24), false},
      {".api.json." + std::string(32, 'z') + ".tmp", minutes(60 * 24), false},
  };
  testing::TempDir temp;
  const fs::path folder = temp / "runtime";
  const auto file_now = fs::file_time_type::clock::now();
  for (const Case& item : cases) {
    testing::write_file(folder / item.name, "{}");
    fs::last_write_time(folder / item.name, file_now - item.age);
  }
  // An old file reached through a link with the own name stays, and so does its target.
  testing::write_file(temp / "elsewhere.json", "{}");
  fs::last_write_time(temp / "elsewhere.json", file_now - minutes(60 * 24));
  const fs::path link = folder / platform::unique_temp_name("api.json");
  fs::create_symlink(temp / "elsewhere.json", link);

  const std::size_t removed = remove_stale(
      folder, [](std::string_view target) { return target == "api.json"; },
      std::chrono::system_clock::now());

  EXPECT_EQ(removed, 2u);
  for (const Case& item : cases) {
    EXPECT_EQ(fs::exists(folder / item.name), !item.removed) << item.name;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(temp / "elsewhere.json"));
}

// A start's sweep of every folder its writers use: old temporaries of any target go, deep
// down too; a folder reached through a link is not the product's and stays untouched.
TEST(LeftoverTemporaries, TheSweepUnderRootsReachesEveryFolderButNoLink) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  const auto file_now = fs::file_time_type::clock::now();
  const auto leave = [&](const fs::path& folder, std::string_view target,
                         std::chrono::minutes age) {
    const fs::path path = folder / platform::unique_temp_name(target);
    testing::write_file(path, "{}");
    fs::last_write_time(path, file_now - age);
    return path;
  };
  const fs::path top = leave(data, "config.json", std::chrono::hours(1));
  const fs::path deep = leave(data / "media" / "s1" / "clips", "clip.json", std::chrono::hours(1));
  const fs::path fresh = leave(data / "media", "session.json", std::chrono::minutes(1));
  const fs::path outside = leave(temp / "outside", "config.json", std::chrono::hours(1));
  fs::create_directory_symlink(temp / "outside", data / "media" / "linked");

  const std::size_t removed = remove_stale_under({data / "media", data, temp / "missing"},
                                                 std::chrono::system_clock::now());

  EXPECT_EQ(removed, 2u);
  EXPECT_FALSE(fs::exists(top));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace vosketra::leftover_temporaries
