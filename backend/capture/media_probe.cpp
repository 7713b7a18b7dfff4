#include "capture/media_probe.hpp"

#include <cxxabi.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::media_probe {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDetail = "无";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

[[noreturn]] void raise_with(RaiseError raise, const std::string& message) {
  raise(message);
  // A raiser that returns would let a failure pass as success.
  throw Error(message);
}

std::string decode_output(std::string_view bytes) {
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    bytes.remove_prefix(kUtf8Bom.size());
  }
  return text::sanitize_utf8(bytes);
}

// One masking rule: a pattern and its replacement ("\1" refers to a group). RE2, whose time
// is linear in the text: FFmpeg's output is whatever the stream or the file made it print.
struct MaskRule {
  std::unique_ptr<re2::RE2> pattern;
  std::string replacement;
};

MaskRule compile_rule(std::string_view pattern, std::string_view replacement) {
  MaskRule rule{std::make_unique<re2::RE2>(pattern), std::string(replacement)};
  if (!rule.pattern->ok()) {
    std::abort();  // the patterns are constants; a bad one is a build fault
  }
  return rule;
}

// Compiled once; RE2 patterns may be shared by threads.
const std::vector<MaskRule>& mask_rules() {
  static const std::vector<MaskRule> rules = [] {
    std::vector<MaskRule> list;
    // Signed stream addresses carry their credentials in the query.
    list.push_back(
        compile_rule(R"((?i)(https?://[^\s\p{Z}?]*)\?[^\s\p{Z}]*)", R"(\1?[查询参数已隐藏])"));
    list.push_back(compile_rule(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)", "Bearer [已隐藏]"));
    list.push_back(compile_rule(
        R"((?i)((?:token|secret|password|api[_\-]?key|access[_\-]?key)\s*)[:=]\s*[^\s,;]+)",
        R"(\1=[已隐藏])"));
    list.push_back(compile_rule(R"(\b1\d{10}\b)", "[手机号已隐藏]"));
    list.push_back(compile_rule(
        R"([\pL\pM\p{Nd}\p{Pc}.+\-]+@[\pL\pM\p{Nd}\p{Pc}.\-]+\.[A-Za-z]{2,})", "[邮箱已隐藏]"));
    return list;
  }();
  return rules;
}

std::string apply_mask_rules(const std::string& input) {
  std::string text = input;
  for (const auto& rule : mask_rules()) {
    re2::RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
  }
  return text;
}

std::string error_type_name(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    return own->type_name();
  }
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : typeid(error).name();
  const auto last_scope = name.rfind("::");
  return last_scope == std::string::npos ? name : name.substr(last_scope + 2);
}

// The probe cache. At most one entry per resolved path, most recently used at the front.
struct CacheKey {
  std::string path;
  std::uintmax_t size = 0;
  long long modified_ns = 0;
};

struct CacheEntry {
  CacheKey key;
  Json payload;
};

class FfprobeCache {
 public:
  std::optional<Json> get(const CacheKey& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = index_.find(key.path);
    if (found == index_.end()) {
      return std::nullopt;
    }
    const CacheKey& stored = found->second->key;
    if (stored.size != key.size || stored.modified_ns != key.modified_ns) {
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->payload;
  }

  // Removes the entry of the file in the state `key` describes and hands back its payload.
  std::optional<Json> take(const CacheKey& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = index_.find(key.path);
    if (found == index_.end() || found->second->key.size != key.size ||
        found->second->key.modified_ns != key.modified_ns) {
      return std::nullopt;
    }
    Json payload = std::move(found->second->payload);
    entries_.erase(found->second);
    index_.erase(found);
    return payload;
  }

  void put(CacheKey key, const Json& payload) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (const auto found = index_.find(key.path); found != index_.end()) {
      entries_.erase(found->second);
      index_.erase(found);
    }
    entries_.push_front(CacheEntry{key, payload});
    index_[key.path] = entries_.begin();
    while (entries_.size() > kFfprobeCacheCapacity) {
      index_.erase(entries_.back().key.path);
      entries_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<CacheEntry> entries_;
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> index_;
};

FfprobeCache& ffprobe_cache() {
  static FfprobeCache cache;
  return cache;
}

// The key of the file as it is now; nullopt when it cannot be examined. Size and time come
// from `path` itself, so a path through a held descriptor describes the held file, whatever
// its name leads to meanwhile.
std::optional<CacheKey> current_cache_key(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) {
    return std::nullopt;
  }
  const auto size = fs::file_size(path, error);
  if (error) {
    return std::nullopt;
  }
  const auto modified = fs::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  const auto modified_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  return CacheKey{resolved.string(), size, static_cast<long long>(modified_ns)};
}

}  // namespace

CapturedCommand run_program(const std::vector<std::string>& arguments, std::string_view description,
                            RaiseError raise, std::optional<std::chrono::milliseconds> timeout,
                            const StopQuestion& stop_requested) {
  const std::string action(description);
  if (arguments.empty()) {
    raise_with(raise, action + "失败：命令为空");
  }
  CapturedCommand result;
  result.args = arguments;
  if (const auto program = platform::find_program(arguments.front())) {
    result.args.front() = program->string();
  }
  platform::CaptureResult capture;
  try {
    auto options = utils::subprocess_no_window_kwargs();
    options.argv = result.args;
    capture = platform::run_capture(std::move(options), timeout, {}, stop_requested);
  } catch (const platform::PlatformError& error) {
    if (error.code() == ENOENT) {
      raise_with(raise, action + "失败：未找到命令 " + result.args.front());
    }
    raise_with(raise, action + "失败：" + error.what());
  } catch (const std::exception& error) {
    raise_with(raise, action + "失败：" + error.what());
  }
  if (capture.timed_out) {
    raise_with(raise, action + "超时");
  }
  if (capture.stopped) {
    raise_with(raise, action + "已停止");
  }
  result.returncode = capture.exit_status;
  result.standard_output = decode_output(capture.standard_output);
  result.standard_error = decode_output(capture.standard_error);
  return result;
}

CapturedCommand run_captured_command(const std::vector<std::string>& arguments,
                                     std::string_view description, RaiseError raise,
                                     std::optional<std::chrono::milliseconds> timeout,
                                     const StopQuestion& stop_requested) {
  const std::string action(description);
  CapturedCommand result = run_program(arguments, description, raise, timeout, stop_requested);
  if (result.returncode != 0) {
    std::string message = "没有错误输出";
    if (!text::trim(result.standard_error).empty()) {
      message = sanitize_process_detail(result.standard_error);
    } else if (!text::trim(result.standard_output).empty()) {
      message = sanitize_process_detail(result.standard_output);
    }
    raise_with(raise, action + "失败，返回码" + std::to_string(result.returncode) + "：" + message);
  }
  return result;
}

Json decode_ffprobe_json(const CapturedCommand& result, RaiseError raise, std::string_view stage) {
  const std::string stage_text(stage);
  const std::string stderr_text = sanitize_process_detail(result.standard_error);
  const std::string output_bytes = std::to_string(result.standard_output.size());
  std::string executable = "未知";
  if (!result.args.empty() && !result.args.front().empty()) {
    executable = result.args.front();
  } else if (!result.args.empty()) {
    executable = json_text::dump_spaced(Json(result.args));
  }
  executable = sanitize_process_detail(executable, 240);
  if (result.standard_output.empty()) {
    raise_with(raise, stage_text +
                          "失败：FFprobe输出为空或类型无效（stdout=str，bytes=" + output_bytes +
                          "，executable=" + executable + "）；stderr：" + stderr_text);
  }
  Json payload;
  try {
    payload = json_text::parse(result.standard_output);
  } catch (const std::exception&) {
    raise_with(raise, stage_text + "失败：FFprobe返回了无效JSON（bytes=" + output_bytes +
                          "，executable=" + executable + "）；stderr：" + stderr_text);
  }
  if (!payload.is_object()) {
    raise_with(raise, stage_text + "失败：FFprobe JSON根节点不是对象；stderr：" + stderr_text);
  }
  return payload;
}

std::optional<Json> cached_ffprobe_payload(const fs::path& path) {
  const auto key = current_cache_key(path);
  if (!key) {
    return std::nullopt;
  }
  return ffprobe_cache().get(*key);
}

void cache_ffprobe_payload(const fs::path& path, const Json& payload) {
  auto key = current_cache_key(path);
  if (!key) {
    return;
  }
  ffprobe_cache().put(std::move(*key), payload);
}

void rename_keeping_probe(const fs::path& from, const fs::path& to) {
  move_keeping_probe(from, to, [&] { fs::rename(from, to); });
}

void move_keeping_probe(const fs::path& from, const fs::path& to,
                        const std::function<void()>& move) {
  // Taken before the move: afterwards `from` can no longer be examined. A rename keeps the
  // size and the modification time, so the entry stands for `to` as it is now.
  std::optional<Json> payload;
  if (const auto key = current_cache_key(from)) {
    payload = ffprobe_cache().take(*key);
  }
  move();
  if (payload) {
    cache_ffprobe_payload(to, *payload);
  }
}

std::string sanitize_process_detail(std::string_view input, std::size_t maximum_length) {
  std::string detail = text::collapse_whitespace(text::sanitize_utf8(input));
  if (detail.empty()) {
    return std::string(kNoDetail);
  }
  detail = apply_mask_rules(detail);
  const std::size_t limit = std::max<std::size_t>(maximum_length, 1);
  if (text::length(detail) > limit) {
    detail = text::cut(detail, limit - 1) + "…";
  }
  return detail.empty() ? std::string(kNoDetail) : detail;
}

std::string sanitize_process_detail(std::nullopt_t, std::size_t) { return std::string(kNoDetail); }

std::string sanitize_process_detail(const std::exception& error, std::size_t maximum_length) {
  return sanitize_process_detail(std::string_view(error.what()), maximum_length);
}

std::string format_stage_error(std::string_view stage, const std::exception& error) {
  // Cut before the detail is rewritten: a stage's failure may carry a model's or the cloud's
  // words of any length.
  return std::string(stage) + "失败（" + error_type_name(error) + "）：" +
         sanitize_process_detail(logging::loggable_text(error.what()));
}

}  // namespace vosketra::media_probe
