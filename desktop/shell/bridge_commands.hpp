// The page's way to the local API: backend_status, backend_get and backend_post forward
// allow-listed paths with the API token and a time-out chosen by the route, and answer the
// API's JSON or one text. Stateless apart from the shared client; calls may run concurrently.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/command_support.hpp"
#include "desktop/shell/shell_http.hpp"
#include "desktop/shell/status_delta.hpp"

namespace vosketra::shell {

// True only for a path that is byte for byte an entry of the read list.
bool is_readable_path(std::string_view path);

// The time-out of a POST to `path`, or nullopt when the path is not on the write list.
std::optional<std::chrono::seconds> write_timeout(std::string_view path);

inline constexpr std::chrono::seconds kStatusTimeout{4};
inline constexpr std::chrono::seconds kReadTimeout{30};

class BridgeCommands {
 public:
  // Both must outlive this object; the client is shared by all calls.
  BridgeCommands(const CommandState& state, HttpClient& client) : state_(state), client_(client) {}

  // The dashboard snapshot, checked for this shell's version. Throws ShellError.
  Json backend_status() const;
  // The same as the page receives it: `delivered`'s reply for `known`, for which members the
  // API wrote as before are neither parsed nor copied. Throws ShellError.
  Json backend_status(StatusDelta& delivered, const std::optional<std::string>& known) const;
  // A GET of an allow-listed path with `params` as its query. Throws ShellError.
  Json backend_get(const std::string& path,
                   const std::optional<std::map<std::string, std::string>>& params) const;
  // A POST of an allow-listed path with `payload` (null: "{}") as body. Throws ShellError.
  Json backend_post(const std::string& path, const Json& payload) const;

 private:
  // The body of a 2xx answer of /api/status. Throws ShellError.
  std::string status_text() const;

  const CommandState& state_;
  HttpClient& client_;
};

// What the API answered, as the page gets it: the JSON of a 2xx answer, else the error
// envelope's text or the generic failure. Throws ShellError.
Json judge_api_answer(const HttpResponse& response);

// The words after "：" when an answer is not JSON.
std::string json_decoding_description(const std::exception& error);

}  // namespace vosketra::shell
