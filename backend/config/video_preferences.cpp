/*
 * Reads, checks and writes the processing mode, subtitle font and subtitle size held in the
 * configuration, and finds the font file that a font choice stands for. Reading is lenient: an
 * unusable stored value falls back to a default. Writing through apply_video_preferences is strict
 * and throws before it changes anything. Font lookups go through current_font_folders, whose
 * override for tests is the one piece of shared state and has its own mutex.
 */
#include "config/video_preferences.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/fonts.hpp"

namespace vosketra::video_preferences {
namespace {

namespace fs = std::filesystem;

std::mutex testing_folders_mutex;
// While this is empty, the default folders apply; set_font_folders_for_testing fills or empties
// it.
std::optional<FontFolders> testing_folders;

}  // namespace

// Asked anew at each font lookup, so an override takes effect with the next one. The copy returned
// stays valid when the override changes, and the defaults are built after the lock is released.
FontFolders current_font_folders() {
  {
    std::lock_guard guard(testing_folders_mutex);
    if (testing_folders) {
      return *testing_folders;
    }
  }
  return default_font_folders();
}

namespace {

// Falls back to the absolute form when links cannot be resolved, so a font path does not depend on
// a later change of the working folder.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path, error) : canonical;
}

// The comparison is exact, so text from a configuration has to be trimmed and lower-cased first,
// as normalize_subtitle_font does.
const FontOption* font_option(std::string_view id) {
  for (const FontOption& option : FONT_OPTIONS) {
    if (option.id == id) {
      return &option;
    }
  }
  return nullptr;
}

// The shipped font is only ever taken from the program's own folders, so a file of the same
// name among the installed fonts never stands in for it.
std::optional<SubtitleFontSpec> font_spec(std::string_view id) {
  const FontOption* option = font_option(id);
  if (option == nullptr || option->file.empty()) {
    return std::nullopt;
  }
  const FontFolders folders = current_font_folders();
  std::optional<fs::path> file;
  int face_index = option->face_index;
  if (option->shipped) {
    // The first folder that holds the file wins, so the order set in default_font_folders decides.
    for (const fs::path& dir : folders.shipped) {
      std::error_code error;
      if (fs::is_regular_file(dir / option->file, error)) {
        file = resolved(dir / option->file);
        break;
      }
    }
    // Where the program's own font is not shipped, the platform's installed bold face takes
    // its place; the font loader accepts it because its own weight is the one asked for.
    const auto stand_in = platform::shipped_subtitle_font_stand_in();
    if (!file && stand_in) {
      file = platform::find_font_file(folders.installed, stand_in->file);
      // The face index has to come from the same font as the file, since an index meant for the
      // shipped file could pick another face here. The variation weight stays that of the option.
      face_index = stand_in->face_index;
    }
  } else {
    file = platform::find_font_file(folders.installed, option->file);
  }
  if (!file) {
    return std::nullopt;
  }
  return SubtitleFontSpec{*file, face_index, option->variation_weight};
}

using json_text::member;

// multimodal_fallback_top_n is present just when the option has one, so a reader must not count on
// the key.
Json mode_option_json(const ModeOption& option) {
  Json row{{"id", option.id},
           {"label", option.label},
           {"short_description", option.short_description},
           {"description", option.description},
           {"opening_variants", option.opening_variants},
           {"multimodal_top_n", option.multimodal_top_n}};
  if (option.multimodal_fallback_top_n) {
    row["multimodal_fallback_top_n"] = *option.multimodal_fallback_top_n;
  }
  row["global_search"] = option.global_search;
  row["non_contiguous"] = option.non_contiguous;
  return row;
}

// The size as a whole number, or nullopt when the value is no number at all.
std::optional<double> whole_number(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<double>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional(std::trunc(number)) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string trimmed = text::trim(value.get<std::string>());
    // The comparison result serves as a count: 1 skips a sign and 0 starts at the first character,
    // so "+42" is tested as "42".
    const std::size_t digits_from = !trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-');
    if (!text::is_ascii_digits(std::string_view(trimmed).substr(digits_from))) {
      return std::nullopt;
    }
    return std::strtod(trimmed.c_str(), nullptr);
  }
  return std::nullopt;
}

}  // namespace

// default_mode is returned as given, without a check against the options. Callers pass an empty
// one to learn that a value matched no mode.
std::string normalize_processing_mode(const Json& value, std::string_view default_mode) {
  const std::string mode = text::to_lower(text::trim(json_text::as_text(value)));
  for (const ModeOption& option : MODE_OPTIONS) {
    if (option.id == mode) {
      return mode;
    }
  }
  return std::string(default_mode);
}

std::string processing_mode(const Json& config) {
  const Json* generation = member(config, "generation");
  const Json* mode = generation ? member(*generation, "mode") : nullptr;
  return normalize_processing_mode(mode ? *mode : Json());
}

Json mode_policy(const Json& value) {
  const std::string mode = normalize_processing_mode(value);
  for (const ModeOption& option : MODE_OPTIONS) {
    if (option.id == mode) {
      return mode_option_json(option);
    }
  }
  // Reached only if the default mode that normalize_processing_mode returned is itself not among
  // the options. MODE_OPTIONS must not be empty.
  return mode_option_json(MODE_OPTIONS.front());
}

// Looks for the file of each listed font, so a call costs disk access. The automatic choice is
// listed without a search because resolve_subtitle_font_spec has a fallback for it.
Json available_subtitle_fonts() {
  Json fonts = Json::array();
  for (const FontOption& option : FONT_OPTIONS) {
    if (option.id == AUTO_FONT || font_spec(option.id)) {
      fonts.push_back({{"id", option.id}, {"label", option.label}, {"available", true}});
    }
  }
  return fonts;
}

// Blank text means the automatic choice. Whether the font's file can be found is tested only with
// FontCheck::installed, so other callers can get back an id whose font is missing on this machine.
std::string normalize_subtitle_font(const Json& value, FontCheck check) {
  std::string id = text::to_lower(text::trim(json_text::as_text(value)));
  if (id.empty()) {
    id = AUTO_FONT;
  }
  if (font_option(id) == nullptr) {
    throw VideoPreferenceError("不支持的字幕字体");
  }
  if (check == FontCheck::installed && id != AUTO_FONT && !font_spec(id)) {
    throw VideoPreferenceError("所选字幕字体未安装在这台电脑上");
  }
  return id;
}

int normalize_subtitle_font_size(const Json& value) {
  const auto number = whole_number(value);
  if (!number) {
    throw VideoPreferenceError("字幕字号必须是整数");
  }
  // Checked while still a double; the cast to int below relies on the value being within these
  // limits.
  if (*number < MINIMUM_SUBTITLE_FONT_SIZE || *number > MAXIMUM_SUBTITLE_FONT_SIZE) {
    throw VideoPreferenceError("字幕字号必须在" + std::to_string(MINIMUM_SUBTITLE_FONT_SIZE) +
                               "到" + std::to_string(MAXIMUM_SUBTITLE_FONT_SIZE) + "之间");
  }
  return static_cast<int>(*number);
}

// Each value has its own try block, so an unusable font does not discard a usable size, nor the
// other way round.
SubtitlePreferences subtitle_preferences(const Json& config) {
  const Json* rendering = member(config, "rendering");
  const Json* font = rendering ? member(*rendering, "subtitle_font") : nullptr;
  const Json* size = rendering ? member(*rendering, "subtitle_font_size") : nullptr;
  SubtitlePreferences preferences{std::string(AUTO_FONT), DEFAULT_SUBTITLE_FONT_SIZE};
  try {
    preferences.font = normalize_subtitle_font(font ? *font : Json());
  } catch (const VideoPreferenceError&) {
  }
  try {
    if (size != nullptr) {
      preferences.font_size = normalize_subtitle_font_size(*size);
    }
  } catch (const VideoPreferenceError&) {
  }
  return preferences;
}

// A stored font that normalize_subtitle_font refuses is treated as the automatic choice, so a bad
// setting does not stop rendering.
SubtitleFontSpec resolve_subtitle_font_spec(const Json& rendering,
                                            const fs::path& fallback_font_file) {
  std::string id(AUTO_FONT);
  try {
    const Json* font = member(rendering, "subtitle_font");
    id = normalize_subtitle_font(font ? *font : Json());
  } catch (const VideoPreferenceError&) {
  }
  if (id != AUTO_FONT) {
    // A named font without a file goes straight to the fallback at the end; the candidate list
    // below belongs to the automatic choice.
    if (auto spec = font_spec(id)) {
      return *spec;
    }
  } else {
    // Tried from first to last, and the first font found wins, so the order of this list is the
    // order of preference.
    for (std::string_view candidate :
         {"vosket_sans", "dengxian_bold", "microsoft_yahei_ui_bold", "microsoft_yahei_bold",
          "microsoft_yahei_ui", "microsoft_yahei"}) {
      if (auto spec = font_spec(candidate)) {
        return *spec;
      }
    }
  }
  // The fallback is not checked for existence here; it is used with its first face and no
  // variation weight.
  return SubtitleFontSpec{resolved(fallback_font_file), 0, std::nullopt};
}

fs::path resolve_subtitle_font_path(const Json& rendering, const fs::path& fallback_font_file) {
  return resolve_subtitle_font_spec(rendering, fallback_font_file).file;
}

Json apply_video_preferences(Json& config, const Json& mode, const Json& subtitle_font,
                             const Json& subtitle_font_size, FontCheck font_check) {
  // The empty default lets an unknown mode be told apart and refused, where reading would quietly
  // take the default mode.
  const std::string chosen_mode = normalize_processing_mode(mode, "");
  if (chosen_mode.empty()) {
    throw VideoPreferenceError("成片模式无效");
  }
  const std::string font = normalize_subtitle_font(subtitle_font, font_check);
  const int size = normalize_subtitle_font_size(subtitle_font_size);
  // Both sections are checked before either is written, so a refusal leaves the
  // configuration exactly as it was. Null counts as absent, as validation treats it.
  const Json* generation = member(config, "generation");
  if (generation != nullptr && !generation->is_null() && !generation->is_object()) {
    throw VideoPreferenceError("成片模式配置无效");
  }
  const Json* rendering = member(config, "rendering");
  if (rendering != nullptr && !rendering->is_null() && !rendering->is_object()) {
    throw VideoPreferenceError("字幕渲染配置无效");
  }
  // On a missing key, operator[] inserts null, which is then replaced by an object. A section that
  // already is an object keeps its other keys.
  if (!config["generation"].is_object()) {
    config["generation"] = Json::object();
  }
  config["generation"]["mode"] = chosen_mode;
  if (!config["rendering"].is_object()) {
    config["rendering"] = Json::object();
  }
  config["rendering"]["subtitle_font"] = font;
  config["rendering"]["subtitle_font_size"] = size;
  return video_preferences(config);
}

Json video_preferences(const Json& config) {
  return video_preferences(config, available_subtitle_fonts());
}

// Takes the font list from the caller, so one that already has it avoids another search of the
// font folders.
Json video_preferences(const Json& config, const Json& available_fonts) {
  const std::string mode = processing_mode(config);
  const SubtitlePreferences subtitles = subtitle_preferences(config);
  Json modes = Json::array();
  for (const ModeOption& option : MODE_OPTIONS) {
    modes.push_back(mode_option_json(option));
  }
  return Json{{"mode", mode},
              {"mode_policy", mode_policy(mode)},
              {"modes", modes},
              {"subtitle_font", subtitles.font},
              {"subtitle_font_size", subtitles.font_size},
              {"subtitle_font_size_min", MINIMUM_SUBTITLE_FONT_SIZE},
              {"subtitle_font_size_max", MAXIMUM_SUBTITLE_FONT_SIZE},
              {"available_subtitle_fonts", available_fonts}};
}

// Leaves out the font list, the limits and the mode details, keeping the three values that
// apply_portable_video_preferences takes back.
Json portable_video_preferences(const Json& config) {
  const SubtitlePreferences subtitles = subtitle_preferences(config);
  return Json{{"mode", processing_mode(config)},
              {"subtitle_font", subtitles.font},
              {"subtitle_font_size", subtitles.font_size}};
}

// Keys missing from `value` keep their current setting, so an object with just a size leaves mode
// and font as they read now. An unusable value still throws, with the configuration unchanged.
void apply_portable_video_preferences(Json& config, const Json& value) {
  if (!value.is_object()) {
    return;
  }
  const Json current = portable_video_preferences(config);
  // contains() has to come first, because operator[] on a const object must not be used with a
  // missing key.
  auto chosen = [&](const char* key) { return value.contains(key) ? value[key] : current[key]; };
  // FontCheck::known accepts a listed font that this computer does not have, so preferences
  // brought from another machine are not refused for it.
  apply_video_preferences(config, chosen("mode"), chosen("subtitle_font"),
                          chosen("subtitle_font_size"), FontCheck::known);
}

// Works on a copy, so the caller's configuration stays as it was. A mode in the session's review
// file wins; a missing file, a missing key or an unknown mode falls back to the configuration's
// mode.
Json config_for_session(const Json& config, const fs::path& session_dir) {
  Json pinned = config;
  const Json review = utils::read_optional_json_object(session_dir / kIntakeReviewFile);
  const Json* choice = member(review, "processing_mode");
  std::string mode = choice ? normalize_processing_mode(*choice, "") : std::string();
  if (mode.empty()) {
    mode = processing_mode(config);
  }
  if (!pinned["generation"].is_object()) {
    pinned["generation"] = Json::object();
  }
  pinned["generation"]["mode"] = mode;
  return pinned;
}

FontFolders default_font_folders() {
  // The program's own folder comes first. An unpackaged build also searches the source tree, so
  // the font is found without being copied beside the program.
  std::vector<fs::path> shipped{utils::CORE_DIR() / "fonts"};
  if (!build_info::kPackaged) {
    shipped.push_back(fs::path(build_info::kSourceDir) / "desktop" / "src" / "assets" / "fonts");
  }
  return {shipped, platform::installed_font_dirs()};
}

// Passing nullopt brings back the default folders.
void set_font_folders_for_testing(std::optional<FontFolders> folders) {
  std::lock_guard guard(testing_folders_mutex);
  testing_folders = std::move(folders);
}

}  // namespace vosketra::video_preferences
