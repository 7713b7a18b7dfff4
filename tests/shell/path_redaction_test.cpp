/*
 * Checks that redact_user_path puts a variable's name in place of the user's folder and leaves
 * unrelated paths alone. Lookups come from a map through env_of; the process environment is
 * overridden only for the fallback test.
 */
#include "desktop/shell/path_redaction.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace vosketra::shell {
namespace {

// The lambda holds its own copy of the map, so the lookup outlives the argument. An absent name
// gives nullopt, which differs from a name present with an empty value.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

TEST(RedactUserPath, ReplacesTheFirstMatchingUserFolderComponentWise) {
  const auto env = env_of({{"APPDATA", "/home/a/roaming"},
                           {"LOCALAPPDATA", "/home/a/local"},
                           {"USERPROFILE", "/home/a"}});
  struct Case {
    const char* path;
    const char* shown;
  };
  // The roaming folder also lies under USERPROFILE, yet APPDATA wins because it is tried earlier.
  // The folder itself gives the same text with or without a trailing slash.
  const Case cases[] = {
      {"/home/a/roaming/com.ostrak.vosketra/logs/x.log",
       "%APPDATA%/com.ostrak.vosketra/logs/x.log"},
      {"/home/a/roaming", "%APPDATA%/"},
      {"/home/a/roaming/", "%APPDATA%/"},
      {"/home/a/local/Vosketra-Media", "%LOCALAPPDATA%/Vosketra-Media"},
      {"/home/a/roaming2/x", "%USERPROFILE%/roaming2/x"},  // a sibling, not the folder
      {"/home/ab/x", "/home/ab/x"},
      {"/srv/data", "/srv/data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_user_path(c.path, env), c.shown) << c.path;
  }
}

TEST(RedactUserPath, WithoutTheVariablesFallsBackToTheUsersOwnFolders) {
  testing::ScopedEnv home("HOME", "/tmp/redaction-home");
  // This folder lies inside HOME, so the first expectation also shows that it is tried before the
  // home folder.
  testing::ScopedEnv data("XDG_DATA_HOME", "/tmp/redaction-home/.local/share");
  const auto env = env_of({});
  EXPECT_EQ(redact_user_path("/tmp/redaction-home/.local/share/com.ostrak.vosketra", env),
            "%APPDATA%/com.ostrak.vosketra");
  EXPECT_EQ(redact_user_path("/tmp/redaction-home/Videos/a", env), "%USERPROFILE%/Videos/a");
  // An empty variable counts as unset rather than as a prefix of every path.
  EXPECT_EQ(redact_user_path("/srv/x", env_of({{"USERPROFILE", ""}})), "/srv/x");
}

TEST(PackageIdentity, ThisPlatformHasNoStorePackages) { EXPECT_FALSE(is_packaged()); }

}  // namespace
}  // namespace vosketra::shell
