#include "base/consumer_diagnostics.hpp"

#include <unicode/unistr.h>

#include <array>
#include <utility>
#include <vector>

#include "base/file_error_words.hpp"
#include "base/sensitive_text.hpp"
#include "base/text.hpp"

namespace vosketra::consumer_diagnostics {
namespace {

constexpr std::string_view kStrategyMarker = "字幕策略：";
constexpr std::size_t kMaxErrorCharacters = 240;
constexpr std::size_t kRewrittenErrorCharacters = 2000;

// Supplier and engine names, replaced in this order (longer names before the ones they hold).
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kProductTerms = {{
    {"火山引擎", "云端字幕处理"},
    {"Volcengine", "云端字幕处理"},
    {"Whisper", "云端字幕处理"},
    {"云端ASR", "云端字幕处理"},
    {"DeepSeek", "云端分析"},
    {"豆包", "云端分析"},
    {"Doubao", "云端分析"},
    {"大模型", "云端分析"},
}};

constexpr std::string_view kWebAddress = R"(https?://[^\s\p{Z}]+)";
constexpr std::string_view kWindowsPath = R"((?:[a-z]:\\|\\\\)[^\r\n"']+)";
constexpr std::string_view kErrorLabel =
    R"(\((?:FileNotFoundError|OSError|RuntimeError|ValueError|ValidationError|Exception)\))";

// The rewriting of a log line, compiled once: the dashboard rewrites every line of its log
// tails on each status poll, and compiling these patterns (the secret ones build Unicode
// property sets) cost far more than applying them. Secrets are found by the same rules as in
// support bundles, a provider or a model named as well; a secret's name shows as a setting
// detail.
const sensitive_text::CompiledRules& log_line_rules() {
  static const sensitive_text::CompiledRules rules([] {
    std::vector<sensitive_text::TextRule> list;
    for (const auto& [term, replacement] : kProductTerms) {
      // The terms hold no pattern characters.
      list.push_back(
          {std::string(term), std::string(replacement), true, {text::to_lower_ascii(term)}});
    }
    for (auto& rule : sensitive_text::secret_rules(sensitive_text::SecretShown::kSettingDetail,
                                                   "provider|model")) {
      list.push_back(std::move(rule));
    }
    list.push_back({std::string(kWebAddress), "[云端地址已隐藏]", true, {"http"}});
    return list;
  }());
  return rules;
}

// What an error loses besides a log line's rewriting: local paths and error labels.
const sensitive_text::CompiledRules& error_rules() {
  static const sensitive_text::CompiledRules rules(std::array<sensitive_text::TextRule, 2>{{
      {std::string(kWindowsPath), "[本机路径已隐藏]", true},
      {std::string(kErrorLabel), "", true, {"("}},
  }});
  return rules;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_end_trim(char32_t code_point) {
  return text::is_space(code_point) || code_point == U';' || code_point == U'，' ||
         code_point == U'。' || code_point == U'|';
}

// Strips blanks, ";", "，", "。" and "|" from both ends.
std::string strip_end_punctuation(const std::string& input) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(input);
  int32_t begin = 0;
  int32_t end = unicode.length();
  while (begin < end && is_end_trim(static_cast<char32_t>(unicode.char32At(begin)))) {
    begin = unicode.moveIndex32(begin, 1);
  }
  while (end > begin) {
    const int32_t previous = unicode.moveIndex32(end, -1);
    if (!is_end_trim(static_cast<char32_t>(unicode.char32At(previous)))) {
      break;
    }
    end = previous;
  }
  std::string output;
  unicode.tempSubStringBetween(begin, end).toUTF8String(output);
  return output;
}

}  // namespace

std::string rewritable_start(std::string_view text, std::size_t max_code_points) {
  std::string start = text::cut(text, max_code_points);
  if (start.size() < text.size()) {
    const std::size_t blank = start.find_last_of(" \t\r\n");
    start.resize(blank == std::string::npos ? 0 : blank);
  }
  return start;
}

std::string sanitize_consumer_log_line(std::string_view line) {
  const std::string input = text::sanitize_utf8(line);
  if (const auto marker = input.find(kStrategyMarker); marker != std::string::npos) {
    return input.substr(0, marker) + std::string(kStrategyMarker) + "云端处理";
  }
  return sensitive_text::hide_home_folders(log_line_rules().apply(input).value_or("[已隐藏]"));
}

std::string sanitize_consumer_tail_line(std::string_view line) {
  // Only the start of a long line is shown, so only a bounded start is rewritten.
  return text::cut(sanitize_consumer_log_line(rewritable_start(line, kTailRewrittenCharacters)),
                   kTailShownCharacters);
}

std::string sanitize_consumer_error(std::string_view error) {
  const std::string trimmed = text::trim(text::sanitize_utf8(error));
  if (trimmed.empty()) {
    return std::string(kFallbackError);
  }
  const std::string folded = text::to_lower(trimmed);
  // A file-system error of ours names its step and folder below; the fixed words are for the
  // files a stage lost.
  const bool file_system_error = contains(folded, "filesystem error:");
  if (!file_system_error &&
      (contains(folded, "filenotfounderror") || contains(folded, "no such file or directory"))) {
    if (contains(folded, "subtitle") || contains(folded, "render_asset")) {
      return "成片渲染所需的临时字幕资源丢失，请点击重试";
    }
    return "处理所需的临时文件丢失，请点击重试";
  }
  if (contains(folded, "certificate") || contains(folded, "tls ca")) {
    return "安全网络组件不可用，请重新安装最新版客户端";
  }
  if (contains(folded, "request id") && contains(folded, "another audio")) {
    return "云端字幕请求状态冲突，系统重试时会创建新的处理请求";
  }
  // The message keeps 240 characters: a bounded start of a long error is all it needs.
  // The system's words and the paths it quotes say which folder and which step failed.
  std::string output = error_rules()
                           .apply(file_error_words::in_seller_words(sanitize_consumer_log_line(
                               rewritable_start(trimmed, kRewrittenErrorCharacters))))
                           .value_or("");
  output = strip_end_punctuation(text::collapse_whitespace(output));
  output = text::cut(output, kMaxErrorCharacters);
  if (output.empty()) {
    return std::string(kFallbackError);
  }
  return output;
}

}  // namespace vosketra::consumer_diagnostics
