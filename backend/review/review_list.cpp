/*
 * Checks a list request, filters and sorts the items by a few facts, and builds the one page asked
 * for. Both review_items_page overloads end in page_of, which works on ReviewItemFacts and on
 * indexes into the caller's list, so full and packed items follow the same rules. A full item is
 * fetched through a callback once the page's slice is known; for listed items that is where the
 * MessagePack bytes are parsed. The "newest" order is simply the order of the caller's list, so
 * callers must hand items over newest first.
 */
#include "review/review_list.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "review/review.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultPageSize = 24;
constexpr int kMaximumPageSize = 60;

std::string normalized_choice(std::string_view value, std::string_view fallback) {
  std::string choice = text::to_lower(text::trim(value));
  // Blank text counts as no choice, so both "" and "  " give the fallback, while " ALL " becomes
  // "all".
  return choice.empty() ? std::string(fallback) : choice;
}

// A page number or size: null, "" and 0 mean the default; anything but a whole number is a
// caller's mistake.
int whole_request_number(const Json& value, int fallback) {
  if (value.is_null()) {
    return fallback;
  }
  std::optional<double> number;
  if (value.is_number() && !value.is_boolean()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string digits = text::trim(value.get<std::string>());
    if (digits.empty()) {
      return fallback;
    }
    // A lone sign is not taken as signed, so "-" fails the digit test instead of leaving an empty
    // rest to judge. Text must be digits only: "12" passes, but "2.0" is refused though the number
    // 2.0 is accepted.
    const bool signed_digits = digits.size() > 1 && (digits[0] == '-' || digits[0] == '+');
    if (text::is_ascii_digits(signed_digits ? std::string_view(digits).substr(1) : digits)) {
      number = numbers::parse_number(digits);
    }
  }
  if (!number || std::trunc(*number) != *number) {
    throw ValueError("分页参数必须是整数");
  }
  // Clamped as a double first, because casting a value outside int's range is undefined; 1e12
  // becomes 1000000000, and page_of then brings it down to the last page or the largest size.
  const double clamped = std::clamp(*number, -1e9, 1e9);
  return clamped == 0 ? fallback : static_cast<int>(clamped);
}

// A sort key of a guidance member read by the score rule.
std::optional<int> guidance_key(const Json& guidance, std::string_view dimension) {
  if (dimension.empty()) {
    return guidance_score(json_text::member_or_null(guidance, "score"));
  }
  return guidance_score(
      json_text::member_or_null(json_text::object_or_empty(guidance, "dimensions"), dimension));
}

// A page request with its filters, sort and numbers checked.
struct PageRequest {
  std::string filter;
  std::string guidance;
  std::string order;
  int size = kDefaultPageSize;
  int page = 1;
};

// Texts are checked before the numbers, in the order status, guidance, sort, so a request with
// several mistakes reports the first of these. Size and page get their limits in page_of.
PageRequest page_request(const Json& page, const Json& page_size, std::string_view status_filter,
                         std::string_view guidance_filter, std::string_view sort) {
  PageRequest request;
  request.filter = normalized_choice(status_filter, "pending");
  if (request.filter != "all" && request.filter != "pending") {
    throw ReviewError("不支持的成片筛选条件");
  }
  request.guidance = normalized_choice(guidance_filter, "all");
  static const std::vector<std::string> kGuidanceFilters = {
      "all", "priority", "unscored", "recommended", "needs_review", "not_recommended"};
  if (std::find(kGuidanceFilters.begin(), kGuidanceFilters.end(), request.guidance) ==
      kGuidanceFilters.end()) {
    throw ReviewError("不支持的AI建议筛选条件");
  }
  request.order = normalized_choice(sort, "newest");
  if (request.order != "newest" && request.order != "risk_asc" && request.order != "hook_desc" &&
      request.order != "score_desc") {
    throw ReviewError("不支持的成片排序方式");
  }
  request.size = whole_request_number(page_size, kDefaultPageSize);
  request.page = whole_request_number(page, 1);
  return request;
}

// The page `request` asks for of the items whose facts are `facts` (in the listing's order);
// `item_at` gives the full item of an index, asked only for the items the page holds.
Json page_of(const std::vector<const ReviewItemFacts*>& facts, const PageRequest& request,
             const std::function<Json(std::size_t)>& item_at) {
  std::vector<std::size_t> kept;
  int pending_total = 0;
  for (std::size_t index = 0; index < facts.size(); ++index) {
    const ReviewItemFacts& item = *facts[index];
    // Counted before either filter, so pending_total covers the whole list, as all_total does,
    // whatever is shown.
    pending_total += item.pending ? 1 : 0;
    if (request.filter == "pending" && !item.pending) {
      continue;
    }
    if (request.guidance != "all" && item.guidance_level != request.guidance) {
      continue;
    }
    kept.push_back(index);
  }

  // The sort is stable, so items with equal keys stay in the listing's order.
  const auto by = [&](auto key, auto before) {
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t left, std::size_t right) {
      return before(key(*facts[left]), key(*facts[right]));
    });
  };
  // Missing scores and 0 count as -1 in the descending sorts.
  const auto present = [](const std::optional<int>& value) {
    return value && *value != 0 ? *value : -1;
  };
  // A request for "newest" matches no branch and keeps the given order. With risk_asc an absent
  // risk counts as 101 and lands after every score up to 100, while a risk of 0 is a real value
  // and sorts ahead of 1.
  if (request.order == "score_desc") {
    by([&](const ReviewItemFacts& item) { return present(item.score); }, std::greater<>());
  } else if (request.order == "hook_desc") {
    by([&](const ReviewItemFacts& item) { return present(item.opening_hook); }, std::greater<>());
  } else if (request.order == "risk_asc") {
    by([](const ReviewItemFacts& item) { return item.compliance_risk.value_or(101); },
       std::less<>());
  }

  const int total = static_cast<int>(kept.size());
  const int size = std::clamp(request.size, 1, kMaximumPageSize);
  // Rounds up, and an empty result still has one page. For 50 matches at size 24 this is (50 + 23)
  // / 24 = 3, so a request for page 9 becomes page 3 and shows indexes 48 and 49.
  const int pages = std::max(1, (total + size - 1) / size);
  const int current = std::clamp(request.page, 1, pages);
  Json page_items = Json::array();
  for (int i = (current - 1) * size; i < total && i < current * size; ++i) {
    page_items.push_back(item_at(kept[static_cast<std::size_t>(i)]));
  }
  Json result = Json::object();
  result["items"] = std::move(page_items);
  result["page"] = current;
  result["page_size"] = size;
  result["pages"] = pages;
  result["total"] = total;
  result["all_total"] = static_cast<int>(facts.size());
  result["pending_total"] = pending_total;
  result["filter"] = request.filter;
  result["guidance_filter"] = request.guidance;
  result["sort"] = request.order;
  return result;
}

}  // namespace

bool is_pending_item(const Json& item) {
  // Only the three closing statuses end the wait; "failed", "processing" and "publish_failed"
  // still count as pending.
  const std::string status =
      text::to_lower(json_text::as_text(json_text::member_or_null(item, "review_status")));
  return status != "accepted" && status != "rejected" && status != "completed";
}

ReviewItemFacts review_item_facts(const Json& item) {
  const Json& guidance = json_text::object_or_empty(item, "candidate_guidance");
  const Json& level = json_text::member_or_null(guidance, "level");
  ReviewItemFacts facts;
  facts.pending = is_pending_item(item);
  // An empty level equals none of the guidance filters, so such an item shows only under "all".
  facts.guidance_level = level.is_string() ? level.get<std::string>() : std::string();
  facts.score = guidance_key(guidance, "");
  facts.opening_hook = guidance_key(guidance, "opening_hook");
  facts.compliance_risk = guidance_key(guidance, "compliance_risk");
  return facts;
}

namespace {

// An item's MessagePack bytes in one allocation of their own size. The writer appends token by
// token, so it writes into room this thread keeps, and into text, which takes small appends at
// less cost than a vector of bytes does: a season's listing packs thousands.
std::string packed(const Json& item) {
  thread_local std::string room;
  // to_msgpack appends, so the previous item's bytes must go first. The return copies, as a
  // thread_local is not moved from, which leaves the room in place for the next item.
  room.clear();
  Json::to_msgpack(item, room);
  return room;
}

}  // namespace

ListedReviewItem::ListedReviewItem(fs::file_time_type modified, fs::path final_record,
                                   const Json& item)
    : modified_(modified),
      final_record_(std::move(final_record)),
      facts_(review_item_facts(item)),
      packed_(packed(item)) {}

Json ListedReviewItem::item() const { return Json::from_msgpack(packed_); }

Json review_items_page(const Json& items, const Json& page, const Json& page_size,
                       std::string_view status_filter, std::string_view guidance_filter,
                       std::string_view sort) {
  const PageRequest request = page_request(page, page_size, status_filter, guidance_filter, sort);
  std::vector<ReviewItemFacts> facts;
  // A value that is not an array gives an empty page rather than an error.
  if (items.is_array()) {
    facts.reserve(items.size());
    for (const Json& item : items) {
      facts.push_back(review_item_facts(item));
    }
  }
  // Pointers are taken only once `facts` is full, since growing a vector may move its elements.
  // Positions in `listed` match those in `items`, which lets the callback index `items` directly.
  std::vector<const ReviewItemFacts*> listed;
  listed.reserve(facts.size());
  for (const ReviewItemFacts& item : facts) {
    listed.push_back(&item);
  }
  return page_of(listed, request, [&](std::size_t index) { return items[index]; });
}

Json review_items_page(const std::vector<const ListedReviewItem*>& items, const Json& page,
                       const Json& page_size, std::string_view status_filter,
                       std::string_view guidance_filter, std::string_view sort) {
  const PageRequest request = page_request(page, page_size, status_filter, guidance_filter, sort);
  std::vector<const ReviewItemFacts*> facts;
  facts.reserve(items.size());
  for (const ListedReviewItem* item : items) {
    facts.push_back(&item->facts());
  }
  return page_of(facts, request, [&](std::size_t index) { return items[index]->item(); });
}

}  // namespace vosketra::review
