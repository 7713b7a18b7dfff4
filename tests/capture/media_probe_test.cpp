/*
 * Tests the helpers that run outside programs, clean their output for display, decode ffprobe's
 * JSON and remember it per file. Failures are compared as whole messages: run_failure and
 * decode_failure catch SampleStageError, declared here, which also shows that the templates throw
 * the type their caller names. The cache functions take no cache object, so tests run in one
 * process share its state, and each test works on paths in its own temporary folder. The programs
 * ffmpeg, ffprobe, sh and sleep must be on the search path.
 */
#include "capture/media_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::media_probe {
namespace {

namespace fs = std::filesystem;

VOSKETRA_DECLARE_ERROR(SampleStageError, ::vosketra::Error);

// Returns the message of the expected error. An exception of another type is not caught and fails
// the test by itself.
std::string run_failure(const std::vector<std::string>& arguments,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  try {
    run_captured_command<SampleStageError>(arguments, "样本处理", timeout);
  } catch (const SampleStageError& error) {
    return error.what();
  }
  // ADD_FAILURE does not leave the function, so an empty text is still returned for the caller's
  // comparison.
  ADD_FAILURE() << "the run should have failed";
  return {};
}

// The rows fix where masking stops: a secret ends at a comma or semicolon, a query string at a
// space. A colon or equals sign after a key name comes out as "=", and the space behind it goes.
// An 11-digit phone number is hidden, while a run of 12 digits stays, because the number must
// stand alone.
TEST(SanitizeProcessDetail, MasksSecretsAndPersonalData) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "无"},
      {"  \n\t ", "无"},
      {"line one\n\n  line two\r\n", "line one line two"},
      {"open https://pull.example.com/live/abc.flv?sign=abc&expire=1 failed now",
       "open https://pull.example.com/live/abc.flv?[查询参数已隐藏] failed now"},
      {"HTTPS://Host/a?x=1", "HTTPS://Host/a?[查询参数已隐藏]"},
      {"Authorization: Bearer abc.DEF_123-xyz=", "Authorization: Bearer [已隐藏]"},
      {"api_key = sk-123456", "api_key =[已隐藏]"},
      {"access_token: abc123, next", "access_token=[已隐藏], next"},
      {"Secret=xyz;rest", "Secret=[已隐藏];rest"},
      {"apikey:abc", "apikey=[已隐藏]"},
      {"call 13800138000 now", "call [手机号已隐藏] now"},
      {"id 138001380001 stays", "id 138001380001 stays"},
      {"mail to seller.one+x@shop-mail.example.cn please", "mail to [邮箱已隐藏] please"},
      {"plain ffmpeg error", "plain ffmpeg error"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_process_detail(item.input), item.expected) << item.input;
  }
  // An absent detail reads the same as a blank one.
  EXPECT_EQ(sanitize_process_detail(std::nullopt), "无");
  // A byte that is not valid UTF-8 turns into U+FFFD, the three bytes EF BF BD, and the text
  // around it is kept.
  EXPECT_EQ(sanitize_process_detail(std::string("bad \xff byte")), "bad \xEF\xBF\xBD byte");
}

// Each 字 takes three bytes in UTF-8, so the input has 1000 characters but 3000 bytes, and a cut by
// bytes would give another length. The ellipsis counts towards the maximum: at 600, it leaves room
// for 599 characters of the text.
TEST(SanitizeProcessDetail, CutsToTheMaximumInCharacters) {
  std::string long_text;
  for (int index = 0; index < 1000; ++index) {
    long_text += "字";
  }
  for (std::size_t maximum : {600u, 240u}) {
    const std::string result = sanitize_process_detail(long_text, maximum);
    EXPECT_EQ(text::length(result), maximum);
    EXPECT_TRUE(result.ends_with("…"));
  }
  // Text of exactly 600 characters passes whole under the default maximum, without an ellipsis.
  EXPECT_EQ(sanitize_process_detail(std::string(600, 'a')), std::string(600, 'a'));
}

// The type name appears without its namespaces, both for a type nested in this one and for
// std::runtime_error.
TEST(FormatStageError, NamesTheErrorTypeAndMasksTheMessage) {
  const SampleStageError error("拉流失败 https://h/x.flv?token=1");
  EXPECT_EQ(format_stage_error("切片", error),
            "切片失败（SampleStageError）：拉流失败 https://h/x.flv?[查询参数已隐藏]");
  EXPECT_EQ(format_stage_error("渲染", std::runtime_error("x")), "渲染失败（runtime_error）：x");
}

// The detail comes from standard error if there is any, else from standard output, else from a
// fixed phrase. In the last row "out" is therefore left out, and the address from standard error
// is masked as in the sanitizer tests.
TEST(RunCapturedCommand, ReportsEachFailureInTheCallersType) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{}, "样本处理失败：命令为空"},
      {{"vosketra-no-such-tool", "-x"}, "样本处理失败：未找到命令 vosketra-no-such-tool"},
      {{"sh", "-c", "echo only-out; exit 1"}, "样本处理失败，返回码1：only-out"},
      {{"sh", "-c", "exit 1"}, "样本处理失败，返回码1：没有错误输出"},
      {{"sh", "-c", "echo out; echo 'bad https://x/y?sig=1' >&2; exit 3"},
       "样本处理失败，返回码3：bad https://x/y?[查询参数已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(run_failure(item.arguments), item.expected);
  }
}

// The sleep lasts 30 s and the limit is 200 ms, so the message can only come from the limit.
TEST(RunCapturedCommand, KillsAProgramPastItsTimeLimit) {
  EXPECT_EQ(run_failure({"sleep", "30"}, std::chrono::milliseconds(200)), "样本处理超时");
  // Closing both output streams does not let a program outlive its limit.
  EXPECT_EQ(
      run_failure({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, std::chrono::milliseconds(200)),
      "样本处理超时");
}

TEST(RunCapturedCommand, ResolvesTheProgramAndDropsTheByteOrderMark) {
  // The doubled backslashes reach the shell's printf as octal escapes: \357\273\277 are the bytes
  // EF BB BF, the UTF-8 byte order mark. JSON parsers may refuse text that starts with it.
  const auto result = run_captured_command<SampleStageError>(
      {"sh", "-c", "printf '\\357\\273\\277{\"a\": 1}'; printf 'note' >&2"}, "样本处理",
      std::chrono::seconds(10));
  // The caller passed plain "sh"; the result holds the resolved path instead.
  EXPECT_TRUE(fs::path(result.args.front()).is_absolute());
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.standard_output, "{\"a\": 1}");
  EXPECT_EQ(result.standard_error, "note");
}

// Works like run_failure, for the decoding step. The stage name given here is the start of each
// expected message.
std::string decode_failure(const CapturedCommand& result) {
  try {
    decode_ffprobe_json<SampleStageError>(result, "时长检测");
  } catch (const SampleStageError& error) {
    return error.what();
  }
  ADD_FAILURE() << "decoding should have failed";
  return {};
}

// The result is filled in by hand, so no program runs. The cases follow three hurdles: some
// output, valid JSON, an object at the root. Here bytes=0 is the empty output, and the first
// argument is reported as the executable.
TEST(DecodeFfprobeJson, RejectsEmptyInvalidAndNonObjectOutput) {
  CapturedCommand result;
  result.args = {"/usr/bin/ffprobe", "-v", "error"};
  EXPECT_EQ(decode_failure(result),
            "时长检测失败：FFprobe输出为空或类型无效（stdout=str，bytes=0，executable=/usr/bin/"
            "ffprobe）；stderr：无");
  // The length of "{bad" is the 4 in the message, and the line break in standard error becomes a
  // space.
  result.standard_output = "{bad";
  result.standard_error = "Invalid data\nfound";
  EXPECT_EQ(decode_failure(result),
            "时长检测失败：FFprobe返回了无效JSON（bytes=4，executable=/usr/bin/ffprobe）；"
            "stderr：Invalid data found");
  result.standard_output = "[]";
  EXPECT_EQ(decode_failure(result),
            "时长检测失败：FFprobe JSON根节点不是对象；stderr：Invalid data found");
  // Standard error is still filled from the earlier case, yet a valid object is accepted.
  result.standard_output = R"({"format": {"duration": "2.0"}})";
  EXPECT_EQ(decode_ffprobe_json<SampleStageError>(result)["format"]["duration"], "2.0");
}

class FfprobeCacheTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since encoding is slow. The two generated inputs
  // give one video and one audio stream, which a test below counts.
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    run_captured_command<SampleStageError>({"ffmpeg",    "-hide_banner",
                                            "-loglevel", "error",
                                            "-f",        "lavfi",
                                            "-i",        "testsrc2=size=160x120:rate=10",
                                            "-f",        "lavfi",
                                            "-i",        "sine",
                                            "-t",        "2",
                                            "-c:v",      "libx264",
                                            "-preset",   "ultrafast",
                                            "-c:a",      "aac",
                                            "-shortest", (media_->path() / "sample.mp4").string()},
                                           "生成测试素材", std::chrono::seconds(60));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // Runs the real ffprobe; the test stores the payload itself, so it controls when the cache is
  // filled.
  static Json probe(const fs::path& file) {
    const auto result =
        run_captured_command<SampleStageError>({"ffprobe", "-v", "error", "-print_format", "json",
                                                "-show_format", "-show_streams", file.string()},
                                               "媒体检测", std::chrono::seconds(30));
    return decode_ffprobe_json<SampleStageError>(result);
  }

  // Owned by the suite: valid from SetUpTestSuite until TearDownTestSuite.
  static testing::TempDir* media_;
};

testing::TempDir* FfprobeCacheTest::media_ = nullptr;

TEST_F(FfprobeCacheTest, HitsWhileTheFileIsUnchangedAndMissesAfterAChange) {
  testing::TempDir dir;
  const fs::path file = dir / "segment_0001.mp4";
  fs::copy_file(media_->path() / "sample.mp4", file);
  EXPECT_FALSE(cached_ffprobe_payload(file).has_value());

  const Json payload = probe(file);
  ASSERT_EQ(payload["streams"].size(), 2u);
  cache_ffprobe_payload(file, payload);

  auto hit = cached_ffprobe_payload(file);
  // The assertion ends the test here if nothing was found, because the lines below dereference the
  // optional.
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, payload);
  // A caller that changes its copy must not change the cache.
  (*hit)["format"] = "changed";
  // The extra "." spells the same file differently and must still find the entry.
  EXPECT_EQ(*cached_ffprobe_payload(dir.path() / "." / "segment_0001.mp4"), payload);

  // Only the write time moves, the content stays, so a changed time alone makes the entry stale.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_FALSE(cached_ffprobe_payload(file).has_value());

  cache_ffprobe_payload(file, Json{{"second", true}});
  // The inner parentheses keep the macro from splitting its arguments at the comma.
  EXPECT_EQ(*cached_ffprobe_payload(file), (Json{{"second", true}}));

  testing::write_file(file, "grown");
  EXPECT_FALSE(cached_ffprobe_payload(file).has_value());
  EXPECT_FALSE(cached_ffprobe_payload(dir / "missing.mp4").has_value());
  cache_ffprobe_payload(dir / "missing.mp4", payload);  // cannot be examined: not stored
}

// Both names have an entry beforehand, so the move has to replace the one of the older final video
// as well as carry its own along.
TEST_F(FfprobeCacheTest, ARenamedFileKeepsItsProbeUnderTheNewName) {
  testing::TempDir dir;
  const fs::path checked = dir / "clip_001_final.123.tmp.mp4";
  const fs::path final_video = dir / "clip_001_final.mp4";
  testing::write_file(checked, "rendered");
  testing::write_file(final_video, "an older final");
  cache_ffprobe_payload(checked, Json{{"checked", true}});
  cache_ffprobe_payload(final_video, Json{{"older", true}});

  rename_keeping_probe(checked, final_video);

  EXPECT_FALSE(fs::exists(checked));
  EXPECT_EQ(testing::read_file(final_video), "rendered");
  EXPECT_EQ(cached_ffprobe_payload(final_video), (Json{{"checked", true}}));
  // The entry left with the file: a new file under the old name is probed afresh.
  testing::write_file(checked, "rendered");
  // With equal content and an equal write time, an entry left under the old name would match this
  // new file and be returned wrongly.
  fs::last_write_time(checked, fs::last_write_time(final_video));
  EXPECT_FALSE(cached_ffprobe_payload(checked).has_value());

  // Nothing cached: the move alone.
  const fs::path unprobed = dir / "unprobed.mp4";
  testing::write_file(unprobed, "other");
  rename_keeping_probe(unprobed, dir / "moved.mp4");
  EXPECT_FALSE(cached_ffprobe_payload(dir / "moved.mp4").has_value());
  // A move that fails is reported to the caller, not swallowed.
  EXPECT_THROW(rename_keeping_probe(dir / "missing.mp4", dir / "nowhere.mp4"),
               fs::filesystem_error);
}

TEST_F(FfprobeCacheTest, EvictsTheLeastRecentlyUsedEntryPastTheCapacity) {
  testing::TempDir dir;
  std::vector<fs::path> files;
  // The bound is inclusive: one file more than the cache can hold.
  for (std::size_t index = 0; index <= kFfprobeCacheCapacity; ++index) {
    files.push_back(dir / ("file_" + std::to_string(index)));
    testing::write_file(files.back(), std::to_string(index));
  }
  for (std::size_t index = 0; index < kFfprobeCacheCapacity; ++index) {
    cache_ffprobe_payload(files[index], Json{{"index", index}});
  }
  // Touching the oldest entry makes the second one the least recently used.
  ASSERT_TRUE(cached_ffprobe_payload(files[0]).has_value());
  // If this added an entry, files[1] would fall out now and files[2] on the next store, which the
  // check of files[2] below would show.
  cache_ffprobe_payload(files[0], Json{{"index", 0}});  // replaces, does not add
  cache_ffprobe_payload(files[kFfprobeCacheCapacity], Json{{"index", kFfprobeCacheCapacity}});

  EXPECT_FALSE(cached_ffprobe_payload(files[1]).has_value());
  EXPECT_TRUE(cached_ffprobe_payload(files[0]).has_value());
  EXPECT_TRUE(cached_ffprobe_payload(files[2]).has_value());
  EXPECT_TRUE(cached_ffprobe_payload(files[kFfprobeCacheCapacity]).has_value());
}

}  // namespace
}  // namespace vosketra::media_probe
