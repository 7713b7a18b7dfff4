// Files a process writes under a name carrying its process id, and the removal of those a
// process that has since died left behind. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::process_leftovers {

// `folder`/`<stem>.<this process's id>.tmp.mp4`, the temporary output this process writes
// before renaming it into place.
std::filesystem::path temporary_output(const std::filesystem::path& folder, std::string_view stem);

// `<stem>.<this process's id>.tmp`: a new private folder this process writes an output into
// inside the held folder of that output, before moving the checked output into place; removed
// with everything in it when the object is destroyed or remove() is called (failures are
// ignored). Throws PlatformError when it cannot be made.
class WorkFolder {
 public:
  WorkFolder(const platform::ContainedDir& parent, std::string_view stem);
  ~WorkFolder() { remove(); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const platform::ContainedDir& folder() const { return *folder_; }
  void remove() noexcept;

 private:
  const platform::ContainedDir& parent_;
  std::string name_;
  std::optional<platform::ContainedDir> folder_;
};

// Removes every `<stem>.<pid>.tmp.mp4` file and `<stem>.<pid>.tmp` folder in `folder` whose
// process is no longer running; those of running processes (this one included) stay. Links
// are left alone and never followed. Never throws.
void remove_dead_temporary_outputs(const std::filesystem::path& folder, std::string_view stem);
// The same in a folder held open.
void remove_dead_temporary_outputs(const platform::ContainedDir& folder, std::string_view stem);

// `<prefix><this process's id>-`: the start of the name of a folder this process makes in
// the system temporary folder, so that a later process can tell whose it was.
std::string owned_folder_prefix(std::string_view prefix);

// Removes every folder `<prefix><pid>-…` in the system temporary folder whose process is no
// longer running, with its contents. Links and other files are left alone. Never throws.
void remove_dead_temporary_folders(std::string_view prefix);

// `<prefix><pid>-<start time>-`, this process's id and its start time in clock ticks: the
// start of the name of a private folder this process makes in the system temporary folder.
// The two together prove whose the folder is even after the pid is handed to a new process.
// Throws PlatformError when this process's start time cannot be read.
std::string proven_folder_prefix(std::string_view prefix);

// Removes every folder `<prefix><pid>-<start time>-<suffix>` in the system temporary folder
// whose maker has ended (no process of that pid started at that time), with its contents,
// through the folder held open: a link is never followed, neither at the name nor inside.
// Names without both numbers, links, files, folders of running processes and folders whose
// maker cannot be looked at are left alone. Returns how many were removed; never throws.
std::size_t remove_ended_makers_folders(std::string_view prefix);

}  // namespace vosketra::process_leftovers
