/*
 * Claims the exclusive lock of the account runtime folder in a loop: try, check the deadline,
 * announce the wait, sleep, try again.
 */
#include "clips/media_scheduler.hpp"

#include <filesystem>

#include "config/utils.hpp"

namespace vosketra::media_scheduler {
namespace fs = std::filesystem;

namespace {

fs::path slot_lock_path(const Json& config) {
  return utils::get_project_paths(config).account_runtime / kMediaRenderLockName;
}

}  // namespace

void require_render_config(const Json& config) {
  if (!config.is_object()) {
    throw ValueError("成片渲染缺少有效配置");
  }
}

ExclusiveMediaRender::ExclusiveMediaRender(const Json& config, const logging::Logger& logger,
                                           platform::Clock& clock, platform::Sleeper& sleeper)
    : lock_(slot_lock_path(config)) {
  // Fixed once from the monotonic clock, so the total wait does not restart with each attempt or
  // shift with wall clock changes.
  const auto deadline = clock.monotonic() + kRenderSlotWaitLimit;
  bool announced = false;
  while (true) {
    try {
      lock_.acquire();
      return;
    } catch (const instance_lock::InstanceAlreadyRunning&) {
      // Another render holds the slot: wait below and try again.
    }
    // Tested after a failed attempt, so the lock is tried at least once before the timeout can be
    // thrown.
    if (clock.monotonic() >= deadline) {
      throw MediaRenderTimeoutError("等待本机成片渲染资源超时，请稍后重试");
    }
    if (!announced && logger) {
      logger->info("另一项成片渲染正在进行，本任务已安全排队");
    }
    announced = true;
    sleeper.sleep_for(kRenderSlotPollInterval);
  }
}

}  // namespace vosketra::media_scheduler
