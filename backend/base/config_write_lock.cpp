#include "base/config_write_lock.hpp"

#include <system_error>

namespace vosketra::config_write_lock {
namespace {

constexpr const char* kBusyText = "配置文件正被其他程序写入，请稍后重试";

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& config_path) {
  std::filesystem::path path = config_path;
  path += ".lock";
  return path;
}

ConfigWriteLock::ConfigWriteLock(const std::filesystem::path& config_path,
                                 std::chrono::milliseconds wait)
    : lock_(acquire(config_path, wait)) {}

platform::FileLock ConfigWriteLock::acquire(const std::filesystem::path& config_path,
                                            std::chrono::milliseconds wait) {
  const std::filesystem::path path = lock_path(config_path);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  try {
    platform::FileLock lock(path, platform::FileAccess::everyone_reads);
    if (!lock.lock_for(wait)) {
      throw ConfigWriteLockError(kBusyText);
    }
    return lock;
  } catch (const platform::PlatformError&) {
    throw ConfigWriteLockError(kBusyText);
  }
}

}  // namespace vosketra::config_write_lock
