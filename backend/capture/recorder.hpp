// The stream recorder: one live session of one room recorded by FFmpeg with stream copy into
// fixed-length segments, the session record session.json kept up to date, finished segments
// handed over, better-stream rechecks, and graceful stops. A StreamRecorder and record_stream
// run entirely on the calling thread (FFmpeg's messages are read by one helper thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "capture/segment_check.hpp"
#include "config/session_layout.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::platform {
class ChildProcess;
class StopSignals;
}  // namespace vosketra::platform

namespace vosketra::recorder {

VOSKETRA_DECLARE_ERROR(RecorderError, ::vosketra::Error);

// The session record could not be written (a full disk). The recording was ended and its
// final record kept in memory: write it with write_session_record once the disk allows.
class SessionRecordError : public RecorderError {
 public:
  // `record` is the final record, or null when there is none to write (no session yet).
  SessionRecordError(const std::string& message, std::filesystem::path session_dir, Json record);
  const char* type_name() const noexcept override { return "SessionRecordError"; }
  const std::filesystem::path& session_dir() const { return *session_dir_; }
  const Json& record() const { return *record_; }

 private:
  // Shared, so copying the exception never throws.
  std::shared_ptr<const std::filesystem::path> session_dir_;
  std::shared_ptr<const Json> record_;
};

using session_layout::kSegmentPattern;
using session_layout::kSegmentsFolderName;
using session_layout::kSessionFileName;
inline constexpr std::string_view kLoggerName = "vosket.recorder";
using session_layout::kProductOverrideKey;

// Session statuses written by this module.
inline constexpr std::string_view kStatusCreated = "created";
inline constexpr std::string_view kStatusRecording = "recording";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
inline constexpr std::string_view kStatusFailed = "failed";

// Stop reasons.
inline constexpr std::string_view kStopHigherQuality = "higher_quality_stream_available";
inline constexpr std::string_view kStopDiskCritical = "disk_critical";
inline constexpr std::string_view kStopInstallerUpdate = "installer_update";
inline constexpr std::string_view kStopUnexpectedError = "unexpected_error";
inline constexpr std::string_view kStopRequested = "requested";

// What a stop does when FFmpeg has not finished within its graceful time.
enum class StopForce {
  allowed,  // terminate it, then kill it
  never,    // withdraw the stop; the caller asks again later
};

struct StopOptions {
  std::chrono::milliseconds graceful_timeout = std::chrono::seconds(15);
  StopForce force = StopForce::allowed;
};

struct SessionDirectory {
  std::string session_id;
  std::filesystem::path session_dir;
  std::filesystem::path segments_dir;
};

// Creates recordings/<safe anchor>/<YYYY-MM-DD>/<id> exclusively, with its `segments`
// folder; the id is the local start time to the microsecond, then "_001".."_999" when taken.
// Throws RecorderError "无法创建唯一录制会话目录" when every name exists; file errors of the
// parents reach the caller.
SessionDirectory create_unique_session_directory(
    const std::filesystem::path& recordings_root, std::string_view anchor_name,
    std::optional<std::chrono::system_clock::time_point> start = std::nullopt);

// FFmpeg's argument list (program first) copying the stream's first video and audio track
// into segments. Throws RecorderError "max_duration_seconds 必须大于 0" for a maximum <= 0.
std::vector<std::string> build_ffmpeg_command(
    const std::string& url, const std::filesystem::path& output_pattern,
    std::int64_t segment_seconds, std::optional<std::int64_t> max_duration_seconds = std::nullopt);

// The segment entries {name, relative_path, size_bytes, modified_time} of the folder's
// segment_*.mkv files, sorted by name; files that vanish meanwhile are left out.
Json scan_segments(const std::filesystem::path& segments_dir,
                   const std::filesystem::path& session_dir);

// The file's duration as ffprobe measures it (from its packets when the container states
// none); 0.0 when it holds no media or ffprobe gives no answer. Never throws.
double segment_duration_seconds(const std::filesystem::path& segment);

// A stop with this reason ends the monitor that recorded: a signal, or a cooperative stop
// (installer update, desktop pause or restart).
bool stop_reason_ends_monitor(const std::optional<std::string>& stop_reason);

// Writes `record` as the session's session.json: the segment entries rescanned into it and a
// product confirmation that landed meanwhile carried over, under the session lock. Throws
// SessionRecordError (record null) when it cannot be written.
void write_session_record(const std::filesystem::path& session_dir, Json& record);

// The address before its first "?".
std::string mask_stream_url(std::string_view url);
// The stream record's public fields, `masked_url` in place of the address.
Json public_stream_info(const Json& stream);
// The command with the full address replaced by its masked form, for display.
std::vector<std::string> sanitized_command(const std::vector<std::string>& command,
                                           std::string_view url);

struct RecordResult {
  std::string status;
  std::string session_id;
  std::filesystem::path session_dir;
  std::filesystem::path metadata_path;
  Json segments = Json::array();
  std::optional<int> ffmpeg_return_code;
  std::optional<std::string> stop_reason;
  double elapsed_seconds = 0.0;
  // The segment files (resolved) handed to the segment callback or set aside (no media, too
  // short); a stop that ends the monitor leaves the others.
  std::set<std::filesystem::path> handled_segments;
};

// Called once per finished segment with (segment file, session folder), only for a file that
// holds media up to the processing line (never for the headers FFmpeg writes before a stream's
// first frame arrives). A file ffprobe gives no answer for waits until it answers. An
// exception is logged and the same segment is offered again at the next poll.
using SegmentCallback =
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
// Asked at every poll and while a finished segment is probed (a yes ends the probe); true asks
// for a cooperative stop (never forced).
using StopCallback = std::function<bool()>;
// What a recording tells its caller as it goes, each on the recording thread; any may be empty.
struct RecordingEvents {
  // Once, when FFmpeg has begun writing the session's first segment: from then on the room is
  // being recorded.
  std::function<void()> writing;
  // Once, as soon as FFmpeg has ended and the session's record says how (`completed`,
  // `stopped`, `interrupted` or `failed`), before the last segments are probed and handed over:
  // from then on nothing records the room.
  std::function<void(std::string_view status)> ended;
  // Why the caller asked for its cooperative stop, for the log ("监控已暂停"); the stop reason is
  // logged when it is empty or says nothing.
  std::function<std::string()> stop_words;
};

// Hands the finished segments of a closed session that `handled` does not hold to
// `on_segment`, in name order, with the recorder's checks (empty files, files without media
// and segments below recording.minimum_process_segment_seconds are kept but not handed over;
// one ffprobe gives no answer for is left to the owner's recovery scan). For the segments a
// stop that ends the monitor left: the owner hands them over once its room is given up. A yes of
// `stop_requested` ends the probe under way and the round. Returns the segments handed over; a
// failing file is logged and passed over.
std::vector<std::filesystem::path> hand_over_session_segments(
    const std::filesystem::path& session_dir, const Json& config, const logging::Logger& logger,
    const SegmentCallback& on_segment, std::set<std::filesystem::path> handled,
    const std::function<bool()>& stop_requested = nullptr);

class StreamRecorder {
 public:
  // Creates the session folder and writes the first record (status `created`). Throws
  // RecorderError when no folder name is free, SessionRecordError (record null, the empty
  // folder removed) when the record cannot be written; other file errors reach the caller.
  // Every time the recorder reads, polls and waits for goes through `clock` and `sleeper`,
  // which must outlive it.
  StreamRecorder(Json stream, Json config, logging::Logger logger,
                 std::optional<std::int64_t> max_duration_seconds = std::nullopt,
                 SegmentCallback on_segment = nullptr, StopCallback should_stop = nullptr,
                 platform::Clock& clock = platform::real_clock(),
                 platform::Sleeper& sleeper = platform::real_sleeper());
  ~StreamRecorder();
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  // Records until FFmpeg ends and returns the result. Throws RecorderError for a refused
  // stream, a missing FFmpeg and a `failed` session; any other error is passed on after the
  // session was finalised as `failed`. A record that cannot be written ends the recording
  // (FFmpeg stopped) with SessionRecordError carrying the final `failed` record. Call once.
  RecordResult run();

  // Asks FFmpeg to finish ("q" on its input) and waits up to the graceful time-out; when
  // force is allowed it is then terminated and killed, else the stop is withdrawn and false
  // returned. True once FFmpeg has ended (or never ran).
  bool stop(std::string_view reason = kStopRequested, StopOptions options = {});

  const std::filesystem::path& session_dir() const { return directory_.session_dir; }

 private:
  void write_metadata();
  void finalize_metadata(std::string_view status, const std::optional<std::string>& error);
  void end_failed(const std::exception& error);
  [[noreturn]] void refuse(const std::string& record_error, const std::string& raised_error);
  // Which segments are finished: all once FFmpeg has ended, else all but the newest, which
  // FFmpeg may still be writing.
  enum class Newest { still_written, finished };
  std::vector<std::filesystem::path> notify_ready_segments(Newest newest);
  void hand_over_last_segments();
  // A signal came or the caller asks for a stop; a probe under way is ended on it.
  bool stop_asked();
  void check_for_better_stream();
  void poll_until_ffmpeg_ends();
  // True once FFmpeg has ended, false when `timeout` passed first.
  bool wait_for_ffmpeg(std::chrono::milliseconds timeout);
  bool stop_for_signal();
  // Tells events_.writing once the first segment file exists.
  void note_writing();
  void start_message_reader();
  void join_message_reader();
  RecordResult result() const;

  friend RecordResult record_stream(const Json& stream, const Json& config,
                                    const logging::Logger& logger,
                                    std::optional<std::int64_t> max_duration_seconds,
                                    SegmentCallback on_segment, StopCallback should_stop,
                                    platform::Clock& clock, platform::Sleeper& sleeper,
                                    std::atomic<bool>* signalled, RecordingEvents events);

  Json stream_;
  Json config_;
  logging::Logger logger_;
  std::optional<std::int64_t> max_duration_seconds_;
  SegmentCallback on_segment_;
  StopCallback should_stop_;
  platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  std::string anchor_name_;
  std::string room_id_;
  SessionDirectory directory_;
  Json metadata_;
  std::unique_ptr<platform::ChildProcess> ffmpeg_;
  std::thread message_reader_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  // The stop-signal owner of record_stream; none when the recorder runs on its own.
  platform::StopSignals* stop_signals_ = nullptr;
  bool stop_requested_ = false;
  bool quit_sent_ = false;
  std::optional<std::string> stop_reason_;
  std::set<std::filesystem::path> handled_;
  // Finished segments ffprobe gave no answer for, looked at again after a growing wait.
  segment_check::CheckRetries check_retries_{clock_};
  RecordingEvents events_;
  bool writing_seen_ = false;
};

struct StaleSessionClose {
  std::vector<std::filesystem::path> closed;
  // Records that could not be rewritten (a full disk): call again later.
  std::vector<std::filesystem::path> left_open;
};

// Closes the sessions of `room_id` (recordings/<anchor>/<date>/<session>) that a monitor which
// died while recording left at an active status: `interrupted` with its rescanned segments,
// or `failed` when it has none, with end times. Only the holder of that room's monitor lock
// may call it, while it records nothing. Unreadable records are skipped.
StaleSessionClose close_stale_sessions(const std::filesystem::path& recordings_root,
                                       std::string_view room_id, const logging::Logger& logger);

// The rooms of the sessions under `recordings_root` whose record says they are being recorded
// (starting, recording, reconnecting), whether or not anything records them. Unreadable
// records are skipped.
std::set<std::string> rooms_with_active_sessions(const std::filesystem::path& recordings_root);

// Records one session with SIGINT/SIGTERM turned into a graceful stop ("signal_sigint",
// "signal_sigterm") for the duration of the call; the previous handlers are put back. A
// signal that came while FFmpeg was not running is raised again for them once they are back.
// `signalled`, when given, is set the moment such a signal arrives, so a watching thread of
// the caller knows at once that the process is ending. `events` tell the caller when FFmpeg
// writes and when it has ended. Returns or throws as StreamRecorder::run; `clock` and `sleeper` as
// for StreamRecorder.
RecordResult record_stream(const Json& stream, const Json& config, const logging::Logger& logger,
                           std::optional<std::int64_t> max_duration_seconds = std::nullopt,
                           SegmentCallback on_segment = nullptr, StopCallback should_stop = nullptr,
                           platform::Clock& clock = platform::real_clock(),
                           platform::Sleeper& sleeper = platform::real_sleeper(),
                           std::atomic<bool>* signalled = nullptr, RecordingEvents events = {});

}  // namespace vosketra::recorder
