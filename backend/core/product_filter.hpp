// The stored product decision of a session (product_filter.json in its folder), read side:
// what the recorder polls to stop a session whose product the user does not want.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vosketra::product_filter {

inline constexpr std::string_view kFilterFileName = "product_filter.json";
inline constexpr std::string_view kStopReason = "product_not_requested";

// The decision file of a session folder.
std::filesystem::path filter_path(const std::filesystem::path& session_dir);

// The stored decision; nullopt when the file is missing, unreadable or not an object.
// Never throws.
std::optional<Json> read_filter_decision(const std::filesystem::path& session_dir);

// "product_not_requested" when the stored decision is `rejected` with `stop_requested`
// exactly true; otherwise nullopt (a damaged file never stops anything). Never throws.
std::optional<std::string> rejection_stop_reason(const std::filesystem::path& session_dir);

}  // namespace vosketra::product_filter
