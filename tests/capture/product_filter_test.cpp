/*
 * Checks how the product filter turns a session's room, the configured products and a detected
 * product into a stored decision, and when that decision asks a recording to stop. The tests build
 * session folders in a temporary directory, evaluate them against a small config and compare the
 * answer with what is read back from disk. The decision lives in the session folder, so
 * read_filter_decision and rejection_stop_reason see whatever evaluate_product_filter or a manual
 * override left there.
 */
#include "capture/product_filter.hpp"

#include <gtest/gtest.h>

#include "capture/product_classifier_lock.hpp"
#include "config/utils.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::product_filter {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The catalog is fixed; callers vary the anchors list and, where the fallback matters, the single
// anchor section.
Json filter_config(Json anchors, Json anchor = Json::object()) {
  return Json{{"anchors", std::move(anchors)},
              {"anchor", std::move(anchor)},
              {"products",
               {{"catalog",
                 {{"cream", {{"display_name", "面霜"}}}, {"serum", {{"display_name", "精华"}}}}}}}};
}

// The room id is stored with a space on either side, so a test that expects "9001" back also
// proves that reading trims it.
void write_session(const fs::path& session, const std::string& room_id) {
  fs::create_directories(session);
  utils::write_json(session / "session.json",
                    Json{{"anchor", {{"name", "主播"}, {"room_id", " " + room_id + " "}}}});
}

TEST(ProductFilter, StatusesInTableOrder) {
  const Json wants_cream =
      filter_config(Json{{{"name", "甲"}, {"room_id", "9001"}, {"desired_products", {"cream"}}}});
  const Json wants_all = filter_config(Json{{{"name", "甲"}, {"room_id", "9001"}}});
  // The padded key must still match the desired "cream" in the matched row.
  const Json cream{{"key", " cream "}, {"name", "面霜"}};
  const Json serum{{"key", "serum"}, {"name", "精华"}};
  const struct {
    Json config;
    std::optional<Json> product;
    const char* status;
    const char* reason;
  } cases[] = {
      {wants_all, std::nullopt, "all_products", "用户未限制产品，继续处理"},
      {wants_all, serum, "all_products", "用户未限制产品，继续处理"},
      {wants_cream, std::nullopt, "pending", "产品尚未可靠识别，继续等待证据"},
      {wants_cream, cream, "matched", "当前产品符合用户所需产品"},
      {wants_cream, serum, "rejected", "当前产品不在用户所需产品中"},
  };
  // A fresh folder for each row matters: an evaluation without a product can keep an earlier
  // rejection, which would turn the pending row into a rejected one.
  for (const auto& item : cases) {
    TempDir dir;
    write_session(dir / "s", "9001");
    const Json decision = evaluate_product_filter(dir / "s", item.product, item.config);
    EXPECT_EQ(decision["status"], item.status);
    EXPECT_EQ(decision["reason"], item.reason);
    EXPECT_EQ(decision["stop_requested"], std::string(item.status) == "rejected");
    EXPECT_EQ(decision["room_id"], "9001");
    EXPECT_EQ(*read_filter_decision(dir / "s"), decision);
    EXPECT_EQ(rejection_stop_reason(dir / "s").has_value(), std::string(item.status) == "rejected");
  }
}

TEST(ProductFilter, DecisionRecordFields) {
  TempDir dir;
  write_session(dir / "s", "9001");
  const Json decision = evaluate_product_filter(
      dir / "s", Json{{"key", "serum"}, {"name", " 精华 "}},
      filter_config(Json{{{"name", "甲"}, {"room_id", "9001"}, {"desired_products", {"cream"}}}}));
  EXPECT_EQ(decision["schema_version"], 1);
  EXPECT_EQ(decision["desired_products"], Json({"cream"}));
  EXPECT_EQ(decision["detected_product"], (Json{{"key", "serum"}, {"name", "精华"}}));
  EXPECT_TRUE(decision["updated_at"].is_string());
}

TEST(DesiredProducts, ByRoomThenTheAnchorSection) {
  // Room 9001 takes its own list entry. "manual-import" is no configured room, so the anchor
  // section's own list applies: " legacy " is trimmed, "" dropped and 5 turned into "5". Without a
  // session record the anchor section supplies room 9002, whose list entry gives serum and cream.
  const Json config = filter_config(
      Json{{{"name", "甲"}, {"room_id", "9001"}, {"desired_products", {"cream"}}},
           {{"name", "乙"}, {"room_id", "9002"}, {"desired_products", {"serum", " cream "}}}},
      Json{{"room_id", "9002"}, {"desired_products", {" legacy ", "", 5}}});
  TempDir dir;
  write_session(dir / "room", "9001");
  write_session(dir / "import", "manual-import");
  fs::create_directories(dir / "bare");
  EXPECT_EQ(desired_products_for_session(dir / "room", config), std::vector<std::string>{"cream"});
  EXPECT_EQ(desired_products_for_session(dir / "import", config),
            (std::vector<std::string>{"legacy", "5"}));
  EXPECT_EQ(desired_products_for_session(dir / "bare", config),
            (std::vector<std::string>{"serum", "cream"}))
      << "no session record: the anchor section's room";
  EXPECT_EQ(session_room_id(dir / "bare"), "");
  EXPECT_TRUE(desired_products_for_session(dir / "bare", Json::object()).empty());
}

TEST(ProductFilter, DamagedDecisionStopsNothing) {
  TempDir dir;
  // The text breaks off inside its second key. The rejected status is legible, yet a file that
  // does not parse counts as no decision.
  testing::write_file(dir / "product_filter.json", "{\"status\": \"rejected\", \"stop_req");
  EXPECT_FALSE(read_filter_decision(dir.path()));
  EXPECT_FALSE(rejection_stop_reason(dir.path()));
}

// A worker that read no product before the user's confirmation landed evaluates late: the
// confirmation's decision stands.
TEST(ProductFilter, ALateEvaluationWithoutProductKeepsTheConfirmedDecision) {
  TempDir dir;
  write_session(dir / "s", "9001");
  const Json config =
      filter_config(Json{{{"name", "甲"}, {"room_id", "9001"}, {"desired_products", {"cream"}}}});
  product_classifier::set_manual_product_override(dir / "s", Json("serum"), config);
  EXPECT_EQ(rejection_stop_reason(dir / "s"), "product_not_requested");
  // With nothing stored this call would answer pending, like the wants_cream row above; here it
  // has to return the stored rejection.
  const Json late = evaluate_product_filter(dir / "s", std::nullopt, config);
  EXPECT_EQ(late["status"], "rejected");
  EXPECT_EQ(rejection_stop_reason(dir / "s"), "product_not_requested");

  // A new confirmation does replace the earlier one, and the stop request goes with it.
  product_classifier::set_manual_product_override(dir / "s", Json("cream"), config);
  EXPECT_EQ(read_filter_decision(dir / "s")->at("status"), "matched");
  EXPECT_FALSE(rejection_stop_reason(dir / "s"));
}

}  // namespace
}  // namespace vosketra::product_filter
