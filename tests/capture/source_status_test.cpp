/*
 * Feeds hand-built heartbeat records to source_detection_snapshot and checks the fields of the
 * JSON it returns. heartbeat wraps a state and a details object into one record, and
 * verified_details supplies details with two verified lines out of three candidates. A test then
 * changes single keys of those details to show what each key decides. The tests share no state, so
 * they can run in any order.
 */
#include "capture/source_status.hpp"

#include <gtest/gtest.h>

namespace vosketra::source_status {
namespace {

Json heartbeat(const std::string& state, Json details) {
  return Json{{"state", state}, {"details", std::move(details)}};
}

Json verified_details(const std::string& status) {
  return Json{{"source_status", status},
              {"source_verified_count", 2},
              {"source_candidate_count", 3},
              {"source_width", 1080},
              {"source_height", 1920},
              {"source_fps", 29.97},
              {"source_bitrate", 4000000},
              {"source_codec", "hevc"},
              {"source_protocol", "flv"},
              {"source_selection_reason", "理由"},
              {"source_checked_at", "2026-12-14T10:00:00+08:00"}};
}

// The status comes from source_status in the details, then from the record's state (monitor_error
// with empty details), then "starting" for a record that is no object. An offline source stays a
// warning until source_offline_confirmed is true, which turns the tone to idle.
TEST(SourceDetectionSnapshot, LabelsAndTones) {
  struct Case {
    Json record;
    std::string status;
    std::string label;
    std::string tone;
  } cases[] = {
      {Json(), "starting", "等待下一次直播源检测", "idle"},
      {Json("garbage"), "starting", "等待下一次直播源检测", "idle"},
      {heartbeat("recording", verified_details("live_low_quality")), "live_low_quality",
       "正在录制已验证直播源", "live"},
      {heartbeat("stopped", verified_details("live")), "live", "直播源已验证", "live"},
      {heartbeat("idle", {{"source_status", "offline"}}), "offline", "直播源检测受限", "warning"},
      {heartbeat("idle", {{"source_status", "offline"}, {"source_offline_confirmed", true}}),
       "offline", "当前未检测到开播", "idle"},
      {heartbeat("monitor_error", Json::object()), "monitor_error", "直播源检测受限", "warning"},
      {heartbeat("idle", {{"source_status", "unverified"}}), "unverified", "直播源检测受限",
       "warning"},
  };
  for (const auto& item : cases) {
    const Json snapshot = source_detection_snapshot(item.record);
    EXPECT_EQ(snapshot["status"], item.status) << item.record.dump();
    EXPECT_EQ(snapshot["label"], item.label) << item.record.dump();
    EXPECT_EQ(snapshot["tone"], item.tone) << item.record.dump();
  }
}

TEST(SourceDetectionSnapshot, ShowsParametersOnlyForAVerifiedSource) {
  const Json live = source_detection_snapshot(heartbeat("recording", verified_details("live")));
  EXPECT_EQ(live["selected_width"], 1080);
  EXPECT_EQ(live["selected_codec"], "hevc");
  EXPECT_DOUBLE_EQ(live["selected_fps"].get<double>(), 29.97);
  EXPECT_EQ(live["detail"], "已按FFprobe真实参数选择当前最高画质线路");

  // Only the verified count changes here, so the blank width and codec follow from that 0 and not
  // from the status, which is still live. The candidate count of 3 is reported all the same.
  Json details = verified_details("live");
  details["source_verified_count"] = 0;
  const Json unverified = source_detection_snapshot(heartbeat("recording", details));
  EXPECT_EQ(unverified["selected_width"], 0);
  EXPECT_EQ(unverified["selected_codec"], "");
  EXPECT_EQ(unverified["verified_count"], 0);
  EXPECT_EQ(unverified["candidate_count"], 3);

  // The count is 2 again, so parameters are shown, but a negative width and a text frame rate both
  // read as 0. A source_message replaces the default detail.
  Json odd = verified_details("live");
  odd["source_width"] = -5;
  odd["source_fps"] = "nan";
  odd["source_message"] = "自定义";
  const Json shown = source_detection_snapshot(heartbeat("idle", odd));
  EXPECT_EQ(shown["selected_width"], 0);
  EXPECT_DOUBLE_EQ(shown["selected_fps"].get<double>(), 0.0);
  EXPECT_EQ(shown["detail"], "自定义");
}

TEST(SourceDetectionSnapshot, WarningDefaultDetailNeverClaimsOffline) {
  // With no details at all the default text must say that a missing line does not mean the stream
  // is off.
  const Json snapshot = source_detection_snapshot(heartbeat("source_unavailable", Json::object()));
  EXPECT_EQ(snapshot["detail"], "平台暂未返回可验证线路，系统会自动重试；该状态不等于主播未开播");
  EXPECT_EQ(snapshot["offline_confirmed"], false);
}

}  // namespace
}  // namespace vosketra::source_status
