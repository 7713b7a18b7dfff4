/*
 * Checks the small JSON state file that lies beside a final clip record, from naming and parsing
 * it to sweeping a whole recordings tree. The tests plant records in a temporary tree, derive the
 * state path from the record and then read, write or corrupt that file. Reading is lenient and
 * turns damage into a status, while writing is strict about the status it takes. The sweep tests
 * depend on where records lie, so links and wrongly nested folders are planted next to good ones.
 */
#include "review/review_state.hpp"

#include <gtest/gtest.h>

#include "config/utils.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::review {
namespace {

namespace fs = std::filesystem;

class ReviewStateTest : public ::testing::Test {
 protected:
  // An empty object is enough here, since these tests turn on where the record lies and not on
  // what it holds.
  fs::path final_record(const fs::path& session, const std::string& segment = "segment_0001",
                        const std::string& name = "clip_001_final.json") {
    const fs::path record = session / "clips" / segment / "final" / name;
    testing::write_file(record, "{}");
    return record;
  }

  // Must stay first: the two paths below are initialised from it in declaration order.
  testing::TempDir temp_;
  fs::path recordings_ = temp_ / "Recordings";
  fs::path session_ = recordings_ / "主播" / "2026-12-14" / "20261214_200000";
};

TEST_F(ReviewStateTest, StatusNamesRoundTripAndInvalidIsNeverParsed) {
  for (ReviewStatus status : {ReviewStatus::pending, ReviewStatus::processing,
                              ReviewStatus::completed, ReviewStatus::failed, ReviewStatus::rejected,
                              ReviewStatus::accepted, ReviewStatus::publish_failed}) {
    EXPECT_EQ(parse_review_status(review_status_text(status)), status);
  }
  EXPECT_EQ(parse_review_status("  Accepted "), ReviewStatus::accepted);
  // The reader uses this word for damaged files, so as text it parses to nothing, just like an
  // unknown word.
  EXPECT_EQ(parse_review_status("invalid"), std::nullopt);
  EXPECT_EQ(parse_review_status("deleted"), std::nullopt);
}

TEST_F(ReviewStateTest, StatePathSitsBesideTheFinalRecord) {
  EXPECT_EQ(review_state_path("/r/clips/segment_0001/final/clip_001_final.json"),
            fs::path("/r/clips/segment_0001/final/clip_001_final.review.json"));
}

TEST_F(ReviewStateTest, ReadingCoversMissingBrokenNonObjectAndStoredStates) {
  const fs::path record = final_record(session_);
  const fs::path path = review_state_path(record);
  struct Case {
    std::optional<std::string> content;
    Json expected;
  };
  // No content stands for no file, which reads as pending. Broken JSON gets an error text, a valid
  // array just the status, and a stored object comes back with its unknown keys.
  const std::vector<Case> cases = {
      {std::nullopt, {{"status", "pending"}, {"updated_at", nullptr}, {"error", nullptr}}},
      {"{broken", {{"status", "invalid"}, {"updated_at", nullptr}, {"error", "审核状态文件损坏"}}},
      {"[1, 2]", {{"status", "invalid"}}},
      {R"({"status": "rejected", "extra": 1})", {{"status", "rejected"}, {"extra", 1}}},
  };
  for (const Case& item : cases) {
    // Removing a file that is not there is no error, so this also works on the first pass and
    // leaves the first case without a file.
    fs::remove(path);
    if (item.content) {
      testing::write_file(path, *item.content);
    }
    EXPECT_EQ(read_review_state(record), item.expected) << item.content.value_or("(none)");
  }
}

TEST_F(ReviewStateTest, StatusOfAStateReadsBlankAsPendingAndUnknownAsInvalid) {
  // A missing, null or blank status counts as not yet reviewed, and an array has no status key to
  // read. A number or an unknown word is present but unusable, so it becomes invalid.
  const std::vector<std::pair<Json, ReviewStatus>> cases = {
      {Json::object(), ReviewStatus::pending},
      {{{"status", nullptr}}, ReviewStatus::pending},
      {{{"status", "  "}}, ReviewStatus::pending},
      {{{"status", "COMPLETED"}}, ReviewStatus::completed},
      {{{"status", "publish_failed"}}, ReviewStatus::publish_failed},
      {{{"status", "invalid"}}, ReviewStatus::invalid},
      {{{"status", "whatever"}}, ReviewStatus::invalid},
      {{{"status", 3}}, ReviewStatus::invalid},
      {Json::array(), ReviewStatus::pending},
  };
  for (const auto& [state, expected] : cases) {
    EXPECT_EQ(review_status_of(state), expected) << state.dump();
  }
}

TEST_F(ReviewStateTest, WritingReplacesTheWholeFileWithSchemaAndStatusFirst) {
  const fs::path record = final_record(session_);
  testing::write_file(review_state_path(record), R"({"status": "accepted", "old": true})");

  // The status argument wins over the field of the same name and the schema is fixed, so accepted
  // becomes rejected and 7 becomes 1. The old key of the earlier file is gone because nothing is
  // merged.
  const Json written = write_review_state(
      record, ReviewStatus::rejected,
      {{"status", "accepted"}, {"schema_version", 7}, {"updated_at", "t"}, {"error", nullptr}});

  const Json expected = {
      {"schema_version", 1}, {"status", "rejected"}, {"updated_at", "t"}, {"error", nullptr}};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(read_review_state(record), expected);
  // Comparing the text also pins the key order, the two-space indent and the missing final
  // newline, which comparing parsed values could miss.
  EXPECT_EQ(testing::read_file(review_state_path(record)),
            "{\n  \"schema_version\": 1,\n  \"status\": \"rejected\",\n  \"updated_at\": \"t\",\n"
            "  \"error\": null\n}");
  EXPECT_THROW(write_review_state(record, ReviewStatus::invalid), std::invalid_argument);
}

TEST_F(ReviewStateTest, SessionIsFoundByTheNamesOfTheThreeParentFolders) {
  EXPECT_EQ(session_for_metadata(final_record(session_)), utils::resolve_path(session_));

  // An anchor (or a media root) named "clips" must not be taken for the clips folder.
  const fs::path clips_anchor = recordings_ / "clips" / "2026-12-14" / "s1";
  EXPECT_EQ(session_for_metadata(final_record(clips_anchor)), utils::resolve_path(clips_anchor));

  // ".." is resolved before the names are checked.
  const fs::path dotted = session_ / "clips" / "segment_0001" / "final" / ".." / ".." /
                          "segment_0002" / "final" / "clip_002_final.json";
  final_record(session_, "segment_0002", "clip_002_final.json");
  EXPECT_EQ(session_for_metadata(dotted), utils::resolve_path(session_));

  // In turn: no final folder, a segment folder with another name, clip instead of clips, and too
  // few folders.
  for (const fs::path& wrong : {
           session_ / "clips" / "segment_0001" / "clip_001_final.json",
           session_ / "clips" / "other" / "final" / "clip_001_final.json",
           session_ / "clip" / "segment_0001" / "final" / "clip_001_final.json",
           recordings_ / "clips" / "clip_001_final.json",
       }) {
    try {
      session_for_metadata(wrong);
      ADD_FAILURE() << wrong;
    } catch (const ReviewError& error) {
      EXPECT_STREQ(error.what(), "无法从成片元数据定位直播会话");
    }
  }
}

TEST_F(ReviewStateTest, FinalRecordsAreFoundThreeLevelsDownInSegmentFinalFolders) {
  const fs::path first = final_record(session_);
  const fs::path second = final_record(session_, "segment_0002", "clip_003_final.json");
  final_record(session_, "other_0001");                      // not a segment
  final_record(session_, "segment_0001", "clip_001.json");   // a clip record
  final_record(recordings_ / "主播" / "s", "segment_0001");  // too shallow
  // A folder bearing a record's name must not be taken for a record.
  fs::create_directories(session_ / "clips" / "segment_0003" / "final" / "clip_004_final.json");
  // Through the link this record sits at the right depth, so just the link can keep it out of the
  // result.
  final_record(temp_ / "outside" / "s");
  fs::create_directory_symlink(temp_ / "outside", recordings_ / "主播" / "linked");

  EXPECT_EQ(final_records_under(recordings_), (std::vector<fs::path>{first, second}));
  EXPECT_TRUE(final_records_under(temp_ / "missing").empty());
}

TEST_F(ReviewStateTest, InterruptedRerendersAreMarkedFailedKeepingTheirFields) {
  const fs::path stuck = final_record(session_);
  const fs::path decided = final_record(session_, "segment_0001", "clip_002_final.json");
  write_review_state(stuck, ReviewStatus::processing,
                     {{"requested_at", "t0"}, {"start_delta", 1.5}, {"error", nullptr}});
  write_review_state(decided, ReviewStatus::accepted, {{"updated_at", "t1"}});
  // A linked folder leading out of the tree: what lies there is not the workbench's to mark.
  const fs::path outside = final_record(temp_ / "outside" / "s");
  write_review_state(outside, ReviewStatus::processing);
  fs::create_directory_symlink(temp_ / "outside", recordings_ / "主播" / "linked");
  EXPECT_TRUE(rerender_in_progress(recordings_));

  // The decided clip is left alone, as processing is the one status that marks an interrupted run
  // here.
  EXPECT_EQ(fail_interrupted_rerenders(recordings_, nullptr), std::vector<fs::path>{stuck});

  const Json state = read_review_state(stuck);
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["requested_at"], "t0");
  EXPECT_EQ(state["start_delta"], 1.5);
  EXPECT_EQ(state["error"], "重新生成在完成前被中断，请重新提交");
  EXPECT_TRUE(state["completed_at"].is_string());
  EXPECT_TRUE(state["completed_at_utc"].is_string());
  EXPECT_EQ(read_review_state(decided)["status"], "accepted");
  EXPECT_EQ(read_review_state(outside)["status"], "processing");
  // The outside record still says processing, so this check too must stop at the link.
  EXPECT_FALSE(rerender_in_progress(recordings_));
  EXPECT_TRUE(fail_interrupted_rerenders(recordings_, nullptr).empty());
}

}  // namespace
}  // namespace vosketra::review
