#include "capture/post_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/numbers.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::post_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small generated recordings, made once: 2 s with sound, 2 s without, sound only.
class PostProcessTest : public ::testing::Test {
 protected:
  // Must finish before any test copies a file. The sine source has one channel, so "-ac 2" is what
  // makes the stereo sound that the probe checks expect.
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    make_media("good.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v",
                            "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac", "2"});
    make_media("silent.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "2",
                              "-c:v", "libx264", "-preset", "ultrafast"});
    make_media("sound_only.mkv",
               {"-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:a", "aac"});
    // The first 300 bytes make a file that is not empty but has lost nearly all of its recording,
    // unlike the zero-byte case.
    const std::string good = testing::read_file(media_->path() / "good.mkv");
    testing::write_file(media_->path() / "truncated.mkv", good.substr(0, 300));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // The list may hold codec options as well as inputs. The output path is appended last, where
  // ffmpeg expects it, and its extension selects the container.
  static void make_media(const std::string& name, std::vector<std::string> inputs) {
    std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.push_back((media_->path() / name).string());
    media_probe::run_captured_command<PostProcessError>(arguments, "生成测试素材", 60s);
  }

  // Copies a generated recording into the session as segments/<segment>.
  fs::path add_segment(const std::string& source, const std::string& segment) {
    const fs::path target = session.path() / "segments" / segment;
    fs::create_directories(target.parent_path());
    // An empty source name asks for a segment of zero bytes.
    if (source.empty()) {
      testing::write_file(target, "");
    } else {
      // Without an overwrite option copy_file fails if the target exists, so a test must use each
      // segment name once.
      fs::copy_file(media_->path() / source, target);
    }
    return target;
  }

  // Returns the error message, or "succeeded", which matches no expected message and so shows up
  // plainly in a failed comparison. Other exception types are not caught here and fail the test.
  std::string failure_of(const fs::path& segment) {
    try {
      process_segment(segment, session.path(), logger, {}, time);
    } catch (const PostProcessError& error) {
      return error.what();
    }
    return "succeeded";
  }

  // Asks ffprobe directly, so the output files are judged independently of the info record. Only
  // the first stream is returned, which is enough for a sound file or a picture.
  static Json probe_file(const fs::path& file) {
    const auto result = media_probe::run_captured_command<PostProcessError>(
        {"ffprobe", "-v", "error", "-show_streams", "-of", "json", file.string()}, "检查", 30s);
    return media_probe::decode_ffprobe_json<PostProcessError>(result)["streams"][0];
  }

  static testing::TempDir* media_;
  // The framework builds a new fixture object for each test, so the session folder, clock and log
  // start fresh.
  testing::TempDir session;
  // This second count is 2023-11-14 22:13:20 UTC, the base of the timestamps expected below.
  testing::ScriptedTime time{1'700'000'000s};
  // The first half is the logger handed to the code, the second collects what it writes.
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testing::CapturedLog>> log =
      testing::CapturedLog::make();
  // Initialised from log, so it has to be declared after it.
  logging::Logger logger = log.first;
};

testing::TempDir* PostProcessTest::media_ = nullptr;

TEST_F(PostProcessTest, PreparesAGoodSegment) {
  const fs::path segment = add_segment("good.mkv", "segment_0001.mkv");
  const Json info = process_segment(segment, session.path(), logger, {}, time);
  const fs::path folder = session.path() / "processed" / "segment_0001";

  // The returned value and the saved record must be the same document.
  EXPECT_EQ(json_text::read_file(folder / "info.json"), info);
  // The keys are compared in order. Since "schema_version" comes before "error", this also relies
  // on a Json type that keeps insertion order instead of sorting.
  std::vector<std::string> keys;
  for (const auto& item : info.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "source", "started_at",
                                            "started_at_utc", "ended_at", "ended_at_utc", "probe",
                                            "outputs", "error"}));
  EXPECT_EQ(info["status"], "completed");
  EXPECT_EQ(info["error"], nullptr);
  EXPECT_EQ(info["source"], (Json{{"name", "segment_0001.mkv"},
                                  {"relative_path", "segments/segment_0001.mkv"},
                                  {"absolute_path", segment.string()}}));
  EXPECT_EQ(info["started_at_utc"], "2023-11-14T22:13:20+00:00");
  // Local time depends on the machine's time zone, so the expected text is computed and not
  // written out.
  EXPECT_EQ(info["ended_at"], time_text::local_iso(time.now()));

  const Json& probe = info["probe"];
  EXPECT_EQ(probe["file"]["name"], "segment_0001.mkv");
  EXPECT_EQ(probe["file"]["size_bytes"], fs::file_size(segment));
  // Encoders work in whole frames, so the length may differ slightly from 2 s.
  EXPECT_NEAR(probe["file"]["duration_seconds"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(probe["file"]["format_name"], "matroska,webm");
  // Comparing the text fixes the key order and the number form too: the frame rate has to read
  // 10.0, not 10.
  EXPECT_EQ(
      json_text::dump_compact(probe["video"]),
      R"({"codec":"h264","width":160,"height":120,"fps":10.0,"bitrate":0,"pixel_format":"yuv420p"})");
  EXPECT_EQ(probe["audio"]["codec"], "aac");
  EXPECT_EQ(probe["audio"]["sample_rate"], 44100);
  EXPECT_EQ(probe["audio"]["channels"], 2);
  EXPECT_EQ(probe["audio"]["channel_layout"], "stereo");
  EXPECT_EQ(probe["has_audio"], true);

  EXPECT_EQ(info["outputs"],
            (Json{{"audio", "audio.wav"},
                  {"thumbnail", "thumbnail.jpg"},
                  {"audio_size_bytes", fs::file_size(folder / "audio.wav")},
                  {"thumbnail_size_bytes", fs::file_size(folder / "thumbnail.jpg")}}));
  // The source is 44.1 kHz stereo AAC, so these values prove a real conversion to 16-bit mono at
  // 16 kHz.
  const Json audio = probe_file(folder / "audio.wav");
  EXPECT_EQ(audio["codec_name"], "pcm_s16le");
  // ffprobe gives the sample rate as text but the channel count as a number, while the info record
  // above holds both as numbers.
  EXPECT_EQ(audio["sample_rate"], "16000");
  EXPECT_EQ(audio["channels"], 1);
  const Json thumbnail = probe_file(folder / "thumbnail.jpg");
  EXPECT_EQ(thumbnail["codec_name"], "mjpeg");
  EXPECT_EQ(thumbnail["pix_fmt"], "yuvj420p");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"audio.wav", "info.json", "thumbnail.jpg"}))
      << "no temporary file stays behind";

  const auto records = log.second->records();
  // Stops the test on a wrong count, as the next lines index the records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].second, "开始后处理：segment_0001.mkv");
  EXPECT_EQ(records[1].second,
            "后处理完成：segment_0001.mkv | " +
                numbers::fixed_text(probe["file"]["duration_seconds"].get<double>(), 3) + "秒");
}

// A failed segment still gets an info record, with the thrown message as its error. The silent
// recording keeps its probe because it fails only at the audio check; the one without video fails
// before a probe is recorded.
TEST_F(PostProcessTest, BrokenSegmentsFailWithTheirRecordKept) {
  struct Case {
    std::string source;
    std::string message;  // empty: any media check failure
    bool probe_kept;
  } cases[] = {
      {"silent.mkv", "录制分段没有音频轨道，无法进入Whisper转写", true},
      {"sound_only.mkv", "录制分段中没有视频轨道", false},
      {"", "录制分段是空文件：", false},
      {"truncated.mkv", "", false},
  };
  int number = 0;
  for (const auto& item : cases) {
    const std::string name = "segment_000" + std::to_string(++number) + ".mkv";
    const fs::path segment = add_segment(item.source, name);
    const std::string message = failure_of(segment);
    if (item.source.empty()) {
      // This message ends with the segment's path, which is known only here.
      EXPECT_EQ(message, item.message + segment.string());
    } else if (item.message.empty()) {
      // Where a cut file fails depends on what ffprobe makes of it: either the check itself fails,
      // or it finds no video track.
      EXPECT_TRUE(message.starts_with("媒体检测失败") || message == "录制分段中没有视频轨道")
          << message;
    } else {
      EXPECT_EQ(message, item.message);
    }
    const fs::path folder = session.path() / "processed" / segment.stem();
    const Json info = json_text::read_file(folder / "info.json");
    EXPECT_EQ(info["status"], "failed") << name;
    EXPECT_EQ(info["error"], message) << name;
    EXPECT_EQ(info["ended_at_utc"], "2023-11-14T22:13:20+00:00") << name;
    // Before a probe exists the field holds something other than an object.
    EXPECT_EQ(info["probe"].is_object(), item.probe_kept) << name;
    EXPECT_FALSE(fs::exists(folder / "audio.wav")) << name;
    EXPECT_FALSE(fs::exists(folder / "thumbnail.jpg")) << name;
  }
  EXPECT_EQ(failure_of(session.path() / "segments" / "missing.mkv"),
            "录制分段不存在：" + (session.path() / "segments" / "missing.mkv").string());
  // The recording itself is good; only its place outside the session folder makes it fail.
  testing::TempDir elsewhere;
  fs::copy_file(media_->path() / "good.mkv", elsewhere / "segment_0009.mkv");
  EXPECT_EQ(failure_of(elsewhere / "segment_0009.mkv"), "录制分段不属于指定会话目录");
}

TEST_F(PostProcessTest, ReusesFinishedWorkUnlessForced) {
  const fs::path segment = add_segment("good.mkv", "segment_0001.mkv");
  const Json first = process_segment(segment, session.path(), logger, {}, time);
  // A repeated run would now record a start 60 s later, so equality with the first result proves
  // reuse.
  time.sleep_for(60s);
  {
    // Nothing may start: with an empty search path any program run would fail.
    testing::TempDir empty;
    testing::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(process_segment(segment, session.path(), logger, {}, time), first);
  }
  EXPECT_EQ(log.second->records().back().second, "跳过已完成分段：segment_0001.mkv");

  // The search path is needed again here, which is why the empty one was confined to the block
  // above. The start moves from 22:13:20 to 22:14:20.
  const Json forced = process_segment(segment, session.path(), logger, {.force = true}, time);
  EXPECT_EQ(forced["status"], "completed");
  EXPECT_EQ(forced["started_at_utc"], "2023-11-14T22:14:20+00:00");

  // A record that is not completed, or a missing output, means the work is done again.
  fs::remove(session.path() / "processed" / "segment_0001" / "thumbnail.jpg");
  // Another minute gives 22:15:20, so the expected start can only come from a new run.
  time.sleep_for(60s);
  EXPECT_EQ(process_segment(segment, session.path(), logger, {}, time)["started_at_utc"],
            "2023-11-14T22:15:20+00:00");
}

// ffprobe stand-ins on the search path: one that prints nothing, one that fails.
TEST_F(PostProcessTest, AnUndecodableProbeIsRepeatedOnceAFailingOneNever) {
  testing::TempDir bin;
  const fs::path count = bin / "runs";
  // Writes an executable script that adds a line to the count file at each run, then does what the
  // body says. Removing the count file makes every install start from zero.
  const auto install = [&](const std::string& body) {
    testing::write_file(bin / "ffprobe",
                        "#!/bin/sh\necho run >> '" + count.string() + "'\n" + body);
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    fs::remove(count);
  };
  // Copied into a string before the variable changes, since the pointer from getenv may not
  // outlive that. The old path stays behind the new folder, so other programs are still found.
  const std::string old_path = std::getenv("PATH");
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + old_path);

  // The run succeeds but prints nothing, so decoding fails and the probe is repeated: two lines in
  // the count file, and one retry named in the message.
  install("exit 0\n");
  const fs::path first = add_segment("good.mkv", "segment_0001.mkv");
  EXPECT_EQ(failure_of(first),
            "媒体检测失败：FFprobe输出为空或类型无效（stdout=str，bytes=0，executable=" +
                (bin / "ffprobe").string() + "）；stderr：无（FFprobe本阶段已有限重试1次）");
  EXPECT_EQ(testing::read_lines(count).size(), 2u);

  // A non-zero exit code fails in the run itself and is not repeated, so one line is counted.
  install("echo 'moov atom not found' >&2\nexit 1\n");
  const fs::path second = add_segment("good.mkv", "segment_0002.mkv");
  EXPECT_EQ(failure_of(second), "媒体检测失败，返回码1：moov atom not found");
  EXPECT_EQ(testing::read_lines(count).size(), 1u);
}

TEST_F(PostProcessTest, ASessionGoesOnPastABadSegment) {
  add_segment("good.mkv", "segment_0001.mkv");
  add_segment("silent.mkv", "segment_0002.mkv");
  add_segment("good.mkv", "segment_0003.mkv");
  add_segment("", "segment_0004.mkv");  // still empty: not a segment yet
  // A good recording, but not named like a segment. Of the five files, three are left to count.
  add_segment("good.mkv", "notes.mkv");
  const Json manifest = process_session(session.path(), logger, {}, time);
  const fs::path processed = session.path() / "processed";

  EXPECT_EQ(json_text::read_file(processed / "manifest.json"), manifest);
  EXPECT_EQ(manifest["status"], "completed_with_errors");
  EXPECT_EQ(manifest["session_dir"], session.path().string());
  EXPECT_EQ(manifest["total_segments"], 3);
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_EQ(manifest["failed_segments"], 1);
  // A completed entry carries the path of its info record, a failed one its error. The paths are
  // pasted in unescaped, which works as long as they hold no quotes or backslashes.
  EXPECT_EQ(
      json_text::dump_compact(manifest["results"]),
      R"([{"segment":"segment_0001.mkv","status":"completed","info":")" +
          (processed / "segment_0001" / "info.json").string() +
          R"("},{"segment":"segment_0002.mkv","status":"failed","error":"录制分段没有音频轨道，无法进入Whisper转写"},)"
          R"({"segment":"segment_0003.mkv","status":"completed","info":")" +
          (processed / "segment_0003" / "info.json").string() + R"("}])");
  // The third segment comes after the failing one, so its output shows that the loop went on.
  EXPECT_TRUE(fs::exists(processed / "segment_0003" / "audio.wav"));

  std::vector<std::string> lines;
  for (const auto& record : log.second->records()) {
    lines.push_back(record.second);
  }
  const std::string rule(55, '=');
  EXPECT_EQ(lines.front(), rule);
  EXPECT_EQ(lines[1], "开始处理会话：" + session.path().string());
  EXPECT_EQ(lines[2], "录制分段：3个");
  // Searched for instead of indexed, because its position depends on how many lines the other
  // segments log.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "分段处理失败：segment_0002.mkv | 录制分段没有音频轨道，无法进入Whisper转写"),
            lines.end());
  // The closing lines are counted from the end for the same reason.
  EXPECT_EQ(lines[lines.size() - 3], "会话后处理结束：成功2，失败1");
  EXPECT_EQ(lines[lines.size() - 2], "处理清单：" + (processed / "manifest.json").string());
  EXPECT_EQ(lines.back(), rule);
}

TEST_F(PostProcessTest, SessionFoldersAndStandardLayout) {
  // Both returns build a std::string because a lambda without a declared return type needs the
  // same type from each.
  const auto failure = [](const fs::path& folder) {
    try {
      find_session_segments(folder);
    } catch (const PostProcessError& error) {
      return std::string(error.what());
    }
    return std::string("found");
  };
  EXPECT_EQ(failure(session / "nope"), "会话目录不存在：" + (session / "nope").string());
  EXPECT_EQ(failure(session.path()),
            "会话中不存在 segments 目录：" + (session / "segments").string());
  // Creates the segments folder along with an empty file, so the search gets past the folder check
  // and fails on finding nothing usable.
  add_segment("", "segment_0001.mkv");
  EXPECT_EQ(failure(session.path()), "会话中没有可处理的MKV分段");

  // The session is the folder above segments/, even though this segment is empty.
  EXPECT_EQ(infer_session_directory(session / "segments" / "segment_0001.mkv"), session.path());
  try {
    infer_session_directory(session / "segment_0001.mkv");
    ADD_FAILURE() << "a segment outside segments/ has no session";
  } catch (const PostProcessError& error) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(error.what(), "分段不在标准 segments 目录中，请使用 --session 指定会话目录");
  }
}

}  // namespace
}  // namespace vosketra::post_process
