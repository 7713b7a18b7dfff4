// The final render: one clip record becomes final/clip_NNN_final.mp4 with its subtitles and
// approval label burned in, encoded once, checked, and described by clip_NNN_final.json;
// also a whole clips folder and a whole session, with their manifests. Every render_clip
// runs inside the workspace's render slot, so renders never overlap across processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "clips/cutter_encoding.hpp"
#include "clips/cutter_media.hpp"
#include "clips/renderer_commands.hpp"
#include "clips/renderer_layers.hpp"

namespace vosketra::renderer {

inline constexpr std::string_view kAutoEncoder = "auto";
inline constexpr std::string_view kFolderManifestName = "manifest.json";
inline constexpr std::string_view kSessionManifestName = "render_manifest.json";

// A named encoder when FFmpeg offers it; for "auto" the first verified hardware encoder,
// else libx264. Throws RendererError "FFmpeg不支持编码器：…" or "FFmpeg没有可用的H.264编码器".
std::string choose_encoder(std::string_view requested = kAutoEncoder,
                           cutter::HardwareProbe probe = cutter::HardwareProbe::probe);

// How a render call treats an existing final and what it writes.
struct RenderOptions {
  std::string encoder = std::string(kAutoEncoder);
  // Burn the clip's subtitles into the picture.
  bool include_subtitles = true;
  // Render again even when a completed final with its video exists.
  bool force = false;
  // Check the inputs and write nothing.
  bool dry_run = false;
};

// Renders the clip record at `clip_path` into `output_dir` (default: "final" beside it) and
// returns its FinalClipRecord; a completed final with its video is returned unchanged
// unless forced (a multi-source one only while its ranges' fingerprint is unchanged). A
// dry run checks the inputs and returns {status "dry_run", video, subtitle_count,
// encoder_preference} without writing anything. Blocks for the render slot and FFmpeg.
// Throws RendererError (after writing the failed record once the render had begun) or the
// slot's MediaRenderTimeoutError. The layer folder and temporary output never stay.
Json render_clip(const std::filesystem::path& clip_path, const Json& config,
                 const logging::Logger& logger,
                 const std::optional<std::filesystem::path>& output_dir = std::nullopt,
                 const RenderOptions& options = {});

// Renders every clip record of `clips_dir` into its "final" folder and returns the folder
// manifest (final/manifest.json, not written in a dry run). Stops at the first failing clip
// and re-raises its error once the manifest has counted it.
Json render_directory(const std::filesystem::path& clips_dir, const Json& config,
                      const logging::Logger& logger, const RenderOptions& options = {});

// Renders every clips/segment_* folder of the session that holds clip records and returns
// the session manifest (clips/render_manifest.json, not written in a dry run). Stops at the
// first failing folder.
Json render_session(const std::filesystem::path& session_dir, const Json& config,
                    const logging::Logger& logger, const RenderOptions& options = {});

// The clip_*.json files directly in `clips_dir` whose names do not end in _final, sorted.
std::vector<std::filesystem::path> find_clip_metadata(const std::filesystem::path& clips_dir);

struct ExpectedVideo {
  double duration_seconds = 0.0;
  int width = 0;
  int height = 0;
};

// Probes a rendered file and checks it is H.264 at the expected size and within 1 s of the
// expected duration. Throws RendererError "成片校验失败：…", "成片编码不是H.264：…",
// "成片分辨率发生变化" or "成片时长偏差超过1秒".
cutter::MediaInfo validate_rendered_video(const std::filesystem::path& video_path,
                                          const ExpectedVideo& expected);

// {render_total_seconds, render_encode_seconds, render_non_encode_seconds,
// render_realtime_factor, encoder_attempt_count}, all to 3 decimals; the factor is null
// when the rendered duration or the encode time is 0.
Json render_performance_metrics(double rendered_duration, double total_seconds,
                                double encode_seconds, int attempt_count);

}  // namespace vosketra::renderer
