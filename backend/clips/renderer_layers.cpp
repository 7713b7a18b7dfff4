/*
 * Turns the words of a clip, meaning its subtitle cues and an optional product label, into PNG
 * images with a position and a time window that an overlay step can lay on the video. The main
 * path is build_assets: it picks and loads the fonts, splits each cue into pages of lines that fit
 * the canvas, has each page drawn to its own image and records where and when it shows. Measuring
 * and drawing both go through Font::Impl::shape, so a line takes the room it was measured for. SRT
 * reading and the choice of label are separate steps that supply the input. Failures found here
 * are thrown as RendererError, and the state shared between calls is the FreeType library with its
 * mutex.
 */
#include "clips/renderer_layers.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "clips/cutter_media.hpp"
#include "clips/process_leftovers.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/fonts.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::renderer {
namespace fs = std::filesystem;

namespace {

// An upper limit in pixels: rounded_rectangle shrinks it for images less than 48 pixels wide or
// high.
constexpr double kCornerRadius = 24.0;
constexpr std::string_view kEllipsis = "…";

// Times are kept to the millisecond, the resolution of an SRT file.
double round3(double value) { return numbers::round_decimals(value, 3); }

// One FreeType library for the process: Cairo may keep a face in its caches after the Font
// that opened it is gone, so the library must outlive every face. Opening faces is
// serialised because a library is not safe for concurrent face creation.
std::mutex freetype_mutex;
FT_Library freetype_library() {
  // Built on the first call. If the initialiser throws, the static stays unset and the next call
  // tries again.
  static FT_Library library = [] {
    FT_Library created = nullptr;
    if (FT_Init_FreeType(&created) != 0) {
      throw RendererError("中文字体加载失败：FreeType无法初始化");
    }
    return created;
  }();
  return library;
}

// Cairo tells user data apart by the address of the key, so the content of this object does not
// matter.
const cairo_user_data_key_t kFaceKey{};

// The destroy callback Cairo runs when its last reference to the font face goes, and the direct
// release for a face Cairo never took over. It locks freetype_mutex, which is not recursive, so
// nothing that can drop a face may run while that mutex is held.
void release_face(void* face) {
  std::lock_guard guard(freetype_mutex);
  FT_Done_Face(static_cast<FT_Face>(face));
}

}  // namespace

// Two views of one font file: HarfBuzz decides which glyphs are used and where they sit, Cairo
// measures their ink and draws them. Both must have the same size and weight, or the spacing would
// not match the drawn shapes.
struct Font::Impl {
  FT_Face face = nullptr;  // owned by cairo_face through its user data
  cairo_font_face_t* cairo_face = nullptr;
  cairo_scaled_font_t* scaled = nullptr;
  hb_font_t* shaper = nullptr;
  int size = 0;

  // Runs for half-built fonts too, since load_font throws with some members still null. Once
  // cairo_face exists it owns the FreeType face, and releasing the face here as well would free it
  // twice; only a face that was never handed over is released directly.
  ~Impl() {
    if (shaper != nullptr) {
      hb_font_destroy(shaper);
    }
    if (scaled != nullptr) {
      cairo_scaled_font_destroy(scaled);
    }
    if (cairo_face != nullptr) {
      cairo_font_face_destroy(cairo_face);
    } else if (face != nullptr) {
      release_face(face);
    }
  }

  // The text as positioned glyphs from the origin on the baseline, and its advance.
  std::vector<cairo_glyph_t> shape(std::string_view text, double& advance) const {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    // Sets direction, script and language from the text itself; hb_shape needs them before it can
    // run.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(shaper, buffer, nullptr, 0);
    unsigned int count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    std::vector<cairo_glyph_t> glyphs(count);
    double x = 0.0;
    double y = 0.0;
    for (unsigned int i = 0; i < count; ++i) {
      // After shaping, this field holds the glyph's index in the font and no longer a Unicode
      // character.
      glyphs[i].index = infos[i].codepoint;
      // The shaper's scale is size * 64, so its positions are in 64ths of a pixel: an advance of
      // 640 is 10 pixels.
      glyphs[i].x = x + positions[i].x_offset / 64.0;
      // HarfBuzz counts y upwards and Cairo downwards, hence the subtraction.
      glyphs[i].y = y - positions[i].y_offset / 64.0;
      x += positions[i].x_advance / 64.0;
      y -= positions[i].y_advance / 64.0;
    }
    // infos and positions point into the buffer, so it may only go after the loop has read them.
    hb_buffer_destroy(buffer);
    advance = x;
    return glyphs;
  }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not where the class is declared, because unique_ptr needs the complete Impl
// to delete it.
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

namespace {

// A line's box drawn at the origin with the stroke: left/right from the origin, top/bottom
// from the baseline (top negative above it).
struct LineBox {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
};

// Measures a line as it will be drawn, stroke included. With a stroke of 2, an advance of 40 and
// ink from 1 to 42, left is -2 and right is 44, so the line is 46 wide.
LineBox line_box(std::string_view text, const Font& font, int stroke_width) {
  const Font::Impl& impl = font.impl();
  double advance = 0.0;
  const std::vector<cairo_glyph_t> glyphs = impl.shape(text, advance);
  const double stroke = std::max(0, stroke_width);
  // An empty line still gets a box twice the stroke wide and high, so a blank line inside a page
  // measures as something and the later lines move down.
  LineBox box{-stroke, -stroke, stroke, stroke};
  if (glyphs.empty()) {
    return box;
  }
  cairo_text_extents_t ink{};
  cairo_scaled_font_glyph_extents(impl.scaled, glyphs.data(), static_cast<int>(glyphs.size()),
                                  &ink);
  if (ink.width <= 0.0 && ink.height <= 0.0) {
    // Only spaces: they take their advance, no height of ink.
    box.right = advance + stroke;
    return box;
  }
  // Takes the wider of advance and ink on each side: a glyph that leans out past its advance is
  // not cut off, and the blank space around a narrow one still counts.
  box.left = std::min(0.0, ink.x_bearing) - stroke;
  box.right = std::max(advance, ink.x_bearing + ink.width) + stroke;
  box.top = ink.y_bearing - stroke;
  box.bottom = ink.y_bearing + ink.height + stroke;
  return box;
}

// max_width has to hold the stroke on both sides as well as the glyphs, since the box includes it.
bool fits(std::string_view line, const Font& font, int stroke_width, double max_width) {
  return line_box(line, font, stroke_width).width() <= max_width;
}

std::string append(const std::string& line, char32_t code_point) {
  return line + text::from_code_points(std::u32string(1, code_point));
}

void set_colour(cairo_t* context, const Rgba& colour) {
  cairo_set_source_rgba(context, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                        colour.alpha / 255.0);
}

// Traces the path clockwise from the top right corner and leaves the filling to the caller. The
// radius is capped at half the shorter side, so an image 300 by 40 gets corners of 20 and not 24.
void rounded_rectangle(cairo_t* context, double width, double height, double radius) {
  radius = std::min({radius, width / 2.0, height / 2.0});
  constexpr double kQuarter = M_PI / 2.0;
  // Without a fresh sub-path the first arc would be joined by a line to whatever point came
  // before. The straight sides need no calls of their own, as cairo_arc draws a line from the
  // current point to the start of its arc.
  cairo_new_sub_path(context);
  cairo_arc(context, width - radius, radius, radius, -kQuarter, 0.0);
  cairo_arc(context, width - radius, height - radius, radius, 0.0, kQuarter);
  cairo_arc(context, radius, height - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(context, radius, radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(context);
}

using json_text::member_or;

// A label rule of products.classification: on when missing; 0, "" and null are off, any other
// value (an empty list too) on.
bool label_rule_on(const Json& section, const char* key) {
  const Json value = member_or(section, key, true);
  return value.is_boolean() ? value.get<bool>() : !value.is_null() && value != 0 && value != "";
}

TextStyle subtitle_style(const clip_settings::RenderSettings& rendering) {
  TextStyle style;
  style.max_width = rendering.subtitle_max_width;
  // For subtitles this is the number of lines on a page: a longer cue goes on to further pages and
  // loses no text.
  style.max_lines = 2;
  style.stroke_width = rendering.subtitle_stroke_width;
  style.fill = {255, 255, 255, 255};
  style.stroke = {0, 0, 0, 255};
  style.background = {0, 0, 0, 100};
  style.padding_x = 26;
  style.padding_y = 16;
  style.line_spacing = 10;
  return style;
}

TextStyle label_style(const clip_settings::RenderSettings& rendering) {
  TextStyle style;
  style.max_width = rendering.product_label_max_width;
  // A label has no pages, so text too long for its one line ends in an ellipsis through wrap_text.
  style.max_lines = 1;
  style.stroke_width = rendering.product_label_stroke_width;
  style.fill = {255, 255, 255, 255};
  style.stroke = {0, 0, 0, 255};
  style.background = {0, 0, 0, 130};
  style.padding_x = 22;
  style.padding_y = 10;
  style.line_spacing = 0;
  return style;
}

// A text image is its text plus padding on both sides; keeping the text within the canvas
// less that padding keeps the whole image on a small canvas, so no subtitle is cut off.
TextStyle fitted_to_canvas(TextStyle style, int canvas_width) {
  // With a padding of 26, a canvas 720 wide limits the text to 668. On a canvas narrower than the
  // padding the difference is negative, and the lower bound of 1 keeps the width positive.
  style.max_width = std::max(1, std::min(style.max_width, canvas_width - 2 * style.padding_x));
  return style;
}

// Halves go to the even neighbour: on a canvas of 1080, an image 901 wide starts at 90 (from 89.5)
// and one 903 wide at 88 (from 88.5).
int centred_x(int canvas_width, int image_width) {
  return static_cast<int>(numbers::round_half_even((canvas_width - image_width) / 2.0));
}

}  // namespace

// Reads hours, minutes, seconds and milliseconds: "01:02:03,500" gives 3600 + 120 + 3 + 0.5 =
// 3723.5. The number of digits is free and minutes or seconds above 59 are accepted. The last
// field counts whole milliseconds and is not a decimal fraction, so "0:0:3.5" is 3.005.
double srt_time_seconds(std::string_view value) {
  // A small scanner, linear in the line and in bounded stack: a subtitle file is read as it
  // lies on disk, whatever wrote it.
  const auto invalid = [&] {
    return RendererError("无效SRT时间：" + text::trim(std::string(value)));
  };
  constexpr std::string_view kBlanks = "\t\n\v\f\r ";
  const std::size_t first = value.find_first_not_of(kBlanks);
  const std::size_t last = value.find_last_not_of(kBlanks);
  if (first == std::string_view::npos) {
    throw invalid();
  }
  std::string_view rest = value.substr(first, last - first + 1);
  std::array<double, 4> numbers{};
  // The characters allowed after each number: a colon twice, then a comma or a full stop, and
  // nothing after the milliseconds.
  constexpr std::array<std::string_view, 4> kAfter = {":", ":", ",.", ""};
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    // The search returns npos when the rest is all digits; the minimum turns that into the full
    // length.
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0) {
      throw invalid();
    }
    try {
      numbers[index] = std::stod(std::string(rest.substr(0, digits)));
    } catch (const std::out_of_range&) {
      // stod throws this for a run of digits too long for a double; it is reported like any other
      // bad time.
      throw invalid();
    }
    rest.remove_prefix(digits);
    if (kAfter[index].empty()) {
      break;
    }
    if (rest.empty() || kAfter[index].find(rest.front()) == std::string_view::npos) {
      throw invalid();
    }
    rest.remove_prefix(1);
  }
  // Blanks around the time were cut off before, so whatever is left, such as position settings
  // after the end time, makes the time invalid.
  if (!rest.empty()) {
    throw invalid();
  }
  const auto [hours, minutes, seconds, milliseconds] = numbers;
  return hours * 3600.0 + minutes * 60.0 + seconds + milliseconds / 1000.0;
}

// Returns the cues in the order of the file, without sorting them or checking for overlaps. Blocks
// that lack a time line or text are skipped, but a time that cannot be parsed throws and ends the
// whole read. An empty file gives no cues.
std::vector<cutter::Cue> read_srt(const fs::path& path) {
  const fs::path target = utils::resolve_path(path);
  if (platform::checked_entry_kind(target) != platform::EntryKind::regular) {
    throw RendererError("SRT字幕不存在：" + target.string());
  }
  const std::optional<std::string> read = json_text::read_text_file(target);
  if (!read) {
    throw RendererError("无法读取SRT字幕：" + target.string());
  }
  std::string content = text::sanitize_utf8(*read);
  std::string normalised;
  // CRLF and a lone CR both become one LF, so the splitting below has one kind of line end to deal
  // with.
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      normalised += '\n';
      if (i + 1 < content.size() && content[i + 1] == '\n') {
        ++i;
      }
    } else {
      normalised += content[i];
    }
  }
  const auto first = normalised.find_first_not_of('\n');
  if (first == std::string::npos) {
    return {};
  }
  normalised = normalised.substr(first, normalised.find_last_not_of('\n') - first + 1);

  // Starts with one empty block so that back() is valid from the first line on. A new block opens
  // only after a filled one, so several blank lines in a row separate cues just as one does.
  std::vector<std::vector<std::string>> blocks(1);
  std::istringstream lines(normalised);
  for (std::string line; std::getline(lines, line);) {
    if (text::trim(line).empty()) {
      if (!blocks.back().empty()) {
        blocks.emplace_back();
      }
    } else {
      blocks.back().push_back(line);
    }
  }
  std::vector<cutter::Cue> cues;
  for (const auto& block : blocks) {
    // A cue needs at least a time line and a line of text; this also skips the empty block that
    // blank lines at the end can leave.
    if (block.size() < 2) {
      continue;
    }
    // The time line is searched for and not expected at a fixed place, so the counter above it may
    // be missing or odd; it is never read.
    const auto time_line = std::find_if(block.begin(), block.end(), [](const std::string& line) {
      return line.find("-->") != std::string::npos;
    });
    if (time_line == block.end()) {
      continue;
    }
    const std::size_t arrow = time_line->find("-->");
    const double start = srt_time_seconds(std::string_view(*time_line).substr(0, arrow));
    const double end = srt_time_seconds(std::string_view(*time_line).substr(arrow + 3));
    std::string joined;
    for (auto line = time_line + 1; line != block.end(); ++line) {
      joined += (line == time_line + 1 ? "" : "\n") + *line;
    }
    const auto text_first = joined.find_first_not_of('\n');
    joined = text_first == std::string::npos
                 ? std::string()
                 : joined.substr(text_first, joined.find_last_not_of('\n') - text_first + 1);
    // Later steps rely on both conditions: build_assets divides the span between start and end
    // among the pages, and text without content would give nothing to draw.
    if (end <= start || text::trim(joined).empty()) {
      continue;
    }
    cues.push_back({round3(start), round3(end), joined});
  }
  return cues;
}

// A configured file wins, with its first face. An empty value, "auto" or a path that is not a
// regular file falls through to the default fonts, tried in list order, without an error; it
// throws only when none of those is installed either.
FontSource resolve_font(const Json& configured) {
  const std::string value = text::trim(configured.is_string() ? configured.get<std::string>() : "");
  if (!value.empty() && text::to_lower_ascii(value) != "auto") {
    std::error_code error;
    const fs::path file = utils::resolve_path(value);
    if (fs::is_regular_file(file, error)) {
      return {file, 0};
    }
  }
  const auto dirs = video_preferences::current_font_folders().installed;
  for (const platform::FontFace& candidate : platform::default_chinese_fonts()) {
    if (auto found = platform::find_font_file(dirs, candidate.file)) {
      // A font collection holds several faces in one file, so the candidate's index has to travel
      // with the path.
      return {*found, candidate.face_index};
    }
  }
  throw RendererError("没有找到可用中文字体；请在rendering.font_file指定字体文件");
}

// Drops the face index, so a caller that needs the right face of a collection has to use
// resolve_font.
fs::path resolve_font_path(const Json& configured) { return resolve_font(configured).file; }

// Opens the face, sets its weight, hands it to Cairo and then builds the HarfBuzz font for the
// same size and weight. The handles go into impl as they are made, so a throw at any step frees
// what exists so far through its destructor.
Font load_font(const fs::path& path, int size, int face_index,
               std::optional<int> variation_weight) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    throw RendererError("中文字体不存在：" + path.string());
  }
  auto impl = std::make_unique<Font::Impl>();
  impl->size = size;
  {
    // Held for the opening alone: a later failure can end in release_face, which takes the same
    // mutex and would deadlock.
    std::lock_guard guard(freetype_mutex);
    if (FT_New_Face(freetype_library(), path.c_str(), face_index, &impl->face) != 0) {
      impl->face = nullptr;
      throw RendererError(
          fmt::format("中文字体加载失败：无法打开{}的第{}个字形", path.string(), face_index));
    }
  }
  FT_Set_Pixel_Sizes(impl->face, 0, static_cast<FT_UInt>(std::max(1, size)));
  std::string variations;
  if (variation_weight) {
    FT_MM_Var* axes = nullptr;
    const bool has_variations =
        FT_HAS_MULTIPLE_MASTERS(impl->face) && FT_Get_MM_Var(impl->face, &axes) == 0;
    if (!has_variations) {
      // A static face stands in for the variable one only when it is already that weight.
      const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(impl->face, FT_SFNT_OS2));
      // A static face cannot be made bolder: asked for 700, a file whose OS/2 table says 700 is
      // accepted and one that says 400 is refused.
      if (os2 == nullptr || os2->usWeightClass != *variation_weight) {
        throw RendererError("中文字体加载失败：字体没有可变字重数据");
      }
    } else {
      std::vector<FT_Fixed> coordinates(axes->num_axis);
      bool found = false;
      for (FT_UInt i = 0; i < axes->num_axis; ++i) {
        const FT_Var_Axis& axis = axes->axis[i];
        // The coordinates must cover the axes in the font's own order, so every axis starts at its
        // default and only the weight is changed.
        coordinates[i] = axis.def;
        const std::string name = axis.name != nullptr ? text::to_lower_ascii(axis.name) : "";
        if (name == "weight" || axis.tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
          // FreeType gives axis values in 16.16 fixed point, so 700 becomes 700 * 65536. The clamp
          // keeps the weight within what the font offers: 900 on an axis that ends at 700 gives
          // 700.
          const FT_Fixed wanted = static_cast<FT_Fixed>(*variation_weight) * 65536;
          coordinates[i] = std::clamp(wanted, axis.minimum, axis.maximum);
          // Written from the clamped value, so that Cairo and HarfBuzz are given the weight
          // FreeType uses.
          variations = fmt::format("wght={}", coordinates[i] / 65536.0);
          found = true;
        }
      }
      // FT_Get_MM_Var allocated this; it is released before the throw below so that neither path
      // leaks it.
      FT_Done_MM_Var(freetype_library(), axes);
      if (!found) {
        throw RendererError("内置字幕字体缺少可变字重轴");
      }
      FT_Set_Var_Design_Coordinates(impl->face, static_cast<FT_UInt>(coordinates.size()),
                                    coordinates.data());
    }
  }
  impl->cairo_face = cairo_ft_font_face_create_for_ft_face(impl->face, 0);
  // From here on the FreeType face belongs to the Cairo face. If attaching fails the callback is
  // not registered, so the Cairo face is dropped and its pointer cleared, which leaves the release
  // to Impl's destructor.
  if (cairo_font_face_set_user_data(impl->cairo_face, &kFaceKey, impl->face, release_face) !=
      CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(impl->cairo_face);
    impl->cairo_face = nullptr;
    throw RendererError("中文字体加载失败：" + path.string());
  }
  cairo_matrix_t font_matrix;
  cairo_matrix_t identity;
  cairo_matrix_init_scale(&font_matrix, size, size);
  cairo_matrix_init_identity(&identity);
  cairo_font_options_t* options = cairo_font_options_create();
  // Keeps Cairo from rounding glyph metrics to whole pixels, in line with the fractional positions
  // that shape returns.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  if (!variations.empty()) {
    cairo_font_options_set_variations(options, variations.c_str());
  }
  impl->scaled = cairo_scaled_font_create(impl->cairo_face, &font_matrix, &identity, options);
  cairo_font_options_destroy(options);
  if (cairo_scaled_font_status(impl->scaled) != CAIRO_STATUS_SUCCESS) {
    throw RendererError("中文字体加载失败：" + path.string());
  }
  // HarfBuzz reads the file on its own: Cairo resizes the shared FreeType face as it pleases,
  // so shaping through that face would measure at whatever size Cairo left it.
  hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
  hb_face_t* shaping_face = hb_face_create(blob, static_cast<unsigned int>(face_index));
  // The HarfBuzz face keeps its own reference to the blob, and the font one to the face, so the
  // local references can go at once.
  hb_blob_destroy(blob);
  impl->shaper = hb_font_create(shaping_face);
  hb_face_destroy(shaping_face);
  // Sets the unit that shape divides by: at size 48 one em is 3072 units, which is 48 pixels.
  hb_font_set_scale(impl->shaper, size * 64, size * 64);
  // Without the same weight here, the glyphs would be drawn at one weight and spaced with the
  // advances of another.
  if (!variations.empty()) {
    hb_variation_t variation;
    if (hb_variation_from_string(variations.c_str(), -1, &variation)) {
      hb_font_set_variations(impl->shaper, &variation, 1);
    }
  }
  return Font(std::move(impl));
}

// Decides whether the clip may show a label and returns its data, or nullopt when any condition
// fails. The rules come first, then the lookup of the clip's product key among the configured
// labels; the entry must be enabled and have text.
std::optional<Json> resolve_product_label(const Json& clip, const Json& config) {
  const Json& products = json_text::object_or_empty(config, "products");
  const Json classification = member_or(products, "classification", Json());
  // Both rules start switched on, so a missing or malformed classification section gives the
  // strictest treatment.
  bool require_confirmed = true;
  bool require_manual = true;
  if (classification.is_object()) {
    require_confirmed =
        label_rule_on(classification, "require_confirmed_product_for_approval_label");
    require_manual =
        label_rule_on(classification, "require_manual_confirmation_for_approval_label");
  }
  const Json resolution = member_or(clip, "product_resolution", Json());
  if (require_confirmed) {
    if (!resolution.is_object() || member_or(resolution, "approval_safe", false) != true) {
      return std::nullopt;
    }
    // Checked only inside the confirmed rule: with require_confirmed off, the manual rule has no
    // effect.
    if (require_manual && member_or(resolution, "source", Json()) != "manual_override") {
      return std::nullopt;
    }
  }
  const Json labels = member_or(products, "approval_labels", Json());
  std::string key = text::trim(json_text::as_text(member_or(clip, "product_key", "unknown")));
  if (key.empty()) {
    key = "unknown";
  }
  // "other" and "unknown" never get a label, even when the configuration has an entry under that
  // name.
  if (!labels.is_object() || key == "other" || key == "unknown" || !labels.contains(key)) {
    return std::nullopt;
  }
  const Json& entry = labels[key];
  if (!entry.is_object() || member_or(entry, "enabled", false) != true) {
    return std::nullopt;
  }
  const std::string label_text = text::trim(json_text::as_text(member_or(entry, "text", "")));
  if (label_text.empty()) {
    return std::nullopt;
  }
  return Json{{"product_key", key},
              {"display_name", member_or(entry, "display_name", key)},
              {"text", label_text},
              {"verification_status", member_or(entry, "verification_status", "unknown")}};
}

// Includes the stroke on both sides, the same measure that wrapping compares with its limit.
double text_width(std::string_view text, const Font& font, int stroke_width) {
  return line_box(text, font, stroke_width).width();
}

// Fills lines one character at a time, so a break can fall inside a word, and cuts what exceeds
// max_lines. If two characters fit on a line and one line is allowed, "ABCDE" first yields "AB";
// as text is left over, characters are removed until the ellipsis fits, giving "A…" when the
// ellipsis is as wide as a letter.
std::vector<std::string> wrap_text(std::string_view text, const Font& font, int max_width,
                                   int stroke_width, int max_lines) {
  const std::u32string characters = text::to_code_points(text::collapse_whitespace(text));
  std::vector<std::string> lines;
  std::string current;
  std::size_t next = 0;
  for (; next < characters.size(); ++next) {
    const std::string candidate = append(current, characters[next]);
    // The first character of a line is taken even when it is wider than the limit; otherwise such
    // a character could never be placed.
    if (current.empty() || fits(candidate, font, stroke_width, max_width)) {
      current = candidate;
      continue;
    }
    lines.push_back(current);
    current.clear();
    // Leaving here keeps next on the character that found no room, which is how the code below
    // knows that text was cut.
    if (static_cast<int>(lines.size()) >= max_lines) {
      break;
    }
    current = append(current, characters[next]);
  }
  const bool left_over = next < characters.size();
  if (!current.empty() && static_cast<int>(lines.size()) < max_lines) {
    lines.push_back(current);
  }
  if (left_over && !lines.empty()) {
    std::u32string last = text::to_code_points(lines.back());
    // Stops at an empty line at the latest, so in a very narrow width the result is the ellipsis
    // alone.
    while (!last.empty() && !fits(text::from_code_points(last) + std::string(kEllipsis), font,
                                  stroke_width, max_width)) {
      last.pop_back();
    }
    lines.back() = text::from_code_points(last) + std::string(kEllipsis);
  }
  return lines;
}

// Unlike wrap_text, it keeps the line breaks of the text and never shortens it: what does not fit
// goes on to the next page. Five lines at two per page give pages of 2, 2 and 1. Text made up only
// of line breaks gives no pages.
std::vector<std::vector<std::string>> wrap_text_pages(std::string_view text, const Font& font,
                                                      int max_width, int stroke_width,
                                                      int max_lines) {
  std::string normalised;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      normalised += text[i];
    }
  }
  const double limit = std::max(1, max_width);
  std::vector<std::string> lines;
  std::string current;
  for (const char32_t character : text::to_code_points(normalised)) {
    if (character == U'\n') {
      lines.push_back(current);
      current.clear();
      continue;
    }
    const std::string candidate = append(current, character);
    if (current.empty() || fits(candidate, font, stroke_width, limit)) {
      current = candidate;
    } else {
      lines.push_back(current);
      current = append(std::string(), character);
    }
  }
  if (!current.empty()) {
    lines.push_back(current);
  }
  // Blank lines at the end would enlarge the last page or add an empty one; blank lines between
  // text stay.
  while (lines.size() > 1 && lines.back().empty()) {
    lines.pop_back();
  }
  if (lines.empty() || (lines.size() == 1 && lines.front().empty())) {
    return {};
  }
  std::vector<std::vector<std::string>> pages;
  const std::size_t per_page = static_cast<std::size_t>(std::max(1, max_lines));
  for (std::size_t i = 0; i < lines.size(); i += per_page) {
    pages.emplace_back(
        lines.begin() + static_cast<std::ptrdiff_t>(i),
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + per_page)));
  }
  return pages;
}

// Measures all lines first, because the image size must be known before anything is drawn, then
// draws them from top to bottom, each centred. When ready_lines is given, text is ignored and
// nothing is wrapped. Returns the image size in pixels, padding included.
std::pair<int, int> create_text_asset(std::string_view text, const Font& font,
                                      const TextStyle& style, const fs::path& image_path,
                                      const std::optional<std::vector<std::string>>& ready_lines) {
  const std::vector<std::string> lines =
      ready_lines ? *ready_lines
                  : wrap_text(text, font, style.max_width, style.stroke_width, style.max_lines);
  if (lines.empty()) {
    throw RendererError("无法生成空文字图层");
  }
  std::vector<LineBox> boxes;
  double widest = 0.0;
  // Spacing goes between lines only. Two lines of 40 and 44 with a spacing of 10 make 94, and a
  // vertical padding of 16 makes the image 126 high.
  double content_height = style.line_spacing * (static_cast<double>(lines.size()) - 1);
  for (const std::string& line : lines) {
    boxes.push_back(line_box(line, font, style.stroke_width));
    widest = std::max(widest, boxes.back().width());
    content_height += boxes.back().height();
  }
  // A line can be wider than max_width when a single character already is; the image keeps to the
  // limit and that line reaches into the padding.
  const double content_width = std::min<double>(style.max_width, widest);
  const int width = static_cast<int>(std::ceil(content_width)) + 2 * style.padding_x;
  const int height = static_cast<int>(std::ceil(content_height)) + 2 * style.padding_y;

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* context = cairo_create(surface);
  // A new ARGB32 surface is fully transparent, so with an alpha of 0 only the letters are visible.
  if (style.background.alpha > 0) {
    set_colour(context, style.background);
    rounded_rectangle(context, width, height, kCornerRadius);
    cairo_fill(context);
  }
  cairo_set_scaled_font(context, font.impl().scaled);
  double y = style.padding_y;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    double advance = 0.0;
    std::vector<cairo_glyph_t> glyphs = font.impl().shape(lines[i], advance);
    const LineBox& box = boxes[i];
    // The box's top-left corner goes to (x, y); the glyphs hang from the baseline below it.
    const double origin_x = (width - box.width()) / 2.0 - box.left;
    const double origin_y = y - box.top;
    for (cairo_glyph_t& glyph : glyphs) {
      glyph.x += origin_x;
      glyph.y += origin_y;
    }
    if (!glyphs.empty()) {
      cairo_new_path(context);
      cairo_glyph_path(context, glyphs.data(), static_cast<int>(glyphs.size()));
      if (style.stroke_width > 0) {
        set_colour(context, style.stroke);
        // Cairo centres a stroke on the outline, so double the width puts stroke_width pixels
        // outside the letter, the amount line_box allows for. The inner half is covered by the
        // fill, which must therefore come second.
        cairo_set_line_width(context, 2.0 * style.stroke_width);
        // Mitred corners could stick out in spikes beyond the measured box; round ones stay within
        // the stroke width.
        cairo_set_line_join(context, CAIRO_LINE_JOIN_ROUND);
        // Keeps the glyph path, which the fill below uses again.
        cairo_stroke_preserve(context);
      }
      set_colour(context, style.fill);
      cairo_fill(context);
    }
    y += box.height() + style.line_spacing;
  }
  cairo_destroy(context);
  std::error_code error;
  // The error is not looked at here: if the folder could not be made, writing the PNG fails and is
  // reported below.
  fs::create_directories(image_path.parent_path(), error);
  const cairo_status_t written = cairo_surface_write_to_png(surface, image_path.c_str());
  // Released before the status is checked, so that the throw does not leak the surface.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    throw RendererError(fmt::format("无法写入文字图层：{}（{}）", image_path.string(),
                                    cairo_status_to_string(written)));
  }
  return {width, height};
}

// Adds the subtitle pages in cue order and the product label last. The label font is resolved and
// loaded even without a label, since it is also the fallback for subtitles, so a missing font
// throws in either case. The layers refer to PNG files in layer_dir, which has to exist until they
// have been used.
Assets build_assets(const Json& clip, const std::vector<cutter::Cue>& cues,
                    const clip_settings::RenderSettings& rendering, const fs::path& layer_dir,
                    const LayerCanvas& canvas, bool include_subtitles) {
  const int canvas_width = canvas.width;
  const int canvas_height = canvas.height;
  const FontSource label_source = resolve_font(rendering.font_file);
  video_preferences::SubtitleFontSpec subtitle_source =
      video_preferences::resolve_subtitle_font_spec(
          Json{{"subtitle_font", rendering.subtitle_font}}, label_source.file);
  if (subtitle_source.file == label_source.file && subtitle_source.face_index == 0 &&
      !subtitle_source.variation_weight) {
    // The fallback is the label font, in the face the label uses.
    subtitle_source.face_index = label_source.face_index;
  }
  const Font subtitle_font =
      load_font(subtitle_source.file, rendering.subtitle_font_size, subtitle_source.face_index,
                subtitle_source.variation_weight);
  const Font label_font =
      load_font(label_source.file, rendering.product_label_font_size, label_source.face_index);

  Assets assets;
  if (include_subtitles) {
    const TextStyle style = fitted_to_canvas(subtitle_style(rendering), canvas_width);
    const int margin = rendering.subtitle_margin_bottom;
    for (std::size_t cue_index = 0; cue_index < cues.size(); ++cue_index) {
      const cutter::Cue& cue = cues[cue_index];
      const auto pages = wrap_text_pages(cue.text, subtitle_font, style.max_width,
                                         style.stroke_width, style.max_lines);
      // Is 0 for a cue without visible lines; the loop is then skipped and nothing is divided by
      // it.
      const int count = static_cast<int>(pages.size());
      for (int page = 0; page < count; ++page) {
        Layer layer;
        // Cue and page number together make the name unique, so no page overwrites another in the
        // folder.
        layer.path =
            layer_dir / fmt::format("subtitle_{:04d}_page_{:04d}.png", cue_index + 1, page + 1);
        // Passes the page's lines as they are, so the text argument can stay empty and no second
        // wrapping can change them.
        const auto [width, height] =
            create_text_asset("", subtitle_font, style, layer.path, pages[page]);
        const double span = cue.end - cue.start;
        // The pages share the cue's time equally, whatever their length. A cue from 2.0 to 4.0
        // with three pages gives 2.0 to 2.667, 2.667 to 3.333 and 3.333 to 4.0. A page's end and
        // the next one's start come from the same expression, so no gap or overlap appears, and
        // the last page takes the cue's own end.
        layer.start = round3(cue.start + page * span / count);
        layer.end =
            page + 1 == count ? round3(cue.end) : round3(cue.start + (page + 1) * span / count);
        layer.x = centred_x(canvas_width, width);
        // y is the top edge of the image: on a canvas 1920 high with a margin of 300, an image 126
        // high starts at 1494. An image too tall for the space above the margin starts at 0.
        layer.y = std::max(0, canvas_height - margin - height);
        layer.kind = LayerKind::subtitle;
        for (std::size_t line = 0; line < pages[page].size(); ++line) {
          layer.text += (line == 0 ? "" : "\n") + pages[page][line];
        }
        layer.subtitle_index = static_cast<int>(cue_index) + 1;
        layer.page_index = page + 1;
        layer.page_count = count;
        assets.layers.push_back(std::move(layer));
        ++assets.subtitle_page_count;
      }
    }
  }
  if (std::optional<Json> label = canvas.product_label) {
    const TextStyle style = fitted_to_canvas(label_style(rendering), canvas_width);
    Layer layer;
    layer.path = layer_dir / "product_label.png";
    // Needs a string under "text" that is not blank, which is what resolve_product_label supplies;
    // text without any lines would throw.
    const auto [width, height] =
        create_text_asset((*label)["text"].get<std::string>(), label_font, style, layer.path);
    // The label stays up for the whole clip, from 0 to its duration; a missing duration counts as
    // 0.
    layer.start = 0.0;
    layer.end = round3(cutter::float_value(member_or(clip, "duration", 0.0)));
    layer.x = centred_x(canvas_width, width);
    layer.y = std::max(0, canvas_height - rendering.product_label_margin_bottom - height);
    layer.kind = LayerKind::product_label;
    assets.layers.push_back(std::move(layer));
    // Moved only now, because the drawing above still reads the text from it.
    assets.product_label = std::move(label);
  }
  return assets;
}

RenderAssetDirectory::RenderAssetDirectory(std::int64_t clip_id) {
  try {
    // The clip number is padded to three digits, so clip 7 ends the prefix with "007-" and clip
    // 1234 with "1234-".
    folder_ = std::make_unique<platform::TemporaryFolder>(fmt::format(
        "{}{:03d}-", process_leftovers::owned_folder_prefix(kRenderAssetPrefix), clip_id));
  } catch (const std::exception& error) {
    // Turned into RendererError, so a caller handles this failure like the others of the renderer.
    throw RendererError(std::string("无法创建渲染图层目录：") + error.what());
  }
}

RenderAssetDirectory::~RenderAssetDirectory() = default;

std::unique_ptr<RenderAssetDirectory> create_render_asset_directory(std::int64_t clip_id) {
  return std::make_unique<RenderAssetDirectory>(clip_id);
}

}  // namespace vosketra::renderer
