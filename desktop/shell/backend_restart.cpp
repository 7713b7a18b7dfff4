#include "desktop/shell/backend_restart.hpp"

#include "base/json_text.hpp"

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
    const Json health =
        json_text::parse_document<Json>(client.send(request).body, json_text::kMaxAnswerDepth);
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

RestartOutcome refusal(std::string text) {
  return RestartOutcome{RestartOutcome::Kind::refused, std::move(text), std::nullopt};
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

// Polls /health until a new API answers or the wait runs out.
bool await_new_api(HttpClient& client, const CommandState& state, const PreviousApi& previous,
                   const platform::Clock& clock, platform::Sleeper& sleeper) {
  const auto deadline = clock.monotonic() + kRestartReadyWait;
  while (clock.monotonic() < deadline) {
    sleeper.sleep_for(kRestartPollInterval);
    if (new_api_ready(client, state, previous)) {
      return true;
    }
  }
  return false;
}

// The restart request got no answer. Only the API is restarted first: its supervisor starts a
// new one while the monitors record on. Stopping the whole tree would cut every live it records
// (FFmpeg's end, the hand-over) and split each into two sessions, so that happens only when no
// room records.
RestartOutcome recover_silent_backend(HttpClient& client, const CommandState& state,
                                      const PreviousApi& previous, BackendLauncher& launcher,
                                      const platform::Clock& clock, platform::Sleeper& sleeper) {
  const bool api_ended = launcher.end_stalled_api();
  const auto own = own_running_backend(state);
  if ((api_ended || own) && await_new_api(client, state, previous, clock, sleeper)) {
    return RestartOutcome{RestartOutcome::Kind::safe_restart, std::string(kApiReplacedText),
                          std::nullopt};
  }
  if (own) {
    const auto rooms = launcher.recording_rooms();
    if (!rooms) {
      return refusal(std::string(kRecordingUnknownRefusalText));
    }
    if (*rooms > 0) {
      return refusal(recording_refusal_text(*rooms));
    }
    launcher.stop_backend(*own);
  }
  return relaunch(client, launcher);
}

}  // namespace

std::string recording_refusal_text(int rooms) {
  return "后台仍在录制" + std::to_string(rooms) +
         "个直播间，为保护录制内容没有重新启动；录制结束或暂停监控后再试";
}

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
    if (previous.generation) {
      previous.boot_nonce = previous.generation->boot_nonce;
    }
    return recover_silent_backend(*client, state, previous, launcher, clock, sleeper);
  }
  Json reply;
  try {
    reply = json_text::parse_document<Json>(response.body, json_text::kMaxAnswerDepth);
  } catch (const Json::exception&) {
    reply = nullptr;
  }
  if (response.status < 200 || response.status > 299) {
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      return refusal(reply["error"].get<std::string>());
    }
    return refusal("现有后台拒绝重启（" + status_with_reason(response.status) + "）");
  }
  if (reply.is_object() && reply.contains("boot_nonce") && reply["boot_nonce"].is_string()) {
    previous.boot_nonce = reply["boot_nonce"].get<std::string>();
  } else if (previous.generation) {
    previous.boot_nonce = previous.generation->boot_nonce;
  }
  if (await_new_api(*client, state, previous, clock, sleeper)) {
    return RestartOutcome{RestartOutcome::Kind::safe_restart, std::string(kApiReplacedText),
                          std::nullopt};
  }
  return failure(
      readiness_failure_message(state.data_root, "后台接口已退出，但新接口在35秒内未就绪"));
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
  if (outcome.kind == RestartOutcome::Kind::refused) {
    // The seller reads it as this press's answer; kept, it would later pass for the reason of
    // an unrelated loss of connection.
    throw ShellError(outcome.message);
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
