/*
 * Checks how review items are filtered, sorted and cut into pages, and how a compact kept item
 * stands in for the full one. Paging accepts either full JSON items or pointers to kept items, and
 * both must give identical pages for the same request. The kept form holds the sort and filter
 * keys as ready-made facts and can rebuild the original item. The tests therefore feed both forms
 * with missing, mistyped and extreme values.
 */
#include "review/review_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "review/review.hpp"
#include "support/review_tree.hpp"

namespace vosketra::review {
namespace {

namespace fs = std::filesystem;

using testing::review_error_of;

// The record path is built from the arguments, so it serves as a readable identity when orders are
// compared. dump() keeps the quotes of text, so "85" and 85 give different names. Items with the
// same arguments share a name.
Json item_with(const std::string& status, const Json& score, const Json& hook = nullptr,
               const Json& risk = nullptr, const std::string& level = "recommended") {
  return {{"final_metadata", status + "|" + score.dump() + "|" + hook.dump() + "|" + risk.dump()},
          {"review_status", status},
          {"candidate_guidance",
           {{"score", score},
            {"level", level},
            {"dimensions", {{"opening_hook", hook}, {"compliance_risk", risk}}}}}};
}

std::vector<std::string> names_of(const Json& page) {
  std::vector<std::string> names;
  for (const Json& item : page["items"]) {
    names.push_back(item["final_metadata"]);
  }
  return names;
}

TEST(ReviewList, PagingFiltersByStatusAndGuidanceAndCountsBoth) {
  const Json items = {
      item_with("completed", 80), item_with("Accepted", 80),
      item_with("rejected", 80),  item_with("pending", 80, nullptr, nullptr, "priority"),
      item_with("failed", 80),    item_with("invalid", 80)};
  // With no filter given, pending items are listed: three of the six, while all_total still counts
  // the whole list.
  const Json pending = review_items_page(items);
  EXPECT_EQ(pending["total"], 3);
  EXPECT_EQ(pending["all_total"], 6);
  EXPECT_EQ(pending["pending_total"], 3);
  EXPECT_EQ(pending["filter"], "pending");
  EXPECT_EQ(pending["guidance_filter"], "all");
  EXPECT_EQ(pending["sort"], "newest");

  const Json all = review_items_page(items, nullptr, nullptr, " ALL ");
  EXPECT_EQ(all["total"], 6);
  EXPECT_EQ(all["filter"], "all");
  EXPECT_EQ(all["items"][0]["review_status"], "completed");

  // The guidance filter narrows total to 1 but not pending_total, which stays at 3. Its name
  // matches in any letter case.
  const Json priority = review_items_page(items, nullptr, nullptr, "", "Priority");
  EXPECT_EQ(priority["total"], 1);
  EXPECT_EQ(priority["pending_total"], 3);
  EXPECT_EQ(priority["items"][0]["review_status"], "pending");
}

TEST(ReviewList, PageNumbersAndSizesAreClampedAndMustBeWholeNumbers) {
  Json items = Json::array();
  for (int i = 0; i < 130; ++i) {
    items.push_back(item_with("pending", 80));
  }
  struct Case {
    Json page;
    Json size;
    int expected_page;
    int expected_size;
    int expected_pages;
    std::size_t expected_items;
  };
  // With 130 items, the default size of 24 gives 6 pages, as five hold only 120. A size of 0 means
  // the default, "500" is cut to 60 and "-5" raised to 1. Page 9 becomes page 3, which holds 130 -
  // 120 = 10 items. Numbers as text and whole doubles such as 3.0 are accepted.
  const std::vector<Case> cases = {
      {nullptr, nullptr, 1, 24, 6, 24}, {nullptr, 0, 1, 24, 6, 24},
      {"", "500", 1, 60, 3, 60},        {9, 60, 3, 60, 3, 10},
      {"-2", "-5", 1, 1, 130, 1},       {3.0, "50", 3, 50, 3, 30},
  };
  for (const Case& item : cases) {
    const Json page = review_items_page(items, item.page, item.size, "all");
    EXPECT_EQ(page["page"], item.expected_page) << item.page << " " << item.size;
    EXPECT_EQ(page["page_size"], item.expected_size) << item.page << " " << item.size;
    EXPECT_EQ(page["pages"], item.expected_pages) << item.page << " " << item.size;
    EXPECT_EQ(page["items"].size(), item.expected_items) << item.page << " " << item.size;
  }
  // An empty list still has one page, so a caller never sees page 0 or "page 1 of 0".
  const Json empty = review_items_page(Json::array(), 4, 10);
  EXPECT_EQ(empty["page"], 1);
  EXPECT_EQ(empty["pages"], 1);
  EXPECT_TRUE(empty["items"].empty());

  // Text that is no whole number, fractions and booleans are errors and not clamped; true does not
  // pass as 1. Page and size are checked alike.
  for (const Json& bad : {Json("abc"), Json("1.5"), Json(2.5), Json(true)}) {
    EXPECT_THROW(review_items_page(items, bad), ValueError) << bad;
    EXPECT_THROW(review_items_page(items, nullptr, bad), ValueError) << bad;
  }
}

TEST(ReviewList, SortsKeepListingOrderAmongEqualKeys) {
  // The values are picked to collide: a missing score meets 0, two hooks are 90, and the hook "x"
  // is no number.
  const Json items = {item_with("pending", 70, 0, 40), item_with("pending", nullptr, 90, nullptr),
                      item_with("pending", 0, 85, 0), item_with("pending", 95, "x", 101),
                      item_with("pending", "85", 90, 10)};
  const auto order = [&](const std::string& sort) {
    return names_of(review_items_page(items, nullptr, nullptr, "pending", "all", sort));
  };
  const auto name = [&](int index) { return items[index]["final_metadata"].get<std::string>(); };
  EXPECT_EQ(order("newest"),
            (std::vector<std::string>{name(0), name(1), name(2), name(3), name(4)}));
  // The missing score counts as 0 and ties with the last item, so listing order puts name(1)
  // before name(2). The text "85" sorts as a number, between 95 and 70.
  EXPECT_EQ(order("score_desc"),
            (std::vector<std::string>{name(3), name(4), name(0), name(1), name(2)}));
  EXPECT_EQ(order("hook_desc"),
            (std::vector<std::string>{name(1), name(4), name(2), name(0), name(3)}));
  // For risk the missing value goes behind 40, not in front as a 0 would: an unknown risk must not
  // look like the lowest one.
  EXPECT_EQ(order(" RISK_ASC "),
            (std::vector<std::string>{name(2), name(4), name(0), name(1), name(3)}));
}

// The lists are empty, so the names are checked even when there is nothing to filter or sort.
TEST(ReviewList, UnknownFiltersAndSortsAreRefused) {
  EXPECT_EQ(review_error_of([] { review_items_page(Json::array(), nullptr, nullptr, "done"); }),
            "不支持的成片筛选条件");
  EXPECT_EQ(
      review_error_of([] { review_items_page(Json::array(), nullptr, nullptr, "all", "great"); }),
      "不支持的AI建议筛选条件");
  EXPECT_EQ(review_error_of(
                [] { review_items_page(Json::array(), nullptr, nullptr, "all", "all", "oldest"); }),
            "不支持的成片排序方式");
}

// The pages of kept items are those of the full items for every filter, guidance filter, sort
// and page, over items whose guidance holds every kind of value the keys are read from.
TEST(ReviewList, APageOfListedItemsEqualsThePageOfTheFullItems) {
  // Includes near ties such as 85, "85" and 85.9, a level in capitals, a level that is a number,
  // dimensions that are text, a null status and an item with no guidance.
  Json items = {item_with("pending", 70, 0, 40),
                item_with("Accepted", nullptr, 90, nullptr, "priority"),
                item_with("failed", 0, 85, 0, "needs_review"),
                item_with("pending", 95, "x", 101, "priority"),
                item_with("rejected", "85", 90, 10, "not_recommended"),
                item_with("completed", 85.9, 100, 55, "unscored"),
                item_with("", -3, 12, 100, "PRIORITY"),
                item_with("pending", 85, 90, 10, "recommended"),
                Json{{"final_metadata", "no guidance"}, {"review_status", "pending"}},
                Json{{"final_metadata", "no level"},
                     {"review_status", nullptr},
                     {"candidate_guidance", {{"level", 3}, {"dimensions", "none"}}}}};
  std::vector<ListedReviewItem> listed;
  for (const Json& item : items) {
    listed.emplace_back(fs::file_time_type(), fs::path(), item);
  }
  // The pointers are taken in a second loop, after the vector is full. Growing it moves its
  // elements, which would leave earlier pointers dangling.
  std::vector<const ListedReviewItem*> kept;
  for (const ListedReviewItem& item : listed) {
    kept.push_back(&item);
  }
  struct Page {
    Json page;
    Json size;
  };
  // Covers the defaults, a middle page, a page far past the end given as text, and the smallest
  // page size.
  const std::vector<Page> pages = {{nullptr, nullptr}, {2, 3}, {"99", "2"}, {1, 1}};
  for (const char* filter : {"all", "pending", " ALL ", ""}) {
    for (const char* guidance :
         {"all", "priority", "unscored", "recommended", "needs_review", "not_recommended"}) {
      for (const char* sort : {"newest", "score_desc", "hook_desc", "risk_asc"}) {
        for (const Page& page : pages) {
          // Compares whole pages, counts and echoed filter names included, over 4 x 6 x 4 x 4 =
          // 384 combinations.
          EXPECT_EQ(review_items_page(kept, page.page, page.size, filter, guidance, sort),
                    review_items_page(items, page.page, page.size, filter, guidance, sort))
              << filter << " " << guidance << " " << sort << " " << page.page << " " << page.size;
        }
      }
    }
  }
  EXPECT_EQ(review_error_of([&] { review_items_page(kept, nullptr, nullptr, "all", "all", "x"); }),
            "不支持的成片排序方式");
  EXPECT_THROW(review_items_page(kept, "1.5", nullptr, "all", "all", "newest"), ValueError);
}

// A kept item gives back the item it was made from, member for member and in the same order,
// also where text is no valid UTF-8 or a number sits at the edge of its type.
TEST(ReviewList, AListedItemGivesBackTheItemItWasMadeFrom) {
  const Json item = {
      {"name", "面霜 · 第3段"},
      {"published_video", nullptr},
      {"video_available", true},
      {"start", 12.345},
      {"end", 0.1},
      {"duration", 1e-7},
      {"subtitle_count", 0},
      {"review_error", "\xff\xfe 坏"},
      {"segment_number", -2},
      {"clip_number", std::numeric_limits<std::uint64_t>::max()},
      {"modified_at", std::numeric_limits<std::int64_t>::min()},
      {"source_ranges", Json::array({Json::object(), Json::array(), 1.5f, "段"})},
      {"candidate_guidance",
       {{"score", 88}, {"level", "recommended"}, {"dimensions", {{"opening_hook", 91}}}}},
      {"acceptance_block_reason", ""}};
  const ListedReviewItem listed(fs::file_time_type(std::chrono::seconds(5)),
                                "/r/clip_001_final.json", item);
  // The item is rebuilt from the kept form, so what follows tests the round trip and not a stored
  // reference.
  const Json given = listed.item();
  EXPECT_EQ(given, item);
  // Equality treats 0 and 0.0 as the same, while the text form shows a changed number type. The
  // replace handler is needed because dump() throws on invalid UTF-8 by default.
  EXPECT_EQ(given.dump(-1, ' ', false, Json::error_handler_t::replace),
            item.dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(listed.final_record(), fs::path("/r/clip_001_final.json"));
  EXPECT_EQ(listed.modified(), fs::file_time_type(std::chrono::seconds(5)));
  // The item has no review status at all, and that counts as pending.
  EXPECT_TRUE(listed.facts().pending);
  EXPECT_EQ(listed.facts().guidance_level, "recommended");
  EXPECT_EQ(listed.facts().score, 88);
  EXPECT_EQ(listed.facts().opening_hook, 91);
  // The item lists no compliance risk, and the fact stays empty instead of turning into 0.
  EXPECT_EQ(listed.facts().compliance_risk, std::nullopt);
}

}  // namespace
}  // namespace vosketra::review
