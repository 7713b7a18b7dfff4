#include "base/leftover_temporaries.hpp"

#include <system_error>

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

}  // namespace vosketra::leftover_temporaries
