#include "base/leftover_temporaries.hpp"

#include <algorithm>
#include <system_error>

#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::leftover_temporaries {
namespace {

using Accepts = std::function<bool(const std::filesystem::path& path, std::string_view target)>;

std::size_t remove_accepted(const std::filesystem::path& folder, const Accepts& accepts) {
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    const auto target = platform::unique_temp_target(path.filename().string());
    if (!target) {
      continue;
    }
    const auto status = platform::entry_status(path);
    if (!status || status->kind != platform::EntryKind::regular) {
      continue;
    }
    try {
      if (accepts(path, *target) && platform::remove_file(path)) {
        ++removed;
      }
    } catch (const std::exception&) {
      // A test that cannot decide keeps the file.
    }
  }
  return removed;
}

// The roots that no other root holds, each once, compared by text: they come from the
// configuration and may not exist yet. Sorted, a folder comes right before everything inside it.
std::vector<std::filesystem::path> outermost(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> normal;
  for (const auto& root : roots) {
    std::filesystem::path path = root.lexically_normal();
    if (!path.empty() && !path.has_filename()) {
      path = path.parent_path();  // "a/b/" names the folder "a/b"
    }
    if (!path.empty()) {
      normal.push_back(std::move(path));
    }
  }
  std::sort(normal.begin(), normal.end());
  std::vector<std::filesystem::path> kept;
  for (auto& path : normal) {
    if (kept.empty() || !platform::lies_below(path, kept.back())) {
      kept.push_back(std::move(path));
    }
  }
  return kept;
}

}  // namespace

std::size_t remove_abandoned(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target_name)>& abandoned) {
  return remove_accepted(folder, [&](const std::filesystem::path&, std::string_view target) {
    return abandoned(target);
  });
}

std::size_t remove_stale(const std::filesystem::path& folder,
                         const std::function<bool(std::string_view target_name)>& own,
                         std::chrono::system_clock::time_point now,
                         std::chrono::nanoseconds stale_after) {
  const long long newest =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - stale_after).time_since_epoch())
          .count();
  return remove_accepted(folder, [&](const std::filesystem::path& path, std::string_view target) {
    if (!own(target)) {
      return false;
    }
    const auto facts = platform::file_facts(path);
    return facts && facts->modified_nanoseconds <= newest;
  });
}

std::size_t remove_stale_under(const std::vector<std::filesystem::path>& roots,
                               std::chrono::system_clock::time_point now,
                               std::chrono::nanoseconds stale_after) {
  const auto any_target = [](std::string_view) { return true; };
  std::size_t removed = 0;
  for (const std::filesystem::path& root : outermost(roots)) {
    removed += remove_stale(root, any_target, now, stale_after);
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(
        root, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && entries != std::filesystem::recursive_directory_iterator();
         entries.increment(error)) {
      std::error_code kind_error;
      if (!entries->is_symlink(kind_error) && entries->is_directory(kind_error) && !kind_error) {
        removed += remove_stale(entries->path(), any_target, now, stale_after);
      }
    }
  }
  return removed;
}

}  // namespace vosketra::leftover_temporaries
