#include "desktop/shell/backend_liveness.hpp"

#include <thread>
#include <utility>

#include "vosketra/platform/thread_name.hpp"

namespace vosketra::shell {

BackendLiveness::BackendLiveness(const CommandState& state, HttpClient& client,
                                 std::function<bool(platform::ProcessId)> pid_running,
                                 std::function<void()> restart, RestartStarter start_restart)
    : state_(state),
      client_(client),
      pid_running_(std::move(pid_running)),
      restart_(std::move(restart)),
      start_restart_(std::move(start_restart)) {}

bool BackendLiveness::health_answers() {
  HttpRequest request;
  request.url = state_.api_base_url + "/health";
  request.timeout = kLivenessTimeout;
  try {
    const HttpResponse response = client_.send(request);
    return response.status >= 200 && response.status <= 299 &&
           Json::parse(response.body).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

void BackendLiveness::begin_restart() {
  const auto pid = state_.backend_pid->get();
  if (!pid || pid_running_(*pid)) {
    // Not started by this shell, or its supervisor still runs and brings its API back itself.
    return;
  }
  {
    std::lock_guard lock(restarted_mutex_);
    if (restarted_for_ == pid) {
      return;
    }
    restarted_for_ = pid;
  }
  if (restarting_.exchange(true)) {
    return;
  }
  start_restart_([this] {
    try {
      restart_();
    } catch (const std::exception&) {
      // The restart command has recorded its failure text; the next answer reports it.
    }
    restarting_ = false;
  });
}

Json BackendLiveness::answer() {
  if (!restarting_ && health_answers()) {
    return Json{{"alive", true}, {"restarting", false}, {"error", nullptr}};
  }
  begin_restart();
  if (restarting_) {
    return Json{{"alive", false}, {"restarting", true}, {"error", nullptr}};
  }
  const auto start_error = state_.backend_start_error->get();
  return Json{{"alive", false},
              {"restarting", false},
              {"error", start_error ? *start_error : std::string(kBackendUnreachableText)}};
}

void run_on_detached_thread(std::function<void()> work) {
  std::thread([work = std::move(work)] {
    platform::set_current_thread_name("vosketra-backend-revive");
    work();
  }).detach();
}

}  // namespace vosketra::shell
