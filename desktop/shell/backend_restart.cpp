#include "desktop/shell/backend_restart.hpp"

namespace vosketra::shell {
namespace {

// The API that was asked to restart, as far as the shell can tell it apart from its successor.
struct PreviousApi {
  std::string boot_nonce;                   // from the reply, else from api.json
  std::optional<ApiGeneration> generation;  // api.json before the request
};

// A new API is one that reports itself ready under another boot nonce. When the old one's
// nonce is unknown, /health cannot tell the two apart: then only an api.json written by another
// process generation counts.
bool new_api_ready(HttpClient& client, const CommandState& state, const PreviousApi& previous) {
  HttpRequest request;
  request.url = state.api_base_url + "/health";
  request.timeout = kRestartClientTimeout;
  try {
    // The status is not looked at: a new API that reports itself is enough.
    const Json health = Json::parse(client.send(request).body);
    const bool ready =
        health.is_object() && health.contains("version") && health["version"].is_string() &&
        health["version"].get<std::string>() == kShellVersion &&
        health.contains("supervisor_running") && health["supervisor_running"] == true &&
        health.contains("boot_nonce") && health["boot_nonce"].is_string();
    if (!ready) {
      return false;
    }
    if (!previous.boot_nonce.empty()) {
      return health["boot_nonce"].get<std::string>() != previous.boot_nonce;
    }
    const auto now = read_api_generation(state.data_root);
    return now && now != previous.generation;
  } catch (const std::exception&) {
    return false;
  }
}

RestartOutcome failure(std::string text) {
  return RestartOutcome{RestartOutcome::Kind::failure, std::move(text), std::nullopt};
}

RestartOutcome relaunch(HttpClient& client, BackendLauncher& launcher) {
  const BackendLauncher::Start start = launcher.start_backend(client);
  if (start.kind == BackendLauncher::Start::Kind::failed) {
    return failure(start.error);
  }
  if (auto not_ready = launcher.watch_backend_readiness(client)) {
    return failure(*not_ready);
  }
  return RestartOutcome{RestartOutcome::Kind::started, "生产后台已重新启动并连接", start.pid};
}

// The backend this shell started, while no end of it has been recorded.
std::optional<platform::ProcessId> own_running_backend(const CommandState& state) {
  const auto pid = state.backend_pid->get();
  const auto end = state.backend_end->get();
  if (!pid || (end && end->pid == *pid)) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

RestartOutcome run_backend_restart(const CommandState& state,
                                   const std::function<std::unique_ptr<HttpClient>()>& make_client,
                                   BackendLauncher& launcher, const platform::Clock& clock,
                                   platform::Sleeper& sleeper) {
  std::unique_ptr<HttpClient> client;
  try {
    client = make_client();
  } catch (const std::exception& error) {
    return failure(std::string("无法创建后台重启探测器：") + error.what());
  }
  std::string token;
  try {
    token = read_api_token(state.data_root);
  } catch (const ShellError&) {
    return relaunch(*client, launcher);
  }
  PreviousApi previous;
  previous.generation = read_api_generation(state.data_root);
  HttpRequest request;
  request.method = "POST";
  request.url = state.api_base_url + "/api/backend/restart";
  request.headers = {{std::string(kTokenHeader), token}, {"Content-Type", "application/json"}};
  request.body = "{}";
  request.timeout = kRestartClientTimeout;
  HttpResponse response;
  try {
    response = client->send(request);
  } catch (const HttpRequestError&) {
    if (const auto stalled = own_running_backend(state)) {
      launcher.stop_backend(*stalled);
    }
    return relaunch(*client, launcher);
  }
  Json reply;
  try {
    reply = Json::parse(response.body);
  } catch (const Json::exception&) {
    reply = nullptr;
  }
  if (response.status < 200 || response.status > 299) {
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      return failure(reply["error"].get<std::string>());
    }
    return failure("现有后台拒绝重启（" + status_with_reason(response.status) + "）");
  }
  if (reply.is_object() && reply.contains("boot_nonce") && reply["boot_nonce"].is_string()) {
    previous.boot_nonce = reply["boot_nonce"].get<std::string>();
  } else if (previous.generation) {
    previous.boot_nonce = previous.generation->boot_nonce;
  }
  const auto deadline = clock.monotonic() + kRestartReadyWait;
  while (true) {
    if (clock.monotonic() >= deadline) {
      return failure(
          readiness_failure_message(state.data_root, "后台接口已退出，但新接口在35秒内未就绪"));
    }
    sleeper.sleep_for(kRestartPollInterval);
    if (new_api_ready(*client, state, previous)) {
      return RestartOutcome{RestartOutcome::Kind::safe_restart, "生产后台已安全重启并重新连接",
                            std::nullopt};
    }
  }
}

Json restart_backend(const CommandState& state,
                     const std::function<std::unique_ptr<HttpClient>()>& make_client,
                     BackendLauncher& launcher, const platform::Clock& clock,
                     platform::Sleeper& sleeper) {
  RestartOutcome outcome;
  try {
    outcome = run_backend_restart(state, make_client, launcher, clock, sleeper);
  } catch (const std::exception& error) {
    throw ShellError(std::string("后台重启任务异常结束：") + error.what());
  }
  if (outcome.kind == RestartOutcome::Kind::failure) {
    state.backend_start_error->set(outcome.message);
    throw ShellError(outcome.message);
  }
  if (outcome.pid) {
    state.backend_pid->set(outcome.pid);
  }
  state.backend_start_error->set(std::nullopt);
  return Json{{"message", outcome.message}};
}

}  // namespace vosketra::shell
