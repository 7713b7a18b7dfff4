/*
 * Serialises the writers of one configuration file through a lock file beside it. The constructor
 * settles the wait, then acquire() makes the folder, opens the lock file and waits, and only after
 * that are leftover temporaries removed. The replaced wait is one atomic shared by the whole
 * process.
 */
#include "base/config_write_lock.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include "base/leftover_temporaries.hpp"

namespace vosketra::config_write_lock {
namespace {

// Milliseconds; negative when unset.
std::atomic<long long> wait_for_testing{-1};

}  // namespace

std::chrono::milliseconds default_wait() {
  const long long replaced = wait_for_testing.load();
  // A replaced wait of 0 counts as set and gives 0 ms; the -1 stored for nullopt falls back to 30
  // s.
  return replaced >= 0 ? std::chrono::milliseconds(replaced) : kDefaultWait;
}

void set_default_wait_for_testing(std::optional<std::chrono::milliseconds> wait) {
  wait_for_testing.store(wait ? wait->count() : -1);
}

std::filesystem::path lock_path(const std::filesystem::path& config_path) {
  std::filesystem::path path = config_path;
  path += ".lock";
  return path;
}

ConfigWriteLock::ConfigWriteLock(const std::filesystem::path& config_path,
                                 std::optional<std::chrono::milliseconds> wait)
    : lock_(acquire(config_path, wait.value_or(default_wait()))) {
  // lock_ is initialised before this body runs, so the temporaries are removed with the lock
  // already held.
  const std::string name = config_path.filename().string();
  leftover_temporaries::remove_abandoned(
      config_path.parent_path(), [&](std::string_view target_name) { return target_name == name; });
}

platform::FileLock ConfigWriteLock::acquire(const std::filesystem::path& config_path,
                                            std::chrono::milliseconds wait) {
  const std::filesystem::path path = lock_path(config_path);
  std::error_code ignored;
  // A folder that cannot be made is not reported here: opening the lock file in it then fails.
  std::filesystem::create_directories(path.parent_path(), ignored);
  try {
    platform::FileLock lock(path, platform::FileAccess::everyone_reads);
    if (!lock.lock_for(wait)) {
      throw ConfigWriteLockError(std::string(kBusyText));
    }
    return lock;
  } catch (const platform::PlatformError&) {
    throw ConfigWriteLockError(std::string(kBusyText));
  }
}

}  // namespace vosketra::config_write_lock
