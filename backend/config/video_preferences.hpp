// Video and subtitle preferences: the processing modes and subtitle fonts on offer, the
// user's choices in the workspace configuration, font files on this machine, and the mode
// pinned for each session. Stateless apart from the testing font folders; thread-safe.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"

namespace vosketra::video_preferences {

VOSKETRA_DECLARE_ERROR(VideoPreferenceError, ::vosketra::ValueError);

inline constexpr std::string_view FAST_MODE = "fast";
inline constexpr std::string_view QUALITY_MODE = "quality";
inline constexpr int DEFAULT_SUBTITLE_FONT_SIZE = 58;
inline constexpr int MINIMUM_SUBTITLE_FONT_SIZE = 32;
inline constexpr int MAXIMUM_SUBTITLE_FONT_SIZE = 96;
inline constexpr std::string_view SHIPPED_SUBTITLE_FONT_FILE = "NotoSansSC-VF.ttf";
inline constexpr std::string_view AUTO_FONT = "auto";
// The session's choice made at the intake gate.
inline constexpr std::string_view kIntakeReviewFile = "intake_review.json";

struct ModeOption {
  std::string_view id;
  std::string_view label;
  std::string_view short_description;
  std::string_view description;
  int opening_variants;
  int multimodal_top_n;
  std::optional<int> multimodal_fallback_top_n;
  bool global_search;
  bool non_contiguous;
};

inline constexpr std::array<ModeOption, 2> MODE_OPTIONS = {{
    {FAST_MODE, "快速模式", "优先速度和稳定性",
     "从单个录播分段中快速生成连续成片，适合批量处理和尽快出片；可能错过其他时间段的更强素材。", 1,
     1, std::nullopt, false, false},
    {QUALITY_MODE, "高质量模式", "搜索整场并重新组合最佳素材",
     "跨多个录播分段寻找钩子、卖点、演示、权益和行动引导，生成非连续混剪和两个不同开头；处理时间更"
     "长。",
     2, 2, 3, true, true},
}};

struct FontOption {
  std::string_view id;
  std::string_view label;
  std::string_view file;  // empty for `auto`, which is resolved through a chain
  bool shipped;           // the program's own font rather than an installed one
  int face_index;
  std::optional<int> variation_weight;
};

inline constexpr std::array<FontOption, 12> FONT_OPTIONS = {{
    {AUTO_FONT, "思源黑体粗体（推荐）", "", false, 0, std::nullopt},
    {"vosket_sans", "思源黑体（内置）", SHIPPED_SUBTITLE_FONT_FILE, true, 0, 700},
    {"microsoft_yahei_ui", "微软雅黑 UI", "msyh.ttc", false, 1, std::nullopt},
    {"microsoft_yahei_ui_bold", "微软雅黑 UI 粗体", "msyhbd.ttc", false, 1, std::nullopt},
    {"dengxian", "等线（简约）", "Deng.ttf", false, 0, std::nullopt},
    {"dengxian_bold", "等线粗体（推荐字幕）", "Dengb.ttf", false, 0, std::nullopt},
    {"microsoft_yahei", "微软雅黑", "msyh.ttc", false, 0, std::nullopt},
    {"microsoft_yahei_bold", "微软雅黑粗体", "msyhbd.ttc", false, 0, std::nullopt},
    {"simhei", "黑体", "simhei.ttf", false, 0, std::nullopt},
    {"simsun", "宋体", "simsun.ttc", false, 0, std::nullopt},
    {"kaiti", "楷体", "simkai.ttf", false, 0, std::nullopt},
    {"fangsong", "仿宋", "simfang.ttf", false, 0, std::nullopt},
}};

// A font file to draw with: the face inside a collection and the weight of a variable font.
struct SubtitleFontSpec {
  std::filesystem::path file;
  int face_index = 0;
  std::optional<int> variation_weight;
};

struct SubtitlePreferences {
  std::string font;
  int font_size = DEFAULT_SUBTITLE_FONT_SIZE;
};

// The value (as text) trimmed and lower-cased when it names a mode, else `default_mode`.
std::string normalize_processing_mode(const Json& value, std::string_view default_mode = FAST_MODE);

// The normalised generation.mode of a configuration (fast when missing or invalid).
std::string processing_mode(const Json& config);

// The MODE_OPTIONS row of the normalised mode as a JSON object.
Json mode_policy(const Json& value);

// [{id, label, available: true}]: `auto` first, then every font whose file is found here.
Json available_subtitle_fonts();

// What a font choice must be: one of FONT_OPTIONS, or also installed on this computer.
enum class FontCheck { known, installed };

// The font id: text trimmed and lower-cased, "auto" for a missing or empty value. Throws
// VideoPreferenceError "不支持的字幕字体" for an id outside FONT_OPTIONS and, with
// FontCheck::installed, "所选字幕字体未安装在这台电脑上" for a font not found here.
std::string normalize_subtitle_font(const Json& value, FontCheck check = FontCheck::known);

// The size as a whole number (fractions cut toward zero, texts must spell a whole number)
// within 32..96. Throws VideoPreferenceError otherwise.
int normalize_subtitle_font_size(const Json& value);

// The configured font and size, with "auto" and 58 in place of invalid values.
SubtitlePreferences subtitle_preferences(const Json& config);

// The font to draw subtitles with: the chosen font when found, the `auto` chain for
// `auto`, else `fallback_font_file` (face 0, no weight). Never throws for missing fonts.
SubtitleFontSpec resolve_subtitle_font_spec(const Json& rendering,
                                            const std::filesystem::path& fallback_font_file);
std::filesystem::path resolve_subtitle_font_path(const Json& rendering,
                                                 const std::filesystem::path& fallback_font_file);

// Validates mode, font (as `font_check` says) and size, stores them in `config` and returns
// the preferences view. Throws VideoPreferenceError and leaves `config` unchanged on any
// invalid input.
Json apply_video_preferences(Json& config, const Json& mode, const Json& subtitle_font,
                             const Json& subtitle_font_size,
                             FontCheck font_check = FontCheck::installed);

// The dashboard's view of the preferences (mode, policies, font, size, limits, fonts).
Json video_preferences(const Json& config);
// The same with the fonts list given: looking for the fonts reads every font folder, so a
// caller that asks often keeps the list of available_subtitle_fonts().
Json video_preferences(const Json& config, const Json& available_fonts);

// {mode, subtitle_font, subtitle_font_size}: what the account settings sync carries.
Json portable_video_preferences(const Json& config);

// Applies a synced {mode, subtitle_font, subtitle_font_size}; missing members keep their
// current value, a non-object is ignored, an installed font is not required. Throws
// VideoPreferenceError for invalid members.
void apply_portable_video_preferences(Json& config, const Json& value);

// A copy of `config` whose generation.mode is the mode chosen for the session at the intake
// gate (intake_review.json in `session_dir`), or the configured mode without a valid choice.
Json config_for_session(const Json& config, const std::filesystem::path& session_dir);

// Where fonts are looked up: folders for the shipped font and installed-font folders.
struct FontFolders {
  std::vector<std::filesystem::path> shipped;
  std::vector<std::filesystem::path> installed;
};
// The shipped font in `fonts` beside the program, and in an unpackaged build also in the
// source tree's desktop/src/assets/fonts; every other font in the platform's font folders.
FontFolders default_font_folders();
// The folders in use: the defaults, or those a test put in their place.
FontFolders current_font_folders();
// Tests only: replace the font folders (nullopt restores the defaults).
void set_font_folders_for_testing(std::optional<FontFolders> folders);

}  // namespace vosketra::video_preferences
