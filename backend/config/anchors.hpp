// The anchors list: the monitored live rooms of a workspace configuration. A tolerant reader
// for the running system, a strict validator for submitted lists, and the mirror that keeps
// the older single-anchor section in step. Stateless; safe from any thread.
#pragma once

#include <cstddef>

#include "base/errors.hpp"
#include "base/json_text.hpp"

namespace vosketra::anchors {

VOSKETRA_DECLARE_ERROR(AnchorConfigError, ::vosketra::ValueError);

inline constexpr std::size_t kMaximumAnchors = 50;
inline constexpr std::size_t kMaximumDesiredProducts = 50;
inline constexpr std::size_t kMaximumProductKeyLength = 80;

// The wanted product keys: items as text, trimmed, blanks and repeats dropped, order kept.
// Null gives []. Throws AnchorConfigError for a non-list, a key over 80 characters or more
// than 50 keys.
Json normalize_desired_products(const Json& value);

// The usable anchor records of a configuration, in list order: `anchors` when it is a
// non-empty list, else the legacy `anchor` section. Entries without a name, with a room id
// that is not all digits, or with a room id already taken are skipped. Throws only through
// normalize_desired_products.
Json configured_anchors(const Json& config);

// The anchor records of a submitted list. Throws AnchorConfigError naming the first bad entry.
Json validate_anchors(const Json& value);

// Stores `records` as `anchors` and mirrors the first enabled record (else the first) into
// `anchor`. `records` must be a non-empty list of anchor records; an empty one throws
// AnchorConfigError and changes nothing.
void sync_legacy_anchor(Json& config, const Json& records);

// `config` with its `anchors` and `anchor` as the workspace's configuration file
// (account_workspace.config_path) holds them now: a process that runs for hours judges by a
// room's settings saved since it started. `config` as it is when no such file can be read.
Json with_saved_anchors(Json config);

}  // namespace vosketra::anchors
