#include "desktop/shell/command_support.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "vosketra/platform/env.hpp"

namespace vosketra::shell {
namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes.str();
}

// The remainder of `path` below `folder` when `path` lies in it (whole components), else
// nullopt; "" when `path` is the folder itself.
std::optional<std::string> remainder_below(const std::filesystem::path& path,
                                           const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) {
    return std::nullopt;
  }
  auto path_it = path.begin();
  for (const auto& component : folder) {
    if (component.empty()) {
      continue;  // a trailing separator
    }
    if (path_it == path.end() || *path_it != component) {
      return std::nullopt;
    }
    ++path_it;
  }
  std::filesystem::path rest;
  for (; path_it != path.end(); ++path_it) {
    if (!path_it->empty()) {
      rest /= *path_it;
    }
  }
  return rest.generic_string();
}

}  // namespace

std::string read_api_token(const std::filesystem::path& data_root) {
  const auto text = read_whole_file(data_root / "runtime" / "api.json");
  if (!text) {
    throw ShellError("生产后台正在启动，请稍候");
  }
  Json record;
  try {
    record = Json::parse(*text);
  } catch (const Json::exception&) {
    throw ShellError("生产后台状态无效，请稍候重试");
  }
  if (!record.is_object() || !record.contains("token") || !record["token"].is_string() ||
      record["token"].get_ref<const std::string&>().empty()) {
    throw ShellError("生产后台验证信息尚未就绪");
  }
  return record["token"].get<std::string>();
}

std::string redact_user_path(const std::filesystem::path& path) {
  const auto folder_of = [](std::string_view variable,
                            std::optional<std::filesystem::path> fallback) {
    if (auto value = platform::get_env(variable); value && !value->empty()) {
      return std::optional<std::filesystem::path>(*value);
    }
    return fallback;
  };
  const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> rules = {
      {"%APPDATA%", folder_of("APPDATA", platform::user_app_data_dir())},
      {"%LOCALAPPDATA%", folder_of("LOCALAPPDATA", std::nullopt)},
      {"%USERPROFILE%", folder_of("USERPROFILE", platform::home_dir())},
  };
  for (const auto& [label, folder] : rules) {
    if (!folder) {
      continue;
    }
    if (auto rest = remainder_below(path, *folder)) {
      return label + "/" + *rest;
    }
  }
  return path.string();
}

std::filesystem::path backend_log_path(const std::filesystem::path& data_root,
                                       std::string_view name) {
  return data_root / "logs" / name;
}

std::string readiness_failure_message(const std::filesystem::path& data_root,
                                      std::string_view text) {
  return std::string(text) + "。输出日志：" +
         redact_user_path(backend_log_path(data_root, kOutputLogName)) + "；错误日志：" +
         redact_user_path(backend_log_path(data_root, kErrorLogName));
}

std::string status_with_reason(long status) {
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
  return std::to_string(status) + " <unknown status code>";
}

void ensure_directory(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder)) {
    const std::string reason =
        error ? error.message() : std::make_error_code(std::errc::not_a_directory).message();
    throw ShellError("无法创建目录 " + folder.string() + "：" + reason);
  }
}

}  // namespace vosketra::shell
