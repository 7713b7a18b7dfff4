// `vosketra-dev post_process --session <folder> | --segment <file> [--force]`: prepares
// the segments of a recorded session (info.json, audio.wav, thumbnail) by hand.
#include <filesystem>
#include <memory>
#include <string>

#include "capture/post_process.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::post_process {
namespace {

struct PostProcessOptions {
  std::string session;
  std::string segment;
  bool force = false;
};

int run_post_process_command(const PostProcessOptions& options) {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  try {
    if (!options.session.empty()) {
      const Json manifest = process_session(options.session, logger, {.force = options.force});
      return manifest.value("failed_segments", 0) == 0 ? 0 : 1;
    }
    const std::filesystem::path session_dir = infer_session_directory(options.segment);
    process_segment(options.segment, session_dir, logger, {.force = options.force});
    return 0;
  } catch (const PostProcessError& error) {
    logger->error("后处理失败：{}", error.what());
    return 1;
  }
}

const dev::Registration registration("post_process", [](CLI::App& app) {
  auto* command = app.add_subcommand("post_process", "验证录制分段并提取Whisper音频和预览图");
  auto options = std::make_shared<PostProcessOptions>();
  // Exactly one of the two; CLI11 reports anything else as a usage error (exit 2).
  auto* target = command->add_option_group("target");
  target->add_option("--session", options->session, "处理整个录制会话");
  target->add_option("--segment", options->segment, "只处理一个录制分段");
  target->require_option(1);
  command->add_flag("--force", options->force, "重新处理已经完成的分段");
  return [options] { return run_post_process_command(*options); };
});

}  // namespace
}  // namespace vosketra::post_process
