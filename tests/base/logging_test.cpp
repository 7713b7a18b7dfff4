#include "base/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/known_secrets.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChildFileEnv = "VOSKETRA_TEST_LOG_FILE";
constexpr std::string_view kChildTagEnv = "VOSKETRA_TEST_LOG_TAG";
constexpr std::string_view kChildBackupsEnv = "VOSKETRA_TEST_LOG_BACKUPS";
constexpr std::string_view kChildLinesEnv = "VOSKETRA_TEST_LOG_LINES";
constexpr std::uint64_t kSmallMaxBytes = 8192;
const char* const kWriterTags[] = {"alpha", "bravo"};

const std::regex& line_format() {
  static const std::regex format(
      R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \| (DEBUG|INFO|WARNING|ERROR|CRITICAL) \| (.*))");
  return format;
}

Logger logger_on(const fs::path& file, std::uint64_t max_bytes, int backup_count,
                 const std::string& name) {
  auto sink = make_shared_rotating_sink(file, max_bytes, backup_count);
  sink->set_formatter(make_line_formatter());
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::trace);
  return logger;
}

// The log and its backups, oldest first, as the rotation names them.
std::vector<fs::path> rotated_files(const fs::path& log, int backup_count) {
  std::vector<fs::path> files;
  for (int index = backup_count; index >= 1; --index) {
    const fs::path backup = log.string() + "." + std::to_string(index);
    if (fs::exists(backup)) {
      files.push_back(backup);
    }
  }
  files.push_back(log);
  return files;
}

// The writer half of the two-process test: does nothing unless started by it. Both writers
// wait for each other before writing, so their lines and rotations really interleave.
TEST(SharedLogWriter, WritesNumberedLines) {
  const auto file = platform::get_env(kChildFileEnv);
  const auto tag = platform::get_env(kChildTagEnv);
  if (!file || !tag) {
    GTEST_SKIP() << "only runs as a child of SharedRotatingLog";
  }
  const fs::path folder = fs::path(*file).parent_path();
  testing::write_file(folder / (*tag + ".ready"), "");
  for (const char* other : kWriterTags) {
    ASSERT_TRUE(
        testing::eventually([&] { return fs::exists(folder / (std::string(other) + ".ready")); },
                            std::chrono::seconds(60), std::chrono::milliseconds(1)));
  }
  const int backups = std::stoi(platform::get_env(kChildBackupsEnv).value_or("1"));
  const int lines = std::stoi(platform::get_env(kChildLinesEnv).value_or("1"));
  auto logger = logger_on(*file, kSmallMaxBytes, backups, "vosket.writer");
  for (int i = 0; i < lines; ++i) {
    logger->info("{} {:05d} {}", *tag, i, std::string(40, 'x'));
  }
}

platform::ChildProcess spawn_writer(const fs::path& log, const std::string& tag, int backups,
                                    int lines) {
  platform::SpawnOptions options;
  options.argv = {platform::executable_path().string(),
                  "--gtest_filter=SharedLogWriter.WritesNumberedLines"};
  auto environment = platform::environment_snapshot();
  environment[std::string(kChildFileEnv)] = log.string();
  environment[std::string(kChildTagEnv)] = tag;
  environment[std::string(kChildBackupsEnv)] = std::to_string(backups);
  environment[std::string(kChildLinesEnv)] = std::to_string(lines);
  options.environment = environment;
  options.standard_output = platform::StreamSpec::null();
  return platform::ChildProcess::spawn(options);
}

TEST(LineFormat, ProductTimeAndUpperCaseLevels) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  auto logger = logger_on(log, 1 << 20, 3, "vosket.format");
  logger->debug("调试");
  logger->info("信息");
  logger->warn("警告");
  logger->error("错误");
  logger->critical("严重");
  logger->info(std::string("bad \xff byte"));
  const auto lines = testing::read_lines(log);
  ASSERT_EQ(lines.size(), 6u);
  const std::pair<const char*, const char*> expected[] = {
      {"DEBUG", "调试"}, {"INFO", "信息"},     {"WARNING", "警告"},
      {"ERROR", "错误"}, {"CRITICAL", "严重"}, {"INFO", "bad \xEF\xBF\xBD byte"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, line_format())) << lines[i];
    EXPECT_EQ(match[2], expected[i].first);
    EXPECT_EQ(match[3], expected[i].second);
  }
}

// A log file may be read by anyone the support bundle or the page reaches: a secret this process
// knows by value never lands in it, whichever logger writes the line.
TEST(LineFormat, HidesTheProcesssKnownSecretsAsTheLineIsWritten) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  auto logger = logger_on(log, 1 << 20, 3, "vosket.known");
  known_secrets::remember("test-log", {"Kx9Lm2Vb7Rt4Qw8Z"});
  logger->error("上传失败 key Kx9Lm2Vb7Rt4Qw8Z 与 S3g5TG0yVmI3UnQ0UXc4Wg");
  logger->info("开播 7382910456");
  known_secrets::remember("test-log", {});
  const auto lines = testing::read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("上传失败 key [已隐藏] 与 [已隐藏]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("开播 7382910456"), std::string::npos) << lines[1];
}

TEST(LoggableText, OutsideTextIsCutToTheLineLimitInCodePoints) {
  const std::string at_limit(kMaxLoggedTextLength, 'a');
  std::string wide_over;
  for (std::size_t i = 0; i <= kMaxLoggedTextLength; ++i) {
    wide_over += "中";
  }
  std::string wide_cut;
  for (std::size_t i = 0; i + 1 < kMaxLoggedTextLength; ++i) {
    wide_cut += "中";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/p", "http://h/p"},
      {at_limit, at_limit},
      {at_limit + "b", std::string(kMaxLoggedTextLength - 1, 'a') + "…"},
      {wide_over, wide_cut + "…"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(loggable_text(input), expected) << input.size();
  }
}

TEST(LevelFromName, ProductNamesAndEverythingElseAsInfo) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"DEBUG", spdlog::level::debug},       {"debug", spdlog::level::debug},
      {" Warning ", spdlog::level::warn},    {"ERROR", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"INFO", spdlog::level::info},
      {"verbose", spdlog::level::info},      {"", spdlog::level::info},
  };
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(level_from_name(name), level) << name;
  }
}

TEST(SharedRotatingLog, RotatesIntoNumberedBackupsAndDropsTheOldest) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  auto logger = logger_on(log, 1000, 3, "vosket.rotation");
  for (int i = 0; i < 200; ++i) {
    logger->info("line {:04d} {}", i, std::string(50, 'y'));
  }
  EXPECT_FALSE(fs::exists(dir / "vosket.log.4"));
  EXPECT_FALSE(fs::exists(dir / "vosket.1.log"));
  int previous = -1;
  std::size_t kept = 0;
  for (const fs::path& file : rotated_files(log, 3)) {
    EXPECT_LE(fs::file_size(file), 1000u) << file;
    for (const std::string& line : testing::read_lines(file)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, line_format())) << line;
      const int number = std::stoi(match[3].str().substr(5, 4));
      EXPECT_EQ(number, previous + 1 == 0 ? number : previous + 1) << "lines stay in order";
      previous = number;
      ++kept;
    }
  }
  EXPECT_EQ(rotated_files(log, 3).size(), 4u);
  EXPECT_EQ(previous, 199) << "the newest line is in vosket.log";
  EXPECT_LT(kept, 200u) << "the oldest backups were dropped";
}

// Two processes append to one log with a small size limit. What stays must be, for each
// writer, an unbroken run of its lines up to its last one, spread over vosket.log.N ...
// vosket.log in order; no file may outgrow the limit. A writer stranded on a renamed file,
// or two rotations at once, break the run.
TEST(SharedRotatingLog, TwoProcessesLoseNoLinesAcrossRotations) {
  struct Case {
    int backups;
    int lines_per_writer;
    bool all_kept;
  } cases[] = {
      {60, 1500, true},  // the volume fits into the backups: every line survives
      // Older backups are dropped: each writer's newest lines survive unbroken (a writer that
      // finished early may have none left).
      {4, 4000, false},
  };
  for (const auto& item : cases) {
    testing::TempDir dir;
    const fs::path log = dir / "vosket.log";
    std::vector<platform::ChildProcess> writers;
    for (const std::string tag : kWriterTags) {
      writers.push_back(spawn_writer(log, tag, item.backups, item.lines_per_writer));
    }
    for (auto& writer : writers) {
      ASSERT_EQ(writer.wait(), 0);
    }

    std::map<std::string, int> first_number;
    std::map<std::string, int> next_number;
    const auto files = rotated_files(log, item.backups);
    EXPECT_GT(files.size(), 4u) << "the test must rotate several times";
    EXPECT_FALSE(fs::exists(log.string() + "." + std::to_string(item.backups + 1)));
    for (const fs::path& file : files) {
      EXPECT_LE(fs::file_size(file), kSmallMaxBytes) << file;
      for (const std::string& line : testing::read_lines(file)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_format())) << line;
        std::istringstream message(match[3].str());
        std::string tag;
        int number = -1;
        message >> tag >> number;
        if (!first_number.contains(tag)) {
          first_number[tag] = number;
          next_number[tag] = number;
        }
        ASSERT_EQ(number, next_number[tag]) << tag << " in " << file;
        next_number[tag] = number + 1;
      }
    }
    EXPECT_FALSE(first_number.empty());
    for (const auto& [tag, first] : first_number) {
      EXPECT_EQ(next_number[tag], item.lines_per_writer) << tag << ": the newest line is kept";
      EXPECT_EQ(first == 0, item.all_kept) << tag;
    }
    if (item.all_kept) {
      EXPECT_EQ(first_number.size(), 2u);
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(vosket\.log(\.\d+|\.lock)?|\w+\.ready)")))
          << name;
    }
  }
}

// A process that logs rarely (the supervisor) must not keep writing into a file another
// process has rotated away: once that file is dropped, its lines would be gone.
TEST(SharedRotatingLog, AnIdleWriterFollowsRotationsOfAnotherProcess) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  auto idle = logger_on(log, kSmallMaxBytes, 2, "vosket.idle");
  idle->info("idle 00000 before");
  testing::write_file(dir / "bravo.ready", "");  // the busy writer needs no partner here
  auto busy = spawn_writer(log, "alpha", 2, 1000);
  ASSERT_EQ(busy.wait(), 0);
  idle->info("idle 00001 after");
  // The new line follows the other writer's last one in the current file: no stale file of
  // its own made it rotate again and push the other writer's newest lines away.
  const auto lines = testing::read_lines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("alpha 00999"), std::string::npos);
  EXPECT_NE(lines.back().find("idle 00001 after"), std::string::npos);
}

// The data root holding the log swapped for a link to an outside folder with a log of its own
// (the log itself renamed away meanwhile, so the writer looks for it again): the lines stay in
// the folder the log was first written in, and nothing lands outside.
TEST(SharedRotatingLog, LinesStayInTheLogsFolderWhenAFolderOnTheWayBecomesALink) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path outside = dir / "outside";
  testing::write_file(outside / "logs" / "vosket.log", "");
  fs::create_directories(data / "logs");
  auto logger = logger_on(data / "logs" / "vosket.log", kSmallMaxBytes, 2, "vosket.swapped");
  logger->info("before the swap");
  fs::rename(data / "logs" / "vosket.log", data / "logs" / "vosket.log.1");
  fs::rename(data, dir / "held");
  fs::create_directory_symlink(outside, data);

  logger->warn("after the swap");

  EXPECT_EQ(testing::read_file(outside / "logs" / "vosket.log"), "");
  const auto lines = testing::read_lines(dir / "held" / "logs" / "vosket.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after the swap"), std::string::npos);
}

// The logs folder swapped for a link to an outside folder after the log was set up and before
// its first line, then rotated through: the log, its backups and its lock file all stay in the
// folder the log was set up in, and nothing is made in the outside folder.
TEST(SharedRotatingLog, NothingLandsOutsideWhenTheLogsFolderBecomesALinkBeforeTheFirstLine) {
  testing::TempDir dir;
  const fs::path logs = dir / "data" / "logs";
  const fs::path outside = dir / "outside";
  fs::create_directories(logs);
  fs::create_directories(outside);
  auto logger = logger_on(logs / "vosket.log", 1000, 2, "vosket.swapped-early");
  fs::rename(logs, dir / "held");
  fs::create_directory_symlink(outside, logs);

  for (int line = 0; line < 40; ++line) {
    logger->info("line {:05} after the swap", line);
  }

  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(dir / "held" / "vosket.log.lock"));
  EXPECT_TRUE(fs::exists(dir / "held" / "vosket.log.2"));
}

}  // namespace
}  // namespace vosketra::logging
