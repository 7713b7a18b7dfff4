/*
 * Condenses what a render depends on into one SHA-256 digest and compares the digest stored in a
 * final record with one computed from the files as they are now. The renderer stores the digest
 * when a render completes. The later comparison reads the clip record and subtitles again and
 * passes them through the same function, so both sides must build their inputs alike.
 */
#include "clips/render_fingerprint.hpp"

#include <exception>
#include <system_error>

#include "base/digest.hpp"
#include "clips/cutter_media.hpp"
#include "clips/renderer_layers.hpp"
#include "config/utils.hpp"

namespace vosketra::render_fingerprint {

namespace fs = std::filesystem;

namespace {

const Json& section(const Json& config, std::string_view name) {
  return json_text::object_or_empty(config, name);
}

}  // namespace

// Without subtitles the member is null, not an empty list, so such a render never shares a digest
// with one whose subtitle file held no cues.
std::string inputs_fingerprint(const Json& clip, const std::vector<cutter::Cue>& cues,
                               const Json& label, const Json& config, bool include_subtitles) {
  Json subtitles = Json::array();
  if (include_subtitles) {
    for (const cutter::Cue& cue : cues) {
      subtitles.push_back(Json::array({cue.start, cue.end, cue.text}));
    }
  }
  // The member names and shapes are part of the digest: changing one makes every stored digest
  // differ, and the finals concerned stop counting as current.
  const Json inputs{{"clip", clip},
                    {"subtitles", include_subtitles ? subtitles : Json(nullptr)},
                    {"label", label},
                    {"output", section(config, "output")},
                    {"rendering", section(config, "rendering")},
                    {"cutting", section(config, "cutting")}};
  return digest::sha256_hex(json_text::dump_canonical(inputs));
}

std::optional<std::string> current_fingerprint(const fs::path& clip_path, const Json& config) {
  try {
    const Json clip = cutter::read_document(clip_path, "切片元数据");
    const Json& subtitle = json_text::member_or_null(clip, "subtitle");
    if (!subtitle.is_string()) {
      return std::nullopt;
    }
    const std::vector<cutter::Cue> cues = renderer::read_srt(subtitle.get<std::string>());
    const std::optional<Json> label = renderer::resolve_product_label(clip, config);
    // Subtitles are fixed to true, so a final rendered without them does not match.
    return inputs_fingerprint(clip, cues, label ? *label : Json(nullptr), config, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool final_follows_clip_record(const Json& final_record, const fs::path& clip_path,
                               const Json& config) {
  // The tests on the record and the disk come first; reading the clip record and its subtitles and
  // hashing them is left for finals that pass those.
  if (json_text::member_or_null(final_record, "status") != "completed" ||
      json_text::member_or_null(final_record, "preview_stale") == true) {
    return false;
  }
  const Json& video = json_text::member_or_null(final_record, "output_video");
  const Json& recorded = json_text::member_or_null(final_record, kFingerprintKey);
  std::error_code error;
  if (!video.is_string() || !recorded.is_string() ||
      !fs::is_regular_file(utils::resolve_path(video.get<std::string>()), error)) {
    return false;
  }
  const std::optional<std::string> current = current_fingerprint(clip_path, config);
  // An unreadable clip record gives no digest and so counts as not current.
  return current && *current == recorded.get<std::string>();
}

}  // namespace vosketra::render_fingerprint
