/*
 * Exercises the clean-up of a recorded segment's raw files against real folders in a temporary
 * data root, with a scripted clock and made-up disk figures. The fixture builds one fully
 * published segment; a test then changes the configuration, the free space, the time or one file,
 * and calls the clean-up of a single segment or the sweep over scheduled ones. A segment call
 * leaves a manifest that the later sweep finds, so sweep tests must schedule first. Results are
 * checked both in the returned JSON and on disk. The last tests cover the status texts and the
 * reading of settings, without the fixture.
 */
#include "roles/cleanup.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/time_text.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/config_fixture.hpp"
#include "support/enum_texts.hpp"
#include "support/final_clips.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mid-December 2026, so every time text is an ordinary date.
constexpr auto kStart = std::chrono::seconds(1797206400);

// Holds what a clean-up call needs: configuration, logger, clock and disk figures. Tests change
// these members between calls, and the next call sees the change.
class CleanupTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    config_ = testing::valid_config();
    // Replaces the whole section, so the other clean-up keys fall back to their defaults, among
    // them the 24 hours of retention that later expectations count on.
    config_["cleanup"] = Json{{"enabled", true}};
    logger_ = testing::CapturedLog::make().first;
    environment_.clock = &time_;
    // Reads free_gib_ at the time of each call, so a test can lower it after SetUp. The value must
    // stay at or below 1000, since the used figure is an unsigned subtraction.
    environment_.read_usage = [this](const fs::path&) {
      const std::uint64_t free = free_gib_ * storage::GIB;
      return storage::DiskUsage{1000 * storage::GIB, 1000 * storage::GIB - free, free};
    };
  }

  // Builds the path only; make_segment creates the folders. The session name is also used in the
  // outputs tree, so two sessions never share a published copy.
  fs::path session(const std::string& name = "s1") const {
    return root_.path() / "Recordings" / "主播" / "2026-12-14" / name;
  }

  // A segment whose one final passed its check and was published into the outputs tree, with
  // its recording, two audio files, a transcript and one intermediate video.
  fs::path make_segment(const std::string& session_name = "s1",
                        const std::string& stem = "segment_0001") {
    const fs::path folder = session(session_name);
    const fs::path segment = folder / "segments" / (stem + ".mkv");
    const fs::path processed = folder / "processed" / stem;
    const fs::path clips = folder / "clips" / stem;
    fs::create_directories(segment.parent_path());
    fs::create_directories(processed);
    // The raw files have different sizes, so a byte total shows which were counted: 4000 for the
    // recording, 1000 and 3 for the audio, 500 for the intermediate video, 5503 together.
    testing::write_file(segment, std::string(4000, 'm'));
    testing::write_file(processed / "audio.wav", std::string(1000, 'w'));
    testing::write_file(processed / "audio.cloud-asr-0123456789abcdef.ogg", "ogg");
    testing::write_file(processed / "transcript.json", "{}");
    const fs::path final_video = clips / "final" / "clip_001_final.mp4";
    fs::create_directories(final_video.parent_path());
    testing::write_file(clips / "clip_001.mp4", std::string(500, 'i'));
    // A playable video is needed here, because the published copy made from it has its media
    // parameters checked, not just its presence.
    fs::copy_file(testing::final_media(testing::FinalMedia::good), final_video);
    testing::write_final_clip(clips, 1, final_video);
    utils::write_json(clips / "final" / "clip_001_final.qc.json", Json{{"status", "passed"}});
    const fs::path copy =
        root_.path() / "成品" / "面霜" / session_name / (stem + "_clip_001_final.mp4");
    fs::create_directories(copy.parent_path());
    fs::copy_file(final_video, copy);
    // Starts from the record already there, if there is one, so a second segment in the same
    // session adds its result instead of replacing the first.
    Json publish = utils::read_optional_json_object(folder / "publish.json");
    // The source must be the final's own path: it ties this publish result to the final clip it
    // vouches for.
    publish["results"].push_back(
        {{"source", final_video.string()}, {"status", "published"}, {"video", copy.string()}});
    utils::write_json(folder / "publish.json", publish);
    return segment;
  }

  // Takes the session folder to be two levels above the segment, as make_segment lays it out:
  // session/segments/name.mkv.
  Json run(const fs::path& segment, bool dry_run = false, bool force = false) {
    return cleanup_completed_segment(segment, segment.parent_path().parent_path(), config_, logger_,
                                     std::nullopt, {.dry_run = dry_run, .force = force},
                                     environment_);
  }

  // The manifest sits in the segment's processed folder, beside the transcript, so it outlives the
  // deleted recording.
  static fs::path manifest_of(const fs::path& segment) {
    return segment.parent_path().parent_path() / "processed" / segment.stem() / kManifestFile;
  }

  Json config_;
  logging::Logger logger_;
  testing::ScriptedTime time_{kStart};
  // Plenty by default, so the retention time decides. Tests set 20 or 1 to bring the low-space
  // rule into play.
  std::uint64_t free_gib_ = 100;
  Environment environment_;
};

TEST_F(CleanupTest, TheDefaultConfigurationDeletesNothingAndWritesNoManifest) {
  const fs::path segment = make_segment();
  // Removes the section altogether, undoing the enabling done in SetUp, so this checks the default
  // and not an explicit false.
  config_.erase("cleanup");
  const Json result = run(segment);
  EXPECT_EQ(result, (Json{{"status", "disabled"}, {"deleted_files", 0}, {"deleted_bytes", 0}}));
  EXPECT_TRUE(fs::exists(segment));
  EXPECT_FALSE(fs::exists(manifest_of(segment)));
  // The sweep checks the switch for itself and reports the same status as the single call.
  EXPECT_EQ(sweep_scheduled_cleanup(config_, logger_, {}, environment_)["status"], "disabled");
}

TEST_F(CleanupTest, AVerifiedSegmentIsScheduledAndKeepsItsTimesOnTheNextCall) {
  const fs::path segment = make_segment();
  const Json first = run(segment);
  EXPECT_EQ(first["status"], "scheduled");
  // Both times come from the scripted clock, so they can be compared exactly; the 24 hours are the
  // default retention.
  EXPECT_EQ(first["eligible_at"], time_text::local_iso(time_.now() + 24h));
  EXPECT_EQ(first["scheduled_at"], time_text::local_iso(time_.now()));
  // The recording, two audio files and the intermediate video. The transcript, the final clip and
  // the JSON records are not counted.
  EXPECT_EQ(first["reclaimable_files"], 4);
  EXPECT_EQ(first["reclaimable_bytes"], 4000 + 1000 + 3 + 500);
  EXPECT_EQ(first["low_space_override"], false);
  EXPECT_TRUE(first["completed_at"].is_null());
  EXPECT_EQ(first["verified_outputs"].size(), 1u);
  // What the call returns is what it stored, so a caller and a later sweep work from the same
  // values.
  EXPECT_EQ(utils::read_json(manifest_of(segment)), first);
  EXPECT_TRUE(fs::exists(segment));

  time_.sleep_for(1h);
  // An hour later the deadline must still be 24 hours after the first call. If each call restarted
  // the wait, a segment visited often enough would never become due.
  const Json second = run(segment);
  EXPECT_EQ(second["status"], "scheduled");
  EXPECT_EQ(second["scheduled_at"], first["scheduled_at"]);
  EXPECT_EQ(second["eligible_at"], first["eligible_at"]);
}

TEST_F(CleanupTest, LowSpaceDeletesOnlyTheRawFilesAtOnce) {
  const fs::path segment = make_segment();
  const fs::path processed = session() / "processed" / "segment_0001";
  const fs::path clips = session() / "clips" / "segment_0001";
  // Below the default target of 35, so the 24-hour wait is overridden and the very first call
  // deletes.
  free_gib_ = 20;
  const Json result = run(segment);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["low_space_override"], true);
  EXPECT_EQ(result["deleted_files"], 4);
  EXPECT_EQ(result["deleted_bytes"], 5503);
  EXPECT_TRUE(result["completed_at_utc"].is_string());
  // The order is fixed: the recording, then the processed audio by name (audio.cloud before
  // audio.wav), then the intermediate videos.
  EXPECT_EQ(result["deleted"],
            (Json{segment.string(), (processed / "audio.cloud-asr-0123456789abcdef.ogg").string(),
                  (processed / "audio.wav").string(), (clips / "clip_001.mp4").string()}));
  // The transcript, the final video and the clip records must survive, since only files that the
  // published result no longer needs are raw material.
  for (const fs::path& kept :
       {processed / "transcript.json", clips / "final" / "clip_001_final.mp4",
        clips / "final" / "clip_001_final.json", clips / "clip_001.json"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // The manifest is kept after the deletion and records the outcome.
  EXPECT_EQ(utils::read_json(manifest_of(segment))["status"], "completed");
}

TEST_F(CleanupTest, ZeroRetentionDeletesAtTheFirstCallAndADryRunTouchesNothing) {
  const fs::path segment = make_segment();
  // With no wait the deadline equals the current time, and the clock does not move in this test,
  // so a deadline that has just been reached must count as due.
  config_["cleanup"]["raw_retention_hours"] = 0;
  // The segment is already due here, so only the dry run holds the deletion back. It must not
  // leave a manifest either, or a later sweep could act on it.
  const Json dry = run(segment, true);
  EXPECT_EQ(dry["status"], "dry_run");
  EXPECT_TRUE(fs::exists(segment));
  EXPECT_FALSE(fs::exists(manifest_of(segment)));

  EXPECT_EQ(run(segment)["status"], "completed");
  EXPECT_FALSE(fs::exists(segment));
}

// Every case starts from a segment that would be deleted, then spoils one thing. The call must
// throw the matching error and leave the recording, the audio and the absence of a manifest as
// they were.
TEST_F(CleanupTest, EveryUnsafeCaseIsRefusedBeforeAnythingIsDeleted) {
  struct Case {
    const char* name;
    // The segment is passed by reference because the last two cases point the call at another file
    // instead of changing the session.
    std::function<void(const fs::path& folder, fs::path& segment)> spoil;
    std::string message;
  };
  const std::string final_dir = "clips/segment_0001/final/";
  // Each case has its own session with a single published clip, so the first result is the one
  // wanted.
  auto published_copy = [](const fs::path& folder) {
    return fs::path(utils::read_json(folder / "publish.json")["results"][0]["video"]);
  };
  const std::vector<Case> cases = {
      {"unpublished",
       [](const fs::path& folder, fs::path&) {
         // The record stays but lists no result, which must be told apart from a missing record
         // and from one of the wrong type further down.
         testing::amend_json(folder / "publish.json", {{"results", Json::array()}});
       },
       "仍有最终成片没有成功发布，保留原始素材"},
      {"report failed",
       [&](const fs::path& folder, fs::path&) {
         testing::amend_json(folder / (final_dir + "clip_001_final.qc.json"),
                             {{"status", "failed"}});
       },
       "成片质检未通过，保留原始素材"},
      {"report missing",
       [&](const fs::path& folder, fs::path&) {
         fs::remove(folder / (final_dir + "clip_001_final.qc.json"));
       },
       "缺少成片质检报告，保留原始素材"},
      {"no completed final",
       [&](const fs::path& folder, fs::path&) {
         // The quality report still says passed, but a final that is not completed does not count,
         // which leaves the segment with none.
         testing::amend_json(folder / (final_dir + "clip_001_final.json"), {{"status", "failed"}});
       },
       "当前分段没有已完成最终成片"},
      {"published copy too short",
       [&](const fs::path& folder, fs::path&) {
         const fs::path copy = published_copy(folder);
         fs::remove(copy);
         // Not empty and in the right place, so it gets past those checks and fails on its media
         // parameters, at only 0.8 seconds long.
         testing::write_fake_media_file({.width = 96, .height = 160, .seconds = 0.8}, copy);
       },
       "发布成品参数无效："},
      {"published copy empty",
       [&](const fs::path& folder, fs::path&) { testing::write_file(published_copy(folder), ""); },
       "发布成品不存在或为空："},
      {"published copy outside the outputs root",
       [&](const fs::path& folder, fs::path&) {
         // The copy is a good video, so its location is the only thing wrong.
         const fs::path elsewhere = folder / "elsewhere.mp4";
         fs::copy_file(published_copy(folder), elsewhere);
         // Overwrites the results with the same source path as before, so the entry still belongs
         // to the final and only the video's location differs.
         testing::amend_json(folder / "publish.json",
                             {{"results",
                               {{{"source", (folder / final_dir / "clip_001_final.mp4").string()},
                                 {"status", "published"},
                                 {"video", elsewhere.string()}}}}});
       },
       "发布成品不在成品目录中："},
      {"published copy a link to a video outside",
       [&](const fs::path& folder, fs::path&) {
         // The recorded path still lies in the outputs tree; only following the link shows that
         // the file is elsewhere.
         const fs::path copy = published_copy(folder);
         const fs::path elsewhere = folder / "elsewhere.mp4";
         fs::rename(copy, elsewhere);
         fs::create_symlink(elsewhere, copy);
       },
       "发布成品不在成品目录中："},
      {"published copy below a linked folder",
       [&](const fs::path& folder, fs::path&) {
         // Here the file itself is no link but its parent folder is, so looking at the last path
         // component alone would miss it.
         const fs::path copy = published_copy(folder);
         const fs::path outside = folder / "outside";
         fs::rename(copy.parent_path(), outside);
         fs::create_directory_symlink(outside, copy.parent_path());
       },
       "发布成品不在成品目录中："},
      {"no publish record",
       [](const fs::path& folder, fs::path&) { fs::remove(folder / "publish.json"); },
       "找不到发布清单，不能确认成品已保存"},
      {"publish record not an object",
       [](const fs::path& folder, fs::path&) {
         testing::write_file(folder / "publish.json", "[]");
       },
       "发布清单格式错误"},
      {"segment outside the segments folder",
       [](const fs::path& folder, fs::path& segment) {
         // A well-formed name in the wrong folder; the next case is the reverse, the right folder
         // with a name that does not start with segment_.
         segment = folder / "processed" / "segment_0001.mkv";
         testing::write_file(segment, "x");
       },
       "原始分段路径不符合安全规则，拒绝删除"},
      {"segment with another name",
       [](const fs::path& folder, fs::path& segment) {
         segment = folder / "segments" / "clip_0001.mkv";
         testing::write_file(segment, "x");
       },
       "原始分段路径不符合安全规则，拒绝删除"},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh session for each case keeps the damage of one from reaching the next.
    const std::string name = "case" + std::to_string(index++);
    fs::path segment = make_segment(name);
    // Remembers the real recording before spoil may redirect the segment, so the check below looks
    // at the file that must survive.
    const fs::path recording = segment;
    test.spoil(session(name), segment);
    free_gib_ = 1;  // low space: everything verified would go at once
    try {
      // Force is set as well, to show that it does not get past any of these checks.
      cleanup_completed_segment(segment, session(name), config_, logger_, std::nullopt,
                                {.force = true}, environment_);
      ADD_FAILURE() << "not refused";
    } catch (const CleanupError& error) {
      // Compares only the start, because the messages ending in a colon go on with details of the
      // case.
      EXPECT_EQ(std::string(error.what()).find(test.message), 0u) << error.what();
    }
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_TRUE(fs::exists(session(name) / "processed" / "segment_0001" / "audio.wav"));
    EXPECT_FALSE(fs::exists(session(name) / "processed" / "segment_0001" / kManifestFile));
  }
}

TEST_F(CleanupTest, AFailedReportIsNotReadWhenCleanupDoesNotRequireIt) {
  const fs::path segment = make_segment();
  testing::amend_json(session() / "clips/segment_0001/final/clip_001_final.qc.json",
                      {{"status", "failed"}});
  // The same failed report is refused in the case table above; with this setting off, the segment
  // is scheduled as usual.
  config_["quality_control"] = Json{{"require_for_cleanup", false}};
  EXPECT_EQ(run(segment)["status"], "scheduled");
}

TEST_F(CleanupTest, CandidatesAreRegularFilesReachedWithoutFollowingLinks) {
  const fs::path segment = make_segment();
  const fs::path clips = session() / "clips" / "segment_0001";
  const fs::path outside = root_.path() / "keep.mp4";
  testing::write_file(outside, "keep");
  // This link leads back to the root that holds the session itself, so following it would reach
  // the final clips and other folders again.
  fs::create_directory_symlink(root_.path(), clips / "linked_folder");
  fs::create_symlink(outside, clips / "linked.mp4");
  fs::create_directories(clips / "work" / "final");
  // The upper-case extension must match too, and the file lies one folder deeper than the usual
  // intermediates.
  testing::write_file(clips / "work" / "part.TS", "ts");
  // A folder named final is skipped at any depth, not only directly below the clips folder.
  testing::write_file(clips / "work" / "final" / "kept.mp4", "final");
  // Starts like the audio files but has another extension, so it must stay off the list.
  testing::write_file(session() / "processed" / "segment_0001" / "audio.txt", "no audio");

  // Asks for the list directly, which deletes nothing and leaves the files in place for the second
  // call below.
  const auto candidates =
      cleanup_candidates(segment, session(), CleanupSettings::from_config(config_));
  const fs::path processed = session() / "processed" / "segment_0001";
  EXPECT_EQ(candidates,
            (std::vector<fs::path>{segment, processed / "audio.cloud-asr-0123456789abcdef.ogg",
                                   processed / "audio.wav", clips / "clip_001.mp4",
                                   clips / "work" / "part.TS"}));

  // Each kind has its own switch: with these two off, only the intermediate videos remain.
  config_["cleanup"]["delete_source_segment"] = false;
  config_["cleanup"]["delete_processed_audio"] = false;
  EXPECT_EQ(cleanup_candidates(segment, session(), CleanupSettings::from_config(config_)),
            (std::vector<fs::path>{clips / "clip_001.mp4", clips / "work" / "part.TS"}));
}

TEST_F(CleanupTest, ALowSpaceSweepDeletesOldestFirstUntilTheTargetThenOnlyDueOnes) {
  std::vector<fs::path> segments;
  for (const std::string name : {"a", "b", "c"}) {
    segments.push_back(make_segment(name));
    // With 100 GiB free nothing is deleted yet; each call only leaves the manifest that the sweep
    // will look for.
    ASSERT_EQ(run(segments.back())["status"], "scheduled");
  }
  // Oldest first: c, then a, then b.
  const auto base = fs::file_time_type::clock::now();
  // The scripted clock gives all three the same schedule, so the manifests' file times set the
  // order. It differs from the order of names and of creation, so neither of those could pass by
  // chance.
  fs::last_write_time(manifest_of(segments[2]), base - 3h);
  fs::last_write_time(manifest_of(segments[0]), base - 2h);
  fs::last_write_time(manifest_of(segments[1]), base - 1h);
  // Every deleted recording frees 10 GiB, starting from 20 GiB.
  environment_.read_usage = [&](const fs::path&) {
    // Computed from the files that still exist, so the sweep sees space grow as it deletes: 20,
    // then 30 after c, then 40 after a. That is past the default target of 35, so b is left to its
    // retention time.
    std::uint64_t free = 20;
    for (const fs::path& segment : segments) {
      free += fs::exists(segment) ? 0 : 10;
    }
    return storage::DiskUsage{1000 * storage::GIB, 0, free * storage::GIB};
  };

  const Json swept = sweep_scheduled_cleanup(config_, logger_, {}, environment_);
  EXPECT_EQ(swept["status"], "completed");
  EXPECT_EQ(swept["processed"], 2);
  EXPECT_EQ(swept["deleted_bytes"], 2 * 5503);
  EXPECT_EQ(swept["failures"], Json::array());
  // The disk figures in the answer are read after the deletions, not before.
  EXPECT_EQ(swept["disk"]["free_gb"], 40.0);
  EXPECT_FALSE(fs::exists(segments[2]));
  EXPECT_FALSE(fs::exists(segments[0]));
  EXPECT_TRUE(fs::exists(segments[1]));

  // Past the 24 hours, and with 40 GiB free the low-space rule no longer applies, so b goes only
  // because it is due.
  time_.sleep_for(25h);
  EXPECT_EQ(sweep_scheduled_cleanup(config_, logger_, {}, environment_)["processed"], 1);
  EXPECT_FALSE(fs::exists(segments[1]));
}

TEST_F(CleanupTest, TheSweepTrustsNoPathAManifestNames) {
  const fs::path own = make_segment("own");
  const fs::path other = make_segment("other");
  config_["cleanup"]["raw_retention_hours"] = 1;
  ASSERT_EQ(run(own)["status"], "scheduled");
  ASSERT_EQ(run(other)["status"], "scheduled");
  // One manifest names another session's recording and the other names another session's folder.
  // Both targets exist and are published, so only the mismatch with the manifest's own location
  // can stop the sweep.
  testing::amend_json(manifest_of(own), {{"source", other.string()}});
  testing::amend_json(manifest_of(other), {{"session", session("own").string()}});

  // Passes the one hour of retention set above, so both manifests are due and a refusal cannot be
  // mistaken for waiting.
  time_.sleep_for(2h);
  const Json swept = sweep_scheduled_cleanup(config_, logger_, {}, environment_);
  EXPECT_EQ(swept["status"], "completed_with_errors");
  EXPECT_EQ(swept["processed"], 0);
  // One refused manifest does not end the sweep: the second is still examined and gets its own
  // entry.
  ASSERT_EQ(swept["failures"].size(), 2u);
  for (const Json& failure : swept["failures"]) {
    EXPECT_NE(failure.get<std::string>().find(": 清理清单与所在会话不符，拒绝删除"),
              std::string::npos)
        << failure;
  }
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other));
}

// Parsing is exact: an empty text, another case or a trailing space gives no status.
TEST(CleanupStatus, EachStatusHasItsManifestTextAndOtherTextsAreNone) {
  testing::expect_enum_texts<CleanupStatus>(
      {{CleanupStatus::disabled, "disabled"},
       {CleanupStatus::scheduled, "scheduled"},
       {CleanupStatus::dry_run, "dry_run"},
       {CleanupStatus::completed, "completed"},
       {CleanupStatus::completed_with_errors, "completed_with_errors"}},
      cleanup_status_text, parse_cleanup_status,
      {"", "Scheduled", "scheduled ", "deferred_quality_global_search", "failed"});
}

// Each row sets one key and names the field it must land in; every other field keeps its default.
TEST(CleanupSettings, EachKeyHasOneDefaultAndOneReading) {
  const CleanupSettings defaults = CleanupSettings::from_config(Json::object());
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.raw_retention_hours, 24.0);
  EXPECT_TRUE(defaults.low_space_override_retention);
  EXPECT_TRUE(defaults.delete_source_segment);
  EXPECT_TRUE(defaults.delete_processed_audio);
  EXPECT_TRUE(defaults.delete_intermediate_videos);
  EXPECT_TRUE(defaults.require_quality_report);
  EXPECT_EQ(defaults.target_free_gb, 35.0);
  // A configuration or section of the wrong type reads like an absent one: the defaults apply and
  // nothing is thrown.
  EXPECT_FALSE(CleanupSettings::from_config(Json("no object")).enabled);
  EXPECT_EQ(CleanupSettings::from_config(Json{{"cleanup", "off"}}).raw_retention_hours, 24.0);

  // A row sets either number or flag, and the other stays null. The expected value is a double for
  // both; for a flag, any non-zero value means true.
  struct Row {
    const char* section;
    const char* key;
    Json value;
    double expected;
    double CleanupSettings::*number = nullptr;
    bool CleanupSettings::*flag = nullptr;
  };
  // A negative retention becomes 0, while a text, a boolean or null keeps the default of 24. Flags
  // accept only real booleans: 1 does not enable the clean-up, and 0 does not turn off the
  // low-space override.
  const Row rows[] = {
      {"cleanup", "raw_retention_hours", 6, 6.0, &CleanupSettings::raw_retention_hours},
      {"cleanup", "raw_retention_hours", 0.5, 0.5, &CleanupSettings::raw_retention_hours},
      {"cleanup", "raw_retention_hours", -3, 0.0, &CleanupSettings::raw_retention_hours},
      {"cleanup", "raw_retention_hours", "6", 24.0, &CleanupSettings::raw_retention_hours},
      {"cleanup", "raw_retention_hours", true, 24.0, &CleanupSettings::raw_retention_hours},
      {"cleanup", "raw_retention_hours", nullptr, 24.0, &CleanupSettings::raw_retention_hours},
      {"storage", "cleanup_target_free_gb", 50, 50.0, &CleanupSettings::target_free_gb},
      {"storage", "cleanup_target_free_gb", "50", 35.0, &CleanupSettings::target_free_gb},
      {"cleanup", "enabled", true, 1, nullptr, &CleanupSettings::enabled},
      {"cleanup", "enabled", 1, 0, nullptr, &CleanupSettings::enabled},
      {"cleanup", "enabled", "true", 0, nullptr, &CleanupSettings::enabled},
      {"cleanup", "low_space_override_retention", false, 0, nullptr,
       &CleanupSettings::low_space_override_retention},
      {"cleanup", "low_space_override_retention", 0, 1, nullptr,
       &CleanupSettings::low_space_override_retention},
      {"cleanup", "delete_source_segment", false, 0, nullptr,
       &CleanupSettings::delete_source_segment},
      {"cleanup", "delete_processed_audio", false, 0, nullptr,
       &CleanupSettings::delete_processed_audio},
      {"cleanup", "delete_intermediate_videos", false, 0, nullptr,
       &CleanupSettings::delete_intermediate_videos},
      {"cleanup", "delete_intermediate_videos", nullptr, 1, nullptr,
       &CleanupSettings::delete_intermediate_videos},
      {"quality_control", "require_for_cleanup", false, 0, nullptr,
       &CleanupSettings::require_quality_report},
      {"quality_control", "require_for_cleanup", "no", 1, nullptr,
       &CleanupSettings::require_quality_report},
  };
  for (const Row& row : rows) {
    const Json config{{row.section, Json{{row.key, row.value}}}};
    const CleanupSettings settings = CleanupSettings::from_config(config);
    // Prints the row's configuration when a check fails, since the rows have no names.
    SCOPED_TRACE(json_text::dump_compact(config));
    if (row.number != nullptr) {
      EXPECT_EQ(settings.*row.number, row.expected);
    } else {
      EXPECT_EQ(settings.*row.flag, row.expected != 0);
    }
  }
}

}  // namespace
}  // namespace vosketra::cleanup
