// Files a process writes under a name carrying its process id, and the removal of those a
// process that has since died left behind. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vosketra::process_leftovers {

// `folder`/`<stem>.<this process's id>.tmp.mp4`, the temporary output this process writes
// before renaming it into place.
std::filesystem::path temporary_output(const std::filesystem::path& folder, std::string_view stem);

// Removes every `<stem>.<pid>.tmp.mp4` in `folder` whose process is no longer running;
// those of running processes (this one included) stay. Never throws.
void remove_dead_temporary_outputs(const std::filesystem::path& folder, std::string_view stem);

// `<prefix><this process's id>-`: the start of the name of a folder this process makes in
// the system temporary folder, so that a later process can tell whose it was.
std::string owned_folder_prefix(std::string_view prefix);

// Removes every folder `<prefix><pid>-…` in the system temporary folder whose process is no
// longer running, with its contents. Links and other files are left alone. Never throws.
void remove_dead_temporary_folders(std::string_view prefix);

}  // namespace vosketra::process_leftovers
