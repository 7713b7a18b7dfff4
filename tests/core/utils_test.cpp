#include "core/utils.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vosketra::utils {
namespace {

TEST(SafeFilename, ReplacesForbiddenCharactersAndNeverEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"   ", "unnamed"},
      {"", "unnamed"},
      {"a:b?c", "a_b_c"},
      {"主播  名字", "主播 名字"},
      {"  前后  ", "前后"},
      {"..", "unnamed"},
      {".", "unnamed"},
      {"...", "unnamed"},
      {"a/../b", "a_.._b"},
      {"tab\there", "tab here"},
      {std::string("nul\x01x"), "nul_x"},
      {"<>:\"/\\|?*", "_________"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(safe_filename(item.input), item.expected) << item.input;
  }
}

TEST(ParseFrameRate, HandlesRatiosNumbersAndJunk) {
  struct Case {
    Json input;
    double expected;
  } cases[] = {
      {"30/1", 30.0},   {"30000/1001", 29.97}, {"25/0", 0.0},  {"N/A", 0.0}, {"", 0.0},
      {"abc", 0.0},     {"0/0", 0.0},          {25, 25.0},     {" 24 ", 24.0}, {"1/3", 0.333},
      {59.9401, 59.94},
  };
  for (const auto& item : cases) {
    EXPECT_DOUBLE_EQ(parse_frame_rate(item.input), item.expected) << item.input.dump();
  }
}

TEST(AtomicWriteText, LeavesNoTemporaryFileWhenReplaceFails) {
  testing::TempDir dir;
  const auto target = dir / "folder_target";
  std::filesystem::create_directories(target / "child");  // a non-empty folder cannot be replaced
  EXPECT_THROW(atomic_write_text(target, "text"), std::exception);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WriteJson, WritesIndentedTextWithoutFinalLineEnd) {
  testing::TempDir dir;
  const auto target = dir / "a.json";
  write_json(target, Json{{"名字", "值"}, {"n", 1}});
  EXPECT_EQ(testing::read_file(target), "{\n  \"名字\": \"值\",\n  \"n\": 1\n}");
}

}  // namespace
}  // namespace vosketra::utils
