/*
 * Checks configuration validation and loading through the exact messages they give. One test
 * repairs a thoroughly broken document step by step to fix the order of the checks, two others
 * break a valid document in a single place, and the last two load files from a temporary data
 * root. Validation results are turned into text by a helper, so success and failure can be
 * compared in the same way. The valid document comes from a shared fixture, and the expectations
 * depend on it passing.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/config_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::config {
namespace {

namespace fs = std::filesystem;
using testing::DataRootTest;
using testing::valid_config;

// An empty result means the document passed. Only ConfigError is caught, so problems in the anchor
// list must arrive as that type too; other exceptions escape and fail the test.
std::string validation_message(const Json& config) {
  try {
    validate_config(config);
    return "";
  } catch (const ConfigError& error) {
    return error.what();
  }
}

// The order is part of the expectation: the step-by-step test walks these pairs and expects
// validation to report them in the same sequence.
const char* const kPositiveIntegerKeys[][2] = {
    {"monitor", "check_interval_seconds"},
    {"monitor", "error_retry_seconds"},
    {"monitor", "request_timeout_seconds"},
    {"stream", "probe_timeout_seconds"},
    {"stream", "max_probe_candidates"},
    {"stream", "minimum_short_side"},
    {"stream", "preferred_short_side"},
    {"stream", "preferred_fps"},
    {"recording", "segment_seconds"},
    {"recording", "maximum_retries"},
    {"recording", "retry_delay_seconds"},
    {"output", "width"},
    {"output", "height"},
    {"output", "fps"},
};

// Walks from a document broken everywhere to a valid one, one fix per step: each step's
// message must be the next one in the validation order.
TEST(ValidateConfig, ReportsEveryProblemInOrder) {
  const Json valid = valid_config();
  Json config = Json::array();
  // Each step pairs the message expected now with the change that removes its cause, so the next
  // step's message becomes the first one reported.
  std::vector<std::pair<std::string, std::function<void(Json&)>>> steps;
  auto step = [&steps](std::string message, std::function<void(Json&)> fix) {
    steps.emplace_back(std::move(message), std::move(fix));
  };
  // The starting document is an array, which has no sections at all. This fix swaps in a valid
  // document and at once breaks it in the places that the later steps repair.
  step("缺少配置对象：app", [&valid](Json& c) {
    c = valid;
    c["anchor"] = {{"name", " "}, {"room_id", ""}};
    c["anchors"] = "x";
    c["paths"] = "text";
    for (const char* late : {"transcription", "correction", "power", "automation", "analysis"}) {
      c.erase(late);
    }
    c["output"] = Json::array();
    c["generation"] = "x";
    c["rendering"] = "x";
    const Json bad_values[] = {Json(), "1", 1.5, true, Json::object()};
    int index = 0;
    for (const auto& [section, key] : kPositiveIntegerKeys) {
      if (std::string(section) == "output") {
        continue;  // the whole section is broken for now
      }
      // Cycles through the five bad values. Null comes up at positions 0, 5 and 10; index has
      // already been increased here, so it reads 1, 6 and 11, and the key is erased for the first
      // and third and set to null for the second.
      const Json& bad = bad_values[index++ % 5];
      if (bad.is_null() && index % 2 == 1) {
        c[section].erase(key);  // missing counts like null
      } else {
        c[section][key] = bad;
      }
    }
  });
  step("缺少配置对象：paths", [&valid](Json& c) { c["paths"] = valid["paths"]; });
  // An empty object is enough to pass the section check, so each step reveals the next missing
  // section.
  for (const char* late : {"transcription", "correction", "power", "automation", "analysis"}) {
    step(std::string("缺少配置对象：") + late, [late](Json& c) { c[late] = Json::object(); });
  }
  // The new object has three wrong types, which leaves the output keys for the integer steps
  // further down.
  step("缺少配置对象：output", [](Json& c) {
    c["output"] = {{"width", 1080.5}, {"height", "1920"}, {"fps", nullptr}};
  });
  step("anchor.name不能为空", [](Json& c) { c["anchor"]["name"] = "主播"; });
  step("anchor.room_id不能为空", [](Json& c) { c["anchor"]["room_id"] = "12a"; });
  step("anchor.room_id必须是数字字符串", [](Json& c) { c["anchor"]["room_id"] = 123; });
  step("anchors必须是主播列表", [](Json& c) { c["anchors"] = Json::array(); });
  // The ids 1 as text and 1 as a number count as the same room, which sets up the duplicate error
  // of the next step.
  step("至少需要保留一位主播", [](Json& c) {
    c["anchors"] = Json::parse(R"([{"name": "a", "room_id": "1"}, {"name": "b", "room_id": 1}])");
  });
  step("直播间ID重复：1", [](Json& c) { c["anchors"][1]["room_id"] = "2"; });
  for (const auto& [section, key] : kPositiveIntegerKeys) {
    const std::string name = std::string(section) + "." + key;
    // Uses the name's length to mix -1 and 0 among the keys: "output.fps" has 10 characters and
    // gets -1, "output.height" has 13 and gets 0. Both must be refused as not positive.
    const bool negative = name.size() % 2 == 0;
    // The pointers and the flag are captured by value because the fixes run only after this loop
    // has ended.
    step(name + "必须是整数",
         [section, key, negative](Json& c) { c[section][key] = negative ? -1 : 0; });
    step(name + "必须大于0", [section, key](Json& c) { c[section][key] = 1; });
  }
  step("generation必须是配置对象", [](Json& c) { c["generation"] = {{"mode", "turbo"}}; });
  step("generation.mode必须是fast或quality",
       [](Json& c) { c["generation"]["mode"] = " Quality "; });
  step("rendering必须是配置对象", [](Json& c) {
    c["rendering"] = {{"subtitle_font", "arial"}, {"subtitle_font_size", "big"}};
  });
  step("不支持的字幕字体", [](Json& c) { c["rendering"]["subtitle_font"] = "SimHei"; });
  step("字幕字号必须是整数", [](Json& c) { c["rendering"]["subtitle_font_size"] = 31; });
  step("字幕字号必须在32到96之间", [](Json& c) { c["rendering"]["subtitle_font_size"] = 96; });

  for (const auto& [message, fix] : steps) {
    // Must stop at the first mismatch, since every later step builds on the fixes before it.
    ASSERT_EQ(validation_message(config), message) << config.dump();
    fix(config);
  }
  EXPECT_EQ(validation_message(config), "");
}

// A section that is missing and one of the wrong type give the same message. The rest of the
// document stays valid, so nothing else can be reported first.
TEST(ValidateConfig, EachRequiredSectionMustBeAnObject) {
  for (const char* section :
       {"app", "anchor", "paths", "monitor", "stream", "recording", "transcription", "correction",
        "power", "automation", "analysis", "output"}) {
    Json config = valid_config();
    config.erase(section);
    EXPECT_EQ(validation_message(config), std::string("缺少配置对象：") + section);
    config[section] = Json::array();
    EXPECT_EQ(validation_message(config), std::string("缺少配置对象：") + section);
  }
  EXPECT_EQ(validation_message("text"), "缺少配置对象：app");
}

// Integers are judged by JSON type, so 1800.0 is refused although it is a whole number, while the
// subtitle size accepts the text "60". Null for generation, rendering or anchors counts as not
// configured.
TEST(ValidateConfig, EdgeCases) {
  struct Case {
    const char* pointer;
    Json value;
    std::string expected;  // empty: the document passes
  } cases[] = {
      {"/anchor/room_id", 123, ""},
      {"/anchor/room_id", " 123 ", ""},
      {"/anchor/room_id", "12a", "anchor.room_id必须是数字字符串"},
      {"/anchor/room_id", nullptr, "anchor.room_id不能为空"},
      {"/anchor/name", 7, ""},
      {"/recording/segment_seconds", 0, "recording.segment_seconds必须大于0"},
      {"/recording/segment_seconds", 1800.5, "recording.segment_seconds必须是整数"},
      {"/recording/segment_seconds", 1800.0, "recording.segment_seconds必须是整数"},
      {"/recording/segment_seconds", false, "recording.segment_seconds必须是整数"},
      {"/generation", nullptr, ""},
      {"/generation", Json::object(), ""},
      {"/generation", {{"mode", nullptr}}, ""},
      {"/generation", {{"mode", " Quality "}}, ""},
      {"/generation", {{"mode", "FAST"}}, ""},
      {"/generation", {{"mode", ""}}, "generation.mode必须是fast或quality"},
      {"/rendering", nullptr, ""},
      {"/rendering", {{"subtitle_font_size", 31}}, "字幕字号必须在32到96之间"},
      {"/rendering", {{"subtitle_font_size", "60"}, {"subtitle_font", "KAITI"}}, ""},
      {"/anchors", nullptr, ""},
      {"/anchors", Json::parse(R"([{"name": "请添加主播", "room_id": "0", "enabled": false}])"),
       ""},
      {"/anchors", Json::parse(R"([{"name": "a", "room_id": "1"}, 3])"), "第2位主播格式无效"},
  };
  for (const auto& item : cases) {
    Json config = valid_config();
    // Assigning through a JSON pointer creates the key if it is not there, so optional sections
    // can be set as well.
    config[Json::json_pointer(item.pointer)] = item.value;
    EXPECT_EQ(validation_message(config), item.expected) << item.pointer << " = " << item.value;
  }
  // Confirms the starting point: if the unedited document failed, the rows above would prove
  // nothing.
  EXPECT_EQ(validation_message(valid_config()), "");
}

TEST_F(DataRootTest, LoadConfigReportsMissingBrokenAndUnreadableFiles) {
  const fs::path missing = root_ / "nope.json";
  const fs::path broken = root_ / "broken.json";
  const fs::path broken_wide = root_ / "broken_wide.json";
  const fs::path folder = root_ / "folder.json";
  testing::write_file(broken, "{\n  \"app\": {},\n  x\n}");
  testing::write_file(broken_wide, "{\"名字\": x}");
  // A directory with a file's name exists but cannot be read as one, which separates a read
  // failure from a missing file.
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string message_prefix;
  } cases[] = {
      {broken, "JSON格式错误：第3行，第3列，"},
      {broken_wide, "JSON格式错误：第1行，第8列，"},
      {folder, "配置文件读取失败："},
  };
  try {
    load_config(missing);
    ADD_FAILURE() << "a missing file should fail";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), "配置文件不存在：" + missing.string());
  }
  for (const auto& item : cases) {
    try {
      load_config(item.path);
      ADD_FAILURE() << item.path << " should fail";
    } catch (const ConfigError& error) {
      const std::string message = error.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The next check wants some detail after the prefix without fixing its wording.
      EXPECT_EQ(message.rfind(item.message_prefix, 0), 0u) << message;
      EXPECT_GT(message.size(), item.message_prefix.size()) << message;
    }
  }
}

// The file is rewritten between loads, so a cached result would still show the old name. The last
// load shows that reading also validates: a segment length of 0 throws.
TEST_F(DataRootTest, LoadConfigWithoutPathReadsTheInstallationFileAnew) {
  Json config = valid_config();
  testing::write_file(root_ / "config.json", json_text::dump_pretty(config));
  EXPECT_EQ(load_config()["anchor"]["name"], "主播");
  EXPECT_TRUE(load_config().contains("runtime_hardware"));
  config["anchor"]["name"] = "新主播";
  testing::write_file(root_ / "config.json", json_text::dump_pretty(config));
  EXPECT_EQ(load_config()["anchor"]["name"], "新主播");
  config["recording"]["segment_seconds"] = 0;
  testing::write_file(root_ / "config.json", json_text::dump_pretty(config));
  EXPECT_THROW(load_config(), ConfigError);
}

}  // namespace
}  // namespace vosketra::config
