#include "base/leftover_temporaries.hpp"

#include <system_error>

#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::leftover_temporaries {

std::size_t remove_abandoned(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target_name)>& abandoned) {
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
      if (abandoned(*target) && platform::remove_file(path)) {
        ++removed;
      }
    } catch (const std::exception&) {
      // A test that cannot decide keeps the file.
    }
  }
  return removed;
}

}  // namespace vosketra::leftover_temporaries
