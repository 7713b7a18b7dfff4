// The render slot: one final render at a time per account workspace, across every process
// and thread, through an exclusive lock on `media-render.lock` in the account runtime folder.
// Each slot object belongs to one thread; the lock dies with its process.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/instance_lock.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::media_scheduler {

// The slot stayed taken for the whole wait limit.
VOSKETRA_DECLARE_ERROR(MediaRenderTimeoutError, ::vosketra::Error);

using instance_lock::kMediaRenderLockName;
inline constexpr std::chrono::seconds kRenderSlotWaitLimit{43200};
inline constexpr std::chrono::milliseconds kRenderSlotPollInterval{250};

// Holds the render slot of the configuration's workspace from construction to destruction.
// The constructor blocks until the slot is free, polling every 0.25 s and logging once that
// it waits; after 43200 s it throws MediaRenderTimeoutError and leaves the slot to its
// holder. The slot is an instance lock (owner-only file, owner text, ".owner" side file);
// an untrusted or unopenable lock file reaches the caller as instance_lock's or the
// platform's error instead of being waited on.
class ExclusiveMediaRender {
 public:
  explicit ExclusiveMediaRender(const Json& config, const logging::Logger& logger = nullptr,
                                platform::Clock& clock = platform::real_clock(),
                                platform::Sleeper& sleeper = platform::real_sleeper());
  ExclusiveMediaRender(const ExclusiveMediaRender&) = delete;
  ExclusiveMediaRender& operator=(const ExclusiveMediaRender&) = delete;
  ~ExclusiveMediaRender() = default;  // the lock's release frees the slot

 private:
  instance_lock::InstanceLock lock_;
};

// Throws ValueError "成片渲染缺少有效配置" unless `config` is a configuration object.
void require_render_config(const Json& config);

// Runs `operation` inside the render slot and returns its result unchanged. The slot is
// not re-entrant: the operation must not call another serialised render.
template <class Operation>
decltype(auto) serialized_media_render(const Json& config, const logging::Logger& logger,
                                       Operation&& operation) {
  require_render_config(config);
  ExclusiveMediaRender slot(config, logger);
  return std::forward<Operation>(operation)();
}

}  // namespace vosketra::media_scheduler
