/*
 * Pins down how anchor entries in a JSON configuration become normalized records. Product lists
 * are trimmed and deduplicated, strict validation turns a whole list into records or throws
 * AnchorConfigError, lenient reading skips unusable entries and falls back to the single legacy
 * anchor, and syncing stores the records while mirroring one of them into that legacy entry.
 * Tables of inputs drive the larger tests and compare exact results or exact error texts, so
 * rewording a message breaks them. The sync test takes its input from validation, so a fault there
 * shows up in both.
 */
#include "config/anchors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vosketra::anchors {
namespace {

// The keys run from p0 to p(count - 1) without repeats, so the array length is also the number of
// distinct keys the limit is measured against.
Json numbered_keys(int count, const std::string& prefix = "p") {
  Json keys = Json::array();
  for (int i = 0; i < count; ++i) {
    keys.push_back(prefix + std::to_string(i));
  }
  return keys;
}

// Works on a whole string because a Chinese character takes several bytes in UTF-8, which the
// count-and-char constructor of std::string cannot repeat. Eighty copies of 品 are 240 bytes yet
// must pass, which shows that the length limit counts characters, not bytes.
std::string repeat(const std::string& piece, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) {
    result += piece;
  }
  return result;
}

// Room ids are distinct, so a long list can only fail on its count and not on a duplicate id.
Json numbered_anchors(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back({{"name", "主播" + std::to_string(i)}, {"room_id", std::to_string(i)}});
  }
  return list;
}

TEST(NormalizeDesiredProducts, CleansAndLimitsKeys) {
  // Fifty distinct keys plus padded copies of p0 to p9 make 60 entries. They must shrink to the
  // first 50, so the limit applies after trimming and removing repeats, not to the raw length.
  Json sixty_with_repeats = numbered_keys(50);
  for (int i = 0; i < 10; ++i) {
    sixty_with_repeats.push_back(" p" + std::to_string(i) + " ");
  }
  struct Case {
    const char* name;
    Json input;
    Json expected;
    const char* error;  // empty when the call must succeed
  } cases[] = {
      {"null", nullptr, Json::array(), ""},
      {"blanks and repeats", Json{"a", "a", " ", "b"}, Json{"a", "b"}, ""},
      {"numbers as text", Json{1, " x ", 1}, Json{"1", "x"}, ""},
      {"80 characters", Json{std::string(80, 'k')}, Json{std::string(80, 'k')}, ""},
      {"80 Chinese characters", Json{repeat("品", 80)}, Json{repeat("品", 80)}, ""},
      {"81 Chinese characters", Json{repeat("品", 81)}, nullptr, "产品编号过长"},
      {"60 items, 50 distinct", sixty_with_repeats, numbered_keys(50), ""},
      {"not a list", "a,b", nullptr, "所需产品必须是列表"},
      {"81 characters", Json{std::string(81, 'k')}, nullptr, "产品编号过长"},
      {"51 distinct", numbered_keys(51), nullptr, "每位主播最多选择50个所需产品"},
  };
  for (const auto& item : cases) {
    if (std::string(item.error).empty()) {
      EXPECT_EQ(normalize_desired_products(item.input), item.expected) << item.name;
      continue;
    }
    try {
      // Reaching the line after this call means nothing was thrown. ADD_FAILURE records that and
      // lets the remaining rows run.
      normalize_desired_products(item.input);
      ADD_FAILURE() << item.name << " should fail";
    } catch (const AnchorConfigError& error) {
      EXPECT_STREQ(error.what(), item.error) << item.name;
    }
  }
}

TEST(ValidateAnchors, NamesTheFirstBadEntry) {
  Json fifty_one = numbered_anchors(51);
  fifty_one[0] = "not even an object";  // the count fails before any entry is looked at
  // The rows follow the order of the checks: list type, count, then the entries one by one.
  // Positions in messages start at 1, so the 5 in second place is reported as 第2位. The last row
  // has both a bad name and a bad room id in its second entry, and the name is reported. Ids are
  // compared after trimming, so "123" and " 123 " collide.
  struct Case {
    Json input;
    const char* error;
  } cases[] = {
      {Json::object(), "主播列表格式无效"},
      {"123", "主播列表格式无效"},
      {Json::array(), "至少需要保留一位主播"},
      {fifty_one, "最多可保存50位主播"},
      {Json::parse(R"([{"name": "a", "room_id": "1"}, 5])"), "第2位主播格式无效"},
      {Json::parse(R"([{"name": "  ", "room_id": "1"}])"), "第1位主播名称不能为空"},
      {Json::parse(R"([{"room_id": "1"}])"), "第1位主播名称不能为空"},
      {Json::parse(R"([{"name": "a", "room_id": "12a"}])"), "第1位直播间ID必须是数字"},
      {Json::parse(R"([{"name": "a", "room_id": ""}])"), "第1位直播间ID必须是数字"},
      {Json::parse(R"([{"name": "a", "room_id": -5}])"), "第1位直播间ID必须是数字"},
      {Json::parse(R"([{"name": "a", "room_id": "123"}, {"name": "b", "room_id": " 123 "}])"),
       "直播间ID重复：123"},
      {Json::parse(R"([{"name": "a", "room_id": "1", "desired_products": "x"}])"),
       "所需产品必须是列表"},
      {Json::parse(R"([{"name": "a", "room_id": "1"}, {"name": "", "room_id": "x"}])"),
       "第2位主播名称不能为空"},
  };
  for (const auto& item : cases) {
    try {
      validate_anchors(item.input);
      ADD_FAILURE() << item.input.dump() << " should fail";
    } catch (const AnchorConfigError& error) {
      EXPECT_STREQ(error.what(), item.error) << item.input.dump();
    }
  }
  // Fifty is the largest accepted count; the table above shows 51 failing.
  EXPECT_NO_THROW(validate_anchors(numbered_anchors(50)));
}

TEST(ValidateAnchors, BuildsRecords) {
  // The first entry is compared as a whole record, which proves that the unknown key "extra" is
  // dropped, the id copies the trimmed room id and a missing "enabled" means true. A numeric room
  // id such as 456 comes out as text.
  const Json records = validate_anchors(Json::parse(R"([
    {"name": " 甲 ", "room_id": " 123 ", "desired_products": ["a", "a", " ", "b"], "extra": 1},
    {"name": "乙", "room_id": 456, "enabled": false},
    {"name": "丙", "room_id": "789", "enabled": 0},
    {"name": "丁", "room_id": "7", "enabled": null},
    {"name": "戊", "room_id": "8", "enabled": "false"},
    {"name": "请添加主播", "room_id": "0", "enabled": false}
  ])"));
  EXPECT_EQ(records[0], Json::parse(R"({"id": "123", "name": "甲", "room_id": "123",
                                         "enabled": true, "desired_products": ["a", "b"]})"));
  EXPECT_EQ(records[1]["room_id"], "456");
  EXPECT_EQ(records[1]["id"], "456");
  // One value per input entry, in the same order. The text "false" counts as true because it is
  // not empty, while 0 and null count as false. The loop runs to records.size(), so a new input
  // entry needs a value here too.
  const bool expected_enabled[] = {true, false, false, false, true, false};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["enabled"], expected_enabled[i]) << i;
  }
  EXPECT_EQ(records[5]["room_id"], "0") << "the placeholder anchor is valid";
}

TEST(ValidateAnchors, EmptyTextDisablesLikeTheOtherFalseValues) {
  // The text is not trimmed before it is judged: a single space still enables the anchor, while an
  // empty array disables it.
  const Json records = validate_anchors(Json::parse(R"([
    {"name": "甲", "room_id": "1", "enabled": ""},
    {"name": "乙", "room_id": "2", "enabled": []},
    {"name": "丙", "room_id": "3", "enabled": " "}
  ])"));
  // Stops the test before indexing, since reading past the end of a const JSON array is undefined.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["enabled"], false);
  EXPECT_EQ(records[1]["enabled"], false);
  EXPECT_EQ(records[2]["enabled"], true);
}

TEST(ConfiguredAnchors, SkipsUnusableEntriesAndFallsBackToLegacy) {
  const Json legacy = Json::parse(R"({"name": "旧主播", "room_id": "42"})");
  const Json legacy_record = Json::parse(
      R"([{"id": "42", "name": "旧主播", "room_id": "42", "enabled": true, "desired_products": []}])");
  // In the last row 5, the blank name and "12a" are skipped, the number 123 repeats the text
  // "123", and 7 becomes "7". The legacy room 9 stays out because the list gave usable entries;
  // the legacy anchor counts only when the list yields none.
  struct Case {
    const char* name;
    Json config;
    Json expected_rooms;
  } cases[] = {
      {"missing list uses legacy", Json{{"anchor", legacy}}, Json{"42"}},
      {"empty list uses legacy", Json{{"anchors", Json::array()}, {"anchor", legacy}}, Json{"42"}},
      {"unusable legacy gives nothing",
       Json{{"anchors", Json::array()}, {"anchor", {{"name", "x"}, {"room_id", "4a"}}}},
       Json::array()},
      {"nothing at all", Json::object(), Json::array()},
      {"legacy not an object", Json{{"anchor", "x"}}, Json::array()},
      {"list skips bad entries and repeats",
       Json::parse(R"({"anchor": {"name": "旧", "room_id": "9"}, "anchors": [
          5, {"name": "", "room_id": "1"}, {"name": "a", "room_id": "12a"},
          {"name": "b", "room_id": "123"}, {"name": "c", "room_id": 123}, {"name": "d", "room_id": 7}]})"),
       Json{"123", "7"}},
  };
  for (const auto& item : cases) {
    Json rooms = Json::array();
    for (const Json& record : configured_anchors(item.config)) {
      rooms.push_back(record["room_id"]);
    }
    EXPECT_EQ(rooms, item.expected_rooms) << item.name;
  }
  // The legacy entry holds just a name and a room id, so the id, the enabled flag and the empty
  // product list must be filled in.
  EXPECT_EQ(configured_anchors(Json{{"anchor", legacy}}), legacy_record);
  const Json kept = configured_anchors(Json::parse(
      R"({"anchors": [{"name": "b", "room_id": "1"}, {"name": "c", "room_id": "1"}]})"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["name"], "b") << "the first of two entries with one room id wins";
  // A malformed product list is not skipped like a bad name or room id; even the lenient reader
  // throws for it.
  EXPECT_THROW(configured_anchors(Json::parse(
                   R"({"anchors": [{"name": "b", "room_id": "1", "desired_products": 3}]})")),
               AnchorConfigError);
}

TEST(SyncLegacyAnchor, MirrorsTheFirstEnabledAnchor) {
  struct Case {
    const char* name;
    Json list;
    Json expected_anchor;
  } cases[] = {
      {"first enabled", Json::parse(R"([{"name": "a", "room_id": "1", "enabled": false},
                       {"name": "b", "room_id": "2", "desired_products": ["k"]}])"),
       Json::parse(R"({"name": "b", "room_id": "2", "desired_products": ["k"]})")},
      {"all disabled mirrors the first",
       Json::parse(R"([{"name": "a", "room_id": "1", "enabled": false},
                       {"name": "b", "room_id": "2", "enabled": false}])"),
       Json::parse(R"({"name": "a", "room_id": "1"})")},
  };
  for (const auto& item : cases) {
    // The old anchor carries "extra", and the exact comparison below shows that the mirror
    // replaces the entry instead of merging into it. An anchor without products gets no
    // desired_products key at all.
    Json config = Json::parse(R"({"anchor": {"name": "old", "room_id": "9", "extra": 1}})");
    const Json records = validate_anchors(item.list);
    sync_legacy_anchor(config, records);
    EXPECT_EQ(config["anchor"], item.expected_anchor) << item.name;
    EXPECT_EQ(config["anchors"], records) << item.name;
  }
  Json config = Json::parse(R"({"anchor": {"name": "old", "room_id": "9"}})");
  // An empty list must throw before anything is written, so the configuration is compared with its
  // old content afterwards.
  EXPECT_THROW(sync_legacy_anchor(config, Json::array()), AnchorConfigError);
  EXPECT_EQ(config, Json::parse(R"({"anchor": {"name": "old", "room_id": "9"}})"));
  sync_legacy_anchor(config, validate_anchors(numbered_anchors(2)));
  // The argument refers into the same document that is being written, so the list must not be lost
  // while the sync replaces it.
  sync_legacy_anchor(config, config["anchors"]);  // storing the configuration's own list
  EXPECT_EQ(config["anchors"].size(), 2u);
  EXPECT_EQ(config["anchor"]["room_id"], "1");
}

}  // namespace
}  // namespace vosketra::anchors
