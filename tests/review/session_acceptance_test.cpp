// Session acceptance on temporary recordings trees with real small final clips: the sample
// positions, the details, decisions and completion with their refusals, session validation,
// decisions landing together, and the undoing of older batch acceptances.
#include "review/session_acceptance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/utils.hpp"
#include "support/final_clips.hpp"
#include "support/session_tree.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::session_acceptance {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::review_state_file;
using testing::write_file;

// Positions are spread evenly from the first final to the last, and halves go to the even
// neighbour. Four finals and three samples give 0, 1.5 and 3, hence 0, 2, 3; six give 0, 2.5 and
// 5, hence 0, 2, 5. Rounding halves up would pick 3 there and change which clips a session asks
// for.
TEST(SamplePositionsTest, SpreadsTheWantedSamplesOverTheFinals) {
  struct Case {
    std::size_t total;
    int wanted;
    std::vector<std::size_t> positions;
  };
  // A single sample takes the middle, total / 2 rounded down, and a wanted count of 0 is treated
  // as 1, so three finals give position 1. Asking for more than there are yields each position
  // once.
  const std::vector<Case> cases = {
      {0, 3, {}},        {1, 3, {0}},       {2, 3, {0, 1}},    {3, 3, {0, 1, 2}},
      {4, 3, {0, 2, 3}}, {5, 3, {0, 2, 4}}, {6, 3, {0, 2, 5}}, {7, 3, {0, 3, 6}},
      {4, 1, {2}},       {5, 1, {2}},       {1, 1, {0}},       {7, 5, {0, 2, 3, 4, 6}},
      {3, 0, {1}},       {2, 10, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_positions(c.total, c.wanted), c.positions)
        << c.total << " finals, " << c.wanted << " wanted";
  }
}

TEST(SampleCountTest, ReadsTheConfiguredCount) {
  struct Case {
    Json acceptance;
    int count;
  };
  // Zero, null and unreadable text fall back to the default of 3, whereas a negative count is
  // raised to 1. Numeric text is read as a number and 2.7 is cut to 2.
  const std::vector<Case> cases = {
      {nullptr, 3},
      {Json::object(), 3},
      {{{"sample_count", 0}}, 3},
      {{{"sample_count", -2}}, 1},
      {{{"sample_count", 5}}, 5},
      {{{"sample_count", "4"}}, 4},
      {{{"sample_count", 2.7}}, 2},
      {{{"sample_count", "many"}}, 3},
      {{{"sample_count", nullptr}}, 3},
  };
  for (const Case& c : cases) {
    Json config = Json::object();
    // The null row stands for a config without the section, not for a section set to null.
    if (!c.acceptance.is_null()) {
      config["acceptance"] = c.acceptance;
    }
    EXPECT_EQ(configured_sample_count(config), c.count) << c.acceptance.dump();
  }
}

// Builds sessions in a temporary recordings tree. finals_ holds the records of the session made
// last, so a test that makes several must use it before the next one. Index i belongs to segment i
// + 1: finals_[3] is the clip whose id is id_of(4).
class SessionAcceptanceTest : public ::testing::Test {
 protected:
  fs::path session_with_finals(int count, std::string_view name = "2026-12-14_20-00-00") {
    const fs::path session = testing::write_session(recordings_, name, {{"status", "completed"}});
    finals_ = testing::write_session_finals(session, count);
    return session;
  }

  static std::vector<std::string> sample_ids(const AcceptanceDetails& details) {
    std::vector<std::string> ids;
    for (const SampleItem& sample : details.samples) {
      ids.push_back(sample.id);
    }
    return ids;
  }

  // A sample's id is its record's path relative to the session folder, with the segment number
  // padded to four digits, so 4 gives clips/segment_0004/final/clip_001_final.json. Decisions are
  // stored under these ids.
  static std::string id_of(int segment) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "segment_%04d", segment);
    return std::string("clips/") + folder + "/final/clip_001_final.json";
  }

  // Catches the one error type a refusal may use. An exception of another type escapes and fails
  // the test, and reporting a missing refusal inside the try is harmless as it does not throw by
  // default.
  void expect_refusal(const std::function<void()>& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no refusal, expected " << message;
    } catch (const SessionAcceptanceError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }

  testing::TempDir temp_;
  fs::path recordings_ = temp_ / "Recordings";
  Json config_ = testing::session_tree_config(temp_.path());
  std::vector<fs::path> finals_;
};

TEST_F(SessionAcceptanceTest, SamplesFollowThePositionsForOneToSevenFinals) {
  // Segment numbers count from 1, so these are the sample positions plus one: four finals give
  // positions 0, 2, 3 and segments 1, 3, 4.
  const std::vector<std::vector<int>> expected = {{1},       {1, 2},    {1, 2, 3}, {1, 3, 4},
                                                  {1, 3, 5}, {1, 3, 6}, {1, 4, 7}};
  for (int count = 1; count <= 7; ++count) {
    const fs::path session = session_with_finals(count, "session_" + std::to_string(count));
    const AcceptanceDetails details = session_acceptance_details(session, config_);
    std::vector<std::string> ids;
    for (const int segment : expected[count - 1]) {
      ids.push_back(id_of(segment));
    }
    EXPECT_EQ(sample_ids(details), ids) << count << " finals";
    EXPECT_EQ(details.videos_total, count);
    EXPECT_EQ(details.status, AcceptanceStatus::pending);
    // Pending counts samples and not videos: with seven finals it is 3.
    EXPECT_EQ(details.pending, static_cast<int>(ids.size()));
    EXPECT_FALSE(details.ready_to_complete);
  }
}

TEST_F(SessionAcceptanceTest, DetailsDescribeEachSample) {
  const fs::path session = session_with_finals(2);
  testing::amend_json(session / "session.json", {{"started_at", "2026-12-14T20:15:00+08:00"}});
  // The second final gets its duration from the clip record in the segment folder, while the first
  // has one in the final record itself.
  testing::amend_json(finals_[1].parent_path().parent_path() / "clip_001.json",
                      {{"duration", 61.5}});
  // The video named here does not exist. The sample must still be listed, with no video path but
  // with the name taken from the record.
  testing::amend_json(finals_[0], {{"output_video", "missing.mp4"}, {"duration", 70}});

  const Json details = session_acceptance_details(session, config_).to_json();
  EXPECT_EQ(details["sample_count"], 2);
  EXPECT_EQ(details["completed_at"], nullptr);
  const Json& missing = details["samples"][0];
  EXPECT_EQ(missing["id"], id_of(1));
  EXPECT_EQ(missing["final_metadata"], finals_[0].string());
  EXPECT_EQ(missing["video"], nullptr);
  EXPECT_EQ(missing["video_available"], false);
  EXPECT_EQ(missing["name"], "missing.mp4");
  EXPECT_EQ(missing["segment"], "segment_0001");
  EXPECT_EQ(missing["short_label"], "第1段 · 片段1");
  EXPECT_EQ(missing["clip_label"], "12月14日 20:15 场 · 第1段 · 片段1");
  EXPECT_EQ(missing["duration"], 70.0);
  EXPECT_EQ(missing["decision"], "pending");
  EXPECT_EQ(missing["decided_at"], nullptr);
  const Json& present = details["samples"][1];
  EXPECT_EQ(present["video_available"], true);
  EXPECT_EQ(present["video"],
            utils::resolve_path(testing::final_media(testing::FinalMedia::good)).string());
  EXPECT_EQ(present["duration"], 61.5);
  EXPECT_EQ(present["product_name"], "面霜");
  EXPECT_EQ(present["clip_label"], "12月14日 20:15 场 · 第2段 · 片段1");
}

TEST_F(SessionAcceptanceTest, DecisionsThenCompletionPassTheSession) {
  const fs::path session = session_with_finals(7);
  const fs::path state_path = acceptance_state_path(session);
  // An earlier state with two fields of the batch format and one unknown note: completion must
  // drop the first two and keep the third.
  utils::write_json(state_path,
                    {{"note", "kept"}, {"accepted_videos", 2}, {"errors", Json::array()}});

  // Seven finals are sampled at 0, 3 and 6, so these three verdicts are enough. The padded text
  // shows that spaces around a verdict are ignored.
  record_sample_decision(session, finals_[0], "passed", config_);
  record_sample_decision(session, finals_[3], " passed ", config_);
  AcceptanceDetails details = record_sample_decision(session, finals_[6], "passed", config_);
  // Ready shows up in the details alone; the file still says reviewing until completion is asked
  // for.
  EXPECT_EQ(details.status, AcceptanceStatus::ready);
  EXPECT_TRUE(details.ready_to_complete);
  EXPECT_EQ(details.passed, 3);
  Json state = json_text::read_file(state_path);
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["status"], "reviewing");
  EXPECT_EQ(state["decisions"][id_of(4)]["decision"], "passed");
  EXPECT_TRUE(state["decisions"][id_of(4)]["decided_at"].is_string());

  details = complete_session_acceptance(session, config_);
  EXPECT_EQ(details.status, AcceptanceStatus::passed);
  ASSERT_TRUE(details.completed_at.has_value());
  state = json_text::read_file(state_path);
  // Completion is what raises the schema from 1 to 2. The count of 3 is that of the samples, not
  // of the seven finals.
  EXPECT_EQ(state["schema_version"], 2);
  EXPECT_EQ(state["status"], "passed");
  EXPECT_EQ(state["sampled_videos"], 3);
  EXPECT_EQ(state["note"], "kept");
  EXPECT_FALSE(state.contains("accepted_videos"));
  EXPECT_FALSE(state.contains("errors"));

  // Finals added later leave the passed session passed; a new verdict reopens it.
  testing::write_final_clip(session / "clips" / "segment_0008", 1,
                            testing::final_media(testing::FinalMedia::good));
  EXPECT_EQ(session_acceptance_details(session, config_).status, AcceptanceStatus::passed);
  // The eighth final shifts the sample positions, but the first final stays among them, so a
  // verdict on it is still accepted.
  details = record_sample_decision(session, finals_[0], "needs_changes", config_);
  EXPECT_EQ(details.status, AcceptanceStatus::needs_changes);
  EXPECT_EQ(json_text::read_file(state_path)["status"], "reviewing");
}

TEST_F(SessionAcceptanceTest, OneFinalNeedsJustOneVerdict) {
  const fs::path session = session_with_finals(1);
  record_sample_decision(session, finals_[0], "passed", config_);
  EXPECT_EQ(complete_session_acceptance(session, config_).status, AcceptanceStatus::passed);
}

TEST_F(SessionAcceptanceTest, RefusalsWriteNothing) {
  const fs::path session = session_with_finals(4);
  const fs::path empty = testing::write_session(recordings_, "empty", {{"status", "completed"}});
  expect_refusal([&] { record_sample_decision(session, finals_[0], "maybe", config_); },
                 "不支持的抽样验收结果");
  // With four finals the samples are 0, 2 and 3, so index 1 exists but is not sampled.
  expect_refusal([&] { record_sample_decision(session, finals_[1], "passed", config_); },
                 "该成片不属于本场抽样范围");
  expect_refusal([&] { complete_session_acceptance(session, config_); }, "请先确认全部抽样视频");
  expect_refusal([&] { complete_session_acceptance(empty, config_); }, "本场没有可验收成片");
  // A refusal must come before the first write, or an untouched session would gain a state file.
  EXPECT_FALSE(fs::exists(acceptance_state_path(session)));
  EXPECT_FALSE(fs::exists(acceptance_state_path(empty)));

  record_sample_decision(session, finals_[0], "passed", config_);
  record_sample_decision(session, finals_[2], "passed", config_);
  const AcceptanceDetails details =
      record_sample_decision(session, finals_[3], "needs_changes", config_);
  // No verdict is open any more, yet one needs_changes outweighs the two passes and bars
  // completion.
  EXPECT_EQ(details.status, AcceptanceStatus::needs_changes);
  EXPECT_FALSE(details.ready_to_complete);
  const std::string before = read_file(acceptance_state_path(session));
  expect_refusal([&] { complete_session_acceptance(session, config_); },
                 "抽样中有需要调整的成片，暂不能通过整场验收");
  EXPECT_EQ(read_file(acceptance_state_path(session)), before);
}

TEST_F(SessionAcceptanceTest, EveryOperationRefusesFoldersThatAreNoSessionOfTheRoot) {
  const fs::path session = session_with_finals(1);
  testing::TempDir elsewhere;
  const fs::path outside =
      testing::write_session(elsewhere.path(), "outside", {{"status", "completed"}});
  const fs::path no_record = recordings_ / "主播" / "2026-12-14" / "no_record";
  fs::create_directories(no_record);
  const fs::path link = recordings_ / "主播" / "2026-12-14" / "link";
  fs::create_directory_symlink(outside, link);
  // In turn: a sound session under another root, a folder without a session record, the root
  // itself, a link inside the root that leads out, a path that climbs out through its dots, and a
  // file in place of a folder.
  const std::vector<fs::path> invalid = {outside,
                                         no_record,
                                         recordings_,
                                         link,
                                         session / ".." / ".." / ".." / ".." / "elsewhere",
                                         session / "session.json"};
  for (const fs::path& folder : invalid) {
    SCOPED_TRACE(folder.string());
    expect_refusal([&] { session_acceptance_details(folder, config_); }, "直播会话目录无效");
    expect_refusal([&] { record_sample_decision(folder, finals_[0], "passed", config_); },
                   "直播会话目录无效");
    expect_refusal([&] { complete_session_acceptance(folder, config_); }, "直播会话目录无效");
    expect_refusal([&] { migrate_legacy_batch_acceptance(folder, config_); }, "直播会话目录无效");
  }
}

// The anchor folder swapped for a link to an outside tree of the same shape after the session
// was checked: the records are still named as they lie below the held root.
TEST_F(SessionAcceptanceTest, ConfinedFinalRecordsAreNamedBelowTheHeldRoot) {
  const fs::path root = utils::resolve_path(recordings_);
  // Rebased by text onto the resolved root. Resolving the session after the swap would follow the
  // link and give a path in the other tree.
  const fs::path session = root / session_with_finals(2).lexically_relative(recordings_);
  const fs::path anchor = root / "主播";
  testing::TempDir elsewhere;
  fs::copy(anchor, elsewhere / "主播", fs::copy_options::recursive);
  fs::rename(anchor, temp_ / "held");
  fs::create_directory_symlink(elsewhere / "主播", anchor);

  const platform::ContainedWrites confined(root);
  const std::vector<fs::path> records = session_final_records(session);
  EXPECT_EQ(records.size(), 2u);
  for (const fs::path& record : records) {
    EXPECT_TRUE(platform::lies_below(record, session)) << record;
  }
}

TEST_F(SessionAcceptanceTest, DecisionsLandingTogetherKeepEachOther) {
  const fs::path session = session_with_finals(3);
  // The verdict flips from round to round: needs_changes in round 0, passed in round 1. A decision
  // lost to a concurrent write would leave the former verdict in place, so the count would fall
  // below 3; in round 0 it would show as pending.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> deciders;
    for (const fs::path& final_record : finals_) {
      // The path is copied into the thread, while session and round are used by reference, which
      // holds because the threads are joined within the round.
      deciders.emplace_back([&, final_record] {
        record_sample_decision(session, final_record, round % 2 ? "passed" : "needs_changes",
                               config_);
      });
    }
    for (std::thread& decider : deciders) {
      decider.join();
    }
    const AcceptanceDetails details = session_acceptance_details(session, config_);
    ASSERT_EQ(details.pending, 0) << "round " << round;
    ASSERT_EQ(round % 2 ? details.passed : details.needs_changes, 3) << "round " << round;
  }
}

class LegacyMigrationTest : public SessionAcceptanceTest {
 protected:
  // Serves as the session's completion time and as the update time of the first two reviews; the
  // third differs by one minute.
  static constexpr std::string_view kBatchTime = "2026-12-14T21:00:00+08:00";

  // A session that an older version passed in one batch: clips 1 and 2 accepted with it,
  // clip 3 accepted by the user a minute later.
  fs::path legacy_session(std::string_view name) {
    const fs::path session = session_with_finals(3, name);
    // The decisions name the first two clips, but accepted_videos says 3, so the counter is no
    // measure of what is to be restored.
    utils::write_json(
        acceptance_state_path(session),
        {{"schema_version", 1},
         {"status", "passed"},
         {"decisions",
          {{id_of(1), {{"decision", "passed"}}}, {id_of(2), {{"decision", "passed"}}}}},
         {"completed_at", kBatchTime},
         {"accepted_videos", 3},
         {"errors", Json::array()}});
    for (int index = 0; index < 3; ++index) {
      utils::write_json(review_state_file(finals_[index]),
                        {{"schema_version", 1},
                         {"status", "accepted"},
                         {"updated_at", index < 2 ? kBatchTime : "2026-12-14T21:01:00+08:00"}});
    }
    return session;
  }
};

TEST_F(LegacyMigrationTest, UndoesTheBatchAcceptanceOnceAndKeepsBackups) {
  const fs::path session = legacy_session("legacy");
  const std::string original_state = read_file(acceptance_state_path(session));
  const std::string first_review = read_file(review_state_file(finals_[0]));

  const LegacyMigration first = migrate_legacy_batch_acceptance(session, config_);
  EXPECT_TRUE(first.migrated);
  // The third clip has a later time and no decision in the session file, so its acceptance stands.
  EXPECT_EQ(first.restored, 2);
  EXPECT_EQ(read_file(session / "session_acceptance.auto-accepted-backup.json"), original_state);
  for (int index = 0; index < 2; ++index) {
    // Undoing means moving the review aside: with no state file a clip reads as pending again.
    EXPECT_FALSE(fs::exists(review_state_file(finals_[index])));
    EXPECT_TRUE(fs::exists(finals_[index].parent_path() /
                           "clip_001_final.review.auto-accepted-backup.json"));
  }
  EXPECT_EQ(read_file(finals_[0].parent_path() / "clip_001_final.review.auto-accepted-backup.json"),
            first_review);
  EXPECT_EQ(json_text::read_file(review_state_file(finals_[2]))["status"], "accepted");
  const Json state = json_text::read_file(acceptance_state_path(session));
  EXPECT_EQ(state["schema_version"], 2);
  // Two, as the session file held two decisions; completed_at is kept while the batch fields go.
  EXPECT_EQ(state["sampled_videos"], 2);
  EXPECT_EQ(state["migrated_from_batch_acceptance"], true);
  EXPECT_TRUE(state["migrated_at"].is_string());
  EXPECT_EQ(state["completed_at"], kBatchTime);
  EXPECT_FALSE(state.contains("accepted_videos"));
  EXPECT_FALSE(state.contains("errors"));

  const std::string migrated_state = read_file(acceptance_state_path(session));
  // The first run removed accepted_videos, part of the mark of a batch, so a second run finds
  // nothing to do and leaves the file byte for byte as it was.
  const LegacyMigration second = migrate_legacy_batch_acceptance(session, config_);
  EXPECT_FALSE(second.migrated);
  EXPECT_EQ(second.restored, 0);
  EXPECT_EQ(read_file(acceptance_state_path(session)), migrated_state);
}

TEST_F(LegacyMigrationTest, SessionsWithoutABatchAcceptanceStayAsTheyAre) {
  // Each row lacks part of the mark: no count, a count of 0, no completion time, an empty one.
  // Both a positive count and a time are needed before anything is touched.
  const std::vector<Json> states = {
      {{"status", "reviewing"}},
      {{"accepted_videos", 0}, {"completed_at", std::string(kBatchTime)}},
      {{"accepted_videos", 3}},
      {{"accepted_videos", 3}, {"completed_at", ""}},
  };
  int number = 0;
  for (const Json& stored : states) {
    const fs::path session = session_with_finals(1, "plain_" + std::to_string(++number));
    utils::write_json(acceptance_state_path(session), stored);
    const std::string before = read_file(acceptance_state_path(session));
    EXPECT_FALSE(migrate_legacy_batch_acceptance(session, config_).migrated) << stored.dump();
    EXPECT_EQ(read_file(acceptance_state_path(session)), before);
    EXPECT_FALSE(fs::exists(session / "session_acceptance.auto-accepted-backup.json"));
  }
}

TEST_F(LegacyMigrationTest, MigratesEverySessionOfTheTreeOnce) {
  legacy_session("legacy_a");
  legacy_session("legacy_b");
  const fs::path plain = session_with_finals(1, "plain");
  utils::write_json(acceptance_state_path(plain), {{"status", "reviewing"}});
  // A state file of something that is no session is skipped, not fatal.
  const fs::path stray = recordings_ / "主播" / "2026-12-14" / "stray";
  fs::create_directories(stray);
  // The content alone would qualify for migration, so the skip comes from the folder having no
  // session record.
  write_file(acceptance_state_path(stray), "{\"accepted_videos\": 1, \"completed_at\": \"x\"}");

  LegacyMigrationTotals totals = migrate_legacy_batch_acceptances(config_);
  // Two sessions with two undone clips each make 4; the plain and the stray one add nothing.
  EXPECT_EQ(totals.sessions, 2);
  EXPECT_EQ(totals.restored, 4);
  EXPECT_EQ(totals.to_json(), Json({{"sessions", 2}, {"restored", 4}}));
  totals = migrate_legacy_batch_acceptances(config_);
  EXPECT_EQ(totals.sessions, 0);
  EXPECT_EQ(totals.restored, 0);
}

}  // namespace
}  // namespace vosketra::session_acceptance
