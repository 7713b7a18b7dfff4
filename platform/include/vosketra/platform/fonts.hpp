// The folders where this machine keeps installed fonts, and file look-ups in them. Windows
// has one such folder (%WINDIR%\Fonts); Linux spreads fonts over system and user folders.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vosketra::platform {

// The installed-font folders, in search order. Folders that do not exist are included;
// look-ups skip them.
std::vector<std::filesystem::path> installed_font_dirs();

// The first file named `file_name` (compared without regard to ASCII case, as font file
// names are on Windows) in `dirs`, searched in order and through sub-folders; nullopt when
// none is found. Unreadable folders are skipped. Never throws for I/O problems.
std::optional<std::filesystem::path> find_font_file(const std::vector<std::filesystem::path>& dirs,
                                                    std::string_view file_name);

// One face of an installed font file: its file name and its index inside a collection.
struct FontFace {
  std::string_view file;
  int face_index = 0;
};

// The installed Chinese fonts that text is drawn with when no font file is configured, in
// preference order (Windows: Microsoft YaHei, SimHei, SimSun; Linux: Debian's Noto Sans CJK
// SC faces). Look them up with find_font_file in installed_font_dirs().
std::vector<FontFace> default_chinese_fonts();

// The installed face that stands in for the program's own variable subtitle font when that
// file is not shipped beside the program, or nullopt when the platform has none. Its weight
// is fixed: the bold face stands in for the weight the subtitle font table asks for.
std::optional<FontFace> shipped_subtitle_font_stand_in();

}  // namespace vosketra::platform
