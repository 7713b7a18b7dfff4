/*
 * Carries the page's status queries, reads and writes to the local API and turns each reply into
 * JSON or a ShellError with a text to show. Reads and writes pass fixed path lists before the
 * token is read or a request is built. The two status variants share one fetch and refuse a
 * snapshot whose version differs from the shell's. The delta variant first works on the unparsed
 * top-level members and falls back to parsing the whole body when that fails.
 */
#include "desktop/shell/bridge_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::shell {
namespace {

// Matched as whole strings, so a path with a query or a trailing slash is refused; parameters
// travel separately. The declared size must equal the number of entries: a larger one adds empty
// entries, which an empty path would match.
constexpr std::array<std::string_view, 9> kReadablePaths = {
    "/api/status",
    "/api/legal",
    "/api/account/session-status",
    "/api/account/captcha",
    "/api/review/item",
    "/api/review/list",
    "/api/session/report",
    "/api/account/admin/operations",
    "/api/account/admin/ai-costs",
};

// write_timeout looks a path up here before it picks a time-out, so a special time-out for a path
// missing from this list has no effect.
constexpr std::array<std::string_view, 39> kWritablePaths = {
    "/api/backend/restart",
    "/api/service/start",
    "/api/service/stop",
    "/api/open-outputs",
    "/api/open-imports",
    "/api/session/product",
    "/api/session/intake-review",
    "/api/session/intake-delete",
    "/api/task/retry",
    "/api/review/rerender",
    "/api/review/reject",
    "/api/review/accept",
    "/api/review/batch",
    "/api/session/acceptance/sample",
    "/api/session/acceptance/complete",
    "/api/vocabulary/learn",
    "/api/vocabulary/action",
    "/api/diagnostics/export",
    "/api/settings/anchors",
    "/api/settings/anchor",
    "/api/settings/video-preferences",
    "/api/settings/product-watermarks",
    "/api/settings/products",
    "/api/account/code",
    "/api/account/register",
    "/api/account/password-reset",
    "/api/account/login",
    "/api/account/logout",
    "/api/account/export",
    "/api/account/deletion-code",
    "/api/account/delete",
    "/api/account/refresh",
    "/api/account/affiliate/payout",
    "/api/account/affiliate/profile",
    "/api/account/affiliate/alipay/bind-code",
    "/api/account/affiliate/alipay/bind",
    "/api/account/admin/affiliates/promote",
    "/api/account/admin/affiliates/profile",
    "/api/account/admin/ai-bills/import",
};

// Review accepts and batches re-render and publish many clips: the API may work on them for
// hours, and it goes on after the shell stops waiting.
bool is_long_review_path(std::string_view path) {
  // Decides both the 12 h time-out and the text backend_post gives when that time runs out.
  return path == "/api/review/accept" || path == "/api/review/batch";
}

constexpr std::string_view kVersionMismatchText = "内置后台版本与桌面客户端不一致，请重新启动应用";

Json parse_or_throw(const std::string& body, std::string_view prefix) {
  try {
    return json_text::parse_document<Json>(body, json_text::kMaxAnswerDepth);
  } catch (const Json::exception& error) {
    throw ShellError(std::string(prefix) + json_decoding_description(error));
  }
}

// A missing or non-string version counts as a mismatch. The tests run from the outside in, so a
// malformed snapshot ends in this text and not in a JSON exception from at() or get().
void check_version(const Json& snapshot) {
  const auto pointer = Json::json_pointer("/app/version");
  if (!snapshot.is_object() || !snapshot.contains(pointer) || !snapshot.at(pointer).is_string() ||
      snapshot.at(pointer).get<std::string>() != kShellVersion) {
    throw ShellError(std::string(kVersionMismatchText));
  }
}

}  // namespace

bool is_readable_path(std::string_view path) {
  for (const auto entry : kReadablePaths) {
    if (entry == path) {
      return true;
    }
  }
  return false;
}

// nullopt means the path may not be posted at all. Otherwise the value is the request's time-out,
// and bridge_answer_limit derives the page's wait from it.
std::optional<std::chrono::seconds> write_timeout(std::string_view path) {
  for (const auto entry : kWritablePaths) {
    if (entry != path) {
      continue;
    }
    if (is_long_review_path(path)) {
      return std::chrono::hours(12);
    }
    if (path == "/api/session/intake-review") {
      return std::chrono::seconds(20);
    }
    if (path == "/api/session/intake-delete") {
      return std::chrono::seconds(120);
    }
    return std::chrono::seconds(210);
  }
  return std::nullopt;
}

std::string json_decoding_description(const std::exception& error) {
  return std::string("响应不是有效的 JSON（") + error.what() + "）";
}

// The body is parsed before the status is looked at, so a reply that is not JSON fails with the
// parse text even under an error status. For valid JSON outside 2xx, a string "error" member
// becomes the message; without one the general text is used.
Json judge_api_answer(const HttpResponse& response) {
  Json value = parse_or_throw(response.body, "生产后台返回内容无效：");
  if (response.status >= 200 && response.status <= 299) {
    return value;
  }
  if (value.is_object() && value.contains("error") && value["error"].is_string()) {
    throw ShellError(value["error"].get<std::string>());
  }
  throw ShellError("生产后台操作失败");
}

// Returns the body unparsed, so that the delta variant can split it without building the whole
// document.
std::string BridgeCommands::status_text() const {
  const std::string token = read_api_token(state_.data_root);
  HttpRequest request;
  request.url = state_.api_base_url + "/api/status";
  request.headers = {{std::string(kTokenHeader), token}};
  request.timeout = kStatusTimeout;
  HttpResponse response;
  try {
    response = client_.send(request);
  } catch (const HttpRequestError& error) {
    // A recorded start failure takes precedence because it tells why nothing answers; the raw
    // error is then not logged.
    if (auto start_error = state_.backend_start_error->get()) {
      throw ShellError(*start_error);
    }
    // The failure view lists the log locations itself; the sentence names no path.
    log_raw_failure("/api/status", error.what());
    // An API that took the request and did not answer in time was reached: the seller is told it
    // is slow, not that it cannot be reached.
    throw ShellError(
        std::string(error.timed_out() ? kBackendTimedOutText : kBackendUnreachableText));
  }
  if (response.status < 200 || response.status > 299) {
    throw ShellError("生产后台返回 " + status_with_reason(response.status));
  }
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(response.body);
}

Json BridgeCommands::backend_status() const {
  Json snapshot = parse_or_throw(status_text(), "");
  check_version(snapshot);
  return snapshot;
}

Json BridgeCommands::backend_status(StatusDelta& delivered,
                                    const std::optional<std::string>& known) const {
  const std::string text = status_text();
  auto members = split_members(text);
  if (!members) {
    // Told apart by the whole parse, which names what is wrong with it.
    Json snapshot = parse_or_throw(text, "");
    check_version(snapshot);
    return delivered.answer(snapshot, known);
  }
  // Only the member that names the version is read ahead of the delta.
  const auto app = std::find_if(members->begin(), members->end(),
                                [](const auto& member) { return member.first == "app"; });
  // Rebuilds just enough of the snapshot for check_version. With no "app" member it stays empty
  // and is refused as a version mismatch.
  Json head = Json::object();
  if (app != members->end()) {
    head["app"] = json_text::parse_document<Json>(app->second, json_text::kMaxAnswerDepth, nullptr,
                                                  /*allow_exceptions=*/false);
    // Exceptions are switched off for this parse, so a malformed member shows up as a discarded
    // value.
    if (head["app"].is_discarded()) {
      parse_or_throw(text, "");  // names the fault as the whole parse does
    }
  }
  // Runs before the delta is asked for, so a snapshot of another version does not reach
  // `delivered`.
  check_version(head);
  try {
    // The members are moved away here, which is why the fallback starts again from `text`.
    return delivered.answer(std::move(*members), known);
  } catch (const Json::exception&) {
    // The whole parse names the fault where it lies in the answer.
    const Json snapshot = parse_or_throw(text, "");
    check_version(snapshot);
    return delivered.answer(snapshot, known);
  }
}

Json BridgeCommands::backend_get(
    const std::string& path,
    const std::optional<std::map<std::string, std::string>>& params) const {
  // The path is appended to the base URL unchanged, so only an exact list entry may get past this
  // point; parameters go through encode_query.
  if (!is_readable_path(path)) {
    throw ShellError("不支持的读取操作");
  }
  std::string url = state_.api_base_url + path;
  if (params && !params->empty()) {
    url += "?" + encode_query(std::vector<std::pair<std::string, std::string>>(params->begin(),
                                                                               params->end()));
  }
  const std::string token = read_api_token(state_.data_root);
  HttpRequest request;
  request.url = url;
  request.headers = {{std::string(kTokenHeader), token}};
  request.timeout = kReadTimeout;
  HttpResponse response;
  try {
    response = client_.send(request);
  } catch (const HttpRequestError& error) {
    log_raw_failure(path, error.what());
    throw ShellError(
        std::string(error.timed_out() ? kBackendTimedOutText : kBackendUnreachableText));
  }
  return judge_api_answer(response);
}

Json BridgeCommands::backend_post(const std::string& path, const Json& payload) const {
  const auto timeout = write_timeout(path);
  if (!timeout) {
    throw ShellError("不支持的写入操作");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = state_.api_base_url + path;
  // A call without a payload posts an empty object, so the body is JSON in either case.
  request.body = payload.is_null() ? std::string("{}") : payload.dump();
  request.headers = {{"Content-Type", "application/json"}};
  request.headers.emplace_back(std::string(kTokenHeader), read_api_token(state_.data_root));
  request.timeout = *timeout;
  HttpResponse response;
  try {
    response = client_.send(request);
  } catch (const HttpRequestError& error) {
    log_raw_failure(path, error.what());
    // Only a time-out leaves the outcome open: the API may have taken the request, and a second
    // press could submit it twice. Other failures of a review get the ordinary unreachable text.
    if (error.timed_out() && is_long_review_path(path)) {
      throw ShellError(
          "成片审核仍可能在本机后台处理中，请勿重复提交；请保持客户端运行，稍后点击同步查看结果");
    }
    throw ShellError(
        std::string(error.timed_out() ? kBackendTimedOutText : kBackendUnreachableText));
  }
  return judge_api_answer(response);
}

}  // namespace vosketra::shell
