// Whether a finished recording segment is fit for processing: its length measured by ffprobe
// (from its packets when the container states none, as after a writer was killed), judged
// against the processing line, and "not yet checked" while ffprobe gives no answer.
// check_segment is safe from any thread; a CheckRetries belongs to one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/json_text.hpp"
#include "capture/media_probe.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::segment_check {

enum class Verdict {
  ready,        // holds media and reaches the processing line
  too_short,    // holds media, but less than recording.minimum_process_segment_seconds
  no_media,     // ffprobe read the file and found no frame in it
  not_checked,  // ffprobe gave no answer (failing, timed out, ended): look again later
  stopped,      // the caller's stop ended the look
};

struct SegmentCheck {
  Verdict verdict = Verdict::not_checked;
  // Measured, for ready and too_short; else 0.
  double duration_seconds = 0;
  // For not_checked: why, one masked line for the log.
  std::string reason;
};

// recording.minimum_process_segment_seconds (15 when unset or unusable), at least 1.
double minimum_process_seconds(const Json& config);

// Measures `segment` and judges it against `minimum_seconds`. Blocks while ffprobe runs, within
// its time limits; a yes of `stop_requested` ends the look with Verdict::stopped. A tool that
// does not answer is never taken for a file without content. Never throws.
SegmentCheck check_segment(const std::filesystem::path& segment, double minimum_seconds,
                           const media_probe::StopQuestion& stop_requested = nullptr);

// The log line for a segment judged otherwise than ready: kept and not processed (no media,
// below `minimum_seconds`), or not yet checked (why, and that it is looked at again). Empty for
// ready and stopped.
std::string verdict_text(const std::filesystem::path& segment, const SegmentCheck& check,
                         double minimum_seconds);

// When to look again at segments that were not checked: 5 s after the first failed look,
// doubling up to 30 s, so a tool that stays broken costs one run per file every 30 s.
class CheckRetries {
 public:
  explicit CheckRetries(const platform::Clock& clock = platform::real_clock());

  // Whether `segment` may be looked at now: never failed, or its wait has passed.
  bool due(const std::filesystem::path& segment) const;
  // Notes a look that got no answer; returns the wait before the next one.
  std::chrono::seconds failed(const std::filesystem::path& segment);
  // The segment got its answer: it is forgotten.
  void answered(const std::filesystem::path& segment);

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point next;
  };
  const platform::Clock& clock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vosketra::segment_check
