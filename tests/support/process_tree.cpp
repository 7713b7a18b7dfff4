/*
 * Walks the process table under /proc to find what a test has left running, and ends it.
 * descendants_of takes one snapshot of the parent links through parent_of and records pid and
 * start time for what lies below the root; still_running and kill_still_running reopen those
 * entries by both values. Processes can end between any two of these steps, so a failed lookup
 * counts as a process that is gone, not as an error.
 */
#include "support/process_tree.hpp"

#include <map>
#include <sstream>

#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::testing {
namespace {

std::optional<platform::ProcessInfo> info_of(platform::ProcessId pid) {
  try {
    return platform::read_process_info(pid);
  } catch (const platform::ProcessInfoError&) {
    return std::nullopt;
  }
}

std::optional<platform::ProcessHandle> handle_of(const ProcessIdentity& process) {
  try {
    return platform::ProcessHandle::open(process.pid, process.start_time_ticks);
  } catch (const platform::ProcessInfoError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<platform::ProcessId> parent_of(platform::ProcessId pid) {
  // The name in parentheses may hold anything: the fields that follow come after its last ")".
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Searched from the right: in "42 (a) b) S 7" the last ")" leaves " S 7", so the state is S and
  // the parent 7.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  platform::ProcessId parent = 0;
  return fields >> state >> parent ? std::optional(parent) : std::nullopt;
}

std::vector<ProcessIdentity> descendants_of(platform::ProcessId pid) {
  std::multimap<platform::ProcessId, platform::ProcessId> children;
  // The links are read once, so a process started after this listing can be missed.
  for (const platform::ProcessId candidate : platform::list_process_ids()) {
    if (const auto parent = parent_of(candidate)) {
      children.emplace(*parent, candidate);
    }
  }
  std::vector<ProcessIdentity> found;
  std::vector<platform::ProcessId> pending{pid};
  while (!pending.empty()) {
    const platform::ProcessId parent = pending.back();
    pending.pop_back();
    const auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      // Queued before its details are read: a process that ended since the listing is left out,
      // but its children in the snapshot are still visited.
      pending.push_back(it->second);
      if (const auto info = info_of(it->second)) {
        std::string command;
        for (const auto& argument : info->command_line) {
          command += (command.empty() ? "" : " ") + argument;
        }
        found.push_back({info->pid, info->start_time_ticks, command});
      }
    }
  }
  return found;
}

std::vector<ProcessIdentity> still_running(const std::vector<ProcessIdentity>& processes) {
  std::vector<ProcessIdentity> running;
  for (const auto& process : processes) {
    if (auto handle = handle_of(process); handle && handle->running()) {
      running.push_back(process);
    }
  }
  return running;
}

std::string describe(const std::vector<ProcessIdentity>& processes) {
  std::string text;
  for (const auto& process : processes) {
    text += std::to_string(process.pid) + " " + process.command + "\n";
  }
  return text;
}

void kill_still_running(const std::vector<ProcessIdentity>& processes) {
  for (const auto& process : processes) {
    if (auto handle = handle_of(process)) {
      // It may end between the open and the signal; the rest of the list must still be handled.
      try {
        handle->kill();
      } catch (const platform::ProcessInfoError&) {
      }
    }
  }
}

platform::ProcessId ended_process_id() {
  platform::SpawnOptions options;
  options.argv = {"true"};
  auto child = platform::ChildProcess::spawn(options);
  // Until it is reaped, the pid would still belong to a zombie.
  child.wait();
  return child.pid();
}

}  // namespace vosketra::testing
