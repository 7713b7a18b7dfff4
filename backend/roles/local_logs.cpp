#include "roles/local_logs.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sensitive_text.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::local_logs {

const std::vector<std::string_view> kMonitorKeywords = {
    "直播", "开播",   "未开播",         "录制",     "网页中发现",
    "画质", "直播流", "直播源检测受限", "探测成功", "磁盘"};
const std::vector<std::string_view> kProcessingKeywords = {
    "分段",   "队列", "Whisper", "云端ASR", "火山引擎", "转写", "字幕", "DeepSeek",
    "大模型", "分析", "切片",    "渲染",    "质检",     "成片", "产品", "清理"};

namespace {

// Lines read before a shown window, for a secret whose name stands there and value in the window.
constexpr std::size_t kSpanningContextLines = 200;

std::vector<std::string> split_lines(const std::string& text_value) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t index = 0; index < text_value.size(); ++index) {
    const char ch = text_value[index];
    if (ch == '\n' || ch == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      if (ch == '\r' && index + 1 < text_value.size() && text_value[index + 1] == '\n') {
        ++index;
      }
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) {
    lines.push_back(std::move(current));
  }
  return lines;
}

std::vector<std::string> last_lines(std::vector<std::string> lines, std::size_t max_lines) {
  const std::size_t keep = std::max<std::size_t>(1, max_lines);
  if (lines.size() > keep) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return lines;
}

}  // namespace

std::vector<std::string> read_log_tail(const std::filesystem::path& log_path, std::size_t max_lines,
                                       std::size_t max_bytes) {
  const auto tail = platform::read_file_tail(log_path, std::max(kMinimumBytes, max_bytes));
  if (!tail) {
    return {};
  }
  std::vector<std::string> lines = split_lines(text::sanitize_utf8(tail->bytes));
  if (!tail->from_start && !lines.empty()) {
    lines.erase(lines.begin());
  }
  return last_lines(std::move(lines), max_lines);
}

namespace {

// The lines with every secret that runs over lines hidden while they are still together: a value
// on the line after its name, a key block's body. Judged one by one, those lines hold nothing.
std::vector<std::string> with_spanning_secrets_hidden(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    joined += line;
    joined.push_back('\n');
  }
  return split_lines(sensitive_text::hide_spanning_secrets(joined));
}

std::vector<std::string> filtered_lines(std::vector<std::string> lines,
                                        const std::vector<std::string_view>& keywords,
                                        std::size_t max_lines) {
  std::vector<std::string> matching;
  for (auto& line : lines) {
    const bool wanted = std::any_of(keywords.begin(), keywords.end(), [&](std::string_view word) {
      return line.find(word) != std::string::npos;
    });
    if (wanted) {
      matching.push_back(std::move(line));
    }
  }
  return last_lines(std::move(matching), max_lines);
}

}  // namespace

std::vector<std::string> filtered_log_tail(const std::filesystem::path& log_path,
                                           const std::vector<std::string_view>& keywords,
                                           std::size_t max_lines) {
  return filtered_lines(read_log_tail(log_path, kFilteredWindowLines), keywords, max_lines);
}

namespace {

// The rewritten tail of one log for one keyword set, kept while the file is the same file of
// the same size and time: the status polls beside one another read the tail one poll rewrote.
struct CachedTail {
  std::mutex busy;  // held while the tail is rewritten, so a poll beside it waits and reuses
  std::optional<platform::FileFacts> facts;
  std::vector<std::string> lines;
};

std::shared_ptr<CachedTail> cached_tail(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<CachedTail>> tails;
  const std::lock_guard lock(guard);
  auto& tail = tails[key];
  if (!tail) {
    tail = std::make_shared<CachedTail>();
  }
  return tail;
}

bool same_file(const std::optional<platform::FileFacts>& a,
               const std::optional<platform::FileFacts>& b) {
  return a && b && a->id == b->id && a->size == b->size &&
         a->modified_nanoseconds == b->modified_nanoseconds;
}

// The tail for `key`, rewritten by `read` only when the file changed since the last rewriting.
template <typename Read>
std::vector<std::string> cached_rewriting(const std::filesystem::path& log_path,
                                          const std::string& key, Read read) {
  const std::shared_ptr<CachedTail> tail = cached_tail(key);
  const std::lock_guard lock(tail->busy);
  const std::optional<platform::FileFacts> facts = platform::file_facts(log_path);
  if (!same_file(facts, tail->facts)) {
    // Facts taken before the read: a line appended meanwhile makes the next poll read again.
    tail->lines = read();
    tail->facts = facts;
  }
  return tail->lines;
}

}  // namespace

std::vector<std::string> consumer_log_tail(const std::filesystem::path& log_path,
                                           const std::vector<std::string_view>& keywords,
                                           std::size_t max_lines) {
  std::string key = log_path.string() + '\n' + std::to_string(max_lines);
  for (const std::string_view word : keywords) {
    key += '\n' + std::string(word);
  }
  return cached_rewriting(log_path, key, [&] {
    std::vector<std::string> lines =
        filtered_lines(with_spanning_secrets_hidden(read_log_tail(log_path, kFilteredWindowLines)),
                       keywords, max_lines);
    for (auto& line : lines) {
      line = consumer_diagnostics::sanitize_consumer_tail_line(line);
    }
    return lines;
  });
}

std::vector<std::string> secret_free_log_tail(const std::filesystem::path& log_path) {
  // A key no keyword list can make: the raw tail's rewriting is cached apart from the filtered.
  return cached_rewriting(log_path, log_path.string() + "\n\n", [&] {
    // The lines before the shown ones may name a secret whose value the first shown line holds.
    std::vector<std::string> lines = with_spanning_secrets_hidden(
        read_log_tail(log_path, kDefaultMaxLines + kSpanningContextLines));
    lines = last_lines(std::move(lines), kDefaultMaxLines);
    for (auto& line : lines) {
      line = support_sanitizer::sanitize_outside_text(line);
    }
    return lines;
  });
}

}  // namespace vosketra::local_logs
