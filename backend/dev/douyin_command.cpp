// `vosketra-dev douyin`: detects the configured anchor's room once and writes the public
// result to last_stream_check.json in the logs folder.
#include <string>

#include "capture/douyin.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::douyin {
namespace {

// Looks up the room from the configuration, runs one detection and both logs and saves its public
// form. The subcommand has no options, so the plain function itself serves as the runner. A
// completed detection gives status 0 whether or not it found a stream. A DouyinError is logged and
// gives 1, before the result file is written.
int run_douyin_command() {
  const Json config = config::load_config();
  auto logger = utils::setup_logger(config, std::string(kLoggerName));
  // A missing anchor, or one that is not an object, becomes an empty object, so the lookups below
  // need no special case.
  const Json anchor =
      config.contains("anchor") && config["anchor"].is_object() ? config["anchor"] : Json::object();
  // A field that is absent or not a string yields an empty string instead of a conversion error.
  auto text_of = [&](const char* key) {
    return anchor.contains(key) && anchor[key].is_string() ? anchor[key].get<std::string>()
                                                           : std::string();
  };
  const std::string name = text_of("name");
  const std::string room_id = text_of("room_id");
  try {
    const Json result = public_result(detect_live_stream(room_id, config, logger));
    logger->info("主播：{} | 直播间：{} | 状态：{} | {}", name, room_id,
                 result["status"].get<std::string>(), result["reason"].get<std::string>());
    const Json& best = result["best_stream"];
    // Stream details are read only if a best stream exists; otherwise this line is left out of the
    // log and the result is still saved.
    if (best.is_object()) {
      logger->info("最佳线路：{}x{} | {} | {:.3f}fps | {} | 备用线路{}条",
                   best["width"].get<std::int64_t>(), best["height"].get<std::int64_t>(),
                   best["quality"].get<std::string>(), best["fps"].get<double>(),
                   best["codec"].get<std::string>(), result["backup_streams"].size());
    }
    // Yields the logs folder that the next line writes into, so it has to come first.
    const auto paths = utils::ensure_directories(config);
    utils::write_json(paths.logs / std::string(kLastStreamCheckFile), result);
    return 0;
  } catch (const DouyinError& error) {
    logger->error("直播源检测失败：{}", error.what());
    return 1;
  }
}

const dev::Registration registration("douyin", [](CLI::App& app) {
  app.add_subcommand("douyin", "检测配置中主播的直播间一次，并写入 last_stream_check.json");
  return std::function<int()>(run_douyin_command);
});

}  // namespace
}  // namespace vosketra::douyin
