/*
 * Flattens a loosely typed heartbeat into one record with a status, a label, a tone and the
 * figures of the selected stream. The small readers at the top give a neutral value for a missing
 * or wrongly typed field, so a snapshot can be built even from an empty object. Whether a live
 * source was verified is settled early: it takes first place in the choice of label and decides if
 * the selected figures are passed on or blanked.
 */
#include "capture/source_status.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/numbers.hpp"
#include "capture/douyin.hpp"

namespace vosketra::source_status {
namespace {

std::string text_of(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) {
    return object[key].get<std::string>();
  }
  return {};
}

std::int64_t count_of(const Json& object, const char* key) {
  // The key must be known to exist before the subscript, because reading a missing key of a const
  // object is undefined.
  if (!object.is_object() || !object.contains(key) || object[key].is_boolean()) {
    return 0;
  }
  return std::max<std::int64_t>(0, douyin::parse_integer(object[key]));
}

double rate_of(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_boolean()) {
    return 0.0;
  }
  const Json& value = object[key];
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string item = value.get<std::string>();
      // `used` marks where the number ended, so "25 " is read as 25 while "25fps" becomes 0. Text
      // without a leading number makes stod throw, which gives 0 too.
      number = std::stod(item, &used);
      if (item.find_first_not_of(" \t", used) != std::string::npos) {
        number = 0.0;
      }
    } catch (const std::exception&) {
      number = 0.0;
    }
  }
  // std::stod accepts texts such as "nan" and "inf", so the finite test is needed even after a
  // clean parse.
  if (!std::isfinite(number) || number < 0) {
    return 0.0;
  }
  return numbers::round_decimals(number, 3);
}

bool flag_of(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() &&
         object[key].get<bool>();
}

}  // namespace

Json source_detection_snapshot(const Json& heartbeat) {
  const Json record = heartbeat.is_object() ? heartbeat : Json::object();
  const Json details = record.contains("details") && record["details"].is_object()
                           ? record["details"]
                           : Json::object();
  std::string runtime_state = text_of(record, "state");
  if (runtime_state.empty()) {
    runtime_state = "starting";
  }
  std::string status = text_of(details, "source_status");
  if (status.empty()) {
    status = runtime_state;
  }
  const bool offline_confirmed = flag_of(details, "source_offline_confirmed");
  const std::int64_t verified_count = count_of(details, "source_verified_count");
  // A live status alone is not enough: with a count of 0 the size, rate, codec and reason fields
  // below stay blank, even if the heartbeat still carries values for them.
  const bool verified = (status == "live" || status == "live_low_quality") && verified_count > 0;
  const std::int64_t width = verified ? count_of(details, "source_width") : 0;
  const std::int64_t height = verified ? count_of(details, "source_height") : 0;

  std::string label;
  std::string tone;
  // The order matters. A verified source with a known size stays live even if the runtime state is
  // monitor_error, and that state in turn outranks a confirmed offline.
  if (verified && width > 0 && height > 0) {
    label = runtime_state == "recording" ? "正在录制已验证直播源" : "直播源已验证";
    tone = "live";
  } else if (status == "unverified" || status == "source_unavailable" ||
             runtime_state == "monitor_error" || runtime_state == "source_unavailable") {
    label = "直播源检测受限";
    tone = "warning";
  } else if (status == "offline" && offline_confirmed) {
    label = "当前未检测到开播";
    tone = "idle";
  } else if (status == "offline") {
    // An offline that was not confirmed is shown as limited detection, not as a stream that has
    // ended.
    label = "直播源检测受限";
    tone = "warning";
  } else {
    label = "等待下一次直播源检测";
    tone = "idle";
  }
  // A message in the heartbeat wins over the standard text, which is chosen by tone alone.
  std::string detail = text_of(details, "source_message");
  if (detail.empty()) {
    detail = tone == "warning" ? "平台暂未返回可验证线路，系统会自动重试；该状态不等于主播未开播"
             : tone == "live" ? "已按FFprobe真实参数选择当前最高画质线路"
                              : "监控运行后会持续检查可用直播线路";
  }
  return Json{
      {"status", status},
      {"label", label},
      {"tone", tone},
      {"detail", detail},
      {"candidate_count", count_of(details, "source_candidate_count")},
      {"verified_count", verified ? verified_count : 0},
      {"selected_width", width},
      {"selected_height", height},
      {"selected_fps", verified ? rate_of(details, "source_fps") : 0.0},
      {"selected_bitrate", verified ? count_of(details, "source_bitrate") : 0},
      {"selected_codec", verified ? text_of(details, "source_codec") : ""},
      {"selected_protocol", verified ? text_of(details, "source_protocol") : ""},
      {"selection_reason", verified ? text_of(details, "source_selection_reason") : ""},
      {"failure_category", text_of(details, "source_failure_category")},
      {"offline_confirmed", offline_confirmed},
      {"checked_at", text_of(details, "source_checked_at")},
  };
}

}  // namespace vosketra::source_status
