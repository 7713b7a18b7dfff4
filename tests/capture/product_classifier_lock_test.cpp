/*
 * Pins down how a recording session gets its product: by a vote over its transcripts, by a user's
 * confirmation or from a model result, and which of these wins when they disagree. The file-based
 * tests build a session folder in a temporary directory, call the code and read the JSON files
 * back, since the lock, the report and the filter decision have to agree. The vote rules are also
 * checked on rankings built in memory, without files. The race test starts this same test binary
 * twice as child processes, which wait for a shared go file before they act on one session.
 */
#include "capture/product_classifier_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/product_filter.hpp"
#include "config/utils.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::product_classifier {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDir;

// The race passes the action, the session folder and the go file to its children through these
// variables. The child test skips itself if one of them is unset, so an ordinary run of the whole
// suite passes over it.
constexpr std::string_view kChildActionEnv = "VOSKETRA_TEST_LOCK_CHILD_ACTION";
constexpr std::string_view kChildSessionEnv = "VOSKETRA_TEST_LOCK_CHILD_SESSION";
constexpr std::string_view kChildGoEnv = "VOSKETRA_TEST_LOCK_CHILD_GO";

// Two catalogue products, each recognised by one strong alias: a segment saying it twice
// scores 12 and votes for it.
Json product_config() {
  // Only cream is in desired_products, so confirming cream gives a "matched" filter decision and
  // confirming anything else "rejected". A strong mention is worth 6 points and the weak alias 好物
  // 2, which is how the tests below reach their totals.
  return Json{{"anchor", {{"room_id", "9001"}, {"desired_products", {"cream"}}}},
              {"products",
               {{"catalog",
                 {{"cream",
                   {{"display_name", "面霜"}, {"strong_aliases", {"面霜"}}, {"aliases", {"好物"}}}},
                  {"serum", {{"display_name", "精华"}, {"strong_aliases", {"精华"}}}}}}}}};
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int index = 0; index < times; ++index) {
    text += piece;
  }
  return text;
}

// A session folder with session.json and one transcript per text, as
// processed/segment_000N/transcript.json; returns the last transcript's path.
fs::path make_session(const fs::path& session, const std::vector<std::string>& texts) {
  // Calling this again on the same folder rewrites session.json from scratch, dropping a
  // product_override stored there, and replaces the transcripts from number 1 up. With no texts it
  // returns an empty path, so tests that pass {} ignore the result.
  fs::create_directories(session);
  utils::write_json(session / "session.json",
                    Json{{"schema_version", 1},
                         {"anchor", {{"name", "主播"}, {"room_id", "9001"}}},
                         {"status", "recording"}});
  fs::path last;
  int index = 0;
  for (const auto& text : texts) {
    char name[32];
    // The index goes up before it is formatted, so the first folder is segment_0001, the name the
    // race's child process relies on.
    std::snprintf(name, sizeof name, "segment_%04d", ++index);
    last = session / "processed" / name / "transcript.json";
    fs::create_directories(last.parent_path());
    utils::write_json(last, Json{{"segments", {{{"id", 1}, {"text", text}}}}});
  }
  return last;
}

ino_t inode_of(const fs::path& path) {
  // The struct keyword is needed because the function stat hides the type of the same name. A path
  // that cannot be examined gives 0.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Two strong mentions make 12 points with no rival product, enough for the segment to cast a vote.
const std::string kCream = repeated("面霜", 2);
const std::string kSerum = repeated("精华", 2);

TEST(TranscriptText, SegmentsJoinedElseTopLevelText) {
  TempDir dir;
  // The segments are trimmed and joined with one space: " 一 " becomes 一, the empty text and the
  // bare 3 are skipped, and 二 follows. The top-level 整段 must not appear, because the segments gave
  // some text.
  utils::write_json(dir / "a.json",
                    Json{{"text", "整段"},
                         {"segments", {{{"text", " 一 "}}, {{"text", ""}}, 3, {{"text", "二"}}}}});
  // An empty segment list falls back to the top-level text, which is trimmed as well.
  utils::write_json(dir / "b.json", Json{{"text", " 整段 "}, {"segments", Json::array()}});
  utils::write_json(dir / "c.json", Json::array());
  EXPECT_EQ(transcript_text(dir / "a.json"), "一 二");
  EXPECT_EQ(transcript_text(dir / "b.json"), "整段");
  // A try block instead of EXPECT_THROW lets the test compare the message too; ADD_FAILURE covers
  // the case where nothing is thrown.
  try {
    transcript_text(dir / "c.json");
    ADD_FAILURE();
  } catch (const ProductClassifierError& error) {
    EXPECT_STREQ(error.what(), "transcript.json 根节点不是对象");
  }
}

TEST(SessionVote, TwoOfThreeIsAConflictAndAFourthVoteLocksByConsensus) {
  TempDir dir;
  const fs::path session = dir / "session";
  const Json config = product_config();
  auto [logger, sink] = CapturedLog::make();
  // Two votes for cream and one for serum give 2 / 3, which is short of the default ratio.
  fs::path transcript = make_session(session, {kCream, kCream, kSerum});
  EXPECT_FALSE(resolve_session_product(session, transcript, config, logger));
  // An undecided vote leaves its report behind but no lock file, so later readers find no product.
  EXPECT_FALSE(fs::exists(session_product_path(session)));
  Json report = utils::read_json(session_product_review_path(session));
  EXPECT_EQ(report["status"], "conflict");
  // The ratio is rounded to three places, so 2 / 3 is stored as 0.667.
  EXPECT_EQ(report["consensus_ratio"], 0.667);
  EXPECT_EQ(report["votes"], (Json{{"cream", 2}, {"serum", 1}}));
  // Scores add up over the segments: 2 x 12 for cream and 1 x 12 for serum.
  EXPECT_EQ(report["aggregate_scores"], (Json{{"cream", 24}, {"serum", 12}}));
  EXPECT_EQ(report["per_segment"].size(), 3u);
  EXPECT_EQ(report["per_segment"][2]["top_candidates"][0],
            (Json{{"key", "serum"}, {"name", "精华"}, {"score", 12}}));

  // The same folder gains a fourth transcript while the first three get the same text again. Only
  // the newest path is passed in, yet all four segments are counted, and 3 / 4 is enough to lock.
  transcript = make_session(session, {kCream, kCream, kSerum, kCream});
  const auto lock = resolve_session_product(session, transcript, config, logger);
  ASSERT_TRUE(lock);
  const Json stored = utils::read_json(session_product_path(session));
  // The caller gets the same object that was stored, so it need not read the file again.
  EXPECT_EQ(*lock, stored);
  EXPECT_EQ(stored["schema_version"], 2);
  EXPECT_EQ(stored["key"], "cream");
  EXPECT_EQ(stored["name"], "面霜");
  EXPECT_EQ(stored["source"], "multi_segment_consensus_classifier");
  EXPECT_EQ(stored["approval_safe"], true);
  // The lock's score is the winner's total alone: three cream segments at 12 points each. The
  // evidence counts mentions in the same way, 3 x 2 = 6.
  EXPECT_EQ(stored["score"], 36);
  EXPECT_EQ(stored["confidence"], 0.75);  // 36 / (36 + 12)
  EXPECT_EQ(stored["evidence"], (Json{{"面霜", 6}}));
  EXPECT_EQ(stored["segments_evaluated"], 4);
  EXPECT_EQ(stored["winning_segments"], 3);
  EXPECT_EQ(stored["consensus_ratio"], 0.75);
  EXPECT_EQ(utils::read_json(session_product_review_path(session))["status"], "confirmed");
}

TEST(SessionVote, OneSegmentLocksOnlyWhenVeryStrong) {
  // A lone segment needs enough strong mentions as well as a high score. Eight strong mentions
  // give 8 x 6 = 48 and lock; three strong and fifteen weak ones give 18 + 30 = 48 too, but stay
  // pending. In the last case 12 + 2 = 14 against 6 is a clear lead, yet far too weak to lock
  // without a second segment.
  const struct {
    std::string text;
    bool locks;
    const char* status;
  } cases[] = {
      {repeated("面霜", 8), true, "confirmed"},
      {repeated("面霜", 3) + repeated("好物", 15), false, "pending"},  // 48 but 3 strong hits
      {repeated("面霜", 2) + repeated("精华", 1) + "好物", false, "pending"},  // 14 over 6 votes
  };
  for (const auto& item : cases) {
    // Each case gets a fresh folder, because a lock written by an earlier case could otherwise be
    // read back as the answer to the next one.
    TempDir dir;
    auto [logger, sink] = CapturedLog::make();
    const fs::path transcript = make_session(dir / "s", {item.text});
    const auto lock = resolve_session_product(dir / "s", transcript, product_config(), logger);
    EXPECT_EQ(lock.has_value(), item.locks) << item.text;
    EXPECT_EQ(utils::read_json(session_product_review_path(dir / "s"))["status"], item.status);
    // Guards the dereference: an empty optional is the expected result for the pending cases.
    if (lock) {
      EXPECT_EQ((*lock)["source"], "single_segment_strong_classifier");
    }
  }
}

TEST(SessionVote, AMarginOfThreeGivesNoVote) {
  TempDir dir;
  auto [logger, sink] = CapturedLog::make();
  // 面霜 12 against 精华 9 (one strong hit and... an alias of one point is impossible: use
  // the negative list to bring 精华 from 12 to 9).
  Json config = product_config();
  // One negative mention takes 3 points off, so 精华 falls from 2 x 6 = 12 to 9.
  config["products"]["catalog"]["serum"]["negative_aliases"] = {"退货"};
  // The first segment leads by only 12 - 9 = 3 and casts no vote, although cream is on top. The
  // second has no rival and votes, which leaves a single vote and no lock.
  const fs::path transcript = make_session(dir / "s", {kCream + kSerum + "退货", kCream});
  EXPECT_FALSE(resolve_session_product(dir / "s", transcript, config, logger));
  const Json report = utils::read_json(session_product_review_path(dir / "s"));
  EXPECT_EQ(report["per_segment"][0]["margin"], 3);
  EXPECT_EQ(report["per_segment"][0]["accepted_vote"], false);
  // A product without a vote is left out of the map, not listed with zero.
  EXPECT_EQ(report["votes"], (Json{{"cream", 1}}));
}

TEST(SessionVote, NoTranscriptTextOrCatalogueWritesNothing) {
  TempDir dir;
  auto [logger, sink] = CapturedLog::make();
  const fs::path transcript = make_session(dir / "s", {""});
  // Here both the text and the catalogue are empty. The result must be no report at all, as
  // opposed to the "pending" one an undecided vote leaves.
  EXPECT_FALSE(resolve_session_product(dir / "s", transcript, Json::object(), logger));
  EXPECT_FALSE(fs::exists(session_product_review_path(dir / "s")));
}

TEST(SessionVote, SettingThatIsNoNumberFailsTheVote) {
  TempDir dir;
  auto [logger, sink] = CapturedLog::make();
  Json config = product_config();
  // A missing setting falls back to its default, as in the tests with no classification block. One
  // that is present but not a number must raise an error instead of quietly using that default.
  config["products"]["classification"] = {{"minimum_lock_score", "十二"}};
  const fs::path transcript = make_session(dir / "s", {kCream});
  EXPECT_THROW(resolve_session_product(dir / "s", transcript, config, logger), ValueError);
}

TEST(LockReader, SchemaOneClassifierLockIsIgnoredAndVotedAgainButAManualOneIsHonoured) {
  TempDir dir;
  auto [logger, sink] = CapturedLog::make();
  // Eight mentions of 精华 are enough for one segment to lock serum, so the new vote gives a
  // different product from the cream in the old lock file.
  const fs::path transcript = make_session(dir / "s", {repeated("精华", 8)});
  utils::write_json(session_product_path(dir / "s"),
                    Json{{"schema_version", 1},
                         {"key", "cream"},
                         {"name", "面霜"},
                         {"source", "multi_segment_consensus_classifier"}});
  // A classifier lock of schema 1 does not count as a lock when read. Without this the vote below
  // would be skipped and cream would stay.
  EXPECT_FALSE(read_locked_product(dir / "s", product_config()));
  const auto lock = resolve_session_product(dir / "s", transcript, product_config(), logger);
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["key"], "serum");
  EXPECT_EQ(utils::read_json(session_product_path(dir / "s"))["schema_version"], 2);

  // This lock has no schema_version either, but its source is manual, and a user's choice is
  // honoured whatever the schema.
  utils::write_json(
      session_product_path(dir / "s"),
      Json{{"key", "cream"}, {"name", "面霜"}, {"source", "manual_override"}, {"extra", 1}});
  const auto manual = read_locked_product(dir / "s", product_config());
  ASSERT_TRUE(manual);
  EXPECT_EQ((*manual)["key"], "cream");
  EXPECT_EQ((*manual)["extra"], 1);
  // The reader fills in members the file lacks: locked becomes true, and approval_safe becomes
  // false because the file does not vouch for it. Members it does not know, such as extra, pass
  // through.
  EXPECT_EQ((*manual)["locked"], true);
  EXPECT_EQ((*manual)["approval_safe"], false);
}

TEST(LockReader, OverrideInSessionRecordComesFirstAndAVanishedProductReadsAsNoLock) {
  TempDir dir;
  make_session(dir / "s", {});
  // The lock file says serum and the session record will say cream, so a result of cream can only
  // have come from the record.
  write_product_lock(dir / "s", Json{{"key", "serum"},
                                     {"name", "精华"},
                                     {"source", "first_model_result"},
                                     {"confidence", 0.7}});
  Json record = utils::read_json(dir / "s" / "session.json");
  record["product_override"] = {{"key", "cream"}, {"name", "面霜"}};
  utils::write_json(dir / "s" / "session.json", record);
  // The override holds just a key and a name; the reader supplies the other members, with full
  // confidence and approval_safe set to true. Compare the sparse manual lock file above, which
  // reads as approval_safe false.
  EXPECT_EQ(*read_locked_product(dir / "s", product_config()),
            (Json{{"key", "cream"},
                  {"name", "面霜"},
                  {"locked", true},
                  {"source", "manual_override"},
                  {"confidence", 1.0},
                  {"approval_safe", true},
                  {"evidence", Json::object()}}));
  Json without_products = product_config();
  // With an empty catalogue neither the override's cream nor the lock file's serum is known, so a
  // stored choice alone is not enough to give a lock.
  without_products["products"]["catalog"] = Json::object();
  EXPECT_FALSE(read_locked_product(dir / "s", without_products));
}

TEST(ManualConfirmation, NewNameLocksItsCustomKeyAndDecidesTheFilter) {
  TempDir dir;
  make_session(dir / "s", {});
  // An empty key with a name asks for a product outside the catalogue. The name is trimmed and
  // inner runs of spaces shrink to one, so " 新品  面膜 " and "新品 面膜" lead to the same key.
  const Json lock =
      set_manual_product_override(dir / "s", Json(""), product_config(), Json(" 新品  面膜 "));
  const std::string key = product::custom_product_key(Json("新品 面膜"));
  EXPECT_EQ(lock["key"], key);
  EXPECT_EQ(lock["source"], "manual_override");
  EXPECT_EQ(lock["confidence"], 1.0);
  EXPECT_EQ(lock["approval_safe"], true);
  EXPECT_EQ(lock["score"], 0);
  const Json session = utils::read_json(dir / "s" / "session.json");
  EXPECT_EQ(session["product_override"]["key"], key);
  EXPECT_EQ(session["product_override"]["source"], "manual_override");
  EXPECT_EQ(session["status"], "recording") << "other members stay";
  const Json review = utils::read_json(session_product_review_path(dir / "s"));
  EXPECT_EQ(review["status"], "confirmed");
  EXPECT_EQ(review["winning_name"], "新品 面膜");
  // The custom key reads back although the config passed here has no such product; a custom lock
  // does not depend on a catalogue entry.
  EXPECT_EQ((*read_locked_product(dir / "s", product_config()))["key"], key);
  // One confirmation also settles the filter. The anchor asks for cream only, so this new product
  // is rejected and a stop reason becomes available.
  const Json decision = *product_filter::read_filter_decision(dir / "s");
  EXPECT_EQ(decision["status"], "rejected");
  EXPECT_EQ(product_filter::rejection_stop_reason(dir / "s"), "product_not_requested");
}

TEST(ManualConfirmation, SameConfirmationTwiceWritesNothing) {
  TempDir dir;
  make_session(dir / "s", {});
  const Json first = set_manual_product_override(dir / "s", Json("cream"), product_config());
  // Notes the inode of each regular file directly in the session folder after the first
  // confirmation; subfolders are not entered. A file replaced by a rename shows up as a changed
  // inode, while a write in place would not.
  std::vector<std::pair<fs::path, ino_t>> files;
  for (const auto& entry : fs::directory_iterator(dir / "s")) {
    if (entry.is_regular_file()) {
      files.emplace_back(entry.path(), inode_of(entry.path()));
    }
  }
  // The key is trimmed before it is compared, so " cream " counts as the same confirmation.
  const Json second = set_manual_product_override(dir / "s", Json(" cream "), product_config());
  EXPECT_EQ(second, first);
  for (const auto& [path, inode] : files) {
    EXPECT_EQ(inode_of(path), inode) << path << " was rewritten";
  }
  EXPECT_EQ(product_filter::read_filter_decision(dir / "s")->at("status"), "matched");
}

TEST(ManualConfirmation, Refusals) {
  TempDir dir;
  make_session(dir / "s", {});
  Json config = product_config();
  // Once the product is in the config, its custom key is accepted without a name, and the name
  // comes from the catalogue.
  const auto custom = product_classifier::add_custom_catalog_product(config, Json("自选"));
  EXPECT_EQ(set_manual_product_override(dir / "s", Json(custom.key), config)["name"], "自选");
  // A custom key that the catalogue lacks is refused even with its name supplied. A new product
  // has to come in as an empty key plus a name.
  const std::string stranger = product::custom_product_key(Json("陌生"));
  const struct {
    fs::path session;
    Json key;
    Json name;
    std::string message;
  } cases[] = {
      {dir / "missing", Json("cream"), Json(),
       "会话文件不存在：" + (dir / "missing" / "session.json").string()},
      {dir / "s", Json(stranger), Json("陌生"), "未知产品：" + stranger},
      {dir / "s", Json("nothing"), Json("面霜"), "未知产品：nothing"},
      {dir / "s", Json(""), Json("a/b"), "自定义产品名称不能包含路径或文件名特殊字符"},
  };
  for (const auto& item : cases) {
    try {
      set_manual_product_override(item.session, item.key, config, item.name);
      ADD_FAILURE() << item.message;
    } catch (const ProductClassifierError& error) {
      EXPECT_EQ(error.what(), item.message);
    }
  }
  // This comes last because it ruins session.json for any later call on the same folder.
  utils::write_json(dir / "s" / "session.json", Json::array());
  try {
    set_manual_product_override(dir / "s", Json("serum"), config);
    ADD_FAILURE();
  } catch (const ProductClassifierError& error) {
    EXPECT_STREQ(error.what(), "session.json 根节点不是对象");
  }
}

TEST(ModelLock, OnlyWhenAllowedOnlyCatalogueProductsAndNeverOverAManualLock) {
  TempDir dir;
  make_session(dir / "s", {});
  auto [logger, sink] = CapturedLog::make();
  // The key is no use, but the name contains 精华, so the model's wording can still lead to serum in
  // the catalogue.
  const Json analysis{{"product_key", "unknown"}, {"product_name", "这款精华真好"}};
  Json config = product_config();
  // The flag is off by default, so the same analysis that locks further down gives nothing here.
  EXPECT_FALSE(lock_from_model_result(dir / "s", analysis, config, logger));
  config["products"]["classification"] = {{"allow_single_segment_model_lock", true}};
  // With the flag on, a custom product is still refused: a model result may lock only what the
  // catalogue holds.
  EXPECT_FALSE(lock_from_model_result(
      dir / "s",
      Json{{"product_key", product::custom_product_key(Json("x"))}, {"product_name", "x"}}, config,
      logger));
  const auto lock = lock_from_model_result(dir / "s", analysis, config, logger);
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["key"], "serum");
  EXPECT_EQ((*lock)["source"], "first_model_result");
  EXPECT_EQ((*lock)["approval_safe"], false);
  EXPECT_EQ((*lock)["confidence"], 0.7);

  // A confirmation replaces the model's lock, but not the other way round: the write that follows
  // is turned away.
  const Json manual = set_manual_product_override(dir / "s", Json("cream"), config);
  const Json kept = write_product_lock(
      dir / "s", Json{{"key", "serum"}, {"name", "精华"}, {"source", "first_model_result"}});
  // A refused write is not an error. It returns the lock that stays in force, so a caller must use
  // the returned value and not the one it passed in.
  EXPECT_EQ(kept, manual);
  EXPECT_EQ(utils::read_json(session_product_path(dir / "s")), manual);
}

TEST(ApplyToAnalysis, WritesTheSessionLockIntoTheAnalysis) {
  TempDir dir;
  const Json analysis{{"clips", Json::array()}, {"product_key", "old"}};
  // Without a lock the analysis comes back unchanged and no file is written, so the old
  // product_key survives.
  EXPECT_EQ(apply_product_to_analysis(analysis, dir / "analysis.json", std::nullopt), analysis);
  EXPECT_FALSE(fs::exists(dir / "analysis.json"));
  const Json updated = apply_product_to_analysis(analysis, dir / "analysis.json",
                                                 Json{{"key", "cream"},
                                                      {"name", "面霜"},
                                                      {"source", "manual_override"},
                                                      {"confidence", 1.0},
                                                      {"approval_safe", true}});
  // The lock's key replaces the "old" one, and product_resolution records where the choice came
  // from. The returned object and the written file must be equal.
  EXPECT_EQ(updated["product_key"], "cream");
  EXPECT_EQ(updated["product_name"], "面霜");
  EXPECT_EQ(updated["product_resolution"], (Json{{"mode", "session_lock"},
                                                 {"source", "manual_override"},
                                                 {"confidence", 1.0},
                                                 {"approval_safe", true}}));
  EXPECT_EQ(utils::read_json(dir / "analysis.json"), updated);
}

// The child half of the race below: does nothing unless started by it. Waits for the go
// file, then votes or confirms once.
TEST(ProductLockChild, VotesOrConfirms) {
  const auto action = platform::get_env(kChildActionEnv);
  const auto session = platform::get_env(kChildSessionEnv);
  const auto go = platform::get_env(kChildGoEnv);
  if (!action || !session || !go) {
    GTEST_SKIP() << "only runs as a child of the vote and confirmation race";
  }
  // Tells the parent that this process is loaded and about to wait. It must come before the wait,
  // or the parent would hold back the go file for a marker that never appears.
  testing::write_file(*go + "." + *action, "");
  // Polls without a pause so that both children start as close together as possible. If the go
  // file does not appear, the assertion ends the test here and the child's exit code reports it to
  // the parent.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(*go); }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(0)));
  if (*action == "vote") {
    auto [logger, sink] = CapturedLog::make();
    resolve_session_product(*session,
                            fs::path(*session) / "processed" / "segment_0001" / "transcript.json",
                            product_config(), logger);
  } else {
    set_manual_product_override(*session, Json("serum"), product_config());
  }
}

platform::ChildProcess start_child(const std::string& action, const fs::path& session,
                                   const fs::path& go) {
  platform::SpawnOptions options;
  // Runs this same executable with a filter for the child test alone. The filter has to match that
  // test's name; otherwise no marker file would appear and the race would fail while waiting.
  options.argv = {platform::executable_path().string(),
                  "--gtest_filter=ProductLockChild.VotesOrConfirms"};
  // Starts from a copy of the current environment so the child keeps its usual settings, with the
  // three variables added on top.
  auto environment = platform::environment_snapshot();
  environment[std::string(kChildActionEnv)] = action;
  environment[std::string(kChildSessionEnv)] = session.string();
  environment[std::string(kChildGoEnv)] = go.string();
  options.environment = environment;
  // Keeps the child's own test output out of the parent's.
  options.standard_output = platform::StreamSpec::null();
  return platform::ChildProcess::spawn(options);
}

// A vote that would lock 面霜 and a confirmation of 精华, started together in two processes:
// whichever lands first, the lock file, its report and the filter end with the user's choice.
TEST(ProductLockRace, AVoteNeverOverwritesAManualConfirmation) {
  TempDir dir;
  // Which process gets there first depends on timing, so the race is run several times. Each round
  // has its own session and go file; a go file left from an earlier round would release the
  // children at once.
  for (int round = 0; round < 4; ++round) {
    const fs::path session = dir / ("s" + std::to_string(round));
    // Sixty segments all vote cream, so the vote on its own would certainly lock. They also give
    // it more to read, which makes an overlap with the confirmation likelier.
    make_session(session, std::vector<std::string>(60, kCream));
    const fs::path go = dir / ("go" + std::to_string(round));
    auto vote = start_child("vote", session, go);
    auto confirm = start_child("confirm", session, go);
    // Both children are loaded and waiting before either starts.
    ASSERT_TRUE(testing::eventually(
        [&] { return fs::exists(go.string() + ".vote") && fs::exists(go.string() + ".confirm"); }));
    testing::write_file(go, "");
    // The files may be read only after both processes have ended. An exit code of 0 also means
    // that no assertion failed inside the child.
    EXPECT_EQ(vote.wait(), 0);
    EXPECT_EQ(confirm.wait(), 0);
    const Json lock = utils::read_json(session_product_path(session));
    EXPECT_EQ(lock["key"], "serum") << "round " << round;
    EXPECT_EQ(lock["source"], "manual_override") << "round " << round;
    const Json review = utils::read_json(session_product_review_path(session));
    // The report must come from the confirmation as well; the default "" turns a missing source
    // into a failed comparison.
    EXPECT_EQ(review.value("source", ""), "manual_override") << "round " << round;
    const Json decision = *product_filter::read_filter_decision(session);
    // Rejected, since the anchor wants only cream. A decision left over from the vote would say
    // otherwise.
    EXPECT_EQ(decision["status"], "rejected") << "round " << round;
    EXPECT_EQ(decision["detected_product"]["key"], "serum") << "round " << round;
  }
}

// A segment's ranking, best first: {key, score, strong hits}.
SegmentVote ranked(std::initializer_list<std::tuple<std::string, long long, long long>> scores) {
  SegmentVote segment;
  segment.transcript = "processed/segment_0001/transcript.json";
  // The scores are kept in the order given and are not sorted, so a caller must list the best
  // first. Tests may then change ranking[0] knowing it is the leader.
  for (const auto& [key, score, strong_hits] : scores) {
    ProductScore product;
    product.key = key;
    product.name = key + "名";
    product.score = score;
    product.strong_hits = strong_hits;
    segment.ranking.push_back(product);
  }
  return segment;
}

struct VoteCase {
  std::string name;
  std::vector<SegmentVote> segments;
  std::string status;
  // The leading product is reported even when nothing is confirmed, so a winner here does not mean
  // there is a lock.
  std::string winner;
  long long winner_votes;
  double ratio;
  std::string source;  // empty: nothing to lock
};

class DecideProductVoteTest : public ::testing::TestWithParam<VoteCase> {};

TEST_P(DecideProductVoteTest, VotesAndConfirms) {
  const VoteCase& c = GetParam();
  const ProductVote vote = decide_product_vote(c.segments, VoteSettings{});
  EXPECT_EQ(vote.report["status"], c.status);
  EXPECT_EQ(vote.winner_key, c.winner);
  EXPECT_EQ(vote.winner_votes, c.winner_votes);
  // The ratio itself is rounded, not just its copy in the report: 0.667 would fail this comparison
  // against an exact 2 / 3.
  EXPECT_DOUBLE_EQ(vote.consensus_ratio, c.ratio);
  EXPECT_EQ(vote.confirmed, !c.source.empty());
  // The lock has to be an object even when it is empty, because value() throws on any other JSON
  // type.
  EXPECT_EQ(vote.lock.value("source", ""), c.source);
  // The decision leaves out the update time, so its report does not change with the clock.
  EXPECT_FALSE(vote.report.contains("updated_at"));
}

// Status is "conflict" where segments voted for different products and "pending" where they did
// not but the evidence falls short. One segment needs four strong mentions, while two agreeing
// ones lock with one each. With leads of 20 - 17 = 3 nobody votes, and serum still leads on its
// total of 40 against 34. On a 1 to 1 tie the product seen first is named, at a ratio of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideProductVoteTest,
    ::testing::Values(VoteCase{"one_very_strong_segment",
                               {ranked({{"serum", 50, 4}, {"cream", 30, 0}})},
                               "confirmed",
                               "serum",
                               1,
                               1.0,
                               std::string(SOURCE_SINGLE_SEGMENT_STRONG)},
                      VoteCase{"one_segment_short_of_strong_hits",
                               {ranked({{"serum", 50, 3}})},
                               "pending",
                               "serum",
                               1,
                               1.0,
                               ""},
                      VoteCase{"two_agreeing_segments",
                               {ranked({{"serum", 20, 1}, {"cream", 10, 0}}),
                                ranked({{"serum", 20, 1}})},
                               "confirmed",
                               "serum",
                               2,
                               1.0,
                               std::string(SOURCE_CONSENSUS)},
                      VoteCase{"two_disagreeing_segments_first_wins_the_tie",
                               {ranked({{"serum", 20, 1}}), ranked({{"cream", 20, 1}})},
                               "conflict",
                               "serum",
                               1,
                               0.5,
                               ""},
                      VoteCase{"margins_of_three_give_no_vote",
                               {ranked({{"serum", 20, 1}, {"cream", 17, 1}}),
                                ranked({{"serum", 20, 1}, {"cream", 17, 1}})},
                               "pending",
                               "serum",
                               0,
                               0.0,
                               ""},
                      VoteCase{"two_of_three_is_below_the_ratio",
                               {ranked({{"serum", 20, 1}}), ranked({{"serum", 20, 1}}),
                                ranked({{"cream", 20, 1}})},
                               "conflict",
                               "serum",
                               2,
                               0.667,
                               ""}),
    [](const ::testing::TestParamInfo<VoteCase>& info) { return info.param.name; });

TEST(DecideProductVote, ConfirmedLockCarriesShareOfScoreAndEvidence) {
  SegmentVote first = ranked({{"serum", 20, 1}, {"cream", 10, 0}});
  first.ranking[0].evidence = Json{{"精华", 2}};
  SegmentVote second = ranked({{"serum", 20, 1}});
  // Evidence is merged by alias: 精华 adds up to 2 + 1 = 3, and 修护 keeps the 3 from this segment
  // alone.
  second.ranking[0].evidence = Json{{"精华", 1}, {"修护", 3}};
  const ProductVote vote = decide_product_vote({first, second}, VoteSettings{});
  // Confidence is the winner's share of all points, so cream's 10 counts against serum although
  // cream won no segment: 40 / 50 = 0.8.
  EXPECT_EQ(vote.lock["confidence"], 0.8);  // 40 of 40 + 10
  EXPECT_EQ(vote.lock["score"], 40);
  EXPECT_EQ(vote.lock["evidence"], (Json{{"精华", 3}, {"修护", 3}}));
  EXPECT_EQ(vote.report["per_segment"][0]["margin"], 10);
}

TEST(DecideProductVote, NoSegmentsDecideNothing) {
  // No segments is a valid input, not an error: the report stays empty instead of saying
  // "pending".
  const ProductVote vote = decide_product_vote({}, VoteSettings{});
  EXPECT_FALSE(vote.confirmed);
  EXPECT_TRUE(vote.report.empty());
}

}  // namespace
}  // namespace vosketra::product_classifier
