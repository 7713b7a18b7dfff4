// The review list: what a listing keeps of each ReviewItem (compact, with the few facts the
// list filters and sorts on) and the pages of the list, over full items or over kept ones,
// with one filter, sort and page rule for both. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::review {

// What the list filters and sorts a ReviewItem by, read once from the item.
struct ReviewItemFacts {
  bool pending = false;
  // `candidate_guidance.level` when it is text, else "".
  std::string guidance_level;
  // `candidate_guidance.score` and its two dimensions by the guidance score rule.
  std::optional<int> score;
  std::optional<int> opening_hook;
  std::optional<int> compliance_risk;
};

ReviewItemFacts review_item_facts(const Json& item);

// Whether a ReviewItem still waits for the seller (not accepted, rejected or completed).
bool is_pending_item(const Json& item);

// One final clip of a listing: its final record as listed, that record's modification time
// and its ReviewItem. A season's listing keeps thousands of them while a page shows a few, so
// the item is kept as MessagePack bytes (one allocation, a fraction of the parsed item's heap)
// and built again only when asked for. Immutable once made.
class ListedReviewItem {
 public:
  ListedReviewItem(std::filesystem::file_time_type modified, std::filesystem::path final_record,
                   const Json& item);

  const std::filesystem::file_time_type& modified() const { return modified_; }
  const std::filesystem::path& final_record() const { return final_record_; }
  const ReviewItemFacts& facts() const { return facts_; }
  // The item as it was made, member for member.
  Json item() const;

 private:
  std::filesystem::file_time_type modified_;
  std::filesystem::path final_record_;
  ReviewItemFacts facts_;
  std::string packed_;  // MessagePack bytes
};

// One page of `items` (a list of ReviewItem): status filter `all` or `pending`, guidance
// filter `all` or a level, sort `newest`, `score_desc`, `hook_desc` or `risk_asc`; `page` and
// `page_size` are numbers or numeric text, null or 0 for the defaults (1 and 24). Throws
// ReviewError for an unknown filter or sort and ValueError for a page or size that is not a
// whole number.
Json review_items_page(const Json& items, const Json& page = nullptr,
                       const Json& page_size = nullptr, std::string_view status_filter = "pending",
                       std::string_view guidance_filter = "all", std::string_view sort = "newest");
// The same page of listed items (in the listing's order), built in full only for the items
// the page holds.
Json review_items_page(const std::vector<const ListedReviewItem*>& items, const Json& page,
                       const Json& page_size, std::string_view status_filter,
                       std::string_view guidance_filter, std::string_view sort);

}  // namespace vosketra::review
