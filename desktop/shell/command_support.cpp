/*
 * Stateless helpers for building a log path, writing a failure line and wording an HTTP status.
 * The one thing kept between calls is the phrase table, which is filled on first use and never
 * changed afterwards.
 */
#include "desktop/shell/command_support.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace vosketra::shell {

std::filesystem::path backend_log_path(const std::filesystem::path& data_root,
                                       std::string_view name) {
  // The path operator joins the parts, so `name` has to be relative: an absolute one would replace
  // data_root and logs altogether.
  return data_root / "logs" / name;
}

void log_raw_failure(std::string_view context, std::string_view raw) {
  // A string_view need not end in a null character, so each length is passed as the precision,
  // which printf takes as an int. A null character inside a part still ends that part early.
  std::fprintf(stderr, "vosketra-desktop: %.*s: %.*s\n", static_cast<int>(context.size()),
               context.data(), static_cast<int>(raw.size()), raw.data());
  std::fflush(stderr);
}

std::string status_with_reason(long status) {
  // Built once, on the first call; C++ makes that safe when several threads arrive together. The
  // views point at string literals, so they stay valid for the whole run.
  static const std::vector<std::pair<long, std::string_view>> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) {
      return std::to_string(status) + " " + std::string(phrase);
    }
  }
  // The number is kept, so 599, which has no row above, gives "599 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace vosketra::shell
