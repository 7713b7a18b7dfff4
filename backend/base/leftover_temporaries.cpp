#include "base/leftover_temporaries.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::leftover_temporaries {
namespace {

namespace fs = std::filesystem;

// What one pass removes besides the folder's own rule.
struct Pass {
  // Only temporaries last modified at or before this (nanoseconds since the epoch); none when
  // any age will do.
  std::optional<long long> newest;
  // The folders not entered, as sorted path texts.
  std::vector<fs::path::string_type> left_out;
  std::stop_token stop;
};

long long newest_of(std::chrono::system_clock::time_point now,
                    std::chrono::nanoseconds stale_after) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (now - stale_after).time_since_epoch())
      .count();
}

// `path` lexically normal and without a trailing separator ("a/b/" names the folder "a/b"):
// the form folders are compared in, as they come from the configuration and may not exist.
fs::path normal_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.empty() && !normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool own_temporary(const SweptFolder& rule, std::size_t level, const std::string& name) {
  const auto target = platform::unique_temp_target(name);
  if (!target) {
    return false;
  }
  try {
    return !rule.own || rule.own(level, *target);
  } catch (const std::exception&) {
    return false;  // a test that cannot decide keeps the file
  }
}

bool remove_if_own(const platform::ContainedDir& folder, const std::string& name, std::size_t level,
                   const SweptFolder& rule, const Pass& pass) {
  if (!own_temporary(rule, level, name)) {
    return false;
  }
  const std::optional<long long> ended_before =
      rule.written_before ? std::optional<long long>(newest_of(*rule.written_before, {}))
                          : std::nullopt;
  try {
    return folder.remove_file_if(name, [&](const platform::FileFacts& facts) {
      return !pass.newest || facts.modified_nanoseconds <= *pass.newest ||
             (ended_before && facts.modified_nanoseconds < *ended_before);
    });
  } catch (const std::exception&) {
    return false;
  }
}

// The sweep of the held `folder`, reached at `path`, `level` folders below the rule's own.
// Each subfolder is opened from this one without following a link: one that is a link by the
// time it is opened fails to open and is passed over.
std::size_t sweep(const platform::ContainedDir& folder, const fs::path& path, std::size_t level,
                  const SweptFolder& rule, const Pass& pass) {
  std::vector<platform::FolderEntry> entries;
  try {
    entries = folder.entries();
  } catch (const std::exception&) {
    return 0;
  }
  std::size_t removed = 0;
  for (const platform::FolderEntry& entry : entries) {
    if (pass.stop.stop_requested()) {
      break;
    }
    if (entry.kind == platform::EntryKind::regular) {
      removed += remove_if_own(folder, entry.name, level, rule, pass) ? 1 : 0;
      continue;
    }
    if (entry.kind != platform::EntryKind::directory || (rule.levels && level >= *rule.levels)) {
      continue;
    }
    fs::path child = path / entry.name;
    if (std::binary_search(pass.left_out.begin(), pass.left_out.end(), child.native())) {
      continue;
    }
    try {
      removed += sweep(folder.walk(entry.name), child, level + 1, rule, pass);
    } catch (const std::exception&) {
      // Gone, unreadable, or swapped for a link since the listing.
    }
  }
  return removed;
}

std::size_t sweep_root(const fs::path& root, const SweptFolder& rule, const Pass& pass) {
  try {
    return sweep(platform::ContainedDir::open(root), root, 0, rule, pass);
  } catch (const std::exception&) {
    return 0;  // missing or unreadable
  }
}

// The folder at `path` (absolute) reached from the file system's root one plain folder at a
// time, never through a link.
platform::ContainedDir open_from_top(const fs::path& path) {
  return platform::ContainedDir::open(path.root_path()).walk(path.relative_path());
}

// Whether a link stands at a step of `relative` below `from`, for telling a folder displaced by
// one from a folder that is merely gone. False when it cannot be told.
bool link_on_the_way(const platform::ContainedDir& from, const fs::path& relative) {
  try {
    std::optional<platform::ContainedDir> step;
    for (const fs::path& part : relative) {
      if (part.empty()) {
        continue;
      }
      const platform::ContainedDir& here = step ? *step : from;
      const platform::EntryKind kind = here.kind(part.string());
      if (kind != platform::EntryKind::directory) {
        return kind == platform::EntryKind::link;
      }
      step = here.walk(part, platform::WalkMethod::one_step_at_a_time);
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Whether `folder`'s place `path` holds a link, or another folder than `folder`, or lies behind
// a link: it was swapped since it was held. A place merely gone is not.
bool displaced_since_held(const fs::path& path, const platform::ContainedDir& folder) {
  try {
    return open_from_top(path).id() != folder.id();
  } catch (const std::exception&) {
    try {
      return link_on_the_way(platform::ContainedDir::open(path.root_path()), path.relative_path());
    } catch (const std::exception&) {
      return false;
    }
  }
}

std::size_t remove_in_one_folder(const fs::path& folder,
                                 const std::function<bool(std::string_view)>& own,
                                 std::optional<long long> newest) {
  const SweptFolder rule{folder, 0,
                         [&](std::size_t, std::string_view target) { return own(target); }};
  return sweep_root(folder, rule, Pass{newest, {}, {}});
}

bool whole(const SweptFolder& rule) { return !rule.levels && !rule.own; }

// Whether the walk of `outer` (a folder swept whole, every level and every target) covers all
// of `inner`'s: `inner` lies in it and no left-out folder below `outer` holds `inner`.
bool covers(const fs::path& outer, const fs::path& inner, const std::vector<fs::path>& left_out) {
  if (!platform::lies_below(inner, outer)) {
    return false;
  }
  return std::none_of(left_out.begin(), left_out.end(), [&](const fs::path& folder) {
    return folder != outer && platform::lies_below(folder, outer) &&
           platform::lies_below(inner, folder);
  });
}

}  // namespace

std::size_t remove_abandoned(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target_name)>& abandoned) {
  return remove_in_one_folder(folder, abandoned, std::nullopt);
}

std::size_t remove_stale(const std::filesystem::path& folder,
                         const std::function<bool(std::string_view target_name)>& own,
                         std::chrono::system_clock::time_point now,
                         std::chrono::nanoseconds stale_after) {
  return remove_in_one_folder(folder, own, newest_of(now, stale_after));
}

HeldRoots HeldRoots::hold(const std::vector<SweptFolder>& folders) {
  std::vector<fs::path> places;
  for (const SweptFolder& rule : folders) {
    if (!rule.folder.empty()) {
      places.push_back(normal_form(fs::absolute(rule.folder)));
    }
  }
  HeldRoots roots;
  for (std::size_t index = 0; index < places.size(); ++index) {
    const fs::path& place = places[index];
    const bool below_another =
        std::any_of(places.begin(), places.end(), [&](const fs::path& other) {
          return other != place && platform::lies_below(place, other);
        });
    const bool seen =
        std::find(places.begin(), places.begin() + index, place) != places.begin() + index;
    if (below_another || seen) {
      continue;
    }
    try {
      roots.held_.emplace_back(place, open_from_top(place));
    } catch (const std::exception&) {
      try {
        if (link_on_the_way(platform::ContainedDir::open(place.root_path()),
                            place.relative_path())) {
          roots.displaced_.push_back(place);
        }
      } catch (const std::exception&) {
        // The file system's root itself cannot be opened: nothing is held.
      }
    }
  }
  return roots;
}

std::optional<std::pair<const platform::ContainedDir*, fs::path>> HeldRoots::holding(
    const fs::path& folder) const {
  const fs::path place = normal_form(fs::absolute(folder));
  for (const auto& [path, held] : held_) {
    if (auto below = platform::relative_below(place, path)) {
      return std::make_pair(&held, *std::move(below));
    }
  }
  return std::nullopt;
}

std::vector<fs::path> HeldRoots::paths() const {
  std::vector<fs::path> paths;
  for (const auto& entry : held_) {
    paths.push_back(entry.first);
  }
  return paths;
}

SweepResult remove_stale_in(const std::vector<SweptFolder>& folders,
                            const std::vector<std::filesystem::path>& left_out,
                            const HeldRoots& roots, std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds stale_after, std::stop_token stop) {
  Pass pass{newest_of(now, stale_after), {}, std::move(stop)};
  std::vector<fs::path> normal_left_out;
  for (const fs::path& folder : left_out) {
    normal_left_out.push_back(normal_form(folder));
    pass.left_out.push_back(normal_left_out.back().native());
  }
  std::sort(pass.left_out.begin(), pass.left_out.end());
  std::vector<fs::path> places;
  for (const SweptFolder& rule : folders) {
    places.push_back(normal_form(rule.folder));
  }
  SweepResult result;
  result.displaced = roots.displaced();
  // Whether each held folder still stands in its place, looked at once per sweep.
  std::map<const platform::ContainedDir*, bool> in_place;
  for (std::size_t index = 0; index < folders.size(); ++index) {
    if (places[index].empty()) {
      continue;
    }
    bool covered = false;
    for (std::size_t outer = 0; outer < folders.size() && !covered; ++outer) {
      // Of two folders swept whole at the same place, the first one walks.
      const bool same_whole = places[outer] == places[index] && whole(folders[index]);
      covered = outer != index && whole(folders[outer]) && !(same_whole && outer > index) &&
                covers(places[outer], places[index], normal_left_out);
    }
    const auto holding = roots.holding(places[index]);
    if (covered || !holding || pass.stop.stop_requested()) {
      continue;
    }
    const auto& [top, below] = *holding;
    if (!in_place.contains(top)) {
      in_place[top] = !displaced_since_held(top->path(), *top);
      if (!in_place[top]) {
        result.displaced.push_back(top->path());
      }
    }
    if (!in_place[top]) {
      continue;
    }
    std::optional<platform::ContainedDir> folder;
    try {
      folder = top->walk(below);
    } catch (const std::exception&) {
      if (link_on_the_way(*top, below)) {
        result.displaced.push_back(places[index]);
      }
      continue;  // missing, unreadable, or a link on the way
    }
    result.removed += sweep(*folder, places[index], 0, folders[index], pass);
  }
  return result;
}

std::size_t remove_stale_in(const std::vector<SweptFolder>& folders,
                            const std::vector<std::filesystem::path>& left_out,
                            std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds stale_after, std::stop_token stop) {
  return remove_stale_in(folders, left_out, HeldRoots::hold(folders), now, stale_after,
                         std::move(stop))
      .removed;
}

}  // namespace vosketra::leftover_temporaries
