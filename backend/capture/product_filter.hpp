// The product filter: whether a session's product is one its anchor wants, stored as
// product_filter.json in the session folder, which the recorder polls to stop a session
// whose product the user does not want. Stateless; safe from any thread and process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::product_filter {

inline constexpr std::string_view kFilterFileName = "product_filter.json";
inline constexpr std::string_view kStopReason = "product_not_requested";

// Decision statuses.
inline constexpr std::string_view STATUS_ALL_PRODUCTS = "all_products";
inline constexpr std::string_view STATUS_PENDING = "pending";
inline constexpr std::string_view STATUS_MATCHED = "matched";
inline constexpr std::string_view STATUS_REJECTED = "rejected";

// The decision file of a session folder.
std::filesystem::path filter_path(const std::filesystem::path& session_dir);

// The stored decision; nullopt when the file is missing, unreadable or not an object.
// Never throws.
std::optional<Json> read_filter_decision(const std::filesystem::path& session_dir);

// "product_not_requested" when the stored decision is `rejected` with `stop_requested`
// exactly true; otherwise nullopt (a damaged file never stops anything). Never throws.
std::optional<std::string> rejection_stop_reason(const std::filesystem::path& session_dir);

// The trimmed `anchor.room_id` of the session's session.json; "" when the record is
// missing, unreadable or has no anchor. Never throws.
std::string session_room_id(const std::filesystem::path& session_dir);

// The product keys the session's anchor wants: the configured anchor with the session's
// room id (else the configuration's `anchor.room_id`), else the `anchor` section's list,
// else none. Throws only for an anchors list the anchors reader refuses.
std::vector<std::string> desired_products_for_session(const std::filesystem::path& session_dir,
                                                      const Json& config);

// Decides and writes product_filter.json: `all_products` when nothing is wanted, `pending`
// without a product key, `matched` when the key is wanted, else `rejected` (with
// `stop_requested`). `product` is a locked product (its `key` and `name` count). The
// decision is taken under the session lock for the session's current lock when it has one,
// so a worker that read no product before a confirmation landed cannot write `pending` over
// the confirmation's decision; `product` counts only when no lock can be read. Returns the
// record written; throws for file errors and a session lock that stays taken.
Json evaluate_product_filter(const std::filesystem::path& session_dir,
                             const std::optional<Json>& product, const Json& config);

}  // namespace vosketra::product_filter
