/*
 * Makes clip renders wait for one another through a lock file in the project's `account_runtime`
 * folder. Constructing the guard opens that file, polls until the lock is obtained or the time
 * limit passes, and then records the holder's process id and start time in it.
 */
#include "core/media_scheduler.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/time_text.hpp"
#include "core/utils.hpp"

namespace vosketra::media_scheduler {
namespace fs = std::filesystem;

namespace {

platform::FileLock open_slot_lock(const Json& config) {
  const fs::path folder = utils::get_project_paths(config).at("account_runtime");
  fs::create_directories(folder);
  return platform::FileLock(folder / kMediaRenderLockName);
}

}  // namespace

void require_render_config(const Json& config) {
  if (!config.is_object()) {
    throw ValueError("成片渲染缺少有效配置");
  }
}

ExclusiveMediaRender::ExclusiveMediaRender(const Json& config, const logging::Logger& logger,
                                           platform::Clock& clock, platform::Sleeper& sleeper)
    : lock_(open_slot_lock(config)) {
  // A monotonic deadline keeps the length of the wait independent of wall-clock changes.
  const auto deadline = clock.monotonic() + kRenderSlotWaitLimit;
  bool announced = false;
  while (!lock_.try_lock()) {
    // Tested only after a failed attempt, so a free slot is taken at once whatever the limit.
    if (clock.monotonic() >= deadline) {
      throw MediaRenderTimeoutError("等待本机成片渲染资源超时，请稍后重试");
    }
    if (!announced && logger) {
      logger->info("另一项成片渲染正在进行，本任务已安全排队");
    }
    announced = true;
    sleeper.sleep_for(kRenderSlotPollInterval);
  }
  try {
    lock_.write_content("pid=" + std::to_string(::getpid()) +
                        " started_at=" + time_text::local_iso_now());
  } catch (const std::exception&) {
    // The owner text only informs people reading the file; the slot itself is held.
  }
}

}  // namespace vosketra::media_scheduler
