// The lock every writer of one configuration file (config.json) holds around its read, change
// and write: the backend's settings and bootstrap writers and the desktop shell's migration, in
// whatever process they run, so a change written between another writer's read and write is
// never lost. A ConfigWriteLock belongs to one thread; it does not nest on one file.
// While the lock is held no writer of the file is between creating its temporary file and
// renaming it, so taking the lock also removes the temporaries of the file that a writer
// killed in that moment left beside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::config_write_lock {

// The lock is never held over a network call, so a writer that has waited this long is
// looking at a stuck process.
inline constexpr std::chrono::seconds kDefaultWait{30};

// Replaces kDefaultWait in this process until called with nullopt, so that tests of a busy
// lock need not wait 30 s.
void set_default_wait_for_testing(std::optional<std::chrono::milliseconds> wait);

// How long a writer waits for the lock unless told otherwise: kDefaultWait, or the wait a test
// set. A writer that must first take a lock of its own process counts that wait in it too.
std::chrono::milliseconds default_wait();

// The lock could not be taken. The message is the user's text.
VOSKETRA_DECLARE_ERROR(ConfigWriteLockError, ::vosketra::Error);
// Its text, also for a writer that gives up before it reaches the lock.
inline constexpr std::string_view kBusyText = "配置文件正被其他程序写入，请稍后重试";

// The lock file of `config_path`: the same folder, the file name followed by ".lock".
std::filesystem::path lock_path(const std::filesystem::path& config_path);

class ConfigWriteLock {
 public:
  // Creates the folder of `config_path` when needed and waits up to `wait` (by default
  // kDefaultWait) for the lock, then removes the file's leftover temporaries.
  // Throws ConfigWriteLockError "配置文件正被其他程序写入，请稍后重试" when it is not obtained
  // in time or the lock file cannot be opened. Blocks.
  explicit ConfigWriteLock(const std::filesystem::path& config_path,
                           std::optional<std::chrono::milliseconds> wait = std::nullopt);
  ConfigWriteLock(const ConfigWriteLock&) = delete;
  ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;
  ConfigWriteLock(ConfigWriteLock&&) noexcept = default;
  ConfigWriteLock& operator=(ConfigWriteLock&&) noexcept = default;
  ~ConfigWriteLock() = default;

 private:
  static platform::FileLock acquire(const std::filesystem::path& config_path,
                                    std::chrono::milliseconds wait);
  platform::FileLock lock_;
};

}  // namespace vosketra::config_write_lock
