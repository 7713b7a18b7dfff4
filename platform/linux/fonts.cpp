/*
 * Names the folders and font files used on Linux and searches for a font by file name.
 * find_font_file walks the given folders in order, so an earlier folder wins over a later one. The
 * default lists give file names with a face index, not paths.
 */
#include "vosketra/platform/fonts.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "vosketra/platform/env.hpp"

namespace vosketra::platform {
namespace {

// The sizes are compared first because std::equal reads as many bytes from `right` as `left` has.
bool same_name_ignoring_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char above 127 may have.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::vector<std::filesystem::path> installed_font_dirs() {
  return {"/usr/share/fonts", "/usr/local/share/fonts", home_dir() / ".local/share/fonts"};
}

std::optional<std::filesystem::path> find_font_file(const std::vector<std::filesystem::path>& dirs,
                                                    std::string_view file_name) {
  namespace fs = std::filesystem;
  for (const fs::path& dir : dirs) {
    std::error_code error;
    // Through the error code, a folder that does not exist is skipped instead of throwing.
    fs::recursive_directory_iterator entries(dir, fs::directory_options::skip_permission_denied,
                                             error);
    if (error) {
      continue;
    }
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
      // A failed step ends the walk of this folder only; the search goes on with the next.
      if (error) {
        break;
      }
      std::error_code type_error;
      // is_regular_file follows links, so a link to a font file counts and a broken one does not.
      if (same_name_ignoring_case(entries->path().filename().string(), file_name) &&
          entries->is_regular_file(type_error)) {
        return entries->path();
      }
    }
  }
  return std::nullopt;
}

// Debian's fonts-noto-cjk ships collections whose third face (index 2) is Simplified
// Chinese; the first is Japanese, whose glyph forms differ for some characters.
constexpr int kNotoCjkSimplifiedChineseFace = 2;

std::vector<FontFace> default_chinese_fonts() {
  return {{"NotoSansCJK-Regular.ttc", kNotoCjkSimplifiedChineseFace},
          {"NotoSansCJK-Bold.ttc", kNotoCjkSimplifiedChineseFace}};
}

// Has a value on each call here: the same bold face that default_chinese_fonts lists second.
std::optional<FontFace> shipped_subtitle_font_stand_in() {
  return FontFace{"NotoSansCJK-Bold.ttc", kNotoCjkSimplifiedChineseFace};
}

}  // namespace vosketra::platform
