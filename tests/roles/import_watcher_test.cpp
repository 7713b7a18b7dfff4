/*
 * Exercises the import of dropped video files, from the first sighting in a folder to a finished
 * session or a clean failure. The suite generates its media once with ffmpeg; a test copies a file
 * into place and usually calls scan_once with invented time points, so stability and retry delays
 * pass without waiting. Results are checked through the pairs given to the callback, the captured
 * log, the health snapshot and the files on disk. Some tests skip the scan and call import_file or
 * roll_back_import directly, and the real thread runs only where start() is called.
 */
#include "roles/import_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capture/media_probe.hpp"
#include "config/utils.hpp"
#include "support/captured_log.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::import_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;

// Generated recordings, made once: 16 s with sound as MP4, MKV and TS, 16 s without sound,
// 2 s with sound.
class ImportWatcherTest : public testing::DataRootTest {
 protected:
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10"};
    const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=frequency=440"};
    const std::vector<std::string> codecs = {"-c:v",      "libx264", "-preset",
                                             "ultrafast", "-c:a",    "aac"};
    // Each entry is file name, length in seconds and whether it has sound. ffmpeg picks the
    // container from the name's extension.
    for (const auto& [name, seconds, with_sound] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"good.mp4", "16", true},
                                                                 {"good.mkv", "16", true},
                                                                 {"good.ts", "16", true},
                                                                 {"silent.mp4", "16", false},
                                                                 {"short.mp4", "2", true}}) {
      std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
      arguments.insert(arguments.end(), picture.begin(), picture.end());
      if (with_sound) {
        arguments.insert(arguments.end(), sound.begin(), sound.end());
      }
      // Placed after the inputs, -t limits the output. The generated picture and tone have no end
      // of their own, so this is what stops ffmpeg.
      arguments.insert(arguments.end(), {"-t", seconds});
      // The last two of the six codec arguments choose the audio encoder. Silent media drops them
      // and keeps the first four.
      arguments.insert(arguments.end(), codecs.begin(), codecs.end() - (with_sound ? 0 : 2));
      arguments.push_back((media_->path() / name).string());
      media_probe::run_captured_command<ManualImportError>(arguments, "生成测试素材", 60s);
    }
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    DataRootTest::SetUp();
    config_ = testing::valid_config();
    std::tie(logger_, log_) = CapturedLog::make();
    // The callback records each segment with its session folder and returns true, so a test can
    // see exactly what was handed over.
    watcher_ = std::make_unique<ManualImportWatcher>(
        config_, logger_, [this](const fs::path& segment, const fs::path& session) {
          handed_over_.emplace_back(segment, session);
          return true;
        });
    fs::create_directories(watcher_->import_folder());
  }

  fs::path recordings() const { return root_.path() / "Recordings"; }

  // copy_file throws if the target already exists, so a test that drops files repeatedly needs a
  // new name or must remove the old file first.
  fs::path drop(const std::string& media, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(media_->path() / media, target);
    return target;
  }

  // Scans at t0 (observed) and once the stable time has passed.
  int scan_until_stable() {
    // This first result is dropped on purpose: the scan only starts the file's stable time, and
    // the count that matters comes from the second one.
    watcher_->scan_once(t0_);
    return watcher_->scan_once(t0_ + 8s);
  }

  // Compares whole messages at any level, over everything logged since SetUp.
  bool logged(const std::string& text) {
    for (const auto& [level, message] : log_->records()) {
      if (message == text) {
        return true;
      }
    }
    return false;
  }

  static inline testing::TempDir* media_ = nullptr;
  Json config_;
  logging::Logger logger_;
  std::shared_ptr<CapturedLog> log_;
  std::vector<std::pair<fs::path, fs::path>> handed_over_;
  // Declared after handed_over_ and thus destroyed before it, because the watcher's callback
  // writes to that vector.
  std::unique_ptr<ManualImportWatcher> watcher_;
  // A fixed starting point. Tests add seconds to it instead of sleeping, which makes the limits
  // exact.
  const std::chrono::steady_clock::time_point t0_{std::chrono::hours(1)};
};

// A file in place of the import folder costs the imports alone: the watcher says which folder
// cannot be used, keeps running, and still takes files dropped into the recordings folder.
TEST_F(ImportWatcherTest, AFileInPlaceOfTheImportFolderIsNamedAndStopsOnlyTheImports) {
  // SetUp has already created the folder, so it must go before a plain file can take its path.
  fs::remove_all(watcher_->import_folder());
  testing::write_file(watcher_->import_folder(), "not a folder");
  watcher_->start();
  // Read with no wait after start(), so the error has to be recorded by the time start() returns.
  const Json health = watcher_->health_snapshot();
  watcher_->stop();
  EXPECT_EQ(health["last_error"],
            "录播导入文件夹无法使用（该位置不是文件夹或无法创建），手动导入已暂停；录制不受影响");
  EXPECT_TRUE(logged(health["last_error"].get<std::string>()));
  // The thread is stopped by now, so the scans that follow are driven by hand and their count is
  // exact.
  drop("good.mkv", recordings() / "dropped.mkv");
  EXPECT_EQ(scan_until_stable(), 1);
}

TEST_F(ImportWatcherTest, DroppedFilesBecomeImportedSessions) {
  struct Case {
    std::string media;
    std::string dropped_name;
    bool in_recordings_folder;
  };
  const std::vector<Case> cases = {
      {"good.mp4", "直播回放.mp4", false},
      {"good.ts", "clip.ts", true},
      {"good.mkv", "UPPER.MKV", false},
  };
  for (const Case& test_case : cases) {
    // The same watcher serves all cases; without clearing, the size check below would count
    // earlier hand-overs too.
    handed_over_.clear();
    const fs::path source =
        drop(test_case.media,
             (test_case.in_recordings_folder ? recordings() : watcher_->import_folder()) /
                 test_case.dropped_name);
    // The inode has to be taken now, because the source path is gone after the import.
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);

    EXPECT_EQ(watcher_->scan_once(t0_), 0);
    EXPECT_EQ(watcher_->scan_once(t0_ + 7s), 0);  // not yet stable
    EXPECT_EQ(watcher_->scan_once(t0_ + 8s), 1) << test_case.dropped_name;

    ASSERT_EQ(handed_over_.size(), 1u);
    const auto& [segment, session] = handed_over_.front();
    // The segment is an MKV under the same name whatever container was dropped.
    EXPECT_EQ(segment, session / "segments" / "segment_0001.mkv");
    EXPECT_EQ(session.parent_path().parent_path().filename(), "手动导入");
    EXPECT_FALSE(fs::exists(source));
    // This file is already MKV, so it can be renamed into place. An unchanged inode proves it is
    // the same file on disk, with no second copy written.
    if (test_case.dropped_name == "UPPER.MKV") {
      struct stat after {};
      ASSERT_EQ(::stat(segment.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
    }
    const Json record = utils::read_json(session / "session.json");
    EXPECT_EQ(record["session_id"], session.filename().string());
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["anchor"]["room_id"], "manual-import");
    EXPECT_EQ(record["anchor"]["name"], "手动导入");
    EXPECT_EQ(record["stop_reason"], "manual_import_completed");
    EXPECT_EQ(record["recording"]["origin"], "manual_import");
    EXPECT_EQ(record["recording"]["original_filename"], test_case.dropped_name);
    // Length and picture size are those of the generated media: 16 seconds at 160x120.
    EXPECT_EQ(record["recording"]["segment_seconds"], 16);
    EXPECT_EQ(record["stream"]["source_quality"], "160x120");
    EXPECT_EQ(record["stream"]["has_audio"], true);
    EXPECT_EQ(record["segments"].size(), 1u);
    EXPECT_TRUE(logged("录播文件已导入；确认头中尾样片后才会进入字幕识别：" +
                       test_case.dropped_name + " → " + session.filename().string()));
    EXPECT_FALSE(fs::exists(session / "segments" / ".segment_0001.importing.mkv"));
  }
  // The total covers all three cases, since they share one watcher.
  EXPECT_EQ(watcher_->health_snapshot()["imported_count"], 3);
}

TEST_F(ImportWatcherTest, HiddenNestedAndForeignFilesAreIgnored) {
  // The content is a valid recording each time, so only the name or the place can be the reason
  // for ignoring it: a leading dot, a subfolder, a foreign extension.
  drop("good.mp4", watcher_->import_folder() / ".hidden.mp4");
  drop("good.mp4", watcher_->import_folder() / "nested" / "inner.mp4");
  drop("good.mp4", watcher_->import_folder() / "notes.txt");
  EXPECT_EQ(scan_until_stable(), 0);
  // Zero observed files shows that they are not tracked at all, rather than tracked and still
  // waiting.
  EXPECT_EQ(watcher_->health_snapshot()["observed_files"], 0);
  EXPECT_TRUE(handed_over_.empty());
}

TEST_F(ImportWatcherTest, UnusableFilesFailAndAreRetriedAfterAMinute) {
  struct Case {
    std::string media;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short.mp4", "视频时长不足15秒"},
      {"silent.mp4", "视频没有音频轨道，无法识别字幕"},
  };
  // Runs across both cases because the watcher's count does: 1 and 2 for the short file, 3 and 4
  // for the silent one.
  int failures = 0;
  for (const Case& test_case : cases) {
    const fs::path source = drop(test_case.media, watcher_->import_folder() / test_case.media);
    EXPECT_EQ(scan_until_stable(), 0);
    ++failures;
    EXPECT_TRUE(logged("导入录播文件失败：" + test_case.media + " | " + test_case.error));
    Json health = watcher_->health_snapshot();
    EXPECT_EQ(health["failed_count"], failures);
    EXPECT_EQ(health["last_error"], test_case.error);
    // The import failed at t0 + 8 s, so 67 s is 59 s later and still too early, while 68 s
    // completes the minute and triggers the second attempt.
    EXPECT_EQ(watcher_->scan_once(t0_ + 67s), 0);
    EXPECT_EQ(watcher_->health_snapshot()["failed_count"], failures);  // waiting for its retry
    EXPECT_EQ(watcher_->scan_once(t0_ + 68s), 0);
    ++failures;
    EXPECT_EQ(watcher_->health_snapshot()["failed_count"], failures);
    EXPECT_TRUE(fs::exists(source));
    // Left in place, this file would be scanned again during the next case and could add to the
    // failure count.
    fs::remove(source);
  }
  EXPECT_FALSE(fs::exists(recordings() / "手动导入"));
  EXPECT_TRUE(handed_over_.empty());
}

TEST_F(ImportWatcherTest, AFailedRemuxLeavesNoSessionAndNoTemporaryFile) {
  const fs::path source = watcher_->import_folder() / "broken.mp4";
  const std::string good = testing::read_file(media_->path() / "good.mp4");
  // Probes as a video of 16 s, but its media data is gone.
  std::string broken = good;
  std::fill(broken.begin() + broken.size() / 4, broken.end(), '\0');
  testing::write_file(source, broken);
  try {
    watcher_->import_file(source);
  } catch (const ManualImportError&) {
  }
  EXPECT_TRUE(fs::exists(source));
  std::error_code error;
  // With the error code, a missing folder yields an empty loop instead of an exception. No folder
  // at all passes, and so do bare directories, but a leftover file of any kind fails.
  for (const auto& entry : fs::recursive_directory_iterator(recordings() / "手动导入", error)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(ImportWatcherTest, AFailedRemuxSaysSoOnceWithFfmpegsOwnWords) {
  // The cases show where the text comes from: stderr, else stdout, else a fixed phrase saying
  // there was no error message.
  const std::pair<std::string, std::string> cases[] = {
      {"echo 'moov atom damaged' >&2; exit 1", "重新封装视频失败：moov atom damaged"},
      {"echo 'only on stdout'; exit 1", "重新封装视频失败：only on stdout"},
      {"exit 3", "重新封装视频失败：没有错误信息"}};
  int index = 0;
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    const testing::FakePrograms programs;  // ffprobe stays the real one
    programs.add("ffmpeg", "#!/bin/sh\n" + script + "\n");
    // A failed import keeps its source, so each round needs its own file name.
    const fs::path source =
        drop("good.mp4", watcher_->import_folder() / ("remux_" + std::to_string(index++) + ".mp4"));
    // Stays empty if nothing is thrown, and the check of its ending then fails.
    std::string message;
    try {
      watcher_->import_file(source);
    } catch (const ManualImportError& error) {
      message = error.what();
    }
    // The import stage names itself first; the remux's own text follows, its prefix once.
    EXPECT_TRUE(message.ends_with(expected)) << message;
    // Equal first and last positions mean the prefix occurs once; the check above has already
    // shown that it is there.
    EXPECT_EQ(message.find("重新封装视频失败"), message.rfind("重新封装视频失败")) << message;
    EXPECT_TRUE(fs::exists(source));
  }
}

TEST_F(ImportWatcherTest, RollbackNeverLosesTheOnlyCopy) {
  // Both rounds start as if the recording had already been moved: it exists only at the target.
  // The second round also puts a different file at the original path, which the rollback must not
  // overwrite.
  for (const bool source_place_taken : {false, true}) {
    testing::TempDir folder;
    const fs::path source = folder / "import.mkv";
    const fs::path session = folder / "session";
    const fs::path target = session / "segments" / "segment_0001.mkv";
    fs::create_directories(target.parent_path());
    testing::write_file(target, "recording");
    if (source_place_taken) {
      testing::write_file(source, "another file");
    }
    roll_back_import(source, target, session, true, logger_);
    if (source_place_taken) {
      // With the old place taken, both files keep their content and the log tells the user where
      // the recording remains.
      EXPECT_EQ(testing::read_file(target), "recording");
      EXPECT_EQ(testing::read_file(source), "another file");
      EXPECT_TRUE(logged("导入回滚失败，原位置已有文件，录播文件保留在：" + target.string()));
    } else {
      // The recording is back at its source, and only then may the session folder be gone.
      EXPECT_EQ(testing::read_file(source), "recording");
      EXPECT_FALSE(fs::exists(session));
    }
  }
}

TEST_F(ImportWatcherTest, TheThreadStartsAndStops) {
  watcher_->start();
  EXPECT_TRUE(logged("录播文件自动导入已启动：" + watcher_->import_folder().string()));
  EXPECT_EQ(watcher_->health_snapshot()["running"], true);
  EXPECT_EQ(watcher_->health_snapshot()["folder"], watcher_->import_folder().string());
  watcher_->stop();
  // Read straight after stop(), so the running flag must be cleared before stop() returns.
  EXPECT_EQ(watcher_->health_snapshot()["running"], false);
}

}  // namespace
}  // namespace vosketra::import_watcher
