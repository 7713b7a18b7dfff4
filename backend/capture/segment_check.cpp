/*
 * Decides whether a recorded segment may go on to processing, and paces repeated looks at segments
 * that could not be measured. check_segment turns the probe's payload, or the exception raised
 * instead, into a verdict, and verdict_text words that verdict for the log. The failure counts
 * live in CheckRetries, which check_segment does not touch, so a caller asks due before a look and
 * reports failed or answered after it.
 */
#include "capture/segment_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numbers.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::segment_check {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultMinimumSeconds = 15.0;
constexpr std::chrono::seconds kFirstRetry{5};
constexpr std::chrono::seconds kLongestRetry{30};
constexpr std::size_t kReasonCharacters = 240;

VOSKETRA_DECLARE_ERROR(ProbeUnanswered, ::vosketra::Error);
VOSKETRA_DECLARE_ERROR(UnreadableSegment, ::vosketra::Error);

}  // namespace

double minimum_process_seconds(const Json& config) {
  const Json* value = json_text::member(json_text::object_or_empty(config, "recording"),
                                        "minimum_process_segment_seconds");
  // A boolean is turned away before the conversion, so `true` gives the default 15 and does not
  // count as a number.
  const std::optional<double> seconds =
      value != nullptr && !value->is_boolean() ? numbers::to_float(*value) : std::nullopt;
  return std::max(1.0, seconds.value_or(kDefaultMinimumSeconds));
}

SegmentCheck check_segment(const fs::path& segment, double minimum_seconds,
                           const media_probe::StopQuestion& stop_requested) {
  SegmentCheck check;
  try {
    // The two callbacks give a missing answer and an unreadable file different exception types.
    // Only UnreadableSegment leads to no_media; other exceptions, also from
    // payload_duration_seconds, end as not_checked or stopped.
    const Json payload =
        media_probe::probe_media_payload(segment, &media_probe::raise_as<ProbeUnanswered>,
                                         stop_requested, &media_probe::raise_as<UnreadableSegment>);
    check.duration_seconds = media_probe::payload_duration_seconds(payload);
  } catch (const UnreadableSegment&) {
    check.verdict = Verdict::no_media;
    return check;
  } catch (const std::exception& error) {
    check.verdict = stop_requested && stop_requested() ? Verdict::stopped : Verdict::not_checked;
    check.reason = media_probe::sanitize_process_detail(error, kReasonCharacters);
    return check;
  }
  // A recording stopped before its first frame leaves the container's headers alone.
  if (!(check.duration_seconds > 0)) {
    // The negated comparison also catches a NaN duration, which would pass both `<= 0` and the
    // minimum test unnoticed.
    check.verdict = Verdict::no_media;
  } else if (check.duration_seconds < minimum_seconds) {
    check.verdict = Verdict::too_short;
  } else {
    check.verdict = Verdict::ready;
  }
  return check;
}

std::string verdict_text(const fs::path& segment, const SegmentCheck& check,
                         double minimum_seconds) {
  const std::string name = segment.filename().string();
  switch (check.verdict) {
    case Verdict::not_checked:
      return "录制分段暂时无法检测时长（" + check.reason +
             "），文件已保留，检测成功前不提交处理，稍后自动重试：" + name;
    case Verdict::no_media:
      return "录制分段没有可识别的音视频内容，保留文件但不提交处理：" + name;
    case Verdict::too_short:
      return fmt::format("录制分段只有{:.2f}秒，低于处理安全线{:.2f}秒，保留文件但不生成切片：{}",
                         check.duration_seconds, minimum_seconds, name);
    case Verdict::ready:
    case Verdict::stopped:
      break;
  }
  return {};
}

CheckRetries::CheckRetries(const platform::Clock& clock) : clock_(clock) {}

bool CheckRetries::due(const fs::path& segment) const {
  // The key is the path's text as passed in, so two spellings of one file have separate waits.
  const auto found = entries_.find(segment.string());
  return found == entries_.end() || clock_.monotonic() >= found->second.next;
}

std::chrono::seconds CheckRetries::failed(const fs::path& segment) {
  Entry& entry = entries_[segment.string()];
  // The count before this failure sets the wait: 0, 1, 2 and 3 earlier failures give 5, 10, 20 and
  // 30 s, the last cut down from 40. Capping the exponent at 8 keeps the shift in range however
  // long the failures go on.
  const int doublings = std::min(entry.failures, 8);
  const auto wait = std::min(kLongestRetry, kFirstRetry * (1 << doublings));
  ++entry.failures;
  entry.next = clock_.monotonic() + wait;
  return wait;
}

void CheckRetries::answered(const fs::path& segment) { entries_.erase(segment.string()); }

}  // namespace vosketra::segment_check
