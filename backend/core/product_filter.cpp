/*
 * Reads a session folder's stored filter decision and turns a rejection with a stop request into a
 * stop reason; whatever cannot be read as an object yields no reason.
 */
#include "core/product_filter.hpp"

#include "core/utils.hpp"

namespace vosketra::product_filter {

std::filesystem::path filter_path(const std::filesystem::path& session_dir) {
  return session_dir / kFilterFileName;
}

std::optional<Json> read_filter_decision(const std::filesystem::path& session_dir) {
  try {
    const Json decision = utils::read_json(filter_path(session_dir));
    if (decision.is_object()) {
      return decision;
    }
  } catch (const std::exception&) {
    // A missing or half-written decision is no decision: the session goes on.
  }
  return std::nullopt;
}

std::optional<std::string> rejection_stop_reason(const std::filesystem::path& session_dir) {
  const auto decision = read_filter_decision(session_dir);
  if (!decision) {
    return std::nullopt;
  }
  const auto status = decision->find("status");
  const auto stop = decision->find("stop_requested");
  // The type is tested before `get<bool>()`, which would throw for text or a number; a
  // `stop_requested` stored as the text "true" therefore stops nothing.
  if (status != decision->end() && *status == "rejected" && stop != decision->end() &&
      stop->is_boolean() && stop->get<bool>()) {
    return std::string(kStopReason);
  }
  return std::nullopt;
}

}  // namespace vosketra::product_filter
