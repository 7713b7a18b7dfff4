// What a final clip was rendered from, as one digest: the clip record, the subtitles as cues,
// the approval label and the rendering settings. A final whose digest still matches needs no
// new render to follow its clip record. Pure functions over files; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "clips/cutter_subtitles.hpp"

namespace vosketra::render_fingerprint {

// The final record's member that holds the digest of its render's inputs.
inline constexpr std::string_view kFingerprintKey = "render_inputs_fingerprint";

// The digest (64 lowercase hex digits) of a render of `clip` with `cues` (burned in only when
// `include_subtitles`), `label` (null for none) under `config`'s output, rendering and cutting
// sections. The same inputs give the same digest in every process.
std::string inputs_fingerprint(const Json& clip, const std::vector<cutter::Cue>& cues,
                               const Json& label, const Json& config, bool include_subtitles);

// The digest a render with subtitles of the clip record at `clip_path` would carry now, or
// nullopt when the record or its subtitles cannot be read. Never throws.
std::optional<std::string> current_fingerprint(const std::filesystem::path& clip_path,
                                               const Json& config);

// Whether `final_record` (the final's parsed record) still shows the clip record at
// `clip_path` as it stands: completed, not marked stale by a product change, its video on
// disk, and rendered with subtitles from the very inputs the clip record and `config` give
// now. A final without a digest (rendered by an older version) never counts as current.
bool final_follows_clip_record(const Json& final_record, const std::filesystem::path& clip_path,
                               const Json& config);

}  // namespace vosketra::render_fingerprint
