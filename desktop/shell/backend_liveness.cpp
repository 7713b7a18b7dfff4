#include "desktop/shell/backend_liveness.hpp"

#include <system_error>
#include <utility>

#include "base/json_text.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::shell {

BackendLiveness::BackendLiveness(const CommandState& state, HttpClient& client,
                                 std::function<Json()> restart, RestartStarter start_restart)
    : state_(state),
      client_(client),
      restart_(std::move(restart)),
      start_restart_(std::move(start_restart)) {}

BackendLiveness::~BackendLiveness() {
  if (restart_thread_.joinable()) {
    restart_thread_.join();
  }
}

bool BackendLiveness::health_answers() {
  HttpRequest request;
  request.url = state_.api_base_url + "/health";
  request.timeout = kLivenessTimeout;
  try {
    const HttpResponse response = client_.send(request);
    return response.status >= 200 && response.status <= 299 &&
           json_text::parse_document<Json>(response.body, json_text::kMaxAnswerDepth).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<BackendEnd> BackendLiveness::ended_backend() {
  // No pid: the backend was found running, not started by this shell. No end of that pid yet:
  // its supervisor still runs and brings its API back itself.
  const auto pid = state_.backend_pid->get();
  const auto end = state_.backend_end->get();
  if (!pid) {
    return std::nullopt;
  }
  std::lock_guard lock(seen_end_mutex_);
  if (end && end->pid == *pid) {
    seen_end_ = end;
    return end;
  }
  // A failed restart keeps the lost backend's pid while the process it started may end in turn
  // and take the record: the lost one has not come back for that.
  if (seen_end_ && seen_end_->pid == *pid) {
    return seen_end_;
  }
  return std::nullopt;
}

bool BackendLiveness::begin_restart(platform::ProcessId ended) {
  {
    std::lock_guard lock(restarted_mutex_);
    if (restarted_for_ == ended) {
      return false;
    }
    // A restart already running (the page's own included) starts a backend of its own.
    int idle = 0;
    if (!restarting_.compare_exchange_strong(idle, 1)) {
      return false;
    }
    restarted_for_ = ended;
    ++revivals_;
  }
  auto work = [this, ended] {
    try {
      std::lock_guard work(restart_work_);
      // An explicit restart that ran meanwhile has already replaced the ended backend.
      if (state_.backend_pid->get() == ended) {
        restart_();
      }
    } catch (...) {
      // The restart command has recorded its failure text; the next answer reports it.
    }
    --restarting_;
  };
  if (start_restart_) {
    start_restart_(std::move(work));
    return true;
  }
  // No revival was running, so an earlier revival thread has done its work and only ends.
  if (restart_thread_.joinable()) {
    restart_thread_.join();
  }
  try {
    restart_thread_ = std::thread([work = std::move(work)] {
      platform::set_current_thread_name("vosketra-backend-revive");
      work();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the next check tries again.
    std::lock_guard lock(restarted_mutex_);
    restarted_for_.reset();
    --restarting_;
    return false;
  }
  return true;
}

bool BackendLiveness::revive_if_ended() {
  const auto ended = ended_backend();
  // Status 0 is an orderly end, such as a supervisor that let an installer replace it: starting
  // it again would run the old backend in the middle of the installation.
  return ended && ended->status != 0 && begin_restart(ended->pid);
}

Json BackendLiveness::restart_now() {
  ++restarting_;
  struct Over {
    std::atomic<int>& count;
    ~Over() { --count; }
  } over{restarting_};
  std::lock_guard work(restart_work_);
  return restart_();
}

namespace {

Json liveness_answer(bool alive, bool restarting, bool revives, int revivals,
                     std::optional<std::string> error) {
  return Json{{"alive", alive},
              {"restarting", restarting},
              {"revives", revives},
              {"revivals", revivals},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

}  // namespace

Json BackendLiveness::answer() {
  // Only while the backend this shell started still runs is a silence worth waiting out: its
  // supervisor brings the API back, or the shell starts it again once it has ended.
  const bool started_here = state_.backend_pid->get().has_value();
  if (!restarting_ && health_answers()) {
    return liveness_answer(true, false, started_here && !ended_backend(), revivals_, std::nullopt);
  }
  revive_if_ended();
  const auto ended = ended_backend();
  const bool stopped = ended && ended->status == 0;
  if (restarting_) {
    return liveness_answer(false, true, true, revivals_, std::nullopt);
  }
  const auto start_error = state_.backend_start_error->get();
  const std::string_view error = stopped         ? kBackendStoppedText
                                 : !started_here ? kBackendNotRevivedText
                                                 : kBackendUnreachableText;
  return liveness_answer(false, false, started_here && !ended, revivals_,
                         start_error ? *start_error : std::string(error));
}

}  // namespace vosketra::shell
