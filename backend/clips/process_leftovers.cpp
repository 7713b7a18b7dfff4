#include "clips/process_leftovers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/process_info.hpp"
#include "vosketra/platform/temporary_root.hpp"

namespace vosketra::process_leftovers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".tmp.mp4";
constexpr std::string_view kWorkFolderSuffix = ".tmp";

// The pid `digits` spells, when it could be one this product wrote: a positive number
// without a leading zero (an older name's clip number, say, is never taken for a pid).
std::optional<platform::ProcessId> written_pid(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') {
    return std::nullopt;
  }
  platform::ProcessId pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// A start time as written in a name: digits alone, so nothing else passes for one.
std::optional<std::uint64_t> written_ticks(std::string_view digits) {
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ticks);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return ticks;
}

// Whether the process that made a `<pid>-<ticks>-...` name has ended: no process of that pid
// runs, or the one that does started at another time. A process we may not look at counts
// as running.
bool maker_has_ended(platform::ProcessId pid, std::uint64_t ticks) {
  try {
    const std::optional<platform::ProcessStat> stat = platform::read_process_stat(pid);
    return !stat || stat->zombie() || stat->start_time_ticks != ticks;
  } catch (const std::exception&) {
    return false;
  }
}

// A process id from a name, only when that process has ended and is not this one.
bool owner_is_dead(std::string_view digits) {
  const auto pid = written_pid(digits);
  return pid && *pid != platform::current_process_id() && !platform::pid_running(*pid);
}

}  // namespace

fs::path temporary_output(const fs::path& folder, std::string_view stem) {
  return folder / fmt::format("{}.{}{}", stem, platform::current_process_id(), kTemporarySuffix);
}

WorkFolder::WorkFolder(const platform::ContainedDir& parent, std::string_view stem)
    : parent_(parent),
      name_(fmt::format("{}.{}{}", stem, platform::current_process_id(), kWorkFolderSuffix)) {
  try {
    // One of this process's that an earlier removal could not take.
    parent_.remove_tree(name_);
  } catch (const std::exception&) {
  }
  folder_.emplace(parent_.make_private_folder(name_));
}

void WorkFolder::remove() noexcept {
  if (!folder_) {
    return;
  }
  try {
    parent_.remove_tree(name_, folder_->id());
  } catch (const std::exception&) {
  }
  folder_.reset();
}

void remove_dead_temporary_outputs(const fs::path& folder, std::string_view stem) {
  try {
    remove_dead_temporary_outputs(platform::ContainedDir::open(folder), stem);
  } catch (const std::exception&) {
    // No folder, nothing left behind in it.
  }
}

void remove_dead_temporary_outputs(const platform::ContainedDir& folder, std::string_view stem) {
  const std::string start = std::string(stem) + ".";
  std::vector<std::string> names;
  try {
    names = folder.entry_names();
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& name : names) {
    const bool file = name.ends_with(kTemporarySuffix);
    const std::string_view suffix = file ? kTemporarySuffix : kWorkFolderSuffix;
    if (!name.starts_with(start) || !name.ends_with(suffix) ||
        name.size() <= start.size() + suffix.size()) {
      continue;
    }
    const std::string_view digits =
        std::string_view(name).substr(start.size(), name.size() - start.size() - suffix.size());
    if (!owner_is_dead(digits)) {
      continue;
    }
    try {
      if (file) {
        folder.remove_file(name);
      } else {
        folder.remove_tree(name);
      }
    } catch (const std::exception&) {
      // A link, or an entry another process holds: left as it is.
    }
  }
}

std::string owned_folder_prefix(std::string_view prefix) {
  return fmt::format("{}{}-", prefix, platform::current_process_id());
}

void remove_dead_temporary_folders(std::string_view prefix) {
  try {
    // Removed through the folder held open, so a folder swapped for a link after it was
    // looked at (at its name or anywhere inside) is never followed.
    const platform::ContainedDir temporary =
        platform::ContainedDir::open(platform::system_temporary_folder());
    for (const platform::FolderEntry& entry : temporary.entries()) {
      if (entry.kind != platform::EntryKind::directory || !entry.name.starts_with(prefix)) {
        continue;
      }
      const std::string_view rest = std::string_view(entry.name).substr(prefix.size());
      const std::size_t dash = rest.find('-');
      if (dash == std::string_view::npos || !owner_is_dead(rest.substr(0, dash))) {
        continue;
      }
      try {
        temporary.remove_tree(entry.name);
      } catch (const std::exception&) {
        // Another user's folder, or one swapped for a link meanwhile: left as it is.
      }
    }
  } catch (const std::exception&) {
    // The temporary folder cannot be read: nothing to clean up now.
  }
}

std::string proven_folder_prefix(std::string_view prefix) {
  const platform::ProcessId pid = platform::current_process_id();
  const std::optional<platform::ProcessStat> stat = platform::read_process_stat(pid);
  if (!stat) {
    throw platform::PlatformError("无法读取本进程的启动时间", ESRCH);
  }
  return fmt::format("{}{}-{}-", prefix, pid, stat->start_time_ticks);
}

std::size_t remove_ended_makers_folders(std::string_view prefix) {
  std::size_t removed = 0;
  try {
    const fs::path folder = platform::system_temporary_folder();
    const platform::ContainedDir temporary = platform::ContainedDir::open(folder);
    for (const std::string& name : temporary.entry_names()) {
      if (!name.starts_with(prefix)) {
        continue;
      }
      // <pid>-<ticks>-<the random rest>
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      const std::size_t first = rest.find('-');
      const std::size_t second =
          first == std::string_view::npos ? first : rest.find('-', first + 1);
      if (second == std::string_view::npos || second + 1 >= rest.size()) {
        continue;
      }
      const auto pid = written_pid(rest.substr(0, first));
      const auto ticks = written_ticks(rest.substr(first + 1, second - first - 1));
      if (!pid || !ticks || *pid == platform::current_process_id() ||
          !maker_has_ended(*pid, *ticks)) {
        continue;
      }
      // Made private, as every such folder of ours is; a link is never taken for one.
      const auto status = platform::entry_status(folder / name);
      if (!status || status->kind != platform::EntryKind::directory || status->shared) {
        continue;
      }
      try {
        temporary.remove_tree(name);
        ++removed;
      } catch (const std::exception&) {
        // Another user's folder, or one swapped for a link meanwhile: left as it is.
      }
    }
  } catch (const std::exception&) {
    // The temporary folder cannot be read: nothing to clean up now.
  }
  return removed;
}

}  // namespace vosketra::process_leftovers
