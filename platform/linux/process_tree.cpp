#include "vosketra/platform/process_tree.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vosketra/platform/process_info.hpp"

namespace vosketra::platform {
namespace {

// `root` and its descendants as the process table shows them now, each with a handle that pins
// that very process; processes that end meanwhile or cannot be opened are left out. With
// `parent`, a root that is not that process's child is left out with all it started.
std::map<ProcessId, ProcessHandle> open_tree(ProcessId root,
                                             std::optional<ProcessId> parent = std::nullopt) {
  std::multimap<ProcessId, std::pair<ProcessId, std::uint64_t>> children;
  std::optional<std::uint64_t> root_start;
  for (const ProcessId pid : list_process_ids()) {
    std::optional<ProcessStat> stat;
    try {
      stat = read_process_stat(pid);
    } catch (const ProcessInfoError&) {
      continue;
    }
    if (!stat || stat->zombie()) {
      continue;
    }
    if (pid == root && (!parent || stat->parent_pid == *parent)) {
      root_start = stat->start_time_ticks;
    }
    children.emplace(stat->parent_pid, std::pair(pid, stat->start_time_ticks));
  }
  std::map<ProcessId, ProcessHandle> tree;
  std::vector<std::pair<ProcessId, std::uint64_t>> pending;
  if (root_start) {
    pending.emplace_back(root, *root_start);
  }
  while (!pending.empty()) {
    const auto [pid, start] = pending.back();
    pending.pop_back();
    try {
      if (auto handle = ProcessHandle::open(pid, start)) {
        tree.emplace(pid, std::move(*handle));
      }
    } catch (const ProcessInfoError&) {
      // Not ours to signal; its children are still looked at.
    }
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      pending.push_back(it->second);
    }
  }
  return tree;
}

void send_quietly(ProcessHandle& handle, bool kill) {
  try {
    kill ? handle.kill() : handle.terminate();
  } catch (const ProcessInfoError&) {
    // Not permitted: it is waited for like the others and reported as not ended.
  }
}

}  // namespace

ProcessTreeStop stop_process_tree(ProcessId root, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds kill_wait) {
  ProcessTreeStop result;
  // A child's pid stays ours until we collect it; any other pid may already name a stranger.
  std::map<ProcessId, ProcessHandle> tree = open_tree(root, current_process_id());
  result.found = tree.size();
  for (auto& [pid, handle] : tree) {
    send_quietly(handle, false);
  }
  const auto wait_all = [&tree](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (auto& [pid, handle] : tree) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      all = handle.wait_for(std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
  };
  if (wait_all(grace)) {
    result.ended = true;
    return result;
  }
  // Children started during the grace by what still runs (a supervisor replacing what ended)
  // go too.
  std::vector<ProcessId> still_running;
  for (auto& [pid, handle] : tree) {
    if (handle.running()) {
      still_running.push_back(pid);
    }
  }
  for (const ProcessId pid : still_running) {
    for (auto& [child, handle] : open_tree(pid)) {
      tree.try_emplace(child, std::move(handle));
    }
  }
  for (auto& [pid, handle] : tree) {
    if (handle.running()) {
      send_quietly(handle, true);
      ++result.killed;
    }
  }
  result.ended = wait_all(kill_wait);
  return result;
}

}  // namespace vosketra::platform
