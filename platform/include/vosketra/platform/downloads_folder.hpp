// The user's Downloads folder: where a file the user asked for is saved so that they find it
// where they look for downloads. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vosketra::platform {

// The user's Downloads folder, a real folder below the home folder, made when it is missing
// (with the folders above it that are missing, all with the user's default access). nullopt
// when there is none to be had: a home folder that is the file system's root or not the user's
// own, a link, a file or anything but a folder in its place or on the way down from the home
// folder, or a folder that cannot be made; the caller saves elsewhere.
// Which folder it is comes from the user's own settings: on Linux the XDG user folder DOWNLOAD
// of $XDG_CONFIG_HOME/user-dirs.dirs when that names a folder below the home folder without
// "..", else ~/Downloads.
std::optional<std::filesystem::path> downloads_folder();

// The folder downloads_folder() names, as named (no link resolved), without making it or
// looking at what is there now: nullopt only where the home folder is none of the user's own.
// For work that opens it itself, one step at a time.
std::optional<std::filesystem::path> downloads_folder_place();

}  // namespace vosketra::platform
