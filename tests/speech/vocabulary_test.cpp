/*
 * Tests how subtitle corrections become replacement rules. Wrong and correct phrases are extracted
 * from the text before and after a review, counted as observations, and promoted to rules that
 * later rewrite other text. The state lives in two JSON files, one for rules and one for
 * observations, which the tests inspect directly or through the dashboard. Manual learning,
 * approval, dismissal and forgetting act on the same files. Further tests cover damaged files, the
 * upload hook, concurrent saves and the limits of the learning options.
 */
#include "speech/vocabulary.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vosketra::vocabulary {
namespace {

using testing::TempDir;

// GoogleTest builds a new fixture for each test, so each starts with its own folder and with
// neither JSON file present.
class VocabularyTest : public ::testing::Test {
 protected:
  Json config(const Json& correction_extra = Json::object()) const {
    Json correction = {{"learned_vocabulary_file", (dir_ / "rules.json").string()},
                       {"auto_learning", {{"observation_file", (dir_ / "obs.json").string()}}}};
    // The update replaces whole top-level values and does not merge nested ones. A test that
    // passes its own "auto_learning" therefore loses the observation_file path and must not count
    // on obs.json.
    correction.update(correction_extra);
    return {{"correction", correction}};
  }
  Json rules_file() const { return json_text::read_file(dir_ / "rules.json"); }
  Json observations_file() const { return json_text::read_file(dir_ / "obs.json"); }

  TempDir dir_;
};

TEST_F(VocabularyTest, ExtractsPairsWidenedByContextOrByACoveringTerm) {
  struct Case {
    std::string before;
    std::string after;
    Json glossary;
    std::vector<Pair> expected;
  };
  // In the first row only 液 becomes 霜, and two characters of context on each side give 粉底液很好 and
  // 粉底霜很好. A glossary term that covers the change sets the limits instead, giving 粉底液 and 粉底霜. The
  // long term in the last row does not occur in the corrected line, so the context decides again.
  const std::vector<Case> cases = {
      {"这款粉底液很好用", "这款粉底霜很好用", Json::array(), {{"粉底液很好", "粉底霜很好"}}},
      {"这款粉底液很好用", "这款粉底霜很好用", Json::array({"粉底霜"}), {{"粉底液", "粉底霜"}}},
      // A different number of lines, a rewrite below 0.55, three changed places, a comma,
      // a phrase over 12 characters: nothing to learn.
      {"第一行\n第二行", "第一行", Json::array(), {}},
      {"今天给大家带来一款口红", "明天我们聊聊别的东西吧", Json::array(), {}},
      {"甲乙丙丁戊己庚辛壬癸子丑寅卯", "A乙丙丁B己庚辛C癸子丑寅卯", Json::array(), {}},
      {"这款粉底液很好用", "这款粉底，很好用", Json::array(), {}},
      {"这款粉底液很好用",
       "这款粉底霜很好用",
       Json::array({"这款粉底霜很好用真的非常好用啊"}),
       {{"粉底液很好", "粉底霜很好"}}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(
        extract_review_corrections(item.before, item.after, config({{"glossary", item.glossary}})),
        item.expected)
        << item.before << " -> " << item.after;
  }
  // The same edit that gave a pair above gives none once learning is switched off.
  EXPECT_TRUE(extract_review_corrections("这款粉底液很好用", "这款粉底霜很好用",
                                         config({{"auto_learning", {{"enabled", false}}}}))
                  .empty());
}

TEST_F(VocabularyTest, SafePairsRefusePunctuationSymbolsAndLengthOutsideTheBounds) {
  // Outer spaces are trimmed, but the one inside the phrase stays.
  EXPECT_EQ(safe_learning_pair("  粉底 液 ", "粉底霜", 12), (Pair{"粉底 液", "粉底霜"}));
  EXPECT_FALSE(safe_learning_pair("粉底液", "粉底液", 12));
  // One character on the wrong side is too short, even though the correct side has two.
  EXPECT_FALSE(safe_learning_pair("粉", "粉底", 12));
  // The wrong phrase has exactly 12 characters and the correct one 13, so a single side over the
  // limit is enough to refuse the pair.
  EXPECT_FALSE(safe_learning_pair("粉底液很好用真的非常好用", "粉底霜很好用真的非常好用啊", 12));
  EXPECT_FALSE(safe_learning_pair("粉底液", "粉底霜！", 12));
  EXPECT_FALSE(safe_learning_pair("粉底液", "粉底+霜", 12));
  EXPECT_TRUE(contains_unsafe_characters("a\u200Bb"));  // a format character
  // Spaces are allowed, both the ordinary one and the wide ideographic one.
  EXPECT_FALSE(contains_unsafe_characters("粉 底\u3000霜"));
}

TEST_F(VocabularyTest, LongerRulesApplyFirstAndLaterRulesSeeTheChangedText) {
  // The shorter rule is stored first, so file order alone would give another result. The list also
  // holds a rule that changes nothing and a padded duplicate, and neither may show up among the
  // applied rules.
  testing::write_file(
      dir_ / "rules.json",
      json_text::dump_pretty(
          Json{{"schema_version", 1},
               {"replacements", Json::array({{{"wrong", "粉底"}, {"correct", "粉饼"}},
                                             {{"wrong", "粉底液"}, {"correct", "粉底霜"}},
                                             {{"wrong", "相同"}, {"correct", "相同"}},
                                             {{"wrong", " 粉底液 "}, {"correct", "粉底霜"}}})}}));
  // First 粉底液 becomes 粉底霜, giving 粉底霜和粉底. Then 粉底 becomes 粉饼 in both places, one of them inside
  // the text the first rule just wrote, hence the count of 2 below.
  const auto [text, applied] = apply_learned_corrections("粉底液和粉底", config());
  EXPECT_EQ(text, "粉饼霜和粉饼");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].wrong, "粉底液");
  EXPECT_EQ(applied[0].count, 1);
  EXPECT_EQ(applied[1].wrong, "粉底");
  EXPECT_EQ(applied[1].count, 2);
  // The terms come in the order of application, longest wrong phrase first, and the duplicate rule
  // adds no second entry.
  EXPECT_EQ(learned_correct_terms(config()), (std::vector<std::string>{"粉底霜", "粉饼"}));
}

TEST_F(VocabularyTest, APairIsPromotedAtItsSecondReviewAndCountsOncePerReview) {
  // The pair is listed twice on purpose: one review may confirm it only once.
  const std::vector<Pair> review = {{"粉底液", "粉底霜"}, {"粉底液", "粉底霜"}};
  Json first = record_review_corrections(review, config(), "clip_1.json");
  EXPECT_EQ(first["observed"], 1);
  EXPECT_EQ(first["promoted"], 0);
  EXPECT_EQ(first["items"][0]["confirmations"], 1);
  // An observation alone does not create the rules file; the first promotion does.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rules.json"));

  // The configuration sets no minimum, so the default of two confirmations applies and this review
  // reaches it.
  Json second = record_review_corrections(review, config(), "clip_2.json");
  EXPECT_EQ(second["promoted"], 1);
  EXPECT_EQ(second["items"][0]["promoted_now"], true);
  const Json rule = rules_file()["replacements"][0];
  EXPECT_EQ(rule["wrong"], "粉底液");
  EXPECT_EQ(rule["source"], "automatic_review");
  const Json observation = observations_file()["observations"][0];
  EXPECT_EQ(observation["confirmations"], 2);
  EXPECT_EQ(observation["last_source"], "clip_2.json");
  EXPECT_TRUE(observation.contains("promoted_at"));

  // The pair is already a rule, so seeing it again neither promotes it nor raises its use count.
  Json third = record_review_corrections(review, config());
  EXPECT_EQ(third["promoted"], 0);
  EXPECT_EQ(rules_file()["replacements"][0]["uses"], 1);
}

TEST_F(VocabularyTest, APairAgainstAnExistingRuleIsAConflictAndNeverPromoted) {
  learn_replacement("粉底液", "粉底乳", config());
  // Three reviews exceed the two confirmations needed, so it is the conflict and not a low count
  // that holds the pair back.
  for (int review = 0; review < 3; ++review) {
    const Json summary = record_review_corrections({{"粉底液", "粉底霜"}}, config());
    EXPECT_EQ(summary["promoted"], 0);
  }
  EXPECT_EQ(observations_file()["observations"][0]["conflict"], true);
  EXPECT_EQ(rules_file()["replacements"][0]["correct"], "粉底乳");

  const Json dashboard = learning_dashboard(config());
  EXPECT_EQ(dashboard["conflict_count"], 1);
  EXPECT_EQ(dashboard["pending_count"], 1);
  EXPECT_EQ(dashboard["learned_count"], 1);
  EXPECT_EQ(dashboard["items"][0]["status"], "pending");  // conflicts first, pending first
  EXPECT_EQ(dashboard["items"][0]["conflict"], true);
  EXPECT_EQ(dashboard["items"][1]["source"], "manual_review");

  // Approving one correct phrase removes the rival observations and replaces the rule.
  const Json rule = approve_learning_item("粉底液", "粉底霜", config());
  EXPECT_EQ(rule["source"], "manual_approval");
  // Approval updates the existing rule for the same wrong phrase: learning it counted 1 and
  // approving it makes 2.
  EXPECT_EQ(rule["uses"], 2);
  const Json after = learning_dashboard(config());
  EXPECT_EQ(after["conflict_count"], 0);
  EXPECT_EQ(after["items"].size(), 1u);
  // The three reviews made before the approval stay counted on the item that remains.
  EXPECT_EQ(after["items"][0]["confirmations"], 3);
}

TEST_F(VocabularyTest, DashboardActionsRefuseWithTheirMessages) {
  // One learned rule and one pending observation are set up, so that an action can also meet an
  // entry in the wrong state, such as dismissing a pair that is already a rule.
  learn_replacement("粉底液", "粉底霜", config());
  record_review_corrections({{"口红色", "口红涩"}}, config());
  struct Case {
    std::function<void()> action;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { dismiss_learning_item("粉底液", "粉底霜", config()); },
       "这条规则已经正式学习，请使用撤销"},
      {[&] { dismiss_learning_item("没有", "记录", config()); }, "没有找到这条待确认记录"},
      {[&] { forget_learning_item("没有", "规则", config()); }, "正式词库中没有找到这条规则"},
      {[&] { approve_learning_item("粉底，液", "粉底霜", config()); },
       "这组字幕修改不适合作为全局学习规则"},
      {[&] { learn_replacement(" ", "粉底霜", config()); }, "错词和正确词都不能为空"},
      {[&] { learn_replacement("粉底霜", " 粉底霜", config()); }, "错词和正确词不能相同"},
  };
  for (const auto& item : cases) {
    try {
      item.action();
      // Reached only when the action did not throw.
      ADD_FAILURE() << item.message;
    } catch (const VocabularyError& error) {
      EXPECT_EQ(error.what(), item.message);
    }
  }
  // Both entries can still be removed, which shows that the refused actions above left them in
  // place.
  EXPECT_EQ(dismiss_learning_item("口红色", "口红涩", config())["status"], "dismissed");
  EXPECT_EQ(forget_learning_item("粉底液", "粉底霜", config())["status"], "forgotten");
  EXPECT_EQ(learning_dashboard(config())["items"].size(), 0u);
}

TEST_F(VocabularyTest, ADamagedFileIsRefusedAndLeftAsItIs) {
  // The first content breaks off and cannot be parsed; the second is valid JSON but not an object.
  // The first message goes on with details after the bar, so only its beginning is compared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"replacements\": [", "学习词库读取失败：" + (dir_ / "rules.json").string() + " | "},
      {"[]", "学习词库格式无效：" + (dir_ / "rules.json").string()},
  };
  for (const auto& [content, message] : cases) {
    testing::write_file(dir_ / "rules.json", content);
    try {
      learn_replacement("粉底液", "粉底霜", config());
      ADD_FAILURE() << content;
    } catch (const VocabularyError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(message)) << error.what();
    }
    EXPECT_THROW(apply_learned_corrections("粉底液", config()), VocabularyError);
    // Neither learning nor applying may rewrite the file, so what a user could still repair by
    // hand is kept.
    EXPECT_EQ(testing::read_file(dir_ / "rules.json"), content);
  }
  // Without the damaged rules file, the error that follows can come only from the observations.
  std::filesystem::remove(dir_ / "rules.json");
  testing::write_file(dir_ / "obs.json", "7");
  EXPECT_THROW(
      {
        try {
          learning_dashboard(config());
        } catch (const VocabularyError& error) {
          // EXPECT_THROW checks only the type, so the message is compared here and the error is
          // thrown on.
          EXPECT_EQ(error.what(), "纠错观察记录格式无效：" + (dir_ / "obs.json").string());
          throw;
        }
      },
      VocabularyError);
}

TEST_F(VocabularyTest, SavingARuleQueuesTheSettingsUploadOnlyForAWorkspace) {
  std::vector<std::string> uploads;
  // The hook outlives this call and holds a reference to the local list, so it has to be cleared
  // before the test returns.
  set_settings_upload_hook(
      [&](const std::filesystem::path& path, const Json&) { uploads.push_back(path.string()); });
  learn_replacement("粉底液", "粉底霜", config());
  Json with_workspace = config();
  with_workspace["account_workspace"] = {{"config_path", "/ws/config.json"}};
  // The same wrong phrase with a new correction replaces the first rule, so the file keeps one
  // rule, now with 2 uses.
  const Json rule = learn_replacement("粉底液", "粉底乳", with_workspace, "manual_review");
  set_settings_upload_hook(nullptr);
  EXPECT_EQ(uploads, (std::vector<std::string>{"/ws/config.json"}));
  EXPECT_EQ(rule["uses"], 2);
  EXPECT_EQ(rule["correct"], "粉底乳");
  EXPECT_EQ(rules_file()["replacements"].size(), 1u);
}

TEST_F(VocabularyTest, EightThreadsLearningAtOnceLoseNoRule) {
  const Json settings = config();
  const std::vector<std::string> marks = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛"};
  std::set<Pair> expected;
  // The latch holds the threads until all eight are ready, so that their saves to the one file
  // overlap. Started without it, they could run one after another and hide a lost update.
  std::latch start(static_cast<std::ptrdiff_t>(marks.size()));
  std::vector<std::thread> threads;
  for (const std::string& mark : marks) {
    expected.emplace("错词" + mark, "正词" + mark);
    threads.emplace_back([&, mark] {
      start.arrive_and_wait();
      learn_replacement("错词" + mark, "正词" + mark, settings);
    });
  }
  // All threads must have ended before the file is read, and before the latch and settings they
  // use by reference go away.
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Json rules = rules_file();
  std::set<Pair> saved;
  for (const Json& rule : rules["replacements"]) {
    saved.emplace(rule["wrong"].get<std::string>(), rule["correct"].get<std::string>());
  }
  // Comparing sets ignores the order in which the threads happened to save.
  EXPECT_EQ(saved, expected);
}

TEST(AutoLearningConfigTest, BoundsAndDefaults) {
  auto settings_of = [](const Json& values) {
    return auto_learning_config({{"correction", {{"auto_learning", values}}}});
  };
  const auto defaults = settings_of(Json::object());
  EXPECT_EQ(defaults.minimum_confirmations, 2);
  EXPECT_EQ(defaults.maximum_phrase_characters, 12);
  EXPECT_EQ(defaults.context_characters, 2);
  // Values below the range are raised to its lower end: 1 to 2 confirmations, 3 to 4 characters,
  // and -1 to 1 character of context.
  const auto low = settings_of(
      {{"minimum_confirmations", 1}, {"maximum_phrase_characters", 3}, {"context_characters", -1}});
  EXPECT_EQ(low.minimum_confirmations, 2);
  EXPECT_EQ(low.maximum_phrase_characters, 4);
  EXPECT_EQ(low.context_characters, 1);
  // A zero context gives the default 2, not the lower bound 1 that a negative value gets.
  const auto zero = settings_of({{"minimum_confirmations", 0}, {"context_characters", 0}});
  EXPECT_EQ(zero.minimum_confirmations, 2);
  EXPECT_EQ(zero.context_characters, 2);
  EXPECT_EQ(settings_of({{"context_characters", 9}}).context_characters, 4);
}

}  // namespace
}  // namespace vosketra::vocabulary
