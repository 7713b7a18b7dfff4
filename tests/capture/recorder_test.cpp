/*
 * Exercises the recorder from its pure helpers up to whole recordings: session folders, the FFmpeg
 * command line, masking of stream addresses, closing of sessions left open, and how a recording
 * ends. The fixture tests run the real FFmpeg against a local fake site, while later tests put a
 * shell script named ffmpeg on PATH to control exactly when segments appear and when the process
 * exits. Most of them follow one path: record_stream polls its stop callback, hands finished
 * segments to a callback and leaves session.json behind, which is then compared with the returned
 * result. Scripts and callbacks synchronise through small marker files, so the order of steps does
 * not rest on timing alone.
 */
#include "capture/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/product_classifier_lock.hpp"
#include "capture/product_filter.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_reply.hpp"
#include "support/file_size_limit.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::recorder {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::FakeLiveSite;
using testing::FakeMediaSpec;
using testing::LocalSiteEnv;
using testing::TempDir;

// Tests append this as the query of a stream address; secret_anywhere then looks for it in the
// logs and the session's files.
constexpr std::string_view kSecret = "sign=topsecret42";

// The limits are small so that a few seconds of media exercise them: 2 s segments, a 1 s minimum
// for processing, and a short side of 100, which the 180-line test stream passes. The free-space
// limit is tiny so that the disk check stays quiet unless a test raises it. The slash in the
// anchor name must survive in the record although it cannot be part of a folder name.
Json recorder_config(const TempDir& root) {
  Json paths = Json::object();
  for (const char* key : {"recordings", "outputs", "logs", "runtime", "exports", "cache"}) {
    paths[key] = (root / key).string();
  }
  return Json{
      {"anchor", {{"name", "测试/主播"}, {"room_id", "9001"}, {"desired_products", {"a"}}}},
      {"paths", paths},
      {"monitor", {{"request_timeout_seconds", 5}}},
      {"stream",
       {{"max_probe_candidates", 8}, {"probe_timeout_seconds", 15}, {"minimum_short_side", 100}}},
      {"recording",
       {{"segment_seconds", 2},
        {"container", "mkv"},
        {"minimum_process_segment_seconds", 1},
        {"recheck_best_stream_after_segment", false}}},
      {"automation", {{"segment_poll_seconds", 1}}},
      {"storage", {{"critical_free_gb", 0.01}, {"recording_check_seconds", 10}}}};
}

// A record as the stream probe would deliver it. The sides are sorted, so 320 by 180 gives a short
// side of 180 and a long side of 320 whichever way the picture is turned. The verified flag
// matters: without it the recorder refuses the stream.
Json stream_record(const std::string& url, int width = 320, int height = 180) {
  return Json{{"url", url},
              {"masked_url", mask_stream_url(url)},
              {"verified", true},
              {"width", width},
              {"height", height},
              {"short_side", std::min(width, height)},
              {"long_side", std::max(width, height)},
              {"fps", 25.0},
              {"bitrate", 0},
              {"codec", "h264"},
              {"has_audio", true},
              {"quality", "180P"}};
}

// Every text under `folder` and every log record, searched for the signed query.
bool secret_anywhere(const fs::path& folder, const std::vector<CapturedLog::Record>& records) {
  for (const auto& [level, message] : records) {
    if (message.find(kSecret) != std::string::npos) {
      return true;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Media files are left out because the search is for text; session.json and the other files
    // beside them are read in full.
    if (entry.is_regular_file() && entry.path().extension() != ".mkv" &&
        testing::read_file(entry.path()).find(kSecret) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Only the message is searched, not the level, and a fragment is enough, so callers need not know
// the rest of the line.
bool logged(const std::vector<CapturedLog::Record>& records, std::string_view fragment) {
  return std::any_of(records.begin(), records.end(), [&](const CapturedLog::Record& record) {
    return record.second.find(fragment) != std::string::npos;
  });
}

// A plain-text answer with the given status.
testing::FakeReply plain_reply(int status, std::string body) {
  return testing::status_reply(status, std::move(body), "text/plain");
}

// ---- Pure pieces ------------------------------------------------------------------------

TEST(SessionDirectory, SameMicrosecondGetsCounterAndSafeAnchorName) {
  TempDir root;
  // One time point serves both calls, which forces the name collision that the counter has to
  // resolve.
  const auto when = std::chrono::system_clock::now();
  const auto first = create_unique_session_directory(root.path(), "a/b", when);
  const auto second = create_unique_session_directory(root.path(), "a/b", when);
  EXPECT_EQ(second.session_id, first.session_id + "_001");
  // Only the length is compared, so the sample's digits are irrelevant: 26 characters, the last
  // six of them the microseconds.
  EXPECT_EQ(first.session_id.size(), std::string("2026-12-14_21-54-33_123456").size());
  // The layout is anchor folder, then day, then session, so two steps up from the session is the
  // anchor folder, named by safe_filename because of the slash.
  EXPECT_EQ(first.session_dir.parent_path().parent_path(), root / utils::safe_filename("a/b"));
  EXPECT_TRUE(fs::is_directory(second.segments_dir));
  EXPECT_EQ(second.segments_dir, second.session_dir / "segments");
}

TEST(FfmpegCommand, HttpAddressesGetTimeoutAndHeadersAndDurationIsChecked) {
  // The upper-case scheme shows that an address is recognised as HTTP whatever its case, while it
  // is passed on to FFmpeg unchanged.
  const auto http = build_ffmpeg_command("HTTPS://h/x.flv?sign=1", "/s/segment_%04d.mkv", 1800, 60);
  const std::vector<std::string> tail = {"-i",
                                         "HTTPS://h/x.flv?sign=1",
                                         "-map",
                                         "0:v:0",
                                         "-map",
                                         "0:a:0?",
                                         "-map_metadata",
                                         "-1",
                                         "-c",
                                         "copy",
                                         "-t",
                                         "60",
                                         "-f",
                                         "segment",
                                         "-segment_time",
                                         "1800",
                                         "-segment_start_number",
                                         "1",
                                         "-reset_timestamps",
                                         "1",
                                         "-avoid_negative_ts",
                                         "make_zero",
                                         "-n",
                                         "/s/segment_%04d.mkv"};
  ASSERT_GT(http.size(), tail.size());
  // FFmpeg reads rw_timeout in microseconds, so 15000000 means 15 seconds. Start and tail are
  // compared exactly, because input options must stand before -i and output options after it; of
  // what lies between, only the presence of a user agent is checked.
  EXPECT_EQ(std::vector<std::string>(http.begin(), http.begin() + 6),
            (std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "warning",
                                      "-rw_timeout", "15000000"}));
  EXPECT_EQ(std::vector<std::string>(http.end() - tail.size(), http.end()), tail);
  EXPECT_NE(std::find(http.begin(), http.end(), "-user_agent"), http.end());

  // A local path gets no network options, and without a duration there is no -t, so the recording
  // runs until its input ends or it is stopped.
  const auto file = build_ffmpeg_command("/media/in.flv", "/s/p.mkv", 2);
  EXPECT_EQ(std::find(file.begin(), file.end(), "-rw_timeout"), file.end());
  EXPECT_EQ(std::find(file.begin(), file.end(), "-t"), file.end());
  // Zero and negative durations are refused while the command is built, before a process could be
  // started with them.
  for (std::int64_t bad : {0, -5}) {
    try {
      build_ffmpeg_command("/media/in.flv", "/s/p.mkv", 2, bad);
      FAIL() << bad;
    } catch (const RecorderError& error) {
      EXPECT_STREQ(error.what(), "max_duration_seconds 必须大于 0");
    }
  }
}

TEST(PublicStreamInfo, NeverHoldsTheFullAddress) {
  const std::string url = "https://p.example.com/live/a.flv?sign=x&expire=2";
  Json stream = stream_record(url);
  stream["quality_diagnostic"] = Json{{"selection", "best"}};
  // One field that should be published and one that should not: quality_diagnostic is carried
  // over, selection_reason is dropped.
  stream["selection_reason"] = "kept out";
  const Json info = public_stream_info(stream);
  EXPECT_EQ(info["masked_url"], "https://p.example.com/live/a.flv");
  EXPECT_FALSE(info.contains("url"));
  EXPECT_FALSE(info.contains("selection_reason"));
  EXPECT_EQ(info["quality_diagnostic"]["selection"], "best");
  // Searching the whole dump for a question mark catches a query that slipped into a field the
  // checks above do not name.
  EXPECT_EQ(info.dump().find('?'), std::string::npos);
  // In a command the argument holding the address is replaced by its masked form; the other
  // arguments and their order stay as they are.
  EXPECT_EQ(sanitized_command({"ffmpeg", "-i", url, "out"}, url),
            (std::vector<std::string>{"ffmpeg", "-i", "https://p.example.com/live/a.flv", "out"}));
  // An empty address gives no masked_url key at all, so a reader must not count on finding it.
  EXPECT_FALSE(public_stream_info(Json{{"url", ""}}).contains("masked_url"));
}

TEST(ProductFilterReading, OnlyAStoredRejectionStops) {
  // A stop needs the status "rejected" and a boolean true together. The text "true", an array in
  // place of an object, a file cut short and no file at all each let the recording go on, so a
  // damaged decision cannot end a live recording.
  struct Case {
    std::optional<std::string> file;
    bool stops;
  } cases[] = {
      {R"({"status": "rejected", "stop_requested": true})", true},
      {R"({"status": "rejected", "stop_requested": false})", false},
      {R"({"status": "rejected", "stop_requested": "true"})", false},
      {R"({"status": "matched", "stop_requested": true})", false},
      {R"({"status": "rejected", "stop_requ)", false},
      {R"(["rejected"])", false},
      {std::nullopt, false},
  };
  for (const auto& item : cases) {
    TempDir session;
    if (item.file) {
      testing::write_file(product_filter::filter_path(session.path()), *item.file);
    }
    const auto reason = product_filter::rejection_stop_reason(session.path());
    EXPECT_EQ(reason.has_value(), item.stops) << item.file.value_or("(none)");
    if (item.stops) {
      EXPECT_EQ(*reason, "product_not_requested");
    }
  }
}

TEST(StaleSessions, OwnRoomsActiveRecordsAreClosedWithTheirSegments) {
  TempDir root;
  auto make = [&](const std::string& anchor, const std::string& id, const std::string& room,
                  const std::string& status, bool segment) {
    // Sessions lie under an anchor folder and a day, the same depth at which
    // create_unique_session_directory puts them.
    const fs::path session = root / anchor / "2026-12-14" / id;
    fs::create_directories(session / "segments");
    if (segment) {
      testing::write_file(session / "segments" / "segment_0001.mkv", "data");
    }
    utils::write_json(session / "session.json", Json{{"status", status},
                                                     {"anchor", {{"room_id", room}}},
                                                     {"ended_at", nullptr},
                                                     {"segments", Json::array()},
                                                     {"error", nullptr}});
    return session;
  };
  const auto with_segment = make("甲", "s1", "77", "recording", true);
  // This one lies under another anchor name and has a padded, capitalised status. It must still be
  // found, so the room id in the record decides and the status is compared trimmed and without
  // regard to case.
  const auto without_segment = make("旧名", "s2", "77", " Reconnecting ", false);
  const auto other_room = make("乙", "s3", "78", "recording", true);
  const auto finished = make("甲", "s4", "77", "completed", true);
  // A record that does not parse must not end the scan before the sessions beside it are handled.
  testing::write_file(root / "甲" / "2026-12-14" / "broken" / "session.json", "{");

  auto [logger, sink] = CapturedLog::make();
  const StaleSessionClose result = close_stale_sessions(root.path(), "77", logger);
  EXPECT_TRUE(result.left_open.empty());
  auto closed = result.closed;
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(closed.begin(), closed.end());
  std::vector<fs::path> expected = {with_segment, without_segment};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closed, expected);

  // The record listed no segments, but one file lies on disk. The close rebuilds the list from the
  // folder and, since there is material to keep, calls the session interrupted and leaves the
  // error null.
  const Json interrupted = utils::read_json(with_segment / "session.json");
  EXPECT_EQ(interrupted["status"], "interrupted");
  EXPECT_TRUE(interrupted["ended_at"].is_string());
  EXPECT_TRUE(interrupted["ended_at_utc"].is_string());
  EXPECT_EQ(interrupted["segments"][0]["relative_path"], "segments/segment_0001.mkv");
  EXPECT_TRUE(interrupted["error"].is_null());
  // With no segment on disk nothing was recorded, so the session counts as failed and gets an
  // error text.
  const Json failed = utils::read_json(without_segment / "session.json");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["error"].is_string());
  // A session of another room and one that had already ended keep their status, although each has
  // a segment on disk.
  EXPECT_EQ(utils::read_json(other_room / "session.json")["status"], "recording");
  EXPECT_EQ(utils::read_json(finished / "session.json")["status"], "completed");
}

TEST(StaleSessions, ARecordThatCannotBeRewrittenDoesNotStopTheMonitor) {
  TempDir root;
  const fs::path session = root / "甲" / "2026-12-14" / "s1";
  fs::create_directories(session / "segments");
  utils::write_json(session / "session.json",
                    Json{{"status", "recording"}, {"anchor", {{"room_id", "77"}}}});
  // A file-size limit makes every write fail, even for root, where permissions would not.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Signal handling and resource limits belong to the whole process, so they are changed in a
  // child and the test runner keeps its own. With SIGXFSZ ignored, a write beyond the limit
  // returns an error instead of ending the process.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 8 bytes, less than a session record needs, so the rewrite
    // cannot succeed.
    const rlimit tiny{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // The child leaves through _exit on each path, so the copied TempDir is not destroyed and the
    // parent's folder survives for the checks below. Exit code 0 means the session was reported as
    // left open, 3 another result, 2 an exception.
    try {
      auto [logger, sink] = CapturedLog::make();
      const auto result = close_stale_sessions(root.path(), "77", logger);
      ::_exit(result.closed.empty() && result.left_open == std::vector<fs::path>{session} ? 0 : 3);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed rewrite must leave the old record whole and readable, so a later run can still find
  // the session and close it.
  EXPECT_EQ(utils::read_json(session / "session.json")["status"], "recording");
}

// ---- Real FFmpeg against the fake live site ---------------------------------------------

class RecordingTest : public ::testing::Test {
 protected:
  Json session_record(const RecordResult& result) const {
    return utils::read_json(result.metadata_path);
  }

  // The order of these members matters: env is built from site and config from root, and C++
  // initialises members in the order of declaration and destroys them in reverse.
  FakeLiveSite site;
  LocalSiteEnv env{site};
  TempDir root;
  Json config = recorder_config(root);
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<CapturedLog>> log =
      CapturedLog::make();
};

TEST_F(RecordingTest, StreamEndingByItselfCompletesAndHandsOverEverySegment) {
  // Five seconds cut every two give about three files. The test asks for at least two, because a
  // copied stream can only be cut at key frames and the exact number depends on where they fall.
  const std::string path = site.add_live_flv("ends", FakeMediaSpec{.seconds = 5.0});
  std::vector<std::pair<fs::path, fs::path>> handed;
  std::string stamp_while_recording;
  const RecordResult result =
      record_stream(stream_record(site.url(path) + "?" + std::string(kSecret)), config, log.first,
                    std::nullopt, [&](const fs::path& segment, const fs::path& session) {
                      handed.emplace_back(segment, session);
                      // The stamp is taken at the first hand-over. It must exist by then, and it
                      // must differ once the recording is over, which shows that the start and the
                      // end were each announced.
                      if (stamp_while_recording.empty()) {
                        stamp_while_recording = tree_changes::read_stamp(session);
                      }
                    });
  // The live and its end are announced, so the dashboard shows each at its next poll.
  EXPECT_FALSE(stamp_while_recording.empty());
  EXPECT_NE(tree_changes::read_stamp(result.session_dir), stamp_while_recording);

  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.ffmpeg_return_code, 0);
  EXPECT_FALSE(result.stop_reason);
  EXPECT_GT(result.elapsed_seconds, 0.0);
  ASSERT_GE(result.segments.size(), 2u);
  const Json record = session_record(result);
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_EQ(record["session_id"], result.session_id);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["anchor"],
            (Json{{"name", "测试/主播"}, {"room_id", "9001"}, {"desired_products", {"a"}}}));
  EXPECT_EQ(record["recording"], (Json{{"container", "mkv"},
                                       {"copy_stream", true},
                                       {"segment_seconds", 2},
                                       {"captures_local_microphone", false},
                                       {"max_duration_seconds", nullptr}}));
  EXPECT_EQ(record["paths"]["segments"], "segments");
  // The address was given with the signed query, the record holds it without.
  EXPECT_EQ(record["stream"]["masked_url"], site.url(path));
  for (const char* key :
       {"created_at", "started_at", "started_at_utc", "ended_at", "ended_at_utc"}) {
    EXPECT_TRUE(record[key].is_string()) << key;
  }
  EXPECT_TRUE(record["error"].is_null());
  // The result and the file on disk must list the same segments, so a caller may use either.
  EXPECT_EQ(record["segments"], result.segments);
  EXPECT_EQ(record["segments"][0]["name"], "segment_0001.mkv");
  // The final segment may be too short to process; every other one is handed over, once.
  EXPECT_GE(handed.size(), result.segments.size() - 1);
  EXPECT_EQ(handed.front().first.filename(), "segment_0001.mkv");
  EXPECT_EQ(handed.front().second, result.session_dir);
  EXPECT_FALSE(secret_anywhere(root.path(), log.second->records()));
}

// The caller hears when FFmpeg writes and when it has ended, and names its stop for the log: a
// pause is logged as a pause, while the record keeps its stop reason.
TEST_F(RecordingTest, PauseStopsGracefullyAndEverySegmentProbesCleanly) {
  // The stream lasts a minute, far longer than the test needs, so the recording ends because of
  // the stop and not because the input ran out.
  const std::string path = site.add_live_flv("long", FakeMediaSpec{.seconds = 60.0});
  std::atomic<int> segments_seen{0};
  std::vector<std::string> events;
  RecordingEvents told;
  // The writing and ended callbacks log into one list, which shows their order and that each came
  // exactly once. The stop words only change the text of the log line.
  told.writing = [&] { events.push_back("writing"); };
  told.ended = [&](std::string_view status) { events.push_back("ended " + std::string(status)); };
  told.stop_words = [] { return std::string("监控已暂停"); };
  const RecordResult result = record_stream(
      stream_record(site.url(path)), config, log.first, std::nullopt,
      [&](const fs::path&, const fs::path&) { ++segments_seen; },
      [&] { return segments_seen.load() >= 1; }, platform::real_clock(), platform::real_sleeper(),
      nullptr, told);

  // The stop callback turns true after the first hand-over. From then on the caller's stop is
  // recorded as installer_update, whatever words the caller chose for the log.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "writing");
  EXPECT_EQ(events[1], "ended stopped");
  EXPECT_EQ(result.status, "stopped");
  EXPECT_EQ(result.stop_reason, "installer_update");
  EXPECT_EQ(session_record(result)["stop_reason"], "installer_update");
  ASSERT_FALSE(result.segments.empty());
  for (const auto& segment : result.segments) {
    const fs::path file = result.session_dir / segment["relative_path"].get<std::string>();
    platform::SpawnOptions probe;
    probe.argv = {"ffprobe",         "-v",  "error",   "-show_entries",
                  "format=duration", "-of", "csv=p=0", file.string()};
    // Exit code 0 together with an empty error output shows that FFmpeg was allowed to finish each
    // file; a file cut off in the middle would typically make ffprobe complain or give no
    // duration.
    const auto checked = platform::run_capture(probe, std::chrono::seconds(20));
    EXPECT_EQ(checked.exit_status, 0) << file;
    EXPECT_EQ(checked.standard_error, "") << file;
    EXPECT_GT(segment_duration_seconds(file), 0.0) << file;
  }
  EXPECT_TRUE(logged(log.second->records(), "正在优雅停止录制：监控已暂停"));
}

TEST_F(RecordingTest, StopsForRejectedProductLowDiskAndBetterStream) {
  const std::string path = site.add_live_flv("base", FakeMediaSpec{.seconds = 60.0});
  const std::string better =
      site.add_live_flv("better", FakeMediaSpec{.width = 640, .height = 360, .seconds = 60.0});
  struct Case {
    std::string name;
    std::string stop_reason;
  } cases[] = {{"product", "product_not_requested"},
               {"disk", "disk_critical"},
               {"better", "higher_quality_stream_available"}};
  for (const auto& item : cases) {
    Json local = config;
    // No disk has this much free space, so the check reports a critical level as soon as it runs.
    if (item.name == "disk") {
      local["storage"]["critical_free_gb"] = 1e9;
    }
    if (item.name == "better") {
      // The live page starts without any stream. The better one is added at the first hand-over,
      // so it can only be found by the check the recorder makes after a segment.
      local["recording"]["recheck_best_stream_after_segment"] = true;
      site.set_live_page("9001", FakeLiveSite::live_page_with({}));
    }
    const RecordResult result = record_stream(
        stream_record(site.url(path)), local, log.first, std::nullopt,
        [&](const fs::path&, const fs::path& session) {
          // The decision file is written straight into the session folder, the way a separate
          // product worker would leave it. The recorder learns of the rejection only by reading
          // that file.
          if (item.name == "product") {
            utils::write_json(product_filter::filter_path(session),
                              Json{{"status", "rejected"}, {"stop_requested", true}});
          } else if (item.name == "better") {
            // The better stream appears once the recording is under way.
            site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(better)}));
          }
        });
    EXPECT_EQ(result.status, "stopped") << item.name;
    EXPECT_EQ(result.stop_reason, item.stop_reason) << item.name;
    const Json record = session_record(result);
    EXPECT_EQ(record["stop_reason"], item.stop_reason) << item.name;
    if (item.name == "better") {
      // One check is enough to end the recording, so exactly one entry is kept. It holds both
      // sides of the comparison, 640 wide against 320, so the reason for the stop can be read from
      // the record later.
      ASSERT_EQ(record["stream_checks"].size(), 1u);
      EXPECT_EQ(record["stream_checks"][0]["upgrade_available"], true);
      EXPECT_EQ(record["stream_checks"][0]["candidate"]["width"], 640);
      EXPECT_EQ(record["stream_checks"][0]["current"]["width"], 320);
    }
  }
}

TEST_F(RecordingTest, ARecordThatCannotBeWrittenEndsTheRecordingAndIsKeptForLater) {
  const std::string path = site.add_live_flv("base", FakeMediaSpec{.seconds = 60.0});
  const std::string better =
      site.add_live_flv("better", FakeMediaSpec{.width = 640, .height = 360, .seconds = 60.0});
  config["recording"]["recheck_best_stream_after_segment"] = true;
  site.set_live_page("9001", FakeLiveSite::live_page_with({}));
  // From the first segment on the disk is "full": the stream check's record write fails.
  // FFmpeg started before and keeps its own limit, so only the record fails.
  std::optional<testing::ScopedFileSizeLimit> full_disk;
  try {
    record_stream(stream_record(site.url(path)), config, log.first, std::nullopt,
                  [&](const fs::path&, const fs::path&) {
                    // Only the first hand-over changes anything. It offers the better stream, so
                    // that the recorder has a stream check to write down, and then sets a limit of
                    // 64 bytes, which the record exceeds.
                    if (!full_disk) {
                      site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(better)}));
                      full_disk.emplace(64);
                    }
                  });
    FAIL() << "the recording went on without its record";
  } catch (const SessionRecordError& error) {
    // The limit is lifted first, because the write further down has to succeed.
    full_disk.reset();
    const fs::path record_path = error.session_dir() / "session.json";
    // On disk the record still shows its last good state, so the file alone does not tell that the
    // recording ended. The final state travels in the exception, and the caller is the one who
    // must store it.
    EXPECT_EQ(utils::read_json(record_path)["status"], "recording");
    Json final_record = error.record();
    EXPECT_EQ(final_record["status"], "failed");
    EXPECT_EQ(final_record["stop_reason"], "unexpected_error");
    EXPECT_TRUE(std::string(error.what()).starts_with("写入临时文件失败")) << error.what();
    EXPECT_TRUE(final_record["error"].get<std::string>().starts_with("写入临时文件失败"));
    EXPECT_TRUE(final_record["ended_at"].is_string());
    EXPECT_TRUE(final_record["ffmpeg_return_code"].is_number_integer());  // FFmpeg has ended

    // Once the disk accepts writes again, storing the carried record closes the session and lists
    // the segments recorded up to the failure.
    write_session_record(error.session_dir(), final_record);
    const Json written = utils::read_json(record_path);
    EXPECT_EQ(written["status"], "failed");
    EXPECT_FALSE(written["segments"].empty());
  }
}

TEST_F(RecordingTest, RefusedAndFailingStreamsEndFailedWithTheirTexts) {
  site.set_reply("/gone.flv", plain_reply(404, "missing"));
  TempDir no_programs;
  struct Case {
    std::string name;
    Json stream;
    bool hide_ffmpeg;
    // The text kept in the record and the one thrown to the caller are checked apart, because they
    // differ for the unverified stream.
    std::string record_error;
    std::string raised;
  } cases[] = {
      {"empty", stream_record(""), false, "直播流地址为空", "直播流地址为空"},
      {"unverified",
       [&] {
         Json s = stream_record(site.url("/x.flv"));
         s.erase("verified");
         return s;
       }(),
       false, "拒绝录制未经验证的直播流", "拒绝录制未经 FFprobe 验证的直播流"},
      {"no ffmpeg", stream_record(site.url("/x.flv")), true, "未找到 FFmpeg", "未找到 FFmpeg"},
      {"404", stream_record(site.url("/gone.flv") + "?" + std::string(kSecret)), false,
       "FFmpeg异常退出，返回码：", "FFmpeg异常退出，返回码："},
  };
  for (const auto& item : cases) {
    // The optional holds the changed PATH for a single round of the loop; at its end the old value
    // returns, so the next case finds FFmpeg again.
    std::optional<testing::ScopedEnv> path_env;
    if (item.hide_ffmpeg) {
      path_env.emplace("PATH", no_programs.path().string());
    }
    // The recorder object is used directly because run() throws in these cases, and session_dir()
    // still leads to the record afterwards.
    StreamRecorder recorder(item.stream, config, log.first);
    try {
      recorder.run();
      FAIL() << item.name;
    } catch (const RecorderError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(item.raised)) << error.what();
    }
    // Even a stream refused before FFmpeg starts leaves a session folder whose record is closed as
    // failed, with an end time and an empty segment list.
    const Json record = utils::read_json(recorder.session_dir() / "session.json");
    EXPECT_EQ(record["status"], "failed") << item.name;
    EXPECT_TRUE(record["error"].get<std::string>().starts_with(item.record_error)) << item.name;
    EXPECT_TRUE(record["ended_at"].is_string()) << item.name;
    EXPECT_EQ(record["segments"], Json::array()) << item.name;
    // Only the 404 case got as far as starting FFmpeg, so it has a start time and a return code.
    // In the other cases both the return code and the elapsed time stay null, which tells "never
    // ran" from "ran and failed".
    if (item.name == "404") {
      EXPECT_NE(record["ffmpeg_return_code"], 0);
      EXPECT_TRUE(record["started_at"].is_string());
    } else {
      EXPECT_TRUE(record["ffmpeg_return_code"].is_null()) << item.name;
      EXPECT_TRUE(record["elapsed_seconds"].is_null()) << item.name;
    }
  }
  // FFmpeg's own complaint names the input: it reached the log, masked.
  EXPECT_TRUE(logged(log.second->records(), "FFmpeg："));
  EXPECT_FALSE(secret_anywhere(root.path(), log.second->records()));
}

// A stand-in FFmpeg: a shell script on PATH for the test's lifetime; `body` finds the
// session's segment folder in `$dir`.
class FakeFfmpeg {
 public:
  // The empty loop leaves the script's last argument in $last. For FFmpeg that is the output
  // pattern, such as /s/segment_%04d.mkv, so its dirname is the segment folder. Scripts therefore
  // rely on the output staying the last argument of the command.
  explicit FakeFfmpeg(const std::string& body) {
    programs_.add("ffmpeg", "#!/bin/sh\nfor last; do :; done\ndir=$(dirname \"$last\")\n" + body);
  }

 private:
  testing::FakePrograms programs_;
};

// A script line that waits until `file` exists (30 s at most).
std::string wait_in_script_for(const fs::path& file) {
  // The bound is 600 rounds of 0.05 s. When it runs out the script simply goes on, so a failing
  // test leaves no process waiting forever. The path stands in single quotes and must not contain
  // one itself.
  return "i=0; while [ ! -e '" + file.string() +
         "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
}

// A pause is never forced: an FFmpeg that takes longer than one 10 s round to finish is
// waited for in rounds and ends by itself.
TEST(SlowFfmpeg, PauseWaitsInRoundsAndNeverForcesTheStop) {
  TempDir root;
  TempDir control;
  const fs::path go = control / "go";
  const fs::path pid_file = control / "ffmpeg.pid";
  // The script notes its process id, writes a segment and blocks on its standard input until the
  // recorder asks it to stop. Even then it does not exit before the go file appears, which makes
  // it slower than one waiting round.
  FakeFfmpeg ffmpeg("echo $$ > '" + pid_file.string() +
                    "'\n"
                    "printf data > \"$dir/segment_0001.mkv\"\n"
                    "read line\n" +
                    wait_in_script_for(go) + "exit 0\n");
  auto [logger, sink] = CapturedLog::make();
  // The same object is passed as clock and as sleeper, so the recorder's waits run on scripted
  // time and on_sleep can act between two of its looks.
  testing::ScriptedTime time(std::chrono::system_clock::now().time_since_epoch());
  bool let_go = false;
  // Until the log shows that the first round ran out, the hook does nothing. Then it releases the
  // script once and waits in real time until the process has ended, so the outcome does not depend
  // on how quickly the shell exits.
  time.on_sleep = [&](int) {
    if (let_go || !logged(sink->records(), "FFmpeg未在10秒内完成优雅停止")) {
      return;
    }
    // In the second round: FFmpeg finishes now, and the recorder's next look finds it ended
    // (unreaped), well before that round could run out.
    let_go = true;
    testing::write_file(go, "");
    std::optional<platform::ProcessId> pid;
    EXPECT_TRUE(testing::eventually([&] {
      std::ifstream in(pid_file);
      // The read fails while the file is absent or still empty, and eventually() then tries again.
      long long value = 0;
      if (in >> value) {
        pid = static_cast<platform::ProcessId>(value);
      }
      return pid.has_value();
    }));
    EXPECT_TRUE(testing::eventually([&] {
      const auto stat = platform::read_process_stat(pid.value_or(0));
      return stat && stat->zombie();
    }));
  };
  const RecordResult result = record_stream(
      stream_record("/media/in.flv"), recorder_config(root), logger, std::nullopt, nullptr,
      [] { return true; }, time, time);
  EXPECT_TRUE(let_go);
  EXPECT_EQ(result.status, "stopped");
  EXPECT_EQ(result.stop_reason, "installer_update");
  EXPECT_EQ(result.ffmpeg_return_code, 0);
  const auto records = sink->records();
  auto count = [&](std::string_view text) {
    return std::count_if(records.begin(), records.end(),
                         [&](const CapturedLog::Record& record) { return record.second == text; });
  };
  // Whole messages are counted: one round that ran out, two requests to stop, one for each round,
  // and no announcement of a forced end.
  EXPECT_EQ(count("FFmpeg未在10秒内完成优雅停止"), 1);
  EXPECT_EQ(count("正在优雅停止录制：installer_update"), 2);
  EXPECT_EQ(count("FFmpeg仍未停止，将强制结束"), 0);
  // Both rounds ran on the recorder's clock: the first waited out its full 10 s.
  EXPECT_GE(result.elapsed_seconds, 10.0);
  EXPECT_LT(result.elapsed_seconds, 20.0);
}

// A real Matroska file of `seconds`, made by the real FFmpeg.
fs::path make_clip(const TempDir& folder, const std::string& name, int seconds) {
  testing::make_test_video(folder / name, seconds);
  return folder / name;
}

// FFmpeg failing after writing segments: the session ends `interrupted` with no error; an
// empty segment waits until it has content, a segment below the minimum stays on disk
// without being handed over.
TEST(FailingFfmpeg, AfterSegmentsTheSessionIsInterruptedAndOnlyFullSegmentsAreHandedOver) {
  TempDir root;
  TempDir clips;
  // The clips lie on either side of the 2 s minimum set below: 3 s is long enough to be handed
  // over, 1 s is not.
  const fs::path long_clip = make_clip(clips, "long.mkv", 3);
  const fs::path short_clip = make_clip(clips, "short.mkv", 1);
  const fs::path go = clips / "go";
  // segment_0001 stays empty until the recorder has seen it so; files appear by rename, so a
  // half-copied segment is never probed.
  FakeFfmpeg ffmpeg(
      ": > \"$dir/segment_0001.mkv\"\n"
      "cp '" +
      long_clip.string() + "' \"$dir/segment_0002.mkv\"\n" + wait_in_script_for(go) + "cp '" +
      long_clip.string() +
      "' \"$dir/part\" && "
      "mv \"$dir/part\" \"$dir/segment_0001.mkv\"\n"
      "cp '" +
      short_clip.string() +
      "' \"$dir/part\" && "
      "mv \"$dir/part\" \"$dir/segment_0003.mkv\"\n"
      "exit 1\n");
  Json config = recorder_config(root);
  config["recording"]["minimum_process_segment_seconds"] = 2;
  auto [logger, sink] = CapturedLog::make();
  // The size is noted at the moment of the hand-over, so a file that was passed on while still
  // empty would show up as 0.
  std::vector<std::pair<std::string, std::uintmax_t>> handed;
  int polls = 0;
  const RecordResult result = record_stream(
      stream_record("/media/in.flv"), config, logger, std::nullopt,
      [&](const fs::path& segment, const fs::path&) {
        handed.emplace_back(segment.filename().string(), fs::file_size(segment));
      },
      [&] {
        // From the second poll on the first has seen segment_0001 empty.
        if (++polls == 2) {
          testing::write_file(go, "");
        }
        return false;
      });

  // A non-zero exit after segments were written counts as interrupted, without an error and
  // without an exception. In the 404 case above the same kind of exit with no segment made the
  // session failed and run() throw.
  EXPECT_EQ(result.status, "interrupted");
  EXPECT_EQ(result.ffmpeg_return_code, 1);
  EXPECT_FALSE(result.stop_reason);
  ASSERT_EQ(result.segments.size(), 3u);
  const Json record = utils::read_json(result.metadata_path);
  EXPECT_EQ(record["status"], "interrupted");
  EXPECT_TRUE(record["error"].is_null());
  // segment_0001 gets its content after segment_0002, so the order of the hand-overs need not
  // follow the names.
  std::sort(handed.begin(), handed.end());
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].first, "segment_0001.mkv");
  EXPECT_EQ(handed[1].first, "segment_0002.mkv");
  for (const auto& [name, size] : handed) {
    EXPECT_GT(size, 0u) << name;
  }
  // Too short to process is no reason to delete: the file stays, it is counted among the three
  // segments of the result, and the log says why it was not passed on.
  EXPECT_TRUE(fs::exists(result.session_dir / "segments" / "segment_0003.mkv"));
  EXPECT_TRUE(
      logged(sink->records(), "低于处理安全线2.00秒，保留文件但不生成切片：segment_0003.mkv"));
}

// A segment of headers only is kept on disk but never handed over, so no preview or
// processing is ever asked of it; the segment with media beside it is.
TEST(HeaderOnlySegment, IsKeptButNeverHandedOver) {
  TempDir root;
  TempDir clips;
  // What FFmpeg leaves of a recording stopped before the first frame arrived.
  const fs::path headers = make_clip(clips, "headers.mkv", 0);
  const fs::path clip = make_clip(clips, "clip.mkv", 2);
  // Each file is copied under the name part and then renamed, so the recorder sees a segment
  // either not at all or complete.
  FakeFfmpeg ffmpeg("cp '" + headers.string() +
                    "' \"$dir/part\" && mv \"$dir/part\" \"$dir/segment_0001.mkv\"\n" + "cp '" +
                    clip.string() +
                    "' \"$dir/part\" && mv \"$dir/part\" \"$dir/segment_0002.mkv\"\n" + "exit 0\n");
  auto [logger, sink] = CapturedLog::make();
  std::vector<std::string> handed;
  const RecordResult result =
      record_stream(stream_record("/media/in.flv"), recorder_config(root), logger, std::nullopt,
                    [&](const fs::path& segment, const fs::path&) {
                      handed.push_back(segment.filename().string());
                    });
  // The unusable first segment does not spoil the session: FFmpeg ended with 0, so the status is
  // completed.
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(handed, std::vector<std::string>{"segment_0002.mkv"});
  EXPECT_TRUE(fs::exists(result.session_dir / "segments" / "segment_0001.mkv"));
  EXPECT_TRUE(logged(sink->records(),
                     "录制分段没有可识别的音视频内容，保留文件但不提交处理：segment_0001.mkv"));
}

// A segment whose FFmpeg was killed states no duration, and ffprobe may be broken just when
// the segment is finished: the segment is kept unjudged while ffprobe fails, looked at again
// after a growing wait, and handed over exactly once, at its true length, once ffprobe answers.
TEST(KilledSegment, IsHandedOverOnceWhenFfprobeAnswersAgain) {
  TempDir root;
  TempDir clips;
  const fs::path killed = clips / "killed.mkv";
  testing::make_killed_recording(killed, 96 * 1024);
  const fs::path go = clips / "go";
  // The empty segment_0002 is there so that segment_0001 is no longer the newest file. The newest
  // one is withheld while FFmpeg runs, and the recorder would not look at segment_0001 before the
  // end.
  FakeFfmpeg ffmpeg("cp '" + killed.string() +
                    "' \"$dir/part\" && mv \"$dir/part\" \"$dir/segment_0001.mkv\"\n"
                    ": > \"$dir/segment_0002.mkv\"\n" +
                    wait_in_script_for(go) + "exit 0\n");
  // ffprobe fails (exit 1) while `broken` exists; each run is counted.
  const fs::path broken = clips / "broken";
  const fs::path runs = clips / "runs";
  testing::write_file(broken, "");
  // The real program is looked up before the fake one is put on PATH; afterwards the name would
  // lead to the script, which would then run itself.
  const std::string real = platform::find_program("ffprobe").value().string();
  testing::FakePrograms ffprobe;
  ffprobe.add("ffprobe", "#!/bin/sh\necho run >> '" + runs.string() + "'\nif [ -e '" +
                             broken.string() +
                             "' ]; then echo 'ffprobe: broken' >&2; exit 1; fi\n" + "exec '" +
                             real + "' \"$@\"\n");
  auto [logger, sink] = CapturedLog::make();
  testing::ScriptedTime time(std::chrono::system_clock::now().time_since_epoch());
  // Each run of the script appends one line, so counting line ends counts the runs. Before the
  // first run there is no file and the count is 0.
  const auto probe_runs = [&] {
    std::ifstream file(runs);
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n'));
  };
  std::vector<std::string> handed;
  // The recorder's time when each failed look was seen.
  std::vector<std::chrono::nanoseconds> failed_looks;
  // Called between the recorder's steps. A look is noted when there were more runs than looks
  // noted so far, with the scripted time at which it was seen, and only while ffprobe is still
  // broken, so the successful run is not counted.
  time.on_sleep = [&](int) {
    if (fs::exists(broken) && probe_runs() > static_cast<int>(failed_looks.size())) {
      failed_looks.push_back(time.elapsed);
    }
    // Mended after the second failed look; FFmpeg ends once the segment was handed over.
    if (failed_looks.size() == 2) {
      fs::remove(broken);
    }
    if (!handed.empty()) {
      testing::write_file(go, "");
    }
  };
  Json config = recorder_config(root);
  // Without the stream check, no probing of other streams mixes into the run count.
  config["recording"]["recheck_best_stream_after_segment"] = false;
  const RecordResult result = record_stream(
      stream_record("/media/in.flv"), config, logger, std::nullopt,
      [&](const fs::path& segment, const fs::path&) {
        handed.push_back(segment.filename().string());
      },
      nullptr, time, time);
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(handed, std::vector<std::string>{"segment_0001.mkv"});
  ASSERT_EQ(failed_looks.size(), 2u);
  // The distance is measured on the recorder's clock. At least 4 s must lie between the two looks,
  // which rules out asking again at each poll.
  EXPECT_GE(failed_looks[1] - failed_looks[0], std::chrono::seconds(4))
      << "looked again without waiting";
  EXPECT_TRUE(logged(sink->records(), "录制分段暂时无法检测时长"));
  // A failing ffprobe says nothing about the file, so the segment must not be judged to be without
  // content, as the header-only one was.
  EXPECT_FALSE(logged(sink->records(), "没有可识别的音视频内容"));
  // Handled segments are kept under their canonical path, so a lookup has to resolve the path in
  // the same way.
  EXPECT_TRUE(result.handled_segments.contains(
      fs::weakly_canonical(result.session_dir / "segments" / "segment_0001.mkv")));
  // The file states no duration of its own, so the length the recorder works out is compared with
  // the length found by decoding the video, within 0.2 s.
  EXPECT_NEAR(segment_duration_seconds(result.session_dir / "segments" / "segment_0001.mkv"),
              testing::decoded_video_seconds(killed), 0.2);
}

// While FFmpeg runs, the newest segment file may still be written: it is handed over only
// once FFmpeg has ended.
TEST(NewestSegment, IsWithheldUntilFfmpegEnds) {
  TempDir root;
  TempDir clips;
  const fs::path clip = make_clip(clips, "clip.mkv", 2);
  const fs::path go = clips / "go";
  // Both files are complete from the start, so content is no reason to hold the second one back;
  // it is withheld only because it is the newest.
  FakeFfmpeg ffmpeg("for n in 1 2; do cp '" + clip.string() +
                    "' \"$dir/part\" && mv \"$dir/part\" \"$dir/segment_000$n.mkv\"; done\n" +
                    wait_in_script_for(go) + "exit 0\n");
  auto [logger, sink] = CapturedLog::make();
  // Stop questions after the first hand-over (the probes of a hand-over ask them too).
  int polls = 0;
  std::vector<std::pair<std::string, int>> handed;  // file name, polls when handed over
  const RecordResult result = record_stream(
      stream_record("/media/in.flv"), recorder_config(root), logger, std::nullopt,
      [&](const fs::path& segment, const fs::path&) {
        handed.emplace_back(segment.filename().string(), polls);
      },
      [&] {
        // FFmpeg is let go at the third poll after the first hand-over; both files exist long
        // before.
        if (!handed.empty() && ++polls == 3) {
          testing::write_file(go, "");
        }
        return false;
      });
  EXPECT_EQ(result.status, "completed");
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0], (std::pair<std::string, int>{"segment_0001.mkv", 0}));
  EXPECT_EQ(handed[1].first, "segment_0002.mkv");
  EXPECT_GE(handed[1].second, 3) << "handed over while FFmpeg still ran";
}

// The handler in place before record_stream; counts what reaches it.
volatile std::sig_atomic_t g_outer_signal = 0;
// A signal handler may do very little; storing into a volatile sig_atomic_t is allowed. The number
// itself is kept, so the test can tell which signal arrived.
extern "C" void note_outer_signal(int number) { g_outer_signal = number; }

// A termination signal names the stop when FFmpeg is running or ends on it; one that came
// while FFmpeg was not running is passed on to the handler that was in place before.
TEST(RecordingSignals, ActedOnOrPassedOnNeverLost) {
  // Only a segment with media is handed over.
  TempDir clips;
  const fs::path clip = make_clip(clips, "clip.mkv", 2);
  // In the first case the script signals its parent, the process running the recorder, and waits
  // to be stopped: the signal becomes the stop reason and goes no further. In the second the
  // hand-over callback raises it after FFmpeg has ended by itself: the session stays completed and
  // the outer handler gets the signal.
  struct Case {
    std::string name;
    std::string ffmpeg;
    bool raise_at_hand_over;
    std::string status;
    std::optional<std::string> stop_reason;
    // The signal number the outer handler should have seen, 0 when none was passed on.
    int passed_on;
  } cases[] = {
      {"during the recording",
       "printf data > \"$dir/segment_0001.mkv\"\nkill -TERM $PPID\nread line\nexit 255\n", false,
       "stopped", "signal_sigterm", 0},
      {"at the final hand-over", "cp '" + clip.string() + "' \"$dir/segment_0001.mkv\"\nexit 0\n",
       true, "completed", std::nullopt, SIGTERM},
  };
  for (const auto& item : cases) {
    TempDir root;
    FakeFfmpeg ffmpeg(item.ffmpeg);
    struct sigaction outer {
    }, previous{};
    // The outer handler is installed before record_stream, because the recorder can only pass a
    // signal on to what it finds in place when it starts.
    outer.sa_handler = note_outer_signal;
    sigemptyset(&outer.sa_mask);
    sigaction(SIGTERM, &outer, &previous);
    g_outer_signal = 0;
    auto [logger, sink] = CapturedLog::make();
    const RecordResult result =
        record_stream(stream_record("/media/in.flv"), recorder_config(root), logger, std::nullopt,
                      [&](const fs::path&, const fs::path&) {
                        if (item.raise_at_hand_over) {
                          std::raise(SIGTERM);
                        }
                      });
    // The value is read before the previous handler is put back, so it reflects this recording
    // alone; restoring it keeps later tests on their usual signal behaviour.
    const int passed_on = g_outer_signal;
    sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(result.status, item.status) << item.name;
    EXPECT_EQ(result.stop_reason, item.stop_reason) << item.name;
    EXPECT_EQ(passed_on, item.passed_on) << item.name;
  }
}

// The session is closed before its last segment is handed over, so a slow probe or hand-over
// never keeps it `recording` when the process is ended meanwhile; a stop that ends the monitor
// hands nothing over at all (the owner's next scan takes the segment up).
TEST(FinalHandOver, ComesAfterTheSessionIsClosedAndNeverForAStopThatEndsTheMonitor) {
  TempDir clips;
  const fs::path clip = make_clip(clips, "clip.mkv", 2);
  // Both cases write the same usable segment, so the difference in what is handed over comes from
  // the way the recording ends.
  const std::string write_segment = "cp '" + clip.string() + "' \"$dir/segment_0001.mkv\"\n";
  struct Case {
    std::string name;
    std::string ffmpeg;
    std::string status;
    std::vector<std::string> handed;  // "<segment>:<session status when handed over>"
  } cases[] = {
      {"the stream ends by itself",
       write_segment + "exit 0\n",
       "completed",
       {"segment_0001.mkv:completed"}},
      {"a termination signal",
       write_segment + "kill -TERM $PPID\nread line\nexit 255\n",
       "stopped",
       {}},
  };
  for (const auto& item : cases) {
    TempDir root;
    FakeFfmpeg ffmpeg(item.ffmpeg);
    auto [logger, sink] = CapturedLog::make();
    std::vector<std::string> handed;
    const RecordResult result = record_stream(
        stream_record("/media/in.flv"), recorder_config(root), logger, std::nullopt,
        [&](const fs::path& segment, const fs::path& session) {
          // The status is read from disk at the moment of the hand-over, as another process would
          // see it. "segment_0001.mkv:completed" thus proves that the record was closed first.
          handed.push_back(segment.filename().string() + ":" +
                           utils::read_json(session / "session.json").value("status", ""));
        });
    EXPECT_EQ(result.status, item.status) << item.name;
    EXPECT_EQ(handed, item.handed) << item.name;
    // The segment stays listed in the record even when nothing was handed over, which is what lets
    // a later scan find it.
    EXPECT_EQ(utils::read_json(result.session_dir / "session.json")["segments"].size(), 1u)
        << item.name;
  }
}

// Names the environment variable through which the parent test tells its child which session to
// confirm.
constexpr std::string_view kConfirmSessionEnv = "VOSKETRA_TEST_CONFIRM_SESSION";

Json confirmation_config() {
  // The room wants product a and the catalog knows it, so confirming a gives a match and not a
  // rejection, which would end the recording.
  return Json{{"anchor", {{"room_id", "9001"}, {"desired_products", {"a"}}}},
              {"products", {{"catalog", {{"a", {{"display_name", "甲"}}}}}}}};
}

// The child half of the test below: confirms the product of the session it is given.
TEST(ConfirmingProcess, ConfirmsTheSessionProduct) {
  // In an ordinary run of the suite the variable is unset and the test skips itself, since it has
  // no session to work on.
  const auto session = platform::get_env(kConfirmSessionEnv);
  if (!session) {
    GTEST_SKIP() << "only runs as a child of the override test";
  }
  product_classifier::set_manual_product_override(*session, Json("a"), confirmation_config());
}

// The user confirms the product from another process while the session records: the
// recorder's later rewrites of session.json keep that product_override.
TEST(ProductConfirmation, OverrideAddedWhileRecordingSurvivesTheRecordersRewrites) {
  TempDir root;
  TempDir clips;
  const fs::path clip = make_clip(clips, "clip.mkv", 2);
  const fs::path go = clips / "go";
  FakeFfmpeg ffmpeg("cp '" + clip.string() + "' \"$dir/segment_0001.mkv\"\n" +
                    wait_in_script_for(go) + "exit 0\n");
  const Json config = recorder_config(root);
  auto [logger, sink] = CapturedLog::make();
  int polls = 0;
  const RecordResult result =
      record_stream(stream_record("/media/in.flv"), config, logger, std::nullopt, nullptr, [&] {
        // The confirmation is made once, at the first question; record_stream waits inside this
        // callback until it is done.
        if (++polls != 1) {
          return false;
        }
        // The caller learns the session folder only from the result, which does not exist yet, so
        // the folder is found through its session.json. The root is new, so there is just one.
        fs::path session;
        for (const auto& entry : fs::recursive_directory_iterator(root / "recordings")) {
          if (entry.path().filename() == kSessionFileName) {
            session = entry.path().parent_path();
          }
        }
        // The test program starts itself, narrowed to the one confirming test, so the override
        // really comes from another process and not from shared memory.
        platform::SpawnOptions options;
        options.argv = {platform::executable_path().string(),
                        "--gtest_filter=ConfirmingProcess.ConfirmsTheSessionProduct"};
        // The child gets a copy of the whole environment with one entry added, so PATH and the
        // rest stay as they are here.
        auto environment = platform::environment_snapshot();
        environment[std::string(kConfirmSessionEnv)] = session.string();
        options.environment = environment;
        options.standard_output = platform::StreamSpec::null();
        auto child = platform::ChildProcess::spawn(options);
        // A skipped test also exits with 0, so this shows only that the child ran without a
        // failure; the check for product_override below shows that it did its work.
        EXPECT_EQ(child.wait(), 0);
        // FFmpeg may end only after the override is on disk. The recorder's closing rewrite of
        // session.json therefore comes later than the override and would erase it if the recorder
        // wrote back only what it held in memory.
        testing::write_file(go, "");
        return false;
      });
  ASSERT_GE(polls, 1);
  EXPECT_EQ(result.status, "completed");
  const Json record = utils::read_json(result.metadata_path);
  EXPECT_EQ(record["status"], "completed");
  ASSERT_TRUE(record.contains("product_override"));
  EXPECT_EQ(record["product_override"]["key"], "a");
  EXPECT_EQ(record["product_override"]["source"], "manual_override");
  // The lock is read back through the classifier's own function as well, so the surviving entry is
  // not merely present but still accepted as the session's product.
  EXPECT_EQ(
      (*product_classifier::read_locked_product(result.session_dir, confirmation_config()))["key"],
      "a");
}

}  // namespace
}  // namespace vosketra::recorder
