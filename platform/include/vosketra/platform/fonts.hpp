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

}  // namespace vosketra::platform
