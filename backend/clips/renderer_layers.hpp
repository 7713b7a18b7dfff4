// Text layers of the final render: the clip's SRT read back, fonts resolved and loaded, the
// approval label chosen, subtitles paged by measured width, and every piece of text drawn
// as a transparent PNG that FFmpeg lays over the video. Fonts belong to one render; no
// state is shared, so renders in different threads never meet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "clips/clip_settings.hpp"
#include "clips/cutter_subtitles.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::renderer {

// Every expected failure of the renderer; the message is the Chinese text shown to the user.
VOSKETRA_DECLARE_ERROR(RendererError, ::vosketra::Error);

inline constexpr std::string_view kRenderAssetPrefix = "Vosketra-render-";

// The cues of a clip's SRT (times to 3 decimals; blank or empty-time cues dropped). Throws
// RendererError "SRT字幕不存在：…", "无法读取SRT字幕：…" or "无效SRT时间：…".
std::vector<cutter::Cue> read_srt(const std::filesystem::path& path);

// Seconds of "H:MM:SS,mmm" (or a point before the milliseconds, white space around). Throws
// RendererError "无效SRT时间：{value}" for anything else.
double srt_time_seconds(std::string_view value);

// A font file and the face inside it.
struct FontSource {
  std::filesystem::path file;
  int face_index = 0;
};

// The label font: `rendering.font_file` when it names an existing file (face 0), else the
// platform's first installed Chinese font. Throws RendererError
// "没有找到可用中文字体；请在rendering.font_file指定字体文件" when there is none.
FontSource resolve_font(const Json& configured);
std::filesystem::path resolve_font_path(const Json& configured);

// A face opened at a pixel size, ready to shape, measure and draw. Move-only; owns its
// FreeType face, HarfBuzz font and Cairo font face.
class Font {
 public:
  struct Impl;
  explicit Font(std::unique_ptr<Impl> impl);
  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  ~Font();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens face `face_index` of `path` at `size` pixels. With a weight, the variable axis
// "weight" is set to it (clamped to the axis); a static face is accepted only when its own
// weight class is that weight. Throws RendererError "中文字体不存在：…",
// "内置字幕字体缺少可变字重轴" or "中文字体加载失败：…".
Font load_font(const std::filesystem::path& path, int size, int face_index = 0,
               std::optional<int> variation_weight = std::nullopt);

// The approval label to burn into the clip ({product_key, display_name, text,
// verification_status}), or nullopt when the product, its confirmation or its entry in
// products.approval_labels does not allow one. Never throws.
std::optional<Json> resolve_product_label(const Json& clip, const Json& config);

// Width in pixels of `text` drawn with `stroke_width`, stroke included.
double text_width(std::string_view text, const Font& font, int stroke_width);

// The label's lines: white space collapsed, at most `max_lines`; leftover text ends the last
// line in "…".
std::vector<std::string> wrap_text(std::string_view text, const Font& font, int max_width,
                                   int stroke_width, int max_lines);

// The subtitle's pages of at most `max_lines` lines each; line breaks kept, no character
// dropped (a character wider than the limit stands alone).
std::vector<std::vector<std::string>> wrap_text_pages(std::string_view text, const Font& font,
                                                      int max_width, int stroke_width,
                                                      int max_lines);

struct Rgba {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 0;
};

// How one kind of text image looks.
struct TextStyle {
  int max_width = 0;
  int max_lines = 1;
  int stroke_width = 0;
  Rgba fill;
  Rgba stroke;
  Rgba background;
  int padding_x = 0;
  int padding_y = 0;
  int line_spacing = 0;
};

// Draws the text (or `ready_lines`) centred on its transparent rounded background and saves
// it as a PNG at `image_path` (creating its folder). Returns (width, height). Throws
// RendererError "无法生成空文字图层" when there is no line.
std::pair<int, int> create_text_asset(
    std::string_view text, const Font& font, const TextStyle& style,
    const std::filesystem::path& image_path,
    const std::optional<std::vector<std::string>>& ready_lines = std::nullopt);

enum class LayerKind { subtitle, product_label };

// One overlay image, its time window in clip seconds and its place on the canvas.
struct Layer {
  std::filesystem::path path;
  double start = 0.0;
  double end = 0.0;
  int x = 0;
  int y = 0;
  LayerKind kind = LayerKind::subtitle;
  std::string text;  // subtitle pages only
  int subtitle_index = 0;
  int page_index = 0;
  int page_count = 0;
};

// What build_assets made: the layers in overlay order and the label it drew.
struct Assets {
  std::vector<Layer> layers;
  std::optional<Json> product_label;
  int subtitle_page_count = 0;
};

// What build_assets draws on: the canvas, and the label (resolve_product_label) if any.
struct LayerCanvas {
  int width = 0;
  int height = 0;
  std::optional<Json> product_label;
};

// Draws the subtitle pages (when `include_subtitles`) and the approval label into
// `layer_dir` for the canvas, styled by `rendering`. Throws RendererError for a missing or
// broken font.
Assets build_assets(const Json& clip, const std::vector<cutter::Cue>& cues,
                    const clip_settings::RenderSettings& rendering,
                    const std::filesystem::path& layer_dir, const LayerCanvas& canvas,
                    bool include_subtitles);

// A new private folder Vosketra-render-<pid>-NNN-<unique> in the system temporary folder,
// removed with its contents when the object goes; the pid lets a later process remove what a
// killed one left. Move-only.
class RenderAssetDirectory {
 public:
  explicit RenderAssetDirectory(std::int64_t clip_id);
  RenderAssetDirectory(const RenderAssetDirectory&) = delete;
  RenderAssetDirectory& operator=(const RenderAssetDirectory&) = delete;
  ~RenderAssetDirectory();
  const std::filesystem::path& path() const { return folder_->path(); }

 private:
  std::unique_ptr<platform::TemporaryFolder> folder_;
};
std::unique_ptr<RenderAssetDirectory> create_render_asset_directory(std::int64_t clip_id);

}  // namespace vosketra::renderer
