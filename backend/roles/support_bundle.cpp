#include "roles/support_bundle.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <deque>
#include <vector>

#include "base/errors.hpp"
#include "base/known_secrets.hpp"
#include "base/release_check.hpp"
#include "base/sensitive_text.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/storage.hpp"
#include "clips/quality_regression.hpp"
#include "config/account_session.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "roles/installation_secrets.hpp"
#include "roles/task_queue.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/random.hpp"
#include "vosketra/platform/system_info.hpp"

namespace vosketra::support_bundle {
namespace {

namespace fs = std::filesystem;
using support_sanitizer::sanitize;
using support_sanitizer::sanitize_text;

constexpr int kDeflateLevel = 6;
constexpr std::size_t kRecentTasks = 100;
// Lines read before the kept ones, where a key block that ends among them begins.
constexpr std::size_t kSpanningLines = 200;
constexpr std::string_view kRecordingsPlaceholder = "[本机录制目录]";
constexpr std::array<std::string_view, 4> kLogNames = {"vosket.log", "service.log", "pipeline.log",
                                                       "local-api.log"};

// A log rotates at 5 MiB by default, so one the product wrote is read whole; a larger file in a
// log's place is read from this far before its end.
constexpr std::size_t kLogReadBytes = 8U << 20U;

// The end of a log as lines begin in it: a read that did not start at the file's start drops
// the line it cut. Nothing when it is no regular file or cannot be read.
std::optional<std::string> read_log_end(const fs::path& path) {
  auto tail = platform::read_file_tail(path, kLogReadBytes);
  if (!tail) {
    return std::nullopt;
  }
  if (!tail->from_start) {
    const std::size_t line_end = tail->bytes.find_first_of("\r\n");
    tail->bytes.erase(0, line_end == std::string::npos ? tail->bytes.size() : line_end + 1);
  }
  return std::move(tail->bytes);
}

// Lines as a text splits them: "\n", "\r\n" and a lone "\r" end a line; no empty last line.
std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char ch = content[i];
    if (ch == '\n' || ch == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      if (ch == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
        ++i;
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

// Where the last `count` lines of `content` start (line breaks as split_lines reads them).
std::size_t start_of_last_lines(std::string_view content, std::size_t count) {
  std::size_t at = content.size();
  if (at > 0 && content[at - 1] == '\n') {
    --at;
  }
  if (at > 0 && content[at - 1] == '\r') {
    --at;
  }
  for (std::size_t seen = 0; at > 0; --at) {
    const char ch = content[at - 1];
    if (ch != '\n' && ch != '\r') {
      continue;
    }
    if (++seen == count) {
      return at;
    }
    if (ch == '\n' && at > 1 && content[at - 2] == '\r') {
      --at;  // "\r\n" ends one line
    }
  }
  return 0;
}

Json system_facts() {
  Json system = Json::object();
  if (const auto release = platform::operating_system_release()) {
    system["platform"] = release->name + "-" + release->release + "-" + release->version;
    system["machine"] = release->machine;
  } else {
    system["platform"] = "";
    system["machine"] = "";
  }
  system["runtime_version"] =
      std::string("C++ ") + std::to_string(__cplusplus) + ", GCC " + __VERSION__;
  return system;
}

Json task_facts(const Json& config) {
  Json tasks = Json::object();
  try {
    task_queue::TaskStore store(task_queue::task_database_path(config));
    tasks["summary"] = store.summary();
    Json recent = Json::array();
    for (auto& row : store.recent(kRecentTasks)) {
      recent.push_back(std::move(row));
    }
    tasks["recent"] = std::move(recent);
  } catch (const std::exception& error) {
    // A damaged task database is exactly what support may need to hear about.
    tasks["summary"] = Json{{"error", text::sanitize_utf8(error.what())}};
    tasks["recent"] = Json::array();
  }
  return sanitize(tasks, "tasks");
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
  return time_text::format_local(now, "%Y%m%d-%H%M%S");
}

// One ZIP under construction: entries are kept in memory until the archive is closed, which
// is when libzip reads them.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (archive_ == nullptr) {
      zip_error_t details;
      zip_error_init_with_code(&details, error);
      const std::string message = zip_error_strerror(&details);
      zip_error_fini(&details);
      throw SupportBundleError("无法创建诊断包：" + message);
    }
  }
  ~ZipWriter() {
    if (archive_ != nullptr) {
      zip_discard(archive_);
    }
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add(const std::string& name, std::string content) {
    const std::string& stored = contents_.emplace_back(std::move(content));
    zip_source_t* source = zip_source_buffer(archive_, stored.data(), stored.size(), 0);
    if (source == nullptr) {
      fail();
    }
    const zip_int64_t index =
        zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      fail();
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_mtime(archive_, entry, std::time(nullptr), 0) != 0) {
      fail();
    }
  }

  // Writes the archive; throws when it cannot be written whole.
  void close() {
    if (zip_close(archive_) != 0) {
      fail();
    }
    archive_ = nullptr;
  }

 private:
  [[noreturn]] void fail() {
    const zip_error_t* error = zip_get_error(archive_);
    if (zip_error_system_type(error) == ZIP_ET_SYS &&
        is_disk_full_errno(zip_error_code_system(error))) {
      throw DiskFullError(std::string(kDiskFullMessage));
    }
    throw SupportBundleError(std::string("无法写入诊断包：") + zip_strerror(archive_));
  }

  zip_t* archive_ = nullptr;
  std::deque<std::string> contents_;  // stable addresses for the buffer sources
};

// The temporary ZIP is removed unless it was renamed into place.
struct TemporaryFile {
  fs::path path;
  bool kept = false;
  ~TemporaryFile() {
    if (!kept) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

}  // namespace

std::string recent_log(const fs::path& path, std::size_t max_lines) {
  const auto content = read_log_end(path);
  if (!content) {
    return {};
  }
  // A key block, or a value on the line after its name, spans lines that alone look like
  // nothing: it is hidden while the text is whole, over the kept lines and some before them.
  const std::string valid = text::sanitize_utf8(*content);
  const std::string_view kept =
      std::string_view(valid).substr(start_of_last_lines(valid, max_lines + kSpanningLines));
  const auto lines = split_lines(sensitive_text::hide_spanning_secrets(kept));
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) {
      joined.push_back('\n');
    }
    joined += sanitize_text(lines[i]);
  }
  return joined;
}

Json runtime_json_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->path().extension() == ".json" && it->is_regular_file(kind_error)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  Json runtime = Json::object();
  for (const auto& path : files) {
    const auto content = json_text::read_text_file(path, kMaxRuntimeFileBytes);
    if (!content || text::sanitize_utf8(*content) != *content) {
      continue;
    }
    try {
      runtime[path.filename().string()] = json_text::parse(*content);
    } catch (const std::exception&) {
    }
  }
  return sanitize(runtime);
}

fs::path create_support_bundle(const Json& given_config,
                               const std::optional<fs::path>& destination_directory,
                               const Json& diagnostic_context) {
  const Json config =
      given_config.is_object() && !given_config.empty() ? given_config : config::load_config();
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const auto now = std::chrono::system_clock::now();
  const std::string generated_at = time_text::local_iso(now);
  const fs::path folder = destination_directory ? utils::resolve_path(*destination_directory)
                                                : paths.outputs / kBundleFolderName;
  fs::create_directories(folder);
  const fs::path target = folder / ("Vosketra-诊断包-" + local_stamp(now) + ".zip");

  Json summary = Json::object();
  summary["schema_version"] = 1;
  summary["generated_at"] = generated_at;
  summary["privacy"] = kPrivacyNotice;
  summary["app"] = sanitize(json_text::object_or_empty(config, "app"), "app");
  summary["system"] = system_facts();
  summary["environment"] = sanitize(utils::check_environment(), "environment");
  summary["account_identity"] =
      sanitize(account_session::session_identity_diagnostic(), "account_identity");
  summary["disk"] = sanitize(storage::disk_status(config), "disk");
  summary["tasks"] = task_facts(config);
  summary["trigger"] =
      sanitize(diagnostic_context.is_object() ? diagnostic_context : Json::object(), "trigger");

  Json quality = quality_regression::build_quality_regression_report(paths.recordings, config);
  quality["recordings"] = kRecordingsPlaceholder;

  TemporaryFile temporary{
      folder / ("." + target.filename().string() + "." + platform::random_hex(8) + ".partial")};
  {
    ZipWriter zip(temporary.path);
    installation_secrets::remember_installation_secrets(paths.runtime, config);
    const auto add = [&](const std::string& name, const std::string& content) {
      zip.add(name, known_secrets::hide(content));
    };
    add("summary.json", json_text::dump_pretty(summary));
    add("config.sanitized.json", json_text::dump_pretty(sanitize(config)));
    add("runtime.json", json_text::dump_pretty(runtime_json_files(paths.account_runtime)));
    add("release-check.json",
        json_text::dump_pretty(sanitize(release_check::release_report(paths.root))));
    add("quality-regression.json", json_text::dump_pretty(sanitize(quality)));
    for (const auto name : kLogNames) {
      const std::string tail = recent_log(paths.logs / name);
      if (!tail.empty()) {
        add("logs/" + std::string(name), tail);
      }
    }
    zip.close();
  }
  fs::rename(temporary.path, target);
  temporary.kept = true;
  return target;
}

}  // namespace vosketra::support_bundle
