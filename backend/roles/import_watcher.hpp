// The manual import watcher: video files dropped into the import folder or the recordings
// folder become a "手动导入" session with one segment, handed to the processing queue.
// One thread scans and imports; the counters are read by the heartbeat without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::import_watcher {

VOSKETRA_DECLARE_ERROR(ManualImportError, ::vosketra::Error);

inline constexpr std::string_view kThreadName = "vosket-manual-import";
inline constexpr std::string_view kImportAnchorName = "手动导入";
inline constexpr std::string_view kImportRoomId = "manual-import";
inline constexpr std::string_view SUPPORTED_MEDIA_EXTENSIONS[] = {".ts",  ".flv", ".m4v", ".mkv",
                                                                  ".mov", ".mp4", ".webm"};

// Segment file and session folder in; true when the queue accepted it.
using HandOver =
    std::function<bool(const std::filesystem::path& segment, const std::filesystem::path& session)>;

// Puts an imported file back after a failed import: moves `target` back to `source` when
// the source had been moved (never over an existing file), and removes the session folder
// only when nothing of the recording is left in it. A failed move-back keeps the folder and
// logs the failure, so the only copy of the recording survives. Never throws.
void roll_back_import(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::filesystem::path& session_dir, bool source_moved,
                      const logging::Logger& logger);

class ManualImportWatcher {
 public:
  ManualImportWatcher(Json config, logging::Logger logger, HandOver hand_over,
                      const platform::Clock& clock = platform::real_clock());
  // Stops the thread.
  ~ManualImportWatcher();
  ManualImportWatcher(const ManualImportWatcher&) = delete;
  ManualImportWatcher& operator=(const ManualImportWatcher&) = delete;

  // Creates the import folder and starts the thread unless it runs.
  void start();
  // Asks the thread to end and waits for it (it ends at its next pause at the latest).
  void stop();

  // One scan; the number of files imported. `now` drives the stability clock (monotonic
  // time of the clock when absent).
  int scan_once(std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);

  // Imports one file into a new session; returns (segment, session). Throws
  // ManualImportError; a failed import leaves the source where it was.
  std::pair<std::filesystem::path, std::filesystem::path> import_file(
      const std::filesystem::path& source);

  Json health_snapshot() const;

  const std::filesystem::path& import_folder() const { return import_folder_; }

 private:
  struct Observed {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::chrono::steady_clock::time_point stable_since;
  };

  void run();

  Json config_;
  logging::Logger logger_;
  HandOver hand_over_;
  const platform::Clock& clock_;
  std::filesystem::path import_folder_;
  std::filesystem::path recordings_folder_;
  std::chrono::milliseconds poll_interval_;
  std::chrono::milliseconds stable_time_;
  double minimum_seconds_;

  std::map<std::string, Observed> observed_;
  std::map<std::string, std::chrono::steady_clock::time_point> retry_at_;
  std::atomic<std::size_t> observed_count_{0};
  std::atomic<int> imported_count_{0};
  std::atomic<int> failed_count_{0};
  mutable std::mutex marks_mutex_;
  std::string last_scan_at_;
  std::string last_import_at_;
  std::string last_error_;

  mutable std::mutex lifecycle_mutex_;
  std::condition_variable stop_changed_;
  bool stop_requested_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace vosketra::import_watcher
