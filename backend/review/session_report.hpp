// The dashboard's summary of one recorded live session: seven checks, the issues found with
// their level, code and Chinese text, an overall status and whether the session is ready for
// the product confirmation with samples. Reads the session's records; writes nothing.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json_text.hpp"

namespace vosketra::session_report {

// The report of the session folder: {checked_at, status, issues, checks, issue_text, source,
// segments, transcription, analysis, product, videos, sampling, product_confirmation}.
// `session_record` and `product_record`, when given, stand in for session.json and
// session_product.json. Every record is read leniently (missing or broken counts as empty).
// Throws session_acceptance::SessionAcceptanceError "直播会话目录无效" when the folder lies
// outside the recordings root or holds no session.json.
Json build_session_report(const std::filesystem::path& session_dir, const Json& config,
                          const std::optional<Json>& session_record = std::nullopt,
                          const std::optional<Json>& product_record = std::nullopt);

}  // namespace vosketra::session_report
