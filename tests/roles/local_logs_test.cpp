#include "roles/local_logs.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::local_logs {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(ReadLogTail, WindowFirstLineAndLimits) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  EXPECT_EQ(read_log_tail(log), Lines{});
  EXPECT_EQ(read_log_tail(dir.path()), Lines{});

  testing::write_file(log, "first\r\nsecond\rthird\n\nlast");
  EXPECT_EQ(read_log_tail(log), (Lines{"first", "second", "third", "", "last"}));
  EXPECT_EQ(read_log_tail(log, 2), (Lines{"", "last"}));
  EXPECT_EQ(read_log_tail(log, 0), (Lines{"last"}));

  // 1 MiB of numbered lines: only the last 256 KiB are read, and its cut first line dropped.
  std::string big;
  int count = 0;
  while (big.size() < 1048576) {
    big += "line " + std::to_string(count++) + " 直播\n";
  }
  testing::write_file(log, big);
  const Lines tail = read_log_tail(log, 100000);
  std::size_t bytes = 0;
  for (const auto& line : tail) {
    bytes += line.size() + 1;
  }
  EXPECT_LE(bytes, kDefaultMaxBytes);
  EXPECT_GT(bytes, kDefaultMaxBytes - 64);
  EXPECT_EQ(tail.back(), "line " + std::to_string(count - 1) + " 直播");
  EXPECT_TRUE(tail.front().starts_with("line "));
  EXPECT_EQ(read_log_tail(log).size(), 80u);

  // The window starts inside a three-byte character: the damage stays in the dropped line.
  std::string cut = "直播xyz\n";
  const std::string budget_fill(4096 - cut.size() + 1, 'a');
  testing::write_file(log, "头" + cut + budget_fill);
  const Lines window = read_log_tail(log, 80, 4096);
  EXPECT_EQ(window, (Lines{budget_fill}));
}

TEST(FilteredLogTail, KeywordsSanitisingAndEmptyResult) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  testing::write_file(log,
                      "INFO | 直播开始，字幕生成\n"
                      "INFO | 心跳正常\n"
                      "INFO | Whisper 转写 token=abc https://x.example/a\n"
                      "INFO | 磁盘剩余 20GB\n");
  EXPECT_EQ(filtered_log_tail(log, kMonitorKeywords),
            (Lines{"INFO | 直播开始，字幕生成", "INFO | 磁盘剩余 20GB"}));
  EXPECT_EQ(filtered_log_tail(log, kProcessingKeywords, 1),
            (Lines{"INFO | Whisper 转写 token=abc https://x.example/a"}));
  EXPECT_EQ(consumer_log_tail(log, kProcessingKeywords),
            (Lines{"INFO | 直播开始，字幕生成",
                   "INFO | 云端字幕处理 转写 云端服务配置=[已隐藏] [云端地址已隐藏]"}));
  EXPECT_EQ(filtered_log_tail(log, {"不存在的词"}), Lines{});
}

// A long line shows its first 240 characters, rewritten from a bounded start: a secret the
// bound cuts shows no part of itself.
TEST(ConsumerLogTail, ShowsTheRewrittenStartOfALongLine) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  std::string filler;
  while (filler.size() < consumer_diagnostics::kTailRewrittenCharacters - 40) {
    filler += "录制 进行中 ";
  }
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzZWxsZXIiLCJleHAiOjE3MDAwMDAwMDB9.Q2xpcFNpZ25hdHVyZQ";
  const std::string tail(20000, 'x');
  testing::write_file(
      log, "INFO | 录制 token=Tk1Ab2 " + filler + jwt + " " + tail + "\nINFO | 录制 短行\n");
  const Lines lines = consumer_log_tail(log, kMonitorKeywords);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("INFO | 录制 云端服务配置=[已隐藏] 录制 进行中")) << lines[0];
  EXPECT_EQ(text::length(lines[0]), consumer_diagnostics::kTailShownCharacters);
  EXPECT_EQ(lines[1], "INFO | 录制 短行");
  EXPECT_EQ(consumer_diagnostics::sanitize_consumer_tail_line(filler + jwt + " end").find("eyJ"),
            std::string::npos);
  EXPECT_EQ(consumer_diagnostics::sanitize_consumer_tail_line(
                "录制 " + std::string(consumer_diagnostics::kTailRewrittenCharacters, 'y')),
            "录制");
}

// The rewriting is kept while the log is the same file of the same size; a line appended or a
// rotated log is read again.
// A value on the line after its name holds nothing that line alone shows: the whole tail
// judges each line with the lines around it, also when the name stands before the window shown.
TEST(SecretFreeLogTail, AValueOnTheLineAfterItsNameIsHidden) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  std::string text = "ERROR | 后台登录密码:\n";
  text += "K9xLm2Vb7Rt4Qw8Z\n";
  for (std::size_t line = 0; line < kDefaultMaxLines - 3; ++line) {
    text += "INFO | 直播 第 " + std::to_string(line) + " 段\n";
  }
  text += "ERROR | password: |\n  Pq8Zt5Yc1Nw3Hs6J\n";
  testing::write_file(log, text);
  const Lines tail = secret_free_log_tail(log);
  ASSERT_EQ(tail.size(), kDefaultMaxLines);
  std::string shown;
  for (const auto& line : tail) {
    shown += line + "\n";
  }
  EXPECT_EQ(shown.find("K9xLm2Vb7Rt4Qw8Z"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Pq8Zt5Yc1Nw3Hs6J"), std::string::npos) << shown;
  EXPECT_EQ(tail[1], "INFO | 直播 第 0 段") << "ordinary lines stay";
}

TEST(ConsumerLogTail, ReadsAgainWhenTheLogChanges) {
  testing::TempDir dir;
  const fs::path log = dir / "vosket.log";
  testing::write_file(log, "INFO | 录制 第一行\n");
  EXPECT_EQ(consumer_log_tail(log, kMonitorKeywords), (Lines{"INFO | 录制 第一行"}));
  EXPECT_EQ(consumer_log_tail(log, kMonitorKeywords), (Lines{"INFO | 录制 第一行"}));
  testing::write_file(log, "INFO | 录制 第一行\nINFO | 录制 第二行\n");
  EXPECT_EQ(consumer_log_tail(log, kMonitorKeywords),
            (Lines{"INFO | 录制 第一行", "INFO | 录制 第二行"}));
  // A rotation puts a new file of the same size under the name.
  testing::write_file(dir / "next.log", "INFO | 录制 第三行\nINFO | 录制 第四行\n");
  fs::rename(dir / "next.log", log);
  EXPECT_EQ(consumer_log_tail(log, kMonitorKeywords),
            (Lines{"INFO | 录制 第三行", "INFO | 录制 第四行"}));
  EXPECT_EQ(consumer_log_tail(log, kProcessingKeywords), Lines{});
}

}  // namespace
}  // namespace vosketra::local_logs
