/*
 * Starts the backend that serves the loopback API and judges when it can be used. A start probes
 * first and spawns a process only when nothing suitable answers; its failures come back inside the
 * outcome. The watcher then repeats the same probe until a deadline, and asks the started process
 * whether it ended early and what it last wrote to its error log. The API record under the data
 * root supplies the token and the generation, and is read again for each request, so no copy is
 * kept here.
 */
#include "desktop/shell/backend_launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/text_rules.hpp"
#include "desktop/shell/local_api_handshake.hpp"
#include "desktop/shell/path_redaction.hpp"
#include "desktop/shell/user_config.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/thread_name.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same 35 seconds are spelled out in kReadinessTimeoutText, so the two must change together.
constexpr auto kReadinessLimit = 35s;
constexpr auto kExitGrace = 5s;
constexpr auto kPollInterval = 500ms;
constexpr char kSearchPathSeparator = ':';
constexpr std::size_t kStartFailureWordsLimit = 240;

// Overrides meant for development runs of the backend; the shell's backend never gets them.
constexpr std::string_view kStrippedVariables[] = {
    "VOSKETRA_ACCOUNT_ISOLATION", "VOSKETRA_ACTIVE_WORKSPACE", "VOSKETRA_SUPERVISOR_PID",
    "VOSKETRA_CLOUD_BASE_URL",    "VOSKETRA_LOCAL_DEV",        "VOSKETRA_WINDOWS_MONITOR_SMOKE"};

std::filesystem::path out_log(const std::filesystem::path& data_root) {
  return data_root / "logs" / "desktop-backend.out.log";
}
std::filesystem::path err_log(const std::filesystem::path& data_root) {
  return data_root / "logs" / "desktop-backend.err.log";
}

// Gives one empty result for both a status outside 200 to 299 and a body that does not parse, so a
// caller needs a single check. The value may still be any kind of JSON.
std::optional<json> json_body(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    return std::nullopt;
  }
  json body = json_text::parse_document<json>(reply.body, json_text::kMaxAnswerDepth, nullptr,
                                              /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    return std::nullopt;
  }
  return body;
}

// The kind is tested first because get<std::string>() throws on anything but a string. A null
// standing for an absent member therefore just gives false.
bool is_shell_version(const json& value) {
  return value.is_string() && value.get<std::string>() == kShellVersion;
}

// Opens (creating) a log for appending, so its failure is reported before the start.
void open_log(const std::filesystem::path& path, std::string_view failure_prefix) {
  // The descriptor is not handed to the child, whose streams are set up from the log paths in
  // start_backend. Opening here only brings a failure forward, under its own message.
  const platform::UniqueFd fd =
      platform::open_for_append(path, platform::FileAccess::everyone_reads);
  if (!fd.valid()) {
    // A pipe or a device in the log's place is refused, never waited on.
    const bool not_a_file = errno == EINVAL || errno == ENXIO;
    throw ShellError(std::string(failure_prefix) +
                     (not_a_file ? "日志位置不是普通文件" : std::strerror(errno)));
  }
}

// The last line that is not blank of what was appended to `output.log` since `output.start`, read
// from at most the last kErrorTailBytes.
constexpr std::uintmax_t kErrorTailBytes = 16 * 1024;

// A log that is missing, has not grown, or is now shorter than at the start gives an empty string,
// so an older run's message is not mistaken for this one's.
std::string last_line_since(const ErrorOutput& output) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(output.log, error);
  if (error || size <= output.start) {
    return {};
  }
  // Read the one way: a pipe or device put in the log's place is never waited on.
  const auto read = platform::read_file_tail(output.log, kErrorTailBytes);
  if (!read) {
    return {};
  }
  std::string tail = read->bytes;
  // With a start of 1,000 and a size of 1,200, 200 bytes are new, and the first 1,000 of a
  // 1,200-byte tail are dropped. When more was appended than the tail holds, nothing is dropped
  // and the first line may be cut, which matters only if it is also the last.
  const auto appended = static_cast<std::size_t>(size - output.start);
  if (tail.size() > appended) {
    tail.erase(0, tail.size() - appended);
  }
  std::string last;
  std::istringstream lines(tail);
  for (std::string line; std::getline(lines, line);) {
    if (!text::is_blank(line)) {
      last = line;
    }
  }
  return last;
}

// Whether a text is all words the seller reads: Chinese with its punctuation, digits, Latin
// letters (a program's name) and a few signs, and at least one Chinese character. A slash, a
// bracket or an ASCII colon is a path's or a library's.
bool seller_words(std::string_view words) {
  static constexpr std::u32string_view kPunctuation = U"，。！？、；：“”‘’（）《》@._- ";
  bool chinese = false;
  for (const char32_t point : text::to_code_points(words)) {
    // The range test must come before isalnum, which is defined only for unsigned char values and
    // EOF; a larger code point would be undefined behaviour.
    const bool ascii_word = point < 0x80 && (std::isalnum(static_cast<int>(point)) != 0);
    if (text_rules::is_han(point)) {
      chinese = true;
    } else if (!ascii_word && kPunctuation.find(point) == std::u32string_view::npos) {
      return false;
    }
  }
  // "Vosketra 2" passes every character test but has no Chinese character, so it is refused, as is
  // an empty text.
  return chinese;
}

// Adapts the platform's child to the interface the watcher uses. Exceptions from a poll become a
// QueryFailed state, so the watch loop can carry on probing. Without an error_output_ the last
// error line is empty.
class ChildHandle : public StartedProcess {
 public:
  ChildHandle(platform::ChildProcess child, std::optional<ErrorOutput> error_output)
      : child_(std::move(child)), error_output_(std::move(error_output)) {}
  platform::ProcessId pid() const override { return child_.pid(); }
  State poll() override {
    try {
      if (const auto status = child_.poll()) {
        return Exited{*status};
      }
      return Running{};
    } catch (const std::exception& error) {
      return QueryFailed{error.what()};
    }
  }
  platform::ExitStatus wait() override { return child_.wait(); }
  std::string last_error_line() override {
    try {
      return error_output_ ? last_line_since(*error_output_) : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }

 private:
  platform::ChildProcess child_;
  std::optional<ErrorOutput> error_output_;
};

// runtime/api.json parsed; ShellError with the texts the front end shows while it is missing or
// torn.
json read_api_record(const std::filesystem::path& data_root) {
  // The window's own thread asks for it: a pipe or device in the record's place is never waited
  // on, only unreadable.
  std::optional<std::string> text;
  // A platform error leaves the text empty, so an unreadable record and an absent one both get the
  // "still starting" message. Text that was read but does not parse gets the other message below.
  try {
    text = platform::read_whole_file(
        data_root / local_api_handshake::kRuntimeFolderName / local_api_handshake::kApiFileName,
        platform::kRecordReadLimit);
  } catch (const platform::PlatformError&) {
  }
  if (!text) {
    throw ShellError("生产后台正在启动，请稍候");
  }
  // Parsing succeeds for any JSON kind, so callers must check for an object before they look up
  // members.
  json document = json_text::parse_document<json>(*text, json_text::kMaxDepth, nullptr,
                                                  /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    throw ShellError("生产后台状态无效，请稍候重试");
  }
  return document;
}

}  // namespace

std::unique_ptr<StartedProcess> wrap_child(platform::ChildProcess child,
                                           std::optional<ErrorOutput> error_output) {
  return std::make_unique<ChildHandle>(std::move(child), std::move(error_output));
}

std::string start_failure_words(std::string_view line) {
  try {
    std::string words = text::trim(text::sanitize_utf8(line));
    // The backend names the error's type before its message: "RuntimeBootstrapError: …".
    const auto type_end = words.find(": ");
    // Only ASCII letters, digits, "_" and ":" may stand before the first ": ", so "ns::Error: " is
    // removed. Chinese words before it are kept, because in the default C locale their UTF-8 bytes
    // fail the test. The unsigned char parameter keeps isalnum defined for those bytes.
    if (type_end != std::string::npos && type_end > 0 &&
        std::all_of(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(type_end),
                    [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == ':'; })) {
      words = text::trim(std::string_view(words).substr(type_end + 2));
    }
    // A message that is all seller's words stays whole, even with a full-width colon in it.
    // "无法打开日志：/tmp/a" fails because of its slashes and is cut at the colon to "无法打开日志".
    if (!seller_words(words)) {
      // The message up to where the system's detail begins.
      std::size_t detail = words.size();
      for (const std::string_view mark : {"：", ":", "（", "("}) {
        // The earliest mark wins. For an absent mark find returns npos, the largest value, so min
        // leaves the position as it was.
        detail = std::min(detail, words.find(mark));
      }
      words = text::trim(std::string_view(words).substr(0, detail));
      if (!seller_words(words)) {
        return {};
      }
    }
    return text::cut(words, kStartFailureWordsLimit);
  } catch (const std::exception&) {
    return {};
  }
}

void record_backend_end(StartedProcess& process, SharedCell<std::optional<BackendEnd>>& ends) {
  // The wait comes before the cell is touched, so `ends` keeps its earlier value for as long as
  // the process runs.
  const platform::ExitStatus status = process.wait();
  ends.set(BackendEnd{process.pid(), status});
}

void record_backend_end_in_background(std::unique_ptr<StartedProcess> process,
                                      std::shared_ptr<SharedCell<std::optional<BackendEnd>>> ends) {
  // The thread is detached and can outlast the caller, so it takes the process handle itself and a
  // share of the cell instead of references.
  std::thread([process = std::move(process), ends = std::move(ends)] {
    platform::set_current_thread_name("vosketra-backend-end");
    record_backend_end(*process, *ends);
  }).detach();
}

std::string read_api_token(const std::filesystem::path& data_root) {
  const json document = read_api_record(data_root);
  // A record that is not an object is given end(), so it fails the same test as one without a
  // token. That test has to stay first below, since end() must not be dereferenced.
  const auto token = document.is_object() ? document.find("token") : document.end();
  if (token == document.end() || !token->is_string() || token->get<std::string>().empty()) {
    throw ShellError("生产后台验证信息尚未就绪");
  }
  return token->get<std::string>();
}

std::optional<ApiGeneration> read_api_generation(const std::filesystem::path& data_root) {
  json document;
  try {
    document = read_api_record(data_root);
  } catch (const ShellError&) {
    return std::nullopt;
  }
  if (!document.is_object()) {
    return std::nullopt;
  }
  ApiGeneration generation;
  // The number is kept as text, so 4120 becomes "4120". A pid of another kind leaves the field
  // empty and does not reject the record.
  if (const auto pid = document.find("pid"); pid != document.end() && pid->is_number_integer()) {
    generation.pid = pid->dump();
  }
  if (const auto nonce = document.find("boot_nonce");
      nonce != document.end() && nonce->is_string()) {
    generation.boot_nonce = nonce->get<std::string>();
  }
  return generation;
}

bool backend_ready(ProbeClient& probe, const DesktopState& state) {
  try {
    const auto health = json_body(probe.get(state.api_base_url + "/health", {}));
    // value() throws on anything but an object, so the kind is checked first. An absent member
    // defaults to null, which matches neither the version nor true; a string "true" fails as well.
    if (!health || !health->is_object() || !is_shell_version(health->value("version", json())) ||
        health->value("supervisor_running", json()) != json(true)) {
      return false;
    }
    // The token is read only after the health answer has matched. While the record is missing or
    // torn this throws, and the handler below reports not ready.
    const std::string token = read_api_token(state.data_root);
    const auto status =
        json_body(probe.get(state.api_base_url + "/api/status",
                            {{std::string(local_api_handshake::kTokenHeader), token}}));
    const auto version = json::json_pointer("/app/version");
    // The version is nested under "app", so the path is confirmed to exist before it is indexed.
    return status && status->contains(version) && is_shell_version((*status)[version]);
  } catch (const std::exception&) {
    return false;
  }
}

std::string compose_search_path(const std::filesystem::path& backend_folder,
                                const std::optional<std::string>& inherited) {
  // These two lead the list, so a program found here is taken before one of the same name from the
  // inherited path.
  std::vector<std::string> entries = {backend_folder.string(),
                                      (backend_folder / "_internal").string()};
  if (inherited) {
    std::string entry;
    std::istringstream list(*inherited);
    while (std::getline(list, entry, kSearchPathSeparator)) {
      entries.push_back(entry);
    }
    // getline yields no entry after a final separator: "/usr/bin:" splits into "/usr/bin" alone.
    // The empty entry is put back because in a POSIX search path it means the current directory.
    // An inherited empty string adds nothing.
    if (!inherited->empty() && inherited->back() == kSearchPathSeparator) {
      entries.emplace_back();
    }
  }
  std::string joined;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // A separator inside an entry cannot be written in a POSIX search path.
    if (entries[index].find(kSearchPathSeparator) != std::string::npos) {
      throw ShellError("无法生成后台运行环境：路径中含有分隔符 " + entries[index]);
    }
    if (index > 0) {
      joined.push_back(kSearchPathSeparator);
    }
    joined += entries[index];
  }
  return joined;
}

platform::Environment backend_environment(const platform::Environment& shell_env,
                                          const DesktopState& state,
                                          const std::filesystem::path& backend_folder) {
  // Works on a copy, so the shell's own environment stays as it is, and the values set below
  // replace inherited ones of the same name.
  platform::Environment environment = shell_env;
  environment["VOSKETRA_DATA_ROOT"] = state.data_root.string();
  environment["VOSKETRA_MEDIA_ROOT"] = state.media_root.string();
  environment["VOSKETRA_CONFIG_PATH"] = state.config_path.string();
  environment["VOSKETRA_DESKTOP"] = "1";
  for (const auto name : kStrippedVariables) {
    environment.erase(std::string(name));
  }
  const auto colon = state.api_base_url.rfind(':');
  environment[std::string(local_api_handshake::kApiPortEnv)] = state.api_base_url.substr(colon + 1);
  const auto path = shell_env.find("PATH");
  environment["PATH"] = compose_search_path(
      backend_folder,
      path == shell_env.end() ? std::nullopt : std::optional<std::string>(path->second));
  return environment;
}

StartOutcome start_backend(ProbeClient& probe, const DesktopState& state,
                           const platform::Environment& shell_env) {
  StartOutcome outcome;
  // A backend that already answers with the right version is used as it is, and the outcome then
  // carries no process to watch.
  if (backend_ready(probe, state)) {
    outcome.kind = StartOutcome::Kind::already_ready;
    return outcome;
  }
  try {
    if (!state.backend_executable) {
      throw ShellError("安装包缺少内置生产后台");
    }
    const std::filesystem::path backend_folder = state.backend_executable->parent_path();
    if (backend_folder.empty()) {
      throw ShellError("内置后台路径无效");
    }
    platform::SpawnOptions options;
    // Composed before any folder or log is created, so a search path that cannot be written fails
    // without touching the data root.
    options.environment = backend_environment(shell_env, state, backend_folder);
    // The folder has to exist before the logs are opened in it.
    ensure_directory(state.data_root / "logs");
    open_log(out_log(state.data_root), "无法创建后台输出日志：");
    open_log(err_log(state.data_root), "无法创建后台错误日志：");
    std::error_code size_error;
    // Measured after open_log has made sure the file exists and before the spawn, so all the child
    // writes lies past this offset. If the size cannot be read, 0 is used and earlier output
    // counts as new.
    const std::uintmax_t error_log_start =
        std::filesystem::file_size(err_log(state.data_root), size_error);
    options.argv = {state.backend_executable->string(), "supervise"};
    options.working_directory = state.data_root;
    options.standard_input = platform::StreamSpec::null();
    options.standard_output = platform::StreamSpec::append_to(out_log(state.data_root));
    options.standard_error = platform::StreamSpec::append_to(err_log(state.data_root));
    // No terminal of ours may end it: the backend outlives the window.
    options.new_session = true;
    // Turns a spawn error of another type into ShellError, the one type the outer handler converts
    // into a failed outcome.
    try {
      outcome.process =
          wrap_child(platform::ChildProcess::spawn(options),
                     ErrorOutput{err_log(state.data_root), size_error ? 0 : error_log_start});
    } catch (const std::exception& error) {
      throw ShellError(std::string("无法启动内置生产后台：") + error.what());
    }
    // Set only once the process is held; until then the outcome keeps its default kind, failed.
    outcome.kind = StartOutcome::Kind::started;
  } catch (const ShellError& error) {
    outcome.kind = StartOutcome::Kind::failed;
    outcome.error = error.what();
  }
  return outcome;
}

std::string exit_status_text(platform::ExitStatus status) {
  if (const auto signal = platform::terminating_signal_name(status)) {
    return "signal: " + *signal;
  }
  const auto code = static_cast<std::int32_t>(status);
  if (code >= 0) {
    return fmt::format("exit code: {}", code);
  }
  // The cast to unsigned wraps modulo 2^32, so -1 prints as "exit code: 0xffffffff".
  return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
}

std::string readiness_failure_message(const std::filesystem::path& data_root,
                                      const std::string& text) {
  return fmt::format("{}。输出日志：{}；错误日志：{}", text, redact_user_path(out_log(data_root)),
                     redact_user_path(err_log(data_root)));
}

// Blocks the calling thread while it polls. `process` may be null, and then only the probe and the
// deadline decide.
std::optional<std::string> watch_backend_readiness(const DesktopState& state, ProbeClient& probe,
                                                   StartedProcess* process,
                                                   const platform::Clock& clock,
                                                   platform::Sleeper& sleeper) {
  const auto deadline = clock.monotonic() + kReadinessLimit;
  std::optional<std::string> noted;
  std::chrono::steady_clock::time_point noted_at;
  for (;;) {
    // The deadline is tested before the noted failure. An exit seen at 32 s would have its grace
    // until 37 s, so at 35 s the timeout text is returned instead of the exit reason.
    if (clock.monotonic() >= deadline) {
      return readiness_failure_message(state.data_root, std::string(kReadinessTimeoutText));
    }
    // Probing comes before any look at the process, so a backend that answers counts as ready even
    // if the started process has ended.
    if (backend_ready(probe, state)) {
      return std::nullopt;
    }
    // Once a failure is noted the process is not asked again, which keeps noted_at at the first
    // finding; otherwise each round would push the grace period forward.
    if (process && !noted) {
      const auto process_state = process->poll();
      if (const auto* exited = std::get_if<StartedProcess::Exited>(&process_state)) {
        noted = "后台启动进程已提前退出（" + exit_status_text(exited->status) + "）";
        // The supervisor says why before it ends (its folders cannot be made, its settings
        // cannot be read): the window shows that, not only the log.
        if (const auto words = start_failure_words(process->last_error_line()); !words.empty()) {
          *noted += "：" + words;
        }
        noted_at = clock.monotonic();
      } else if (const auto* failed = std::get_if<StartedProcess::QueryFailed>(&process_state)) {
        noted = "无法确认后台启动进程状态：" + failed->error;
        noted_at = clock.monotonic();
      }
    }
    // An exit noted at 2 s is returned from about 7 s on, unless a probe succeeds in between.
    if (noted && clock.monotonic() - noted_at >= kExitGrace) {
      return readiness_failure_message(state.data_root, *noted);
    }
    sleeper.sleep_for(kPollInterval);
  }
}

}  // namespace vosketra::shell
