/*
 * Covers the settings file that keeps the chosen media folder between runs. The reader yields
 * either a folder or nothing, and whatever it cannot accept counts as nothing instead of an error.
 * The writer's output is compared byte for byte and then read back, which ties the two together.
 */
#include "desktop/shell/desktop_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace vosketra::shell {
namespace {

TEST(DesktopSettings, ReaderTakesOnlyVersionOneWithAnAbsoluteMediaRoot) {
  struct Case {
    const char* text;
    std::optional<std::string> media_root;
  };
  // Unknown keys are tolerated, but the version must be written as an integer, so 1.0 and 1e0 fail
  // although they equal 1. A repeated key and text after the closing brace also void the whole
  // document.
  const Case cases[] = {
      {R"({"schema_version": 1, "media_root": "/m"})", "/m"},
      {R"({"schema_version": 1, "media_root": "/m", "other": [1]})", "/m"},
      {R"({"schema_version": 2, "media_root": "/m"})", std::nullopt},
      {R"({"media_root": "/m"})", std::nullopt},
      {R"({"schema_version": 1, "media_root": null})", std::nullopt},
      {R"({"schema_version": 1})", std::nullopt},
      {R"({"schema_version": 1.0, "media_root": "/m"})", std::nullopt},
      {R"({"schema_version": 1e0, "media_root": "/m"})", std::nullopt},
      {R"({"schema_version": -1, "media_root": "/m"})", std::nullopt},
      {R"({"schema_version": "1", "media_root": "/m"})", std::nullopt},
      {R"({"schema_version": 1, "media_root": 5})", std::nullopt},
      {R"({"schema_version": 1, "media_root": "/m", "media_root": "/n"})", std::nullopt},
      {R"({"schema_version": 1, "media_root": "/m"} x)", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"schema_version": 1, "media_root": " /m "})", std::nullopt},  // not trimmed: relative
      {R"({"schema_version": 1, "media_root": "relative/m"})", std::nullopt},
      {"  {\"schema_version\": 1, \"media_root\": \"/m \"}\n\t ", "/m "},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps one case's file from deciding the next.
    testing::TempDir root;
    testing::write_file(root / "desktop-settings.json", c.text);
    const auto chosen = read_desktop_settings(root.path());
    if (c.media_root) {
      ASSERT_TRUE(chosen.has_value()) << c.text;
      EXPECT_EQ(chosen->string(), *c.media_root) << c.text;
    } else {
      EXPECT_FALSE(chosen.has_value()) << c.text;
    }
  }
}

TEST(DesktopSettings, MissingFileIsIgnored) {
  testing::TempDir root;
  EXPECT_FALSE(read_desktop_settings(root.path()).has_value());
}

// Read at setup, before the window opens: a pipe or a device in the file's place is never waited
// on, and a document deeper than any walk may go is no settings of ours.
TEST(DesktopSettings, WhatAnotherProgramLeftInItsPlaceIsIgnoredAtOnce) {
  testing::TempDir root;
  const auto settings = root / "desktop-settings.json";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that opens it plainly hangs the test.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  EXPECT_FALSE(read_desktop_settings(root.path()).has_value());
  std::filesystem::remove(settings);
  // This device opens at once but never reaches its end, so reading until end of file would not
  // finish.
  std::filesystem::create_symlink("/dev/zero", settings);
  EXPECT_FALSE(read_desktop_settings(root.path()).has_value());
  std::filesystem::remove(settings);
  // Version and folder are valid and the brackets balance, so the nesting of 100,000 levels is
  // what has to get the document refused.
  testing::write_file(settings, R"({"schema_version": 1, "media_root": "/m", "x": )" +
                                    std::string(100'000, '[') + std::string(100'000, ']') + "}");
  EXPECT_FALSE(read_desktop_settings(root.path()).has_value());
}

TEST(DesktopSettings, WriterProducesTheExactTextAndTheReaderTakesItBack) {
  testing::TempDir root;
  write_desktop_settings(root.path(), "/媒体/x");
  // The exact text has a two-space indent, unescaped non-ASCII characters and no final newline.
  EXPECT_EQ(testing::read_file(root / "desktop-settings.json"),
            "{\n  \"schema_version\": 1,\n  \"media_root\": \"/媒体/x\"\n}");
  EXPECT_EQ(read_desktop_settings(root.path())->string(), "/媒体/x");
  // Clearing the choice keeps the file and writes null, which the reader takes as no folder.
  write_desktop_settings(root.path(), std::nullopt);
  EXPECT_EQ(testing::read_file(root / "desktop-settings.json"),
            "{\n  \"schema_version\": 1,\n  \"media_root\": null\n}");
}

}  // namespace
}  // namespace vosketra::shell
