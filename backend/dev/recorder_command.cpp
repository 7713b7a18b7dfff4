// `vosketra-dev recorder [--seconds N] [--dry-run]`: detects the configured anchor's room and
// records its best stream once (or only shows the FFmpeg command).
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "capture/douyin.hpp"
#include "capture/recorder.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::recorder {
namespace {

// Detects the room's stream, then either logs the command a recording would use or records it. The
// detection result feeds both paths, so a dry run also contacts the live service. Exit status 2
// covers an invalid duration or no stream to record, and 1 a failed detection or recording.
struct RecorderOptions {
  std::optional<long long> seconds;
  bool dry_run = false;
};

// Tolerates a value that is not an object and a missing key, giving an empty string for both.
// Callers can therefore pass parts of the configuration or the detection without checking them
// first.
std::string text_of(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? json_text::as_text(object[key])
                                                    : std::string();
}

int run_recorder_command(const RecorderOptions& options) {
  // Rejected before any configuration or network work: 0 and -5 both end here. An absent option
  // passes and stays empty, so no limit is handed on.
  if (options.seconds && *options.seconds <= 0) {
    std::cerr << "--seconds 必须大于 0" << std::endl;
    return 2;
  }
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  const Json anchor = config.value("anchor", Json::object());
  Json detection;
  try {
    detection = douyin::detect_live_stream(text_of(anchor, "room_id"), config, logger);
  } catch (const douyin::DouyinError& error) {
    logger->error("直播检测失败：{}", error.what());
    return 1;
  }
  const Json best = detection.value("best_stream", Json());
  // Covers a missing best_stream, which defaults to null, as well as one that is present but not
  // an object.
  if (!best.is_object()) {
    // The message falls back in steps: the reason, then the status, then a fixed text if both are
    // empty.
    std::string reason = text_of(detection, "reason");
    if (reason.empty()) {
      reason = text_of(detection, "status");
    }
    logger->warn("当前不能录制：{}", reason.empty() ? "没有可用直播流" : reason);
    return 2;
  }
  if (options.dry_run) {
    // The date and session parts are literal sample names, because the path is only shown in the
    // logged command and no recording folder is made.
    const auto pattern = utils::get_project_paths(config).recordings /
                         utils::safe_filename(text_of(anchor, "name")) / "YYYY-MM-DD" /
                         "唯一会话编号" / kSegmentsFolderName / kSegmentPattern;
    const std::string url = text_of(best, "url");
    const auto command = build_ffmpeg_command(
        url, pattern, config["recording"]["segment_seconds"].get<std::int64_t>(), options.seconds);
    std::string joined;
    // The log receives the output of sanitized_command, which is given the stream URL as well,
    // rather than the raw argument list.
    for (const auto& argument : sanitized_command(command, url)) {
      // The blank goes in front of each argument except the first, so "a" and "b" become "a b"
      // with none at either end.
      joined += (joined.empty() ? "" : " ") + argument;
    }
    logger->info("干运行通过，不会创建录制文件");
    logger->info("{}x{} | {} | {:.3f}fps | {}", text_of(best, "width"), text_of(best, "height"),
                 text_of(best, "quality"), best.value("fps", 0.0), text_of(best, "codec"));
    logger->info("FFmpeg命令：{}", joined);
    return 0;
  }
  try {
    // Blocks until the recording ends and takes the same optional limit as the dry run's command.
    const RecordResult result = record_stream(best, config, logger, options.seconds);
    logger->info("测试完成：{}", result.session_dir.string());
    return 0;
  } catch (const RecorderError& error) {
    logger->error("录制失败：{}", error.what());
    return 1;
  }
}

const dev::Registration registration("recorder", [](CLI::App& app) {
  auto* command = app.add_subcommand("recorder", "检测配置中主播的直播间并录制一场原流");
  auto options = std::make_shared<RecorderOptions>();
  command->add_option("--seconds", options->seconds, "最多录制的秒数");
  command->add_flag("--dry-run", options->dry_run, "只检测并生成FFmpeg命令，不录制");
  return [options] { return run_recorder_command(*options); };
});

}  // namespace
}  // namespace vosketra::recorder
