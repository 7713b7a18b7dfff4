/*
 * Runs child programs with captured output, turns ffprobe's JSON into checked payloads and renders
 * child output as masked one-line text. A probe asks the cache first, then starts ffprobe, decodes
 * the answer, fills in a missing duration from the packets and stores the result. Run and decode
 * failures leave through the caller's raise function, so the caller chooses the exception type.
 * The cache is one object per process, indexed by resolved path and checked against size and
 * modification time. Its lock is not held while a program runs, so two threads probing the same
 * uncached file may each start ffprobe.
 */
#include "capture/media_probe.hpp"

#include <cxxabi.h>
#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::media_probe {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDetail = "无";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kProbeStage = "媒体检测";
constexpr std::string_view kRetriedSuffix = "（FFprobe本阶段已有限重试1次）";
// What ffprobe prints last ("<input>: <reason>") when it opened the file it was given and its
// demuxer could read nothing there: a file cut off in its headers, or no media at all. A tool
// that fails for its own reasons (a missing library, a stand-in) names no input this way.
constexpr std::array<std::string_view, 3> kUnreadableFileReasons = {
    "Invalid data found when processing input", "End of file", "Input/output error"};

// A plain function pointer cannot promise that it does not return. This wrapper can, so the code
// after a failed check may rely on the failing case being gone.
[[noreturn]] void raise_with(RaiseError raise, const std::string& message) {
  raise(message);
  // A raiser that returns would let a failure pass as success.
  throw Error(message);
}

// The mark is dropped before the UTF-8 repair: it is itself valid UTF-8, so it would otherwise
// stay as an invisible first character in front of the JSON or the first error line.
std::string decode_output(std::string_view bytes) {
  // substr clamps its count, so input shorter than three bytes simply compares unequal.
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    bytes.remove_prefix(kUtf8Bom.size());
  }
  return text::sanitize_utf8(bytes);
}

// One masking rule: a pattern and its replacement ("\1" refers to a group). RE2, whose time
// is linear in the text: FFmpeg's output is whatever the stream or the file made it print.
struct MaskRule {
  // Held by pointer because an RE2 object can be neither copied nor moved, while a rule has to
  // move into the list.
  std::unique_ptr<re2::RE2> pattern;
  std::string replacement;
};

// RE2 reports a pattern it cannot compile through ok() and throws nothing, so the check is made
// here, before the rule is used.
MaskRule compile_rule(std::string_view pattern, std::string_view replacement) {
  MaskRule rule{std::make_unique<re2::RE2>(pattern), std::string(replacement)};
  if (!rule.pattern->ok()) {
    std::abort();  // the patterns are constants; a bad one is a build fault
  }
  return rule;
}

// Compiled once; RE2 patterns may be shared by threads.
const std::vector<MaskRule>& mask_rules() {
  // Initialising a function-local static is itself thread-safe, so several first callers may
  // arrive at once.
  static const std::vector<MaskRule> rules = [] {
    std::vector<MaskRule> list;
    // Signed stream addresses carry their credentials in the query.
    list.push_back(
        compile_rule(R"((?i)(https?://[^\s\p{Z}?]*)\?[^\s\p{Z}]*)", R"(\1?[查询参数已隐藏])"));
    // Has to come before the key rule. "token: Bearer abc" becomes "token: Bearer [已隐藏]" here and
    // "token=[已隐藏] [已隐藏]" after the next rule. The other way round, the key rule would take only
    // "token: Bearer" and leave "abc" readable, with no "Bearer" before it for this pattern to
    // find.
    list.push_back(compile_rule(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)", "Bearer [已隐藏]"));
    // Group 1 keeps the name, and the separator is rewritten as "=": "api-key: abc" becomes
    // "api-key=[已隐藏]". No word boundary is asked for in front, so "access_token=x" is caught from
    // "token" on. The value ends at white space, a comma or a semicolon.
    list.push_back(compile_rule(
        R"((?i)((?:token|secret|password|api[_\-]?key|access[_\-]?key)\s*)[:=]\s*[^\s,;]+)",
        R"(\1=[已隐藏])"));
    // Eleven digits beginning with 1. The boundaries leave longer digit runs alone, such as a time
    // in milliseconds with 13 digits.
    list.push_back(compile_rule(R"(\b1\d{10}\b)", "[手机号已隐藏]"));
    // Unicode classes are spelled out because RE2's \w covers ASCII only and would miss names
    // written in other scripts.
    list.push_back(compile_rule(
        R"([\pL\pM\p{Nd}\p{Pc}.+\-]+@[\pL\pM\p{Nd}\p{Pc}.\-]+\.[A-Za-z]{2,})", "[邮箱已隐藏]"));
    return list;
  }();
  return rules;
}

std::string apply_mask_rules(const std::string& input) {
  std::string text = input;
  // Each rule works on what the rules before it left, so their order in the list is part of the
  // result.
  for (const auto& rule : mask_rules()) {
    re2::RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
  }
  return text;
}

// An Error names itself. For other exceptions the dynamic type is demangled and cut after its last
// "::", so a std::runtime_error gives "runtime_error".
std::string error_type_name(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    return own->type_name();
  }
  int status = 0;
  // With a null buffer __cxa_demangle allocates the result with malloc, hence std::free as the
  // deleter. If demangling fails, the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : typeid(error).name();
  const auto last_scope = name.rfind("::");
  return last_scope == std::string::npos ? name : name.substr(last_scope + 2);
}

// The probe cache. At most one entry per resolved path, most recently used at the front.
struct CacheKey {
  // The path alone finds an entry; size and time then decide whether it still describes the file.
  std::string path;
  std::uintmax_t size = 0;
  long long modified_ns = 0;
};

// The key is kept beside the payload because eviction starts from the list and needs the path to
// find the matching index element.
struct CacheEntry {
  CacheKey key;
  Json payload;
};

// The list holds the entries in order of use and the map points into it. This works because
// iterators of a std::list survive splicing and the erasure of other nodes. Both containers must
// hold the same paths, so each method that adds or removes an entry changes both under the lock.
class FfprobeCache {
 public:
  std::optional<Json> get(const CacheKey& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = index_.find(key.path);
    if (found == index_.end()) {
      return std::nullopt;
    }
    const CacheKey& stored = found->second->key;
    // A changed file is a miss. Its stale entry stays where it is until put replaces it or it is
    // evicted from the back of the list.
    if (stored.size != key.size || stored.modified_ns != key.modified_ns) {
      return std::nullopt;
    }
    // Relinks the node at the front without copying it, so the iterator stored in the index
    // remains valid.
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
    // The payload is moved out first because erasing the node destroys it. The index element goes
    // last, since it holds the iterator that the list erasure needs.
    Json payload = std::move(found->second->payload);
    entries_.erase(found->second);
    index_.erase(found);
    return payload;
  }

  void put(CacheKey key, const Json& payload) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The old node has to go before the new one is added. Left in the list, it would no longer be
    // indexed, and evicting it later would remove the index element of the newer entry with the
    // same path.
    if (const auto found = index_.find(key.path); found != index_.end()) {
      entries_.erase(found->second);
      index_.erase(found);
    }
    // The key is copied, not moved, because the next line still reads its path.
    entries_.push_front(CacheEntry{key, payload});
    index_[key.path] = entries_.begin();
    // The index element is erased while the last node still exists, as the path is read from that
    // node.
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
  // Resolving symbolic links lets different links to one file share an entry. A path that does not
  // exist fails here and gives nullopt.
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
  // The epoch of the file clock is up to the implementation. That does no harm, because the number
  // is only compared for equality within this process.
  const auto modified_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  return CacheKey{resolved.string(), size, static_cast<long long>(modified_ns)};
}

}  // namespace

// Start errors, time-out and stop are raised here, while the exit code is only handed on.
// run_captured_command and probe_media_payload judge it, each in its own way.
CapturedCommand run_program(const std::vector<std::string>& arguments, std::string_view description,
                            RaiseError raise, std::optional<std::chrono::milliseconds> timeout,
                            const StopQuestion& stop_requested) {
  const std::string action(description);
  if (arguments.empty()) {
    raise_with(raise, action + "失败：命令为空");
  }
  CapturedCommand result;
  result.args = arguments;
  // A name that is not found stays as written, so the message for a failed start can still show
  // it.
  if (const auto program = platform::find_program(arguments.front())) {
    result.args.front() = program->string();
  }
  platform::CaptureResult capture;
  try {
    auto options = utils::subprocess_no_window_kwargs();
    options.argv = result.args;
    capture = platform::run_capture(std::move(options), timeout, {}, stop_requested);
  } catch (const platform::PlatformError& error) {
    // An exception thrown inside a handler is not caught by the handlers beside it, so this error
    // does not get wrapped again by the std::exception branch.
    if (error.code() == ENOENT) {
      raise_with(raise, action + "失败：未找到命令 " + result.args.front());
    }
    raise_with(raise, action + "失败：" + error.what());
  } catch (const std::exception& error) {
    raise_with(raise, action + "失败：" + error.what());
  }
  // Time-out and stop are looked at before the exit status, so a program ended on the caller's
  // behalf is reported as that and not as a failure of its own.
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

namespace {

// "<action>失败，返回码N：<what the program said>".
std::string failed_run_message(std::string_view description, const CapturedCommand& result) {
  // Standard error is preferred, standard output is the fallback, and this text remains when both
  // are blank. Whatever the program printed is masked before it enters the message.
  std::string message = "没有错误输出";
  if (!text::trim(result.standard_error).empty()) {
    message = sanitize_process_detail(result.standard_error);
  } else if (!text::trim(result.standard_output).empty()) {
    message = sanitize_process_detail(result.standard_output);
  }
  return std::string(description) + "失败，返回码" + std::to_string(result.returncode) + "：" +
         message;
}

// A line has to equal "<input>: <reason>" as a whole, so `input` must be spelled exactly as on the
// ffprobe command line. A reason inside a longer line does not count.
bool names_unreadable_file(const CapturedCommand& result, const std::string& input) {
  std::size_t start = 0;
  const std::string& text = result.standard_error;
  while (start < text.size()) {
    // find returns npos for a last line without a newline, and min turns that into the end of the
    // text. `start` then passes the size and ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text::trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    for (const std::string_view reason : kUnreadableFileReasons) {
      if (line == input + ": " + std::string(reason)) {
        return true;
      }
    }
  }
  return false;
}

// Counts only packets with a usable time. The end starts at 0 and can only grow, so it is never
// negative.
struct PacketSpan {
  std::size_t packets = 0;
  double end_seconds = 0;
};

// Every packet's time, for a file whose container states no duration. Reads the whole file.
PacketSpan packet_span(const fs::path& path, RaiseError raise, const StopQuestion& stop_requested) {
  // With p=0 the CSV writer leaves out the section name, so the first field of a line is the time
  // and the second the length. "12.480000,0.040000" puts the end at 12.52 seconds.
  const CapturedCommand run =
      run_captured_command({"ffprobe", "-v", "error", "-show_entries",
                            "packet=pts_time,duration_time", "-of", "csv=p=0", path.string()},
                           kProbeStage, raise, kPacketScanTimeout, stop_requested);
  PacketSpan span;
  std::size_t start = 0;
  const std::string& text = run.standard_output;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::size_t comma = line.find(',');
    // Without a comma, substr takes the whole line as the time. A line whose time is not a finite
    // number is skipped and not counted.
    const std::optional<double> pts = numbers::parse_number(text::trim(line.substr(0, comma)));
    if (!pts || !std::isfinite(*pts)) {
      continue;
    }
    const std::optional<double> length =
        comma == std::string_view::npos ? std::nullopt
                                        : numbers::parse_number(text::trim(line.substr(comma + 1)));
    ++span.packets;
    // A missing, non-finite or negative length counts as 0. The maximum is kept, not the last
    // value, because streams interleave and presentation times need not rise from packet to
    // packet.
    const double packet_end =
        *pts + (length && std::isfinite(*length) ? std::max(0.0, *length) : 0.0);
    span.end_seconds = std::max(span.end_seconds, packet_end);
  }
  return span;
}

}  // namespace

CapturedCommand run_captured_command(const std::vector<std::string>& arguments,
                                     std::string_view description, RaiseError raise,
                                     std::optional<std::chrono::milliseconds> timeout,
                                     const StopQuestion& stop_requested) {
  CapturedCommand result = run_program(arguments, description, raise, timeout, stop_requested);
  // Tests for anything but zero, since a program ended by a signal has a negative code.
  if (result.returncode != 0) {
    raise_with(raise, failed_run_message(description, result));
  }
  return result;
}

Json probe_media_payload(const fs::path& path, RaiseError raise, const StopQuestion& stop_requested,
                         RaiseError raise_unreadable) {
  // A hit starts no process and does not ask `stop_requested`.
  if (auto cached = cached_ffprobe_payload(path)) {
    return std::move(*cached);
  }
  const std::vector<std::string> command = {"ffprobe",       "-v",  "error", "-show_format",
                                            "-show_streams", "-of", "json",  path.string()};
  // Uses run_program, not run_captured_command, because a non-zero exit has to be sorted first: a
  // verdict on the file goes to one raiser, a failure of the tool to the other.
  const auto run = [&] {
    CapturedCommand result =
        run_program(command, kProbeStage, raise, kProbeTimeout, stop_requested);
    if (result.returncode != 0) {
      const bool unreadable =
          raise_unreadable != nullptr && names_unreadable_file(result, path.string());
      raise_with(unreadable ? raise_unreadable : raise, failed_run_message(kProbeStage, result));
    }
    return result;
  };
  // Only an undecodable answer is worth a second run; a failing ffprobe fails the same way
  // again, so its error goes straight to the caller.
  Json payload;
  const CapturedCommand first = run();
  try {
    payload = decode_ffprobe_json(first, raise, kProbeStage);
  } catch (const std::exception&) {
    // Stands outside the inner try, so a second run that fails, times out or is stopped keeps its
    // own message. The retry suffix is added only when the second answer does not decode either.
    const CapturedCommand second = run();
    try {
      payload = decode_ffprobe_json(second, raise, kProbeStage);
    } catch (const std::exception& error) {
      raise_with(raise, std::string(error.what()) + std::string(kRetriedSuffix));
    }
  }
  // The packet scan reads the whole file and may take up to ten minutes, against 30 seconds for
  // the probe, so it runs only when no duration is stated.
  if (!(payload_duration_seconds(payload) > 0)) {
    const PacketSpan span = packet_span(path, raise, stop_requested);
    if (span.packets > 0 && span.end_seconds > 0) {
      // Written as text because ffprobe states its durations as JSON strings too;
      // payload_duration_seconds can then read both alike.
      json_text::object_member(payload, "format")["duration"] =
          numbers::fixed_text(span.end_seconds, 6);
    }
  }
  // Stored after the duration has been filled in, so a later hit does not need the packet scan
  // again.
  cache_ffprobe_payload(path, payload);
  return payload;
}

double payload_duration_seconds(const Json& payload) {
  // Gives 0 for a duration that is missing, unreadable, not finite or not positive, so 0 can serve
  // as "none stated" below.
  const auto positive = [](const Json& object) {
    const Json* value = json_text::member(object, "duration");
    const std::optional<double> seconds = value ? numbers::to_float(*value) : std::nullopt;
    return seconds && std::isfinite(*seconds) && *seconds > 0 ? *seconds : 0.0;
  };
  if (const double stated = positive(json_text::object_or_empty(payload, "format")); stated > 0) {
    return stated;
  }
  double longest = 0.0;
  const Json* streams = json_text::member(payload, "streams");
  if (streams != nullptr && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (stream.is_object()) {
        longest = std::max(longest, positive(stream));
      }
    }
  }
  return longest;
}

// Checks for empty output, then invalid JSON, then a root that is no object, each with its own
// message. probe_media_payload depends on a throw here to decide on its second run.
Json decode_ffprobe_json(const CapturedCommand& result, RaiseError raise, std::string_view stage) {
  const std::string stage_text(stage);
  const std::string stderr_text = sanitize_process_detail(result.standard_error);
  // Counts the bytes of the decoded text, after the byte-order mark was dropped and bad bytes were
  // replaced.
  const std::string output_bytes = std::to_string(result.standard_output.size());
  std::string executable = "未知";
  // A command whose first argument is empty is shown as its whole list, and an empty list as "未知".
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
  // A bare array or number is valid JSON as well, but callers look up members by name and need an
  // object.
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
  // Skipping the store costs no more than another ffprobe run later.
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
    // Taken out, not copied: if `move` throws, the entry is gone and the next probe of `from` runs
    // ffprobe again.
    payload = ffprobe_cache().take(*key);
  }
  move();
  // A file that was not cached carries nothing over. An older entry for `to` then stays, and its
  // size and time are checked on the next lookup.
  if (payload) {
    cache_ffprobe_payload(to, *payload);
  }
}

std::string sanitize_process_detail(std::string_view input, std::size_t maximum_length) {
  std::string detail = text::collapse_whitespace(text::sanitize_utf8(input));
  if (detail.empty()) {
    return std::string(kNoDetail);
  }
  // Masking comes before the cut, because a cut could leave part of a secret that no pattern
  // recognises any more.
  detail = apply_mask_rules(detail);
  // A maximum of 0 counts as 1, which keeps `limit - 1` from wrapping around. With 600, a text of
  // 700 characters becomes 599 characters and the "…".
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
