/*
 * Checks the shared helpers: validating and loading the config, resolving project paths, logging,
 * probing outside tools, and cleaning file names, frame rates and written files. Most config tests
 * start from `valid_config`, damage a part of it and compare the one message that validation
 * reports. Tests that depend on the data root use `DataRootTest`, which points the environment at
 * a temporary folder. Other tests change PATH or similar variables through `ScopedEnv`, so the
 * setting lasts only for that scope.
 */
#include "core/utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::utils {
namespace {

namespace fs = std::filesystem;

// The empty sections are enough to pass because only their presence as objects is checked.
// `anchors`, `generation` and `rendering` are absent, which shows that they are optional.
Json valid_config() {
  return Json::parse(R"({
    "app": {"version": "1.1.1"},
    "anchor": {"name": "主播", "room_id": "123"},
    "paths": {"recordings": "Recordings", "outputs": "成品", "logs": "logs"},
    "monitor": {"check_interval_seconds": 60, "error_retry_seconds": 30,
                "request_timeout_seconds": 15},
    "stream": {"probe_timeout_seconds": 15, "max_probe_candidates": 8, "minimum_short_side": 720,
               "preferred_short_side": 1080, "preferred_fps": 30},
    "recording": {"segment_seconds": 1800, "maximum_retries": 3, "retry_delay_seconds": 10},
    "transcription": {}, "correction": {}, "power": {}, "automation": {}, "analysis": {},
    "output": {"width": 1080, "height": 1920, "fps": 30}
  })");
}

// Returns an empty text when the document passes. Only `ConfigError` is caught, so an exception of
// another type still fails the test.
std::string validation_message(const Json& config) {
  try {
    validate_config(config);
    return "";
  } catch (const ConfigError& error) {
    return error.what();
  }
}

// Fixes the fixed paths on a temporary data root for one test.
class DataRootTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture's members before it calls SetUp, so the scoped variables are
  // already in place when the paths are reset.
  void SetUp() override { reset_fixed_paths_for_testing(); }
  void TearDown() override { reset_fixed_paths_for_testing(); }
  // Must be declared before `data_root_`, whose initialiser uses its path. Being destroyed in
  // reverse order, the folder also outlasts the variable that names it.
  testing::TempDir root_;
  testing::ScopedEnv data_root_{std::string(kDataRootEnv), root_.path().string()};
  // With no value the variable counts as unset, so a config path from the developer's own shell
  // cannot leak into the tests.
  testing::ScopedEnv config_path_{std::string(kConfigPathEnv), std::nullopt};
};

// The order matters: the step test expects validation to report these keys in exactly this
// sequence.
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
  // An array has no sections at all, so the first complaint is about `app`.
  Json config = Json::array();
  std::vector<std::pair<std::string, std::function<void(Json&)>>> steps;
  // The message is what validation must say before the fix runs. Each fix removes that problem and
  // may plant the one that the following step expects.
  auto step = [&steps](std::string message, std::function<void(Json&)> fix) {
    steps.emplace_back(std::move(message), std::move(fix));
  };
  // Swaps in the valid document and then breaks everything except `app` and the sections that hold
  // the integer keys. Those sections stay objects and get bad values inside them.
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
    // Five kinds of value that are not integers; the text "1" and `true` must not be converted.
    const Json bad_values[] = {Json(), "1", 1.5, true, Json::object()};
    int index = 0;
    for (const auto& [section, key] : kPositiveIntegerKeys) {
      if (std::string(section) == "output") {
        continue;  // the whole section is broken for now
      }
      const Json& bad = bad_values[index++ % 5];
      // `index` was already raised on the line before. Of the 11 keys outside `output`, numbers 0,
      // 5 and 10 draw null: `index` is then 1, 6 and 11, so the first and last are erased and
      // `minimum_short_side` is set to null.
      if (bad.is_null() && index % 2 == 1) {
        c[section].erase(key);  // missing counts like null
      } else {
        c[section][key] = bad;
      }
    }
  });
  step("缺少配置对象：paths", [&valid](Json& c) { c["paths"] = valid["paths"]; });
  for (const char* late : {"transcription", "correction", "power", "automation", "analysis"}) {
    step(std::string("缺少配置对象：") + late, [late](Json& c) { c[late] = Json::object(); });
  }
  step("缺少配置对象：output", [](Json& c) {
    // Becoming an object satisfies the section check, and the three bad values inside bring the
    // `output` keys into the integer steps further down.
    c["output"] = {{"width", 1080.5}, {"height", "1920"}, {"fps", nullptr}};
  });
  step("anchor.name不能为空", [](Json& c) { c["anchor"]["name"] = "主播"; });
  // Replaces an empty id with one that is not all digits, moving on to the next check. The step
  // after it shows that a plain number is accepted as well.
  step("anchor.room_id不能为空", [](Json& c) { c["anchor"]["room_id"] = "12a"; });
  step("anchor.room_id必须是数字字符串", [](Json& c) { c["anchor"]["room_id"] = 123; });
  step("anchors必须是主播列表", [](Json& c) { c["anchors"] = Json::array(); });
  step("至少需要保留一位主播", [](Json& c) {
    c["anchors"] = Json::parse(R"([{"name": "a", "room_id": "1"}, {"name": "b", "room_id": 1}])");
  });
  // The two ids are the text "1" and the number 1, so duplicates are found by comparing them as
  // text.
  step("直播间ID重复：1", [](Json& c) { c["anchors"][1]["room_id"] = "2"; });
  for (const auto& [section, key] : kPositiveIntegerKeys) {
    const std::string name = std::string(section) + "." + key;
    // The length of the name merely picks which bad value a key gets, so that both occur:
    // `output.fps` has 10 characters and gets -1, `output.height` has 13 and gets 0.
    const bool negative = name.size() % 2 == 0;
    step(name + "必须是整数",
         [section, key, negative](Json& c) { c[section][key] = negative ? -1 : 0; });
    step(name + "必须大于0", [section, key](Json& c) { c[section][key] = 1; });
  }
  step("generation必须是配置对象", [](Json& c) { c["generation"] = {{"mode", "turbo"}}; });
  // " Quality " must pass, so the mode is compared trimmed and without regard to case.
  step("generation.mode必须是fast或quality",
       [](Json& c) { c["generation"]["mode"] = " Quality "; });
  step("rendering必须是配置对象", [](Json& c) {
    c["rendering"] = {{"subtitle_font", "arial"}, {"subtitle_font_size", "big"}};
  });
  step("不支持的字幕字体", [](Json& c) { c["rendering"]["subtitle_font"] = "SimHei"; });
  // 31 lies just below the permitted range and 96, in the next step, is its upper end, which still
  // passes.
  step("字幕字号必须是整数", [](Json& c) { c["rendering"]["subtitle_font_size"] = 31; });
  step("字幕字号必须在32到96之间", [](Json& c) { c["rendering"]["subtitle_font_size"] = 96; });

  for (const auto& [message, fix] : steps) {
    // Stops at the first mismatch, because the later steps build on a document repaired up to this
    // point.
    ASSERT_EQ(validation_message(config), message) << config.dump();
    fix(config);
  }
  EXPECT_EQ(validation_message(config), "");
}

// An absent section and one of the wrong type give the same message. A document that is plain text
// fails on `app`, the first section checked.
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

// 1800.0 is refused because JSON stores it as a floating-point number, whole or not. The font size
// is more lenient and takes the text "60". A null section or mode means that nothing was chosen
// and passes, while an empty mode does not. List positions in messages count from one.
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
    // Writing through a JSON pointer also creates sections that `valid_config` lacks, such as
    // `generation`.
    config[Json::json_pointer(item.pointer)] = item.value;
    EXPECT_EQ(validation_message(config), item.expected) << item.pointer << " = " << item.value;
  }
  EXPECT_EQ(validation_message(valid_config()), "");
}

TEST_F(DataRootTest, LoadConfigReportsMissingBrokenAndUnreadableFiles) {
  const fs::path missing = root_ / "nope.json";
  const fs::path broken = root_ / "broken.json";
  const fs::path broken_wide = root_ / "broken_wide.json";
  const fs::path folder = root_ / "folder.json";
  // The stray `x` is the third character of the third line, which is the position the message must
  // name.
  testing::write_file(broken, "{\n  \"app\": {},\n  x\n}");
  // Columns count characters: `x` is the eighth one here, although it is the twelfth byte.
  testing::write_file(broken_wide, "{\"名字\": x}");
  // A folder exists but cannot be read as a file, which leads to the read error and not the one
  // for an absent file.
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
      // `rfind` with position 0 is a test for the prefix. The parser's or system's own wording
      // follows it and is only required to be there.
      EXPECT_EQ(message.rfind(item.message_prefix, 0), 0u) << message;
      EXPECT_GT(message.size(), item.message_prefix.size()) << message;
    }
  }
}

TEST_F(DataRootTest, LoadConfigWithoutPathReadsTheInstallationFileAnew) {
  Json config = valid_config();
  testing::write_file(root_ / "config.json", json_text::dump_pretty(config));
  EXPECT_EQ(load_config()["anchor"]["name"], "主播");
  // The file has no such section; loading adds it.
  EXPECT_TRUE(load_config().contains("runtime_hardware"));
  config["anchor"]["name"] = "新主播";
  testing::write_file(root_ / "config.json", json_text::dump_pretty(config));
  // The second file content must show at once, so nothing may be cached between calls.
  EXPECT_EQ(load_config()["anchor"]["name"], "新主播");
  config["recording"]["segment_seconds"] = 0;
  testing::write_file(root_ / "config.json", json_text::dump_pretty(config));
  // Loading also validates: the JSON is well formed, but zero seconds is not allowed.
  EXPECT_THROW(load_config(), ConfigError);
}

TEST_F(DataRootTest, ProjectPathsResolveAgainstTheDataRoot) {
  // `~` is expanded from HOME, so the test moves it below the temporary folder.
  testing::ScopedEnv home("HOME", (root_ / "home").string());
  // The temporary folder may be reached through a symbolic link, so the expected paths are built
  // from the resolved root.
  const fs::path root = fs::canonical(root_.path());
  Json config = valid_config();
  config["paths"]["outputs"] = (root_ / "elsewhere" / "out").string();
  config["paths"]["models"] = "~/models";
  auto paths = get_project_paths(config);
  EXPECT_EQ(paths.at("root"), root);
  EXPECT_EQ(paths.at("core"), CORE_DIR());
  EXPECT_EQ(paths.at("recordings"), root / "Recordings");
  // No `imports` path is configured, so it is placed inside the recordings folder. In the same way
  // `account_runtime` falls back to `runtime`.
  EXPECT_EQ(paths.at("imports"), root / "Recordings" / "待处理录播");
  EXPECT_EQ(paths.at("outputs"), root / "elsewhere" / "out");
  EXPECT_EQ(paths.at("logs"), root / "logs") << "relative paths never follow the working folder";
  EXPECT_EQ(paths.at("runtime"), root / "runtime");
  EXPECT_EQ(paths.at("account_runtime"), paths.at("runtime"));
  EXPECT_EQ(paths.at("exports"), root / "exports");
  EXPECT_EQ(paths.at("cache"), root / "cache");

  config["paths"]["account_runtime"] = "workspaces/anonymous/runtime";
  // A blank path counts as not given and yields the same default as before.
  config["paths"]["imports"] = "  ";
  config["paths"]["cache"] = "~/cache";
  // Returns the same kind of path map as `get_project_paths`, but creates the folders on the way.
  paths = ensure_directories(config);
  EXPECT_EQ(paths.at("account_runtime"), root / "workspaces" / "anonymous" / "runtime");
  EXPECT_EQ(paths.at("imports"), root / "Recordings" / "待处理录播");
  EXPECT_EQ(paths.at("cache"), root / "home" / "cache");
  for (const char* key : {"recordings", "imports", "outputs", "logs", "runtime", "account_runtime",
                          "exports", "cache"}) {
    EXPECT_TRUE(fs::is_directory(paths.at(key))) << key;
  }
  // `models` is checked on its own; it is created below HOME because the config names it as
  // `~/models`.
  EXPECT_TRUE(fs::is_directory(root / "home" / "models"));

  // These three have no default, and leaving one out surfaces as the JSON library's
  // `out_of_range`, not as a `ConfigError`.
  for (const char* key : {"recordings", "outputs", "logs"}) {
    Json incomplete = valid_config();
    incomplete["paths"].erase(key);
    EXPECT_THROW(get_project_paths(incomplete), nlohmann::json::out_of_range) << key;
  }
}

// A log of its own needs both a room id that is not blank and an owner value of "0". With either
// one lacking, the process writes to the common file.
TEST(LogFileName, DependsOnTheProcessEnvironmentOnly) {
  struct Case {
    std::optional<std::string> room_id;
    std::optional<std::string> owner;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "vosket.log"},
      {"123", std::nullopt, "vosket.log"},
      {"123", "1", "vosket.log"},
      {"123", "0", "monitor_123.log"},
      {"  ", "0", "vosket.log"},
      {std::nullopt, "0", "vosket.log"},
  };
  for (const auto& item : cases) {
    testing::ScopedEnv room(std::string(kAnchorRoomIdEnv), item.room_id);
    testing::ScopedEnv owner(std::string(kProcessorOwnerEnv), item.owner);
    EXPECT_EQ(log_file_name(), item.expected) << item.room_id.value_or("-");
  }
}

TEST_F(DataRootTest, SetupLoggerWritesProductLinesWithLevelAndLimits) {
  testing::ScopedEnv service(std::string(kServiceEnv), "1");
  testing::ScopedEnv room(std::string(kAnchorRoomIdEnv), std::nullopt);
  Json config = valid_config();
  config["app"]["log_level"] = "warning";
  config["app"]["log_max_bytes"] = 1000;  // raised to 1 MiB
  config["app"]["log_backup_count"] = 0;  // raised to 1
  auto logger = setup_logger(config, "vosket.utils_test");
  logger->info("hidden below the level");
  logger->warn("警告 {}", 1);
  logger->error("错误");
  const fs::path log = root_ / "logs" / "vosket.log";
  // The file is read with no flush before it, so each line must reach the disk as soon as it is
  // logged.
  const auto lines = testing::read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex line_format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| (WARNING|ERROR) \| .*)");
  EXPECT_TRUE(std::regex_match(lines[0], line_format)) << lines[0];
  // The date and time take 10 + 1 + 8 = 19 characters; the text after them is fixed and compared
  // exactly.
  EXPECT_EQ(lines[0].substr(19), " | WARNING | 警告 1");
  EXPECT_EQ(lines[1].substr(19), " | ERROR | 错误");

  // A second setup replaces the handler instead of doubling every line.
  config["app"]["log_level"] = "no such level";
  logger = setup_logger(config, "vosket.utils_test");
  logger->info("once");
  // Two lines were there and one is added. A handler left from the first setup would make it four,
  // and an unknown level that hid info lines would leave two.
  EXPECT_EQ(testing::read_lines(log).size(), 3u);

  // With its prefix and line end a line takes about 1030 bytes, so 1 MiB holds some 1018 of them
  // and 2200 lines fill the file twice. Only the second rollover makes the check for
  // `vosket.log.2` meaningful.
  const std::string payload(1000, 'x');
  for (int i = 0; i < 2200; ++i) {
    logger->info(payload);
  }
  EXPECT_TRUE(fs::exists(root_ / "logs" / "vosket.log.1"));
  EXPECT_FALSE(fs::exists(root_ / "logs" / "vosket.log.2"))
      << "one backup at least and here at most";
  // The backup must be nearly full, which rules out the configured 1000 bytes having been used as
  // the limit.
  EXPECT_GT(fs::file_size(root_ / "logs" / "vosket.log.1"), 1000000u);
  EXPECT_LE(fs::file_size(root_ / "logs" / "vosket.log.1"), 1048576u);
  EXPECT_LE(fs::file_size(log), 1048576u);
  // Drops this logger's hold on the file before the fixture removes the folder.
  logger->sinks().clear();
}

// Writes an executable shell script named `name` into `dir`.
void write_program(const fs::path& dir, const std::string& name, const std::string& body) {
  testing::write_program(dir, name, "#!/bin/sh\n" + body + "\n");
}

// The first line that is not blank decides, on either output stream, and it must start with the
// program's name and `version` followed by more text. In the last row the right line is printed at
// once, but a program that does not finish in time is still rejected.
TEST(CommandVersion, AcceptsOnlyAWorkingProgramThatNamesItsVersion) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  } cases[] = {
      {"version line",
       "[ \"$1\" = -version ] || exit 3\necho 'ffmpeg version 6.0 Copyright'\n"
       "echo 'built with gcc'",
       "ffmpeg version 6.0 Copyright"},
      {"standard error only", "echo 'ffmpeg version 5.1.4' >&2", "ffmpeg version 5.1.4"},
      {"other case, blanks around", "echo\necho '  FFmpeg Version 7.0  '", "FFmpeg Version 7.0"},
      {"wrong first line", "echo 'avconv version 1'\necho 'ffmpeg version 6.0'", std::nullopt},
      {"no blank after version", "echo 'ffmpeg version'", std::nullopt},
      {"name inside the line", "echo 'not ffmpeg version 6'", std::nullopt},
      {"non-zero exit", "echo 'ffmpeg version 6.0'\nexit 1", std::nullopt},
      {"no output", "exit 0", std::nullopt},
      {"time-out", "echo 'ffmpeg version 6.0'\nexec /bin/sleep 5", std::nullopt},
  };
  for (const auto& item : cases) {
    testing::TempDir bin;
    write_program(bin.path(), "ffmpeg", item.body);
    // PATH holds nothing but this folder, so an installed ffmpeg cannot answer instead. The
    // scripts can use only shell built-ins or full paths, hence `/bin/sleep`.
    testing::ScopedEnv path("PATH", bin.path().string());
    // The limit of 1.5 seconds is well below the 5 seconds that the last script sleeps.
    EXPECT_EQ(command_version("ffmpeg", std::chrono::milliseconds(1500)), item.expected)
        << item.name;
  }
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  // A program that cannot be found gives the same empty result as one that fails.
  EXPECT_EQ(command_version("ffmpeg"), std::nullopt);
}

TEST(CheckEnvironment, ReportsAMissingTool) {
  testing::TempDir bin;
  write_program(bin.path(), "ffmpeg", "echo 'ffmpeg version 6.0'");
  testing::ScopedEnv path("PATH", bin.path().string());
  const Json report = check_environment();
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["issues"], Json{"未找到FFprobe"});
  EXPECT_EQ(report["ffmpeg"], "ffmpeg version 6.0");
  // The key stays in the report with a null value, so a reader can tell which tool was not found.
  EXPECT_TRUE(report["ffprobe"].is_null());
  write_program(bin.path(), "ffprobe", "echo 'ffprobe version 6.0'");
  // Adding the tool changes the next report, so the first result was not kept.
  EXPECT_EQ(check_environment()["ok"], true);
}

// Each forbidden character gets its own underscore: nine in the last row give nine. Tab and NEL
// are control characters too but count as whitespace and become a blank. Names made only of dots
// would mean the current or parent folder, so they turn into `unnamed`; in `a/../b` replacing the
// slashes is enough.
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
      {"del\x7f c1\u0080\u009f", "del_ c1__"},
      {"next\u0085line", "next line"},  // NEL is whitespace
      {"\u00a0é\u3000", "é"},
      {"<>:\"/\\|?*", "_________"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(safe_filename(item.input), item.expected) << item.input;
  }
}

// Only decimal notation counts as a number: hexadecimal and locale commas give 0.0.
TEST(ParseFrameRate, HandlesRatiosNumbersAndJunk) {
  // Results are rounded to three decimals: 30000/1001 is 29.97003 and gives 29.97, and 1/3 gives
  // 0.333. A zero denominator gives 0.0 instead of infinity, and text that is only partly a
  // number, like "30/1/2", is rejected as a whole.
  struct Case {
    Json input;
    double expected;
  } cases[] = {
      {"30/1", 30.0},   {"30000/1001", 29.97}, {"25/0", 0.0},   {"N/A", 0.0},   {"", 0.0},
      {"abc", 0.0},     {"0/0", 0.0},          {25, 25.0},      {" 24 ", 24.0}, {"1/3", 0.333},
      {59.9401, 59.94}, {"0x1E", 0.0},         {"0x1E/1", 0.0}, {"+30", 30.0},  {"2.5e1", 25.0},
      {"inf", 0.0},     {"2,5", 0.0},          {"30/1/2", 0.0}, {"--5", 0.0},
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
  // The one entry is the target folder itself; a temporary file left beside it would make two.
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
