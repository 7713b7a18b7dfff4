// The publisher on temporary roots with real small MP4 finals and hand-written final records,
// quality reports and review states: placing by hard link and copy, the gates, the product
// confirmation gate, cloud mode, containment in the outputs root, interrupted copies, stopped
// runs, product sync, reclassification and a real second file system.
#include "review/publisher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/path_guard.hpp"
#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/config_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::publisher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Names the session folder and is also the session_id in the default record. It starts with the
// same date as the folder above it, 2026-05-01.
constexpr std::string_view kSessionId = "2026-05-01_20-00-00_000000";

void write_json_file(const fs::path& path, const Json& value) {
  write_file(path, json_text::dump_pretty(value));
}

Json read_json_file(const fs::path& path) { return json_text::read_file(path); }

// Gives each test a data root with one confirmed session and a valid configuration. Tests add
// finals, bend one condition and call publish(), so whatever they leave alone is in a state that
// lets a clip through.
class PublisherTest : public testing::DataRootTest {
 protected:
  // The MP4 is made once per suite and copied by add_final. ProductSyncTest inherits this function
  // and its counterpart, so the same static pointer is filled and released again for that suite.
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    testing::write_fake_media_file(testing::FakeMediaSpec{.seconds = 2.0},
                                   media_->path() / "final.mp4");
  }
  static void TearDownTestSuite() {
    delete media_;
    // Cleared because the pointer outlives the suite: a suite that runs later assigns it anew and
    // nothing can reach the deleted folder through it.
    media_ = nullptr;
  }

  // No approval labels are set, so the default product has no text to burn in. The product is
  // confirmed at once because the confirmation gate is on by default and would otherwise hold back
  // every clip.
  PublisherTest() {
    config = testing::valid_config();
    config["products"] = Json::parse(R"({
      "catalog": {"face_cream": {"display_name": "面霜"}, "serum": {"display_name": "精华"}},
      "approval_labels": {}
    })");
    session = root_ / "Recordings" / "主播" / "2026-05-01" / std::string(kSessionId);
    write_json_file(session / "session.json", Json{{"session_id", kSessionId},
                                                   {"created_at", "2026-05-01T20:00:00+08:00"},
                                                   {"anchor", {{"name", "主播"}}}});
    confirm_product("face_cream", "面霜");
  }

  // Resolved from config on each call, so a test that changes the outputs path also changes where
  // it looks for copies.
  fs::path outputs() const { return utils::get_project_paths(config).outputs; }
  // Mirrors the layout the publisher is expected to make: category, date, then anchor and session
  // id joined by an underscore, as in 面霜/2026-05-01/主播_2026-05-01_20-00-00_000000.
  fs::path session_outputs(std::string_view category) const {
    return outputs() / std::string(category) / "2026-05-01" / ("主播_" + std::string(kSessionId));
  }

  // The source decides whether the lock counts as confirmed by hand. The default manual_override
  // opens the gate; the tests pass a classifier's name to get a lock that is equally complete but
  // leaves it shut.
  void confirm_product(const std::string& key, const std::string& name,
                       const std::string& source = "manual_override") {
    write_json_file(session / "session_product.json", Json{{"schema_version", 2},
                                                           {"locked", true},
                                                           {"key", key},
                                                           {"name", name},
                                                           {"source", source},
                                                           {"confidence", 1.0},
                                                           {"approval_safe", true}});
  }

  // A completed final with its video, record and passed report; returns the record's path.
  fs::path add_final(int segment, int clip, const Json& changes = Json::object()) {
    // add_final(3, 2) writes to clips/segment_0003/final: clip_002_final.mp4 and
    // clip_002_final.json, with the quality report at the path the publisher itself derives from
    // the record. A second call for the same clip overwrites all three, which lets loops start
    // from a clean final.
    const fs::path folder = session / "clips" / fmt::format("segment_{:04}", segment) / "final";
    const fs::path video = folder / fmt::format("clip_{:03}_final.mp4", clip);
    fs::create_directories(folder);
    fs::copy_file(media_->path() / "final.mp4", video, fs::copy_options::overwrite_existing);
    Json record = {
        {"schema_version", 1},         {"status", "completed"},  {"output_video", video.string()},
        {"product_key", "face_cream"}, {"product_name", "面霜"}, {"product_label", nullptr},
        {"subtitle_count", 5}};
    // Merged last and by top-level key, so a null or 0 in changes replaces the default value, and
    // a nested object replaces the whole field.
    record.update(changes);
    const fs::path record_path = folder / fmt::format("clip_{:03}_final.json", clip);
    write_json_file(record_path, record);
    write_json_file(qc_report_for_metadata(record_path), Json{{"status", "passed"}});
    return record_path;
  }

  void set_review(const fs::path& record, const std::string& status) {
    // The review sits beside the record under the same stem: clip_001_final.json is paired with
    // clip_001_final.review.json.
    write_json_file(record.parent_path() / (record.stem().string() + ".review.json"),
                    Json{{"schema_version", 1}, {"status", status}, {"error", nullptr}});
  }

  Json publish(bool force = false) {
    // Without force an existing copy is left as it is; with force it may be replaced when its
    // source has changed.
    return publish_session(session, config, logger,
                           force ? ExistingCopy::replace : ExistingCopy::keep);
  }

  static testing::TempDir* media_;
  Json config;
  fs::path session;
  logging::Logger logger = testing::CapturedLog::make().first;
};

testing::TempDir* PublisherTest::media_ = nullptr;

// Runs the publisher twice per placement mode. A hard link is reported as hardlink both times,
// while a plain copy found in place on the second run is reported as existing; both count as
// published.
TEST_F(PublisherTest, PublishesByHardLinkOrCopyAndAgainWithoutForce) {
  struct Case {
    bool prefer_hard_links;
    std::string first;
    std::string second;
  } cases[] = {{true, "hardlink", "hardlink"}, {false, "copy", "existing"}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.first);
    // Without this the hard link made in the first pass would still be there in the second, which
    // would then find an existing file instead of making its own copy.
    fs::remove_all(outputs());
    config["publishing"]["prefer_hard_links"] = item.prefer_hard_links;
    const fs::path record = add_final(3, 2);
    const fs::path source = json_text::read_file(record)["output_video"].get<std::string>();
    // The published name puts the segment before the final's own file name, so clip_002 of
    // different segments can share one session folder.
    const fs::path copy = session_outputs("面霜") / "segment_0003_clip_002_final.mp4";

    const Json first = publish();
    EXPECT_EQ(first["status"], "completed");
    EXPECT_EQ(first["session"], session.string());
    EXPECT_EQ(first["total_videos"], 1);
    EXPECT_EQ(first["published_videos"], 1);
    EXPECT_EQ(first["skipped_videos"], 0);
    // Compared as a whole object, so a field added to or dropped from a published result fails
    // here.
    EXPECT_EQ(first["results"][0], (Json{{"source", source.string()},
                                         {"status", "published"},
                                         {"category", "面霜"},
                                         {"subtitle_count", 5},
                                         {"product_label", nullptr},
                                         {"storage_mode", item.first},
                                         {"video", copy.string()}}));
    EXPECT_EQ(first["removed_stale_links"], Json::array());
    // The returned manifest and the saved publish.json have to be the same document, since later
    // tests read the state of a stopped run from the file.
    EXPECT_EQ(read_json_file(session / "publish.json"), first);
    // Two paths are equivalent when they lead to the same file: true for a hard link, false for a
    // copy even though its bytes match.
    EXPECT_EQ(fs::equivalent(source, copy), item.prefer_hard_links);
    EXPECT_EQ(read_file(copy), read_file(source));

    const Json second = publish();
    EXPECT_EQ(second["results"][0]["storage_mode"], item.second);
    EXPECT_EQ(second["published_videos"], 1);
  }
}

// A file where the outputs folder should be: the publication fails naming that folder, never in
// the system's words or with its path.
TEST(PublishFile, AFileInPlaceOfTheOutputsFolderIsNamed) {
  testing::TempDir dir;
  write_file(dir / "clip.mp4", "video");
  // An ordinary file takes the name of the outputs folder, so no category, date or session folder
  // can be created beneath it.
  write_file(dir / "成品", "not a folder");
  try {
    publish_file(dir / "clip.mp4", dir / "成品" / "口红" / "2026-12-14" / "s" / "clip.mp4",
                 Placement::prefer_hard_link, ExistingCopy::keep);
    FAIL() << "published into a file";
  } catch (const PublisherError& error) {
    // The full message is compared, which leaves no room for a path or a system error text to be
    // appended.
    EXPECT_STREQ(error.what(),
                 "成品文件夹无法使用（该位置不是文件夹或无法写入），成片未能发布；录制不受影响");
  }
}

// Shows what the two ways of handling an existing copy do with a file whose content differs from
// the final.
TEST_F(PublisherTest, ForceReplacesAnOlderCopy) {
  config["publishing"]["prefer_hard_links"] = false;
  add_final(1, 1);
  publish();
  const fs::path copy = session_outputs("面霜") / "segment_0001_clip_001_final.mp4";
  write_file(copy, "older render");
  // Keeping looks at no content: the text file under the clip's name is reported as existing and
  // still counts as the published copy.
  EXPECT_EQ(publish()["results"][0]["storage_mode"], "existing");
  EXPECT_EQ(read_file(copy), "older render");
  EXPECT_EQ(publish(true)["results"][0]["storage_mode"], "copy");
  EXPECT_EQ(read_file(copy), read_file(media_->path() / "final.mp4"));
}

// Replacement is decided per clip by whether the final has changed since its copy was made, not by
// the force flag alone.
TEST_F(PublisherTest, ReplacingKeepsACopyOfTheSameRenderAndCopiesANewOne) {
  config["publishing"]["prefer_hard_links"] = false;
  const fs::path source = json_text::read_file(add_final(1, 1))["output_video"].get<std::string>();
  publish();
  const fs::path copy = session_outputs("面霜") / "segment_0001_clip_001_final.mp4";
  const auto first = platform::file_facts(copy);
  ASSERT_TRUE(first);
  // Every acceptance republishes its session with replacement: the clips accepted before,
  // unchanged since their copy, are not copied again.
  EXPECT_EQ(publish(true)["results"][0]["storage_mode"], "existing");
  // The file's identity is compared, not its bytes: a second copy would have the same content, so
  // equal bytes would not show that the work was skipped.
  EXPECT_EQ(platform::file_facts(copy)->id, first->id);

  // Moving the write time by five seconds stands for a new render. Size and bytes stay the same,
  // so the time alone has to trigger the copy.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  EXPECT_EQ(publish(true)["results"][0]["storage_mode"], "copy");
  // The copy takes over its source's write time. Were it stamped with the time of copying, the two
  // would differ and the unchanged clip could not be recognised by it.
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(source));
}

// Each row sets up one final and names the gate that should stop it. The first row fails two
// gates, rejection and a failed report, and must give the rejection as its reason, which fixes
// their order.
TEST_F(PublisherTest, GatesDecideInOrder) {
  struct Case {
    std::string name;
    Json record_changes;
    std::optional<std::string> review;
    std::optional<std::string> qc_status;  // nullopt: no report
    Json settings;
    std::string status;
    // Left empty for rows that wait for acceptance: the test then asks for some non-empty reason
    // without tying itself to the wording.
    std::string reason;
    bool qc_listed = false;
  } cases[] = {
      {"rejected before failed report", Json::object(), "rejected", "failed", Json::object(),
       "skipped", "人工审核已淘汰"},
      {"acceptance required",
       Json::object(),
       std::nullopt,
       "passed",
       {{"publish_only_after_acceptance", true}},
       "waiting_review",
       ""},
      {"acceptance required, pending",
       Json::object(),
       "pending",
       "passed",
       {{"publish_only_after_acceptance", true}},
       "waiting_review",
       ""},
      {"acceptance given",
       Json::object(),
       "accepted",
       "passed",
       {{"publish_only_after_acceptance", true}},
       "published",
       ""},
      {"no report", Json::object(), std::nullopt, std::nullopt, Json::object(), "skipped",
       "缺少成片质检报告"},
      {"failed report", Json::object(), std::nullopt, "failed", Json::object(), "skipped",
       "成片质检未通过", true},
      {"render failed",
       {{"status", "failed"}},
       std::nullopt,
       "passed",
       Json::object(),
       "skipped",
       "成片未完成"},
      {"no video text",
       {{"output_video", nullptr}},
       std::nullopt,
       "passed",
       Json::object(),
       "skipped",
       "成片未完成"},
      {"no subtitles",
       {{"subtitle_count", 0}},
       std::nullopt,
       "passed",
       Json::object(),
       "skipped",
       "没有烧录字幕"},
      {"subtitles not required",
       {{"subtitle_count", 0}},
       std::nullopt,
       "passed",
       {{"only_with_subtitles", false}},
       "published",
       ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Clips and outputs are both cleared, so the manifest holds a single result and the check for
    // a missing outputs folder is not misled by an earlier published row.
    fs::remove_all(session / "clips");
    fs::remove_all(outputs());
    // Replaces the whole section, so a setting from the previous row cannot carry over and keys
    // the row does not name fall back to their defaults.
    config["publishing"] = item.settings;
    const fs::path record = add_final(1, 1, item.record_changes);
    if (item.review) {
      set_review(record, *item.review);
    }
    // add_final has already written a passed report, so a row without a status has to delete it to
    // reach the missing-report gate.
    if (item.qc_status) {
      write_json_file(qc_report_for_metadata(record), Json{{"status", *item.qc_status}});
    } else {
      fs::remove(qc_report_for_metadata(record));
    }
    const Json manifest = publish();
    const Json& result = manifest["results"][0];
    EXPECT_EQ(result["status"], item.status);
    if (item.status == "published") {
      EXPECT_EQ(manifest["published_videos"], 1);
      continue;
    }
    EXPECT_EQ(manifest["skipped_videos"], 1);
    EXPECT_EQ(manifest["published_videos"], 0);
    // A clip that is held back is identified by its record, not by its video, because the video
    // field can be null, as in one of the rows.
    EXPECT_EQ(result["metadata"], record.string());
    if (!item.reason.empty()) {
      EXPECT_EQ(result["reason"], item.reason);
    } else {
      EXPECT_FALSE(result["reason"].get<std::string>().empty());
    }
    // The report's path is listed when the report exists and failed; a missing report leaves the
    // key out altogether.
    EXPECT_EQ(result.contains("qc"), item.qc_listed);
    if (item.qc_listed) {
      EXPECT_EQ(result["qc"], qc_report_for_metadata(record).string());
    }
    // A clip stopped at a gate leaves no trace: not even an empty outputs root is created for it.
    EXPECT_FALSE(fs::exists(outputs()));
  }
}

TEST_F(PublisherTest, QualityReportNotRequiredPublishesWithoutOne) {
  // Same missing report as in the gate table, but with the requirement switched off in the
  // quality_control section rather than under publishing.
  config["quality_control"]["require_for_publishing"] = false;
  const fs::path record = add_final(1, 1);
  fs::remove(qc_report_for_metadata(record));
  EXPECT_EQ(publish()["published_videos"], 1);
}

// An unconfirmed product holds back the whole session before its clips are looked at. Copies
// published while the product was confirmed have to survive that.
TEST_F(PublisherTest, WaitsForAManualProductConfirmation) {
  add_final(1, 1);
  publish();
  const auto copies = published_session_paths(session, config);
  ASSERT_EQ(copies.size(), 1u);

  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no lock", [&] { fs::remove(session / "session_product.json"); }},
      {"classifier lock",
       [&] { confirm_product("face_cream", "面霜", "multi_segment_consensus_classifier"); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    item.arrange();
    const Json manifest = publish();
    EXPECT_EQ(manifest["status"], "waiting_product_confirmation");
    EXPECT_EQ(manifest["reason"], "整场产品尚未人工确认，成片保留在内部目录且暂不分类发布");
    // The final from the first run is still there and would pass its gates, yet the waiting
    // manifest lists no results, because no clip was examined.
    EXPECT_EQ(manifest["results"], Json::array());
    EXPECT_EQ(manifest["published_videos"], 0);
    // The key is absent rather than an empty array: a waiting run makes no statement about stale
    // copies, unlike a completed one.
    EXPECT_FALSE(manifest.contains("removed_stale_links"));
    EXPECT_TRUE(manifest["completed_at"].is_string());
    EXPECT_EQ(published_session_paths(session, config), copies);
  }

  // The classifier lock from the last row is still in place, so it is the setting alone that now
  // lets the session through.
  config["publishing"]["require_manual_product_confirmation"] = false;
  EXPECT_EQ(publish()["status"], "completed");
}

TEST_F(PublisherTest, CloudModeCopiesOnlyAcceptedClipsOfAConfirmedProduct) {
  config["commercial"] = {{"mode", "ostrak_cloud"}};
  // All three settings say the opposite of what cloud mode demands, so every expectation below can
  // hold only if the mode wins over them.
  config["publishing"] = {{"require_manual_product_confirmation", false},
                          {"publish_only_after_acceptance", false},
                          {"prefer_hard_links", true}};
  const fs::path accepted = add_final(1, 1);
  const fs::path waiting = add_final(1, 2);
  set_review(accepted, "accepted");

  // The lock is valid but made by a classifier. The clip is already accepted, so the missing
  // manual confirmation is what makes the session wait.
  confirm_product("face_cream", "面霜", "single_segment_strong_classifier");
  EXPECT_EQ(publish()["status"], "waiting_product_confirmation");

  confirm_product("face_cream", "面霜");
  const Json manifest = publish();
  EXPECT_EQ(manifest["published_videos"], 1);
  EXPECT_EQ(manifest["results"][0]["storage_mode"], "copy");
  // The second clip has no review record at all, which counts as not yet accepted. Results follow
  // the clip order, so it is at index 1.
  EXPECT_EQ(manifest["results"][1]["status"], "waiting_review");
  EXPECT_EQ(manifest["results"][1]["metadata"], waiting.string());
}

// Each row rewrites session.json and checks the date and session folders derived from it. The
// anchor name is trimmed and dropped when blank, a slash in the id becomes an underscore, and a
// missing id is replaced by the session folder's name. Without a usable created_at, such as the
// short "2026", the date comes from the session's location on disk.
TEST_F(PublisherTest, FoldersFollowTheSessionRecord) {
  struct Case {
    std::string name;
    Json session_record;
    std::string date;
    std::string session_folder;
  } cases[] = {
      {"full record",
       {{"session_id", "s1"},
        {"created_at", "2026-05-01T20:00:00+08:00"},
        {"anchor", {{"name", " 主播 "}}}},
       "2026-05-01",
       "主播_s1"},
      {"no created_at, no anchor", {{"session_id", "s1"}}, "2026-05-01", "s1"},
      {"short created_at, blank anchor",
       {{"session_id", "a/b"}, {"created_at", "2026"}, {"anchor", {{"name", "  "}}}},
       "2026-05-01",
       "a_b"},
      {"no session id",
       {{"anchor", {{"name", "主播"}}}},
       "2026-05-01",
       "主播_" + std::string(kSessionId)},
  };
  add_final(1, 1);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove_all(outputs());
    write_json_file(session / "session.json", item.session_record);
    const Json manifest = publish();
    EXPECT_EQ(
        manifest["results"][0]["video"],
        (outputs() / "面霜" / item.date / item.session_folder / "segment_0001_clip_001_final.mp4")
            .string());
  }
  // With no record at all publishing still works: date and id come from the folder path, and
  // without an anchor the session folder is just the id.
  fs::remove(session / "session.json");
  EXPECT_EQ(publish()["results"][0]["video"],
            (outputs() / "面霜" / "2026-05-01" / std::string(kSessionId) /
             "segment_0001_clip_001_final.mp4")
                .string());
}

// The category is the first usable name from the record's label, the approval label, the catalog,
// the record's product name and finally the configured fallback. Blank names are passed over, and
// a disabled approval label still gives its name. Keys are trimmed, so " a " finds 标签名. The
// product names 未知产品 and other count as unknown. A chosen ".." becomes "unnamed" and does not move
// on to the next source.
TEST(ProductCategory, FirstNonEmptyNameMadeSafe) {
  const Json config = Json::parse(R"({
    "products": {
      "approval_labels": {"a": {"display_name": "标签名", "enabled": false}, "b": "text only"},
      "catalog": {"a": {"display_name": "目录名"}, "c": {"display_name": " 目录C "},
                  "d": {"display_name": ""}, "dots": {"display_name": ".."}}
    },
    "publishing": {"unknown_category": "  待分类 "}
  })");
  struct Case {
    Json record;
    std::string category;
  } cases[] = {
      {{{"product_key", "a"}, {"product_label", {{"display_name", " 贴标/名:称 "}}}}, "贴标_名_称"},
      {{{"product_key", " a "}, {"product_label", {{"display_name", " "}}}}, "标签名"},
      {{{"product_key", "c"}, {"product_label", "text"}}, "目录C"},
      {{{"product_key", "b"}, {"product_name", "名字"}}, "名字"},
      {{{"product_key", "d"}, {"product_name", "  名字 "}}, "名字"},
      {{{"product_key", "x"}, {"product_name", "未知产品"}}, "待分类"},
      {{{"product_name", "other"}}, "待分类"},
      {{{"product_key", "dots"}}, "unnamed"},
      {{{"product_key", "x"}, {"product_name", ".."}}, "unnamed"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(product_category(item.record, config), item.category) << item.record.dump();
  }
  // With neither a product nor a configured fallback, the built-in category name applies.
  EXPECT_EQ(product_category(Json::object(), Json::object()), "其他产品");
}

// A product or session named ".." (cloud-synced names skip the custom-name rules) still
// lands inside the outputs root, and a category folder that is a link out of the tree stops
// the run before anything is written through it.
TEST_F(PublisherTest, DestinationsStayInsideTheOutputsRoot) {
  config["products"]["catalog"]["dots"] = {{"display_name", ".."}};
  // The ten dots are taken as a date, unlike the short "2026" in the folder test, and so pass
  // through name cleaning instead of the fallback. With no anchor, the session folder comes from
  // the id "..", giving unnamed at all three levels.
  write_json_file(session / "session.json",
                  Json{{"session_id", ".."}, {"created_at", ".........."}});
  add_final(1, 1, {{"product_key", "dots"}, {"product_name", ".."}});
  const Json manifest = publish();
  const fs::path video = manifest["results"][0]["video"].get<std::string>();
  EXPECT_EQ(video,
            outputs() / "unnamed" / "unnamed" / "unnamed" / "segment_0001_clip_001_final.mp4");
  EXPECT_TRUE(path_guard::is_within(video, outputs()));

  testing::TempDir elsewhere;
  fs::remove_all(outputs());
  fs::create_directories(outputs());
  // The link carries the very name the category will get, so the destination looks as if it were
  // inside the root until the link is resolved.
  fs::create_directory_symlink(elsewhere.path(), outputs() / "unnamed");
  try {
    publish();
    ADD_FAILURE() << "a destination through a link out of the tree was accepted";
  } catch (const PublisherError& error) {
    EXPECT_NE(std::string(error.what()).find("分类成品路径不在输出目录内："), std::string::npos);
  }
  // Not even a date folder may appear behind the link, so the containment check has to come before
  // directories are created.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A category folder that leads out of the tree lists a file there as an earlier copy; when
// the clip moves to another category that file is not ours to delete.
TEST_F(PublisherTest, RepublishingNeverRemovesASameNamedFileOutsideTheOutputsRoot) {
  const fs::path record = add_final(1, 1);
  publish();
  testing::TempDir elsewhere;
  // Repeats the layout below a category folder exactly. Once 面霜 is a link to this place, the file
  // sits where the clip's earlier copy would be.
  const fs::path outside = elsewhere.path() / "2026-05-01" / ("主播_" + std::string(kSessionId)) /
                           "segment_0001_clip_001_final.mp4";
  write_file(outside, "not ours");
  fs::remove_all(outputs() / "面霜");
  fs::create_directory_symlink(elsewhere.path(), outputs() / "面霜");
  Json changed = read_json_file(record);
  // A display name on the record's own label comes first in the category choice, so this alone
  // moves the clip from 面霜 to 精华 and makes the old location stale.
  changed["product_label"] = {{"display_name", "精华"}};
  write_json_file(record, changed);

  const Json manifest = publish();
  EXPECT_EQ(manifest["results"][0]["video"],
            (session_outputs("精华") / "segment_0001_clip_001_final.mp4").string());
  // The clip does move, yet the old path is neither deleted nor reported as removed, because it
  // resolves to a place outside the outputs root.
  EXPECT_EQ(manifest["removed_stale_links"], Json::array());
  EXPECT_EQ(read_file(outside), "not ours");
}

// A missing video is an error that ends the run, unlike a gate, which skips a single clip. The
// manifest on disk must then show an unfinished run that still carries the earlier results.
TEST_F(PublisherTest, AStoppedRunKeepsThePreviousResults) {
  add_final(1, 1);
  const Json first = publish();
  const fs::path second = add_final(1, 2);
  // The record still says completed and the report passed, so the clip gets through the gates and
  // fails when its video is needed.
  fs::remove(json_text::read_file(second)["output_video"].get<std::string>());

  try {
    publish();
    ADD_FAILURE() << "a missing final video was not reported";
  } catch (const PublisherError& error) {
    EXPECT_EQ(std::string(error.what()),
              "最终成片不存在：" + (second.parent_path() / "clip_002_final.mp4").string());
  }
  const Json stopped = read_json_file(session / "publish.json");
  EXPECT_EQ(stopped["status"], "processing");
  EXPECT_TRUE(stopped["completed_at"].is_null());
  // The total already counts both clips found by this run, while the published count and the
  // results are still those of the earlier one.
  EXPECT_EQ(stopped["total_videos"], 2);
  EXPECT_EQ(stopped["published_videos"], 1);
  EXPECT_EQ(stopped["results"], first["results"]);
  // The first, completed manifest had this key. It must not be carried over, since the stopped run
  // did not finish its cleanup of old copies.
  EXPECT_FALSE(stopped.contains("removed_stale_links"));
  EXPECT_EQ(published_session_paths(session, config).size(), 1u);
}

// A copy cut short (here by a file-size limit, as a full disk would) is never reported as
// published and leaves no partial file where a later run would find it as `existing`.
TEST_F(PublisherTest, AnInterruptedCopyIsNeverPublished) {
  // A hard link writes no video data and would never meet the size limit, so the test has to copy.
  config["publishing"]["prefer_hard_links"] = false;
  add_final(1, 1);
  const Json first = publish();
  add_final(1, 2);
  const auto video_size = fs::file_size(media_->path() / "final.mp4");
  // Half of more than 16 KiB leaves over 8 KiB per file, so the small JSON manifest can still be
  // written under the limit while the video cannot.
  ASSERT_GT(video_size, 16u << 10);
  {
    // The limit is tied to this block, so the reads and the second publish below run without it.
    const testing::ScopedFileSizeLimit limit(video_size / 2);
    EXPECT_THROW(publish(), platform::PlatformError);
  }
  const fs::path folder = session_outputs("面霜");
  EXPECT_FALSE(fs::exists(folder / "segment_0001_clip_002_final.mp4"));
  // Counting entries also catches a leftover under a temporary name, which the check for the final
  // name would miss. The one entry is the first clip's copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
  const Json stopped = read_json_file(session / "publish.json");
  EXPECT_EQ(stopped["status"], "processing");
  EXPECT_EQ(stopped["results"], first["results"]);

  const Json again = publish();
  // The result must be copy. Had the broken file stayed under its final name, this run, which
  // keeps existing files, would have taken it as existing.
  EXPECT_EQ(again["results"][1]["storage_mode"], "copy");
  EXPECT_EQ(read_file(folder / "segment_0001_clip_002_final.mp4"),
            read_file(media_->path() / "final.mp4"));
}

// Three clips start in one category; two are given a new label and one is rejected. The old copies
// of the moved clips go, and a folder goes once nothing is left in it.
TEST_F(PublisherTest, AClipInAnotherCategoryMovesAndEmptyFoldersGo) {
  const std::vector<fs::path> moving = {add_final(1, 1), add_final(2, 1)};
  const fs::path rejected = add_final(2, 2);
  publish();
  set_review(rejected, "rejected");
  for (const fs::path& record : moving) {
    Json changed = read_json_file(record);
    changed["product_label"] = {{"display_name", "精华"}};
    write_json_file(record, changed);
  }

  const Json manifest = publish();
  EXPECT_EQ(manifest["removed_stale_links"],
            (Json{(session_outputs("面霜") / "segment_0001_clip_001_final.mp4").string(),
                  (session_outputs("面霜") / "segment_0002_clip_001_final.mp4").string()}));
  // The rejected clip's old copy stays: rejecting removes it, not publishing.
  EXPECT_EQ(published_session_paths(session, config),
            (std::vector<fs::path>{session_outputs("精华") / "segment_0001_clip_001_final.mp4",
                                   session_outputs("精华") / "segment_0002_clip_001_final.mp4",
                                   session_outputs("面霜") / "segment_0002_clip_002_final.mp4"}));

  // Pending is enough to publish, as acceptance is not required by default. The clip now moves
  // like the others, and removing its old copy empties 面霜 up to the category folder.
  set_review(rejected, "pending");
  Json changed = read_json_file(rejected);
  changed["product_label"] = {{"display_name", "精华"}};
  write_json_file(rejected, changed);
  EXPECT_EQ(publish()["removed_stale_links"],
            Json{(session_outputs("面霜") / "segment_0002_clip_002_final.mp4").string()});
  EXPECT_FALSE(fs::exists(outputs() / "面霜"));
  // The climb through empty parents ends below the root, which stays even when a category
  // disappears.
  EXPECT_TRUE(fs::is_directory(outputs()));
}

TEST(RemoveEmptyOutputParents, StopsAtTheRootAndAtAFolderInUse) {
  testing::TempDir root;
  const fs::path outputs = root / "outputs";
  fs::create_directories(outputs / "A" / "d" / "s");
  write_file(outputs / "A" / "keep.txt", "x");
  // The file need not exist; its path just marks where to start. The folders s and d are empty and
  // go in turn, then keep.txt holds A in place and ends the climb.
  remove_empty_output_parents(outputs / "A" / "d" / "s" / "gone.mp4", outputs);
  EXPECT_FALSE(fs::exists(outputs / "A" / "d"));
  EXPECT_TRUE(fs::exists(outputs / "A" / "keep.txt"));

  fs::create_directories(outputs / "B");
  remove_empty_output_parents(outputs / "B" / "gone.mp4", outputs);
  EXPECT_FALSE(fs::exists(outputs / "B"));
  EXPECT_TRUE(fs::exists(outputs));

  // A folder outside the root is never touched.
  fs::create_directories(root / "outside" / "x");
  remove_empty_output_parents(root / "outside" / "x" / "gone.mp4", outputs);
  EXPECT_TRUE(fs::exists(root / "outside" / "x"));
}

// A label needs a product marked approval_safe and an entry that is an object, is enabled and has
// text that is not blank; otherwise the result is null. Texts and keys are trimmed. The display
// name comes from the entry, then the product's name, then its key, so product b without a name is
// shown as "b".
TEST(ApprovalLabelForProduct, OnlyForSafeProductsWithAnEnabledText) {
  const Json config = Json::parse(R"({"products": {"approval_labels": {
    "a": {"display_name": " 标签 ", "text": " 国妆特字 ", "enabled": true,
          "verification_status": "user_provided"},
    "b": {"text": "X", "enabled": true},
    "c": {"text": "X"},
    "d": {"text": "  ", "enabled": true},
    "e": "X"
  }}})");
  struct Case {
    Json product;
    Json label;
  } cases[] = {
      {{{"key", "a"}, {"name", "面霜"}, {"approval_safe", true}},
       {{"product_key", "a"},
        {"display_name", "标签"},
        {"text", "国妆特字"},
        {"verification_status", "user_provided"}}},
      {{{"key", " b "}, {"name", "精华"}, {"approval_safe", true}},
       {{"product_key", "b"},
        {"display_name", "精华"},
        {"text", "X"},
        {"verification_status", nullptr}}},
      {{{"key", "b"}, {"approval_safe", true}},
       {{"product_key", "b"},
        {"display_name", "b"},
        {"text", "X"},
        {"verification_status", nullptr}}},
      {{{"key", "a"}, {"name", "面霜"}}, nullptr},
      {{{"key", "a"}, {"approval_safe", false}}, nullptr},
      {{{"key", "c"}, {"approval_safe", true}}, nullptr},
      {{{"key", "d"}, {"approval_safe", true}}, nullptr},
      {{{"key", "e"}, {"approval_safe", true}}, nullptr},
      {{{"key", "z"}, {"approval_safe", true}}, nullptr},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(approval_label_for_product(item.product, config), item.label) << item.product.dump();
  }
  // The burned-in text can be given as a label object or as a plain string, and both are trimmed;
  // null yields an empty text.
  EXPECT_EQ(product_label_text(Json{{"text", " X "}}), "X");
  EXPECT_EQ(product_label_text(" Y "), "Y");
  EXPECT_EQ(product_label_text(nullptr), "");
}

// Adds one analysis, one clip record and one final to the session, all for face_cream, which has
// no approval label. Changing to serum alters the burned-in label when the product is
// approval_safe and leaves it null otherwise, and that difference decides how the final is
// treated.
class ProductSyncTest : public PublisherTest {
 protected:
  ProductSyncTest() {
    config["products"]["approval_labels"] = {
        {"serum", {{"display_name", "精华"}, {"text", "批准文号S"}, {"enabled", true}}}};
    analysis = session / "processed" / "segment_0001" / "analysis.json";
    write_json_file(analysis, Json{{"status", "completed"}, {"product_key", "face_cream"}});
    clip = session / "clips" / "segment_0001" / "clip_001.json";
    write_json_file(clip, Json{{"status", "completed"},
                               {"product_key", "face_cream"},
                               {"product_name", "面霜"},
                               {"subtitle", "clip_001.srt"}});
    // Four digits instead of three make this a file that is not a clip record. A sync that matched
    // names too loosely would write product fields into it.
    write_json_file(session / "clips" / "segment_0001" / "clip_0001.json", Json{{"x", 1}});
    // The final starts out marked stale, so a sync that keeps its label can be seen to clear the
    // mark.
    final_record = add_final(1, 1, {{"preview_stale", true}, {"preview_stale_reason", "x"}});
  }

  const Json serum = {{"key", "serum"},
                      {"name", "精华"},
                      {"source", "manual_override"},
                      {"confidence", 1.0},
                      {"approval_safe", true}};
  // Although serum has an enabled label text, approval_safe is false, so the label resolves to
  // null, the same as face_cream's.
  const Json serum_no_label = {{"key", "serum"}, {"name", "精华"}, {"approval_safe", false}};
  fs::path analysis;
  fs::path clip;
  fs::path final_record;
};

// Confirming a product that changes the label keeps the existing final but marks its preview
// stale. A review already decided goes back to pending, because it judged a picture with the old
// label.
TEST_F(ProductSyncTest, ConfirmationRewritesEveryRecordAndResetsDecidedReviews) {
  const Json resolution = {{"mode", "session_lock"},
                           {"source", "manual_override"},
                           {"confidence", 1.0},
                           {"approval_safe", true}};
  struct Case {
    std::optional<std::string> review;
    bool reset;
  } cases[] = {{"accepted", true}, {"rejected", true}, {" Pending ", false}, {std::nullopt, false}};
  // " Pending " is recognised despite its spaces and capital letter, and its text is left as
  // written. A final without a review must not be given one.
  for (const auto& item : cases) {
    SCOPED_TRACE(item.review.value_or("no review"));
    final_record = add_final(1, 1);
    const fs::path review_path = final_record.parent_path() / "clip_001_final.review.json";
    fs::remove(review_path);
    if (item.review) {
      set_review(final_record, *item.review);
    }
    const ProductSyncResult result = confirm_session_product_metadata(session, serum, config);
    // The report count is 0 because the label changed, and no final is listed for a new render:
    // confirmation marks the preview stale instead.
    EXPECT_EQ(result.to_json(), (Json{{"updated_analysis", 1},
                                      {"updated_clips", 1},
                                      {"updated_final", 1},
                                      {"updated_qc", 0},
                                      {"invalidated_reviews", item.reset ? 1 : 0},
                                      {"requires_rerender", Json::array()}}));
    for (const fs::path& path : {analysis, clip, final_record}) {
      const Json record = read_json_file(path);
      EXPECT_EQ(record["product_key"], "serum");
      EXPECT_EQ(record["product_name"], "精华");
      EXPECT_EQ(record["product_resolution"], resolution);
    }
    // Product fields are merged into the record; unrelated ones such as the subtitle reference
    // have to survive the rewrite.
    EXPECT_EQ(read_json_file(clip)["subtitle"], "clip_001.srt");
    EXPECT_EQ(read_json_file(session / "clips" / "segment_0001" / "clip_0001.json"),
              Json({{"x", 1}}));
    const Json final_json = read_json_file(final_record);
    EXPECT_EQ(final_json["product_label"], (Json{{"product_key", "serum"},
                                                 {"display_name", "精华"},
                                                 {"text", "批准文号S"},
                                                 {"verification_status", nullptr}}));
    EXPECT_EQ(final_json["preview_stale"], true);
    EXPECT_EQ(final_json["preview_stale_reason"], "manual_product_change");
    // The burned label changed: the report is left for the check after the new render.
    EXPECT_EQ(read_json_file(qc_report_for_metadata(final_record)), Json({{"status", "passed"}}));
    if (item.reset) {
      const Json review = read_json_file(review_path);
      EXPECT_EQ(review["status"], "pending");
      EXPECT_EQ(review["error"], "产品确认发生变化，请重新验收后生成正式成片");
      EXPECT_EQ(review["stale_reason"], "manual_product_change");
      EXPECT_TRUE(review["stale_at"].is_string());
      // The reset also withdraws the publication from the review, so it no longer points to a clip
      // made under the old product.
      EXPECT_TRUE(review["published_video"].is_null());
      EXPECT_EQ(review["published_videos"], 0);
      EXPECT_EQ(review["schema_version"], 1);
    } else if (item.review) {
      EXPECT_EQ(read_json_file(review_path)["status"], *item.review);
    }
    // Removed first so that switching back does not reset it. The switch returns the analysis and
    // clip records to face_cream, and the next pass again starts with a real change.
    fs::remove(review_path);
    confirm_session_product_metadata(session, Json{{"key", "face_cream"}, {"name", "面霜"}},
                                     config);
  }
}

// The product changes but the burned-in label is null before and after, so the picture is still
// right. The final needs no new render, and its report can be updated in place.
TEST_F(ProductSyncTest, SameLabelRefreshesReportAndClearsStaleness) {
  const ProductSyncResult result =
      synchronize_session_product_metadata(session, serum_no_label, config);
  EXPECT_EQ(result.updated_final, 1);
  EXPECT_EQ(result.updated_qc, 1);
  EXPECT_TRUE(result.requires_rerender.empty());
  const Json final_json = read_json_file(final_record);
  EXPECT_FALSE(final_json.contains("preview_stale"));
  EXPECT_FALSE(final_json.contains("preview_stale_reason"));
  EXPECT_EQ(final_json["product_resolution"]["approval_safe"], false);
  // The passed status stays, while the product and both label fields are brought in line with the
  // new product.
  EXPECT_EQ(read_json_file(qc_report_for_metadata(final_record)),
            (Json{{"status", "passed"},
                  {"product_key", "serum"},
                  {"expected_product_label", nullptr},
                  {"actual_product_label", nullptr}}));
}

// Plain synchronising does not mark the final stale as confirming does. It lists the final for a
// new render and leaves the record byte for byte in its old meaning, still describing the label
// that is burned in, while the analysis moves on to the new product.
TEST_F(ProductSyncTest, ALabelChangeWithoutPreservingListsTheFinalForRerender) {
  const Json before = read_json_file(final_record);
  const ProductSyncResult result = synchronize_session_product_metadata(session, serum, config);
  EXPECT_EQ(result.requires_rerender, std::vector<fs::path>{final_record});
  EXPECT_EQ(result.updated_final, 0);
  EXPECT_EQ(result.updated_analysis, 1);
  EXPECT_EQ(read_json_file(final_record), before);
}

// The message names the kind of record and its path, and tells text that cannot be parsed from
// valid JSON of the wrong shape.
TEST_F(ProductSyncTest, AnUnreadableRecordStopsTheSyncWithItsLabel) {
  write_file(clip, "{broken");
  try {
    confirm_session_product_metadata(session, serum, config);
    ADD_FAILURE() << "an unreadable clip record was accepted";
  } catch (const PublisherError& error) {
    EXPECT_TRUE(
        std::string(error.what()).starts_with("切片元数据读取失败：" + clip.string() + "："))
        << error.what();
  }
  // Analyses are written before clips, so the new product is already in place there when the
  // broken clip record stops the sync.
  EXPECT_EQ(read_json_file(analysis)["product_key"], "serum");
  write_json_file(clip, Json::array());
  EXPECT_THROW(
      {
        try {
          confirm_session_product_metadata(session, serum, config);
        } catch (const PublisherError& error) {
          EXPECT_EQ(std::string(error.what()), "切片元数据不是JSON对象：" + clip.string());
          // Passed on so that the outer check sees it. If nothing were thrown, that check would
          // fail, where the catch block alone would pass in silence.
          throw;
        }
      },
      PublisherError);
}

// Runs the sync and then the publisher. With the label unchanged the copy moves at once; with a
// changed label the run stops at waiting for a new render and leaves the published copy where it
// is.
TEST_F(ProductSyncTest, ReclassificationMovesCopiesAndWritesTheMigration) {
  publish();
  const fs::path old_copy = session_outputs("面霜") / "segment_0001_clip_001_final.mp4";
  ASSERT_TRUE(fs::exists(old_copy));

  const Json report = reclassify_session_outputs(session, serum_no_label, config, logger);
  EXPECT_EQ(report["status"], "completed");
  EXPECT_EQ(report["published_videos"], 1);
  // The old copy leaves 面霜 because the final's record now says serum, even though the session lock
  // still names face_cream: the category follows the clip's record, and the lock merely opens the
  // gate.
  EXPECT_EQ(report["removed_stale_links"], Json{old_copy.string()});
  EXPECT_EQ(report["metadata"]["updated_final"], 1);
  EXPECT_EQ(read_json_file(session / "product_migration.json"), report);
  EXPECT_FALSE(fs::exists(outputs() / "面霜"));
  EXPECT_TRUE(fs::exists(session_outputs("精华") / "segment_0001_clip_001_final.mp4"));
  // Not a manual product: the session's lock stays the confirmed one.
  EXPECT_EQ(read_json_file(session / "session_product.json")["key"], "face_cream");

  const Json waiting = reclassify_session_outputs(session, serum, config, logger);
  EXPECT_EQ(waiting["status"], "waiting_rerender");
  EXPECT_EQ(waiting["published_videos"], 0);
  EXPECT_EQ(waiting["removed_stale_links"], Json::array());
  // serum is approval_safe here, so its text now has to be burned in. The final made without it is
  // listed and nothing is published from it.
  EXPECT_EQ(waiting["metadata"]["requires_rerender"], Json{final_record.string()});
  EXPECT_EQ(read_json_file(session / "session_product.json")["source"], "manual_override");
  EXPECT_TRUE(fs::exists(session_outputs("精华") / "segment_0001_clip_001_final.mp4"));
}

// The outputs root on another file system than the recordings: a hard link is refused with
// EXDEV and the clip is copied instead.
TEST_F(PublisherTest, AnotherVolumeFallsBackToACopy) {
  // The test needs a writable folder on another device, told apart by st_dev. Where both paths are
  // on one file system, the link would succeed and there would be nothing to check.
  struct stat temporary {};
  struct stat shared {};
  if (::stat(root_.path().c_str(), &temporary) != 0 || ::stat("/dev/shm", &shared) != 0 ||
      temporary.st_dev == shared.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at hand";
  }
  // This folder is outside the test's data root, so it borrows the root's own folder name to stay
  // apart from other runs and has to be removed by hand.
  const fs::path other =
      fs::path("/dev/shm") / ("vosketra-outputs-" + root_.path().filename().string());
  config["paths"]["outputs"] = other.string();
  add_final(1, 1);
  const Json manifest = publish();
  // Cleaned up before the expectation, which needs the manifest and not the files.
  fs::remove_all(other);
  EXPECT_EQ(manifest["results"][0]["storage_mode"], "copy");
}

// Each row sets one key of an otherwise empty configuration; the other fields keep their
// defaults. Cloud mode overrides three of them whatever the section says.
TEST(PublishSettings, EachKeyHasOneDefaultAndOneReading) {
  const PublishSettings defaults = PublishSettings::from_config(Json::object());
  EXPECT_TRUE(defaults.require_manual_product_confirmation);
  EXPECT_FALSE(defaults.publish_only_after_acceptance);
  EXPECT_TRUE(defaults.only_with_subtitles);
  EXPECT_TRUE(defaults.prefer_hard_links);
  EXPECT_EQ(defaults.unknown_category, "其他产品");
  EXPECT_TRUE(defaults.require_quality_report);
  // A section that is not an object is read as if it were missing, so the defaults hold.
  EXPECT_EQ(PublishSettings::from_config(Json{{"publishing", 3}}).unknown_category, "其他产品");

  using Flag = bool PublishSettings::*;
  // The pointer to a member picks the field a row is about, which lets one loop check flags from
  // both sections.
  struct Row {
    const char* section;
    const char* key;
    Json value;
    Flag flag;
    bool expected;
  };
  // Flags are read by truthiness: 0, null, an empty string and an empty array are false, and "yes"
  // is true. An explicit null is not the same as a missing key: it turns off confirmation, whose
  // default is on.
  const Row rows[] = {
      {"publishing", "require_manual_product_confirmation", false,
       &PublishSettings::require_manual_product_confirmation, false},
      {"publishing", "require_manual_product_confirmation", 0,
       &PublishSettings::require_manual_product_confirmation, false},
      {"publishing", "require_manual_product_confirmation", nullptr,
       &PublishSettings::require_manual_product_confirmation, false},
      {"publishing", "publish_only_after_acceptance", "yes",
       &PublishSettings::publish_only_after_acceptance, true},
      {"publishing", "publish_only_after_acceptance", Json::array(),
       &PublishSettings::publish_only_after_acceptance, false},
      {"publishing", "only_with_subtitles", "", &PublishSettings::only_with_subtitles, false},
      {"publishing", "prefer_hard_links", false, &PublishSettings::prefer_hard_links, false},
      {"quality_control", "require_for_publishing", false, &PublishSettings::require_quality_report,
       false},
  };
  for (const Row& row : rows) {
    const Json config{{row.section, Json{{row.key, row.value}}}};
    SCOPED_TRACE(json_text::dump_compact(config));
    EXPECT_EQ(PublishSettings::from_config(config).*row.flag, row.expected);
  }

  // The name follows its own reading: a number becomes its text, and an explicit null gives an
  // empty name instead of the default.
  const Json named{{"publishing", Json{{"unknown_category", 7}}}};
  EXPECT_EQ(PublishSettings::from_config(named).unknown_category, "7");
  const Json null_name{{"publishing", Json{{"unknown_category", nullptr}}}};
  EXPECT_EQ(PublishSettings::from_config(null_name).unknown_category, "");

  const Json cloud{{"commercial", Json{{"mode", "ostrak_cloud"}}},
                   {"publishing", Json{{"require_manual_product_confirmation", false},
                                       {"publish_only_after_acceptance", false},
                                       {"prefer_hard_links", true}}}};
  const PublishSettings in_cloud = PublishSettings::from_config(cloud);
  EXPECT_TRUE(in_cloud.require_manual_product_confirmation);
  EXPECT_TRUE(in_cloud.publish_only_after_acceptance);
  EXPECT_FALSE(in_cloud.prefer_hard_links);
}

}  // namespace
}  // namespace vosketra::publisher
