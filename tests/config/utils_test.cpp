/*
 * Tests the shared helpers that resolve the installation's folders, set up logging, check the
 * external media programs and clean or write small pieces of data. Most of them depend on the
 * process environment or on the disk, so the tests replace variables such as HOME and PATH for
 * their own duration and keep files in temporary folders. The fixed root paths are kept once
 * resolved, so a test that changes the root variables must reset them before reading them again.
 * The text and number helpers are checked through tables of inputs and expected results.
 */
#include "config/utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "support/config_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::utils {
namespace {

namespace fs = std::filesystem;

using testing::DataRootTest;
using testing::valid_config;

// A file where the seller's import, outputs or exports folder should be stops nothing of what
// the product's own folders serve (recording, logs, runtime): the work that writes there names it.
TEST_F(DataRootTest, AFileInPlaceOfTheSellersFoldersStopsNoOtherFolder) {
  Json config = valid_config();
  const ProjectPaths paths = get_project_paths(config);
  for (const fs::path* folder : {&paths.imports, &paths.outputs, &paths.exports}) {
    testing::write_file(*folder, "not a folder");
  }
  EXPECT_NO_THROW(ensure_directories(config));
  for (const fs::path* folder :
       {&paths.recordings, &paths.logs, &paths.runtime, &paths.account_runtime, &paths.cache}) {
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
  }
  for (const fs::path* folder : {&paths.imports, &paths.outputs, &paths.exports}) {
    EXPECT_TRUE(fs::is_regular_file(*folder)) << "the seller's file stays: " << *folder;
    // The return value reports the blocked folder: false while a file sits in its place, true for
    // the new folder below. The exception-free call above gives no such sign.
    EXPECT_FALSE(create_seller_folder(*folder)) << *folder;
  }
  EXPECT_TRUE(create_seller_folder(paths.recordings / "新文件夹"));
}

TEST_F(DataRootTest, ProjectPathsResolveAgainstTheDataRoot) {
  // HOME points into the temporary root, so that paths starting with a tilde expand to folders the
  // test may create.
  testing::ScopedEnv home("HOME", (root_ / "home").string());
  // The resolved paths are canonical, so the expected root must be too, or a temporary folder
  // reached through a link would fail every comparison.
  const fs::path root = fs::canonical(root_.path());
  Json config = valid_config();
  config["paths"]["outputs"] = (root_ / "elsewhere" / "out").string();
  config["paths"]["models"] = "~/models";
  auto paths = get_project_paths(config);
  EXPECT_EQ(paths.root, root);
  EXPECT_EQ(paths.core, CORE_DIR());
  EXPECT_EQ(paths.recordings, root / "Recordings");
  EXPECT_EQ(paths.imports, root / "Recordings" / "待处理录播");
  EXPECT_EQ(paths.outputs, root / "elsewhere" / "out");
  EXPECT_EQ(paths.logs, root / "logs") << "relative paths never follow the working folder";
  EXPECT_EQ(paths.runtime, root / "runtime");
  // With the fixture's settings the account runtime is the runtime folder itself; the value set
  // further down replaces it.
  EXPECT_EQ(paths.account_runtime, paths.runtime);
  EXPECT_EQ(paths.exports, root / "exports");
  EXPECT_EQ(paths.cache, root / "cache");

  config["paths"]["account_runtime"] = "workspaces/anonymous/runtime";
  // A blank value counts as not set: imports goes back to its default folder under Recordings
  // instead of resolving to the root.
  config["paths"]["imports"] = "  ";
  config["paths"]["cache"] = "~/cache";
  // Returns the same paths as get_project_paths after creating their folders, so one call checks
  // both the resolution and the disk.
  paths = ensure_directories(config);
  EXPECT_EQ(paths.account_runtime, root / "workspaces" / "anonymous" / "runtime");
  EXPECT_EQ(paths.imports, root / "Recordings" / "待处理录播");
  EXPECT_EQ(paths.cache, root / "home" / "cache");
  for (const fs::path* folder :
       {&paths.recordings, &paths.imports, &paths.outputs, &paths.logs, &paths.runtime,
        &paths.account_runtime, &paths.exports, &paths.cache}) {
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
  }
  // The models folder is created as well, although the loop above does not cover it.
  EXPECT_TRUE(fs::is_directory(root / "home" / "models"));

  // These three keys have no default, so leaving one out throws instead of quietly choosing a
  // folder.
  for (const char* key : {"recordings", "outputs", "logs"}) {
    Json incomplete = valid_config();
    incomplete["paths"].erase(key);
    EXPECT_THROW(get_project_paths(incomplete), nlohmann::json::out_of_range) << key;
  }
}

// What a root was resolved from, kept beside its resolution: in this process, and in a child
// given the parent's resolved root with the parent's record. A record of another root, or none,
// leaves the root as its own name; no link is resolved in any of them.
TEST(NamedInstallationRoot, IsWhatTheFirstResolutionWasMadeFrom) {
  testing::TempDir base;
  fs::create_directories(base / "real");
  const fs::path real = fs::canonical(base / "real");
  const fs::path named = base / "named";
  fs::create_directory_symlink(real, named);
  // All three variables start out unset, so that values from the environment of the test run
  // cannot decide the root.
  testing::ScopedEnv data_root(std::string(kDataRootEnv), std::nullopt);
  testing::ScopedEnv record(std::string(kNamedDataRootEnv), std::nullopt);
  testing::ScopedEnv config_path(std::string(kConfigPathEnv), std::nullopt);

  // The trailing dot and empty part are dropped from the text of the path alone. Resolving the
  // link would give the real folder instead.
  EXPECT_EQ(named_installation_root(named / "." / ""), named);
  // Exports both halves of the pair: the resolved root as the data root, and the name it was
  // reached by as the record. The reads that follow play the part of a child process.
  export_data_root(installation_root(named), named);
  EXPECT_EQ(platform::get_env(kDataRootEnv), real.string());
  EXPECT_EQ(named_installation_root(), named);
  // PROJECT_ROOT and its companions keep their first result, so without this reset they could
  // still show a root from before the export.
  reset_fixed_paths_for_testing();
  EXPECT_EQ(PROJECT_ROOT(), real);
  EXPECT_EQ(NAMED_PROJECT_ROOT(), named);
  EXPECT_EQ(NAMED_CONFIG_PATH(), named / "config.json");
  EXPECT_TRUE(resolved_through_link(PROJECT_ROOT(), NAMED_PROJECT_ROOT()));
  // A path under the real root is carried over to the same place under the named one: only the
  // root part changes.
  EXPECT_EQ(named_twin(real / "workspaces" / "k" / "config.json"),
            named / "workspaces" / "k" / "config.json");

  // The record still describes the earlier root, so it no longer applies and the new root is its
  // own name.
  platform::set_env(kDataRootEnv, (base / "other").string());
  EXPECT_EQ(named_installation_root(), base / "other");
  // Here the root is the real folder again, but the record does not lead to it, so it is ignored
  // too.
  platform::set_env(kNamedDataRootEnv, "no record");
  platform::set_env(kDataRootEnv, real.string());
  EXPECT_EQ(named_installation_root(), real);
  reset_fixed_paths_for_testing();
  EXPECT_FALSE(resolved_through_link(PROJECT_ROOT(), NAMED_PROJECT_ROOT()));
  // Drops the paths resolved from this test's temporary tree, so that later tests do not inherit
  // them.
  reset_fixed_paths_for_testing();
}

TEST(LogFileName, DependsOnTheProcessEnvironmentOnly) {
  // The monitor name needs both an owner of 0 and a room id that is not blank: 123 with owner 0
  // gives monitor_123.log, while 123 with owner 1, or with none, gives vosket.log.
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
  const auto lines = testing::read_lines(log);
  // The info message is below the warning level, so only two of the three calls reach the file.
  ASSERT_EQ(lines.size(), 2u);
  const std::regex line_format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| (WARNING|ERROR) \| .*)");
  EXPECT_TRUE(std::regex_match(lines[0], line_format)) << lines[0];
  // The date, a space and the time take 10 + 1 + 8 = 19 characters; cutting them off leaves text
  // that does not depend on the clock.
  EXPECT_EQ(lines[0].substr(19), " | WARNING | 警告 1");
  EXPECT_EQ(lines[1].substr(19), " | ERROR | 错误");

  // A second setup replaces the handler instead of doubling every line.
  config["app"]["log_level"] = "no such level";
  logger = setup_logger(config, "vosket.utils_test");
  logger->info("once");
  // Two lines were there and one is added. A handler left over from the first setup would have
  // made it four. That an info line arrives at all shows that an unknown level name falls back to
  // one that lets info through.
  EXPECT_EQ(testing::read_lines(log).size(), 3u);

  const std::string payload(1000, 'x');
  // Each line carries 1000 bytes of payload, so 2200 lines are over 2.2 million bytes, more than
  // two full files of 1048576. The log therefore rolls over twice, and a second backup would show
  // if one were kept.
  for (int i = 0; i < 2200; ++i) {
    logger->info(payload);
  }
  EXPECT_TRUE(fs::exists(root_ / "logs" / "vosket.log.1"));
  EXPECT_FALSE(fs::exists(root_ / "logs" / "vosket.log.2"))
      << "one backup at least and here at most";
  // A backup this large proves that the configured limit of 1000 bytes was raised.
  EXPECT_GT(fs::file_size(root_ / "logs" / "vosket.log.1"), 1000000u);
  EXPECT_LE(fs::file_size(root_ / "logs" / "vosket.log.1"), 1048576u);
  EXPECT_LE(fs::file_size(log), 1048576u);
  // Detaches the named logger from the file in the temporary root, so that it cannot write there
  // after the test.
  logger->sinks().clear();
}

// Writes an executable shell script named `name` into `dir`.
void write_program(const fs::path& dir, const std::string& name, const std::string& body) {
  testing::write_program(dir, name, "#!/bin/sh\n" + body + "\n");
}

TEST(CommandVersion, AcceptsOnlyAWorkingProgramThatNamesItsVersion) {
  // The first line that is not blank decides, from standard output or standard error. It must
  // start with the program's name, the word version and a blank, in any letter case, and comes
  // back trimmed. A good line still counts for nothing if the program exits with an error or runs
  // out of time.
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
    // PATH holds nothing but the script's folder, so an installed ffmpeg cannot answer in its
    // place. This is also why the scripts call sleep by its full path.
    testing::ScopedEnv path("PATH", bin.path().string());
    // The limit lies well below the five seconds of the time-out case. There exec turns the shell
    // into sleep, so no child process is left behind when it is stopped.
    EXPECT_EQ(command_version("ffmpeg", std::chrono::milliseconds(1500)), item.expected)
        << item.name;
  }
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(command_version("ffmpeg"), std::nullopt);
}

TEST(CheckEnvironment, ReportsAMissingTool) {
  testing::TempDir bin;
  write_program(bin.path(), "ffmpeg", "echo 'ffmpeg version 6.0'");
  testing::ScopedEnv path("PATH", bin.path().string());
  const Json report = check_environment();
  EXPECT_EQ(report["ok"], false);
  // Json with one string in braces is an array of one element, so this also checks that nothing
  // else is reported.
  EXPECT_EQ(report["issues"], Json{"未找到FFprobe"});
  EXPECT_EQ(report["ffmpeg"], "ffmpeg version 6.0");
  EXPECT_TRUE(report["ffprobe"].is_null());
  write_program(bin.path(), "ffprobe", "echo 'ffprobe version 6.0'");
  // The same PATH now gives a good report, so each call looks at the programs anew.
  EXPECT_EQ(check_environment()["ok"], true);
  // Found, but broken (every call exits 1): not "missing", which would send the seller looking
  // for a program that is there.
  write_program(bin.path(), "ffprobe", "exit 1");
  EXPECT_EQ(check_environment()["issues"],
            Json{"FFprobe无法正常运行：版本检查没有成功，程序可能已损坏，请重新安装客户端"});
}

TEST(CheckEnvironment, AToolTooSlowToAnswerIsCalledSlowNotMissing) {
  testing::TempDir bin;
  write_program(bin.path(), "ffmpeg", "echo 'ffmpeg version 6.0'");
  write_program(bin.path(), "ffprobe", "exec /bin/sleep 5");
  testing::ScopedEnv path("PATH", bin.path().string());
  // The limit of one second is far below the script's five, and the expected message repeats it as
  // 1秒.
  const Json report = check_environment(std::chrono::seconds(1));
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["issues"],
            Json{"FFprobe响应过慢：1秒内没有完成版本检查，电脑可能过于繁忙，请稍后重试"});
  EXPECT_EQ(report["ffmpeg"], "ffmpeg version 6.0");
}

TEST(SafeFilename, ReplacesForbiddenCharactersAndNeverEscapes) {
  // Runs of blanks become one space and the ends are trimmed, while each forbidden character
  // becomes its own underscore: a:b?c gives a_b_c, and the two control characters after c1 give
  // two underscores. A name that is empty or made only of dots becomes unnamed, but dots between
  // other characters stay, as in a_.._b.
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
      {"a\r\n\v\fb \t c", "a b c"},  // every run of blanks, control blanks included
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
  // 0.333. A zero denominator, a second slash or inf gives 0.0, and JSON numbers are taken as well
  // as strings.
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
  // The target folder is the one entry expected. A temporary file left beside it would make two.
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
  // The keys keep the order in which they were given, since sorting would put n first, and Chinese
  // text is written as it is rather than as escapes.
  EXPECT_EQ(testing::read_file(target), "{\n  \"名字\": \"值\",\n  \"n\": 1\n}");
}

}  // namespace
}  // namespace vosketra::utils
