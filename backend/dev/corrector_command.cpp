// `vosketra-dev corrector`: proofreads one transcript or every transcript of a session with
// the chat model, keeping every line's timing.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "speech/corrector.hpp"

namespace vosketra::corrector {
namespace {

struct Options {
  std::string transcript;
  std::string session;
  bool force = false;
};

int run_corrector_command(const Options& options) {
  const Json config = config::load_config();
  auto logger = utils::setup_logger(config, std::string(kLoggerName));
  try {
    if (!options.transcript.empty()) {
      correct_transcript(options.transcript, config, logger, {.force = options.force});
      return 0;
    }
    const Json manifest =
        correct_session(options.session, config, logger, {.force = options.force});
    return manifest["failed_segments"].get<int>() == 0 ? 0 : 1;
  } catch (const CorrectionError& error) {
    logger->error("字幕校对失败：{}", error.what());
    return 1;
  }
}

const dev::Registration registration("corrector", [](CLI::App& app) {
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand("corrector", "使用DeepSeek校对Whisper字幕并锁定时间轴");
  // Exactly one source: one transcript, or every transcript of a session.
  auto* source = command->add_option_group("source");
  source->add_option("--transcript", options->transcript, "transcript.json");
  source->add_option("--session", options->session, "会话目录");
  source->require_option(1);
  command->add_flag("--force", options->force, "重新校对已完成的字幕");
  return std::function<int()>([options] { return run_corrector_command(*options); });
});

}  // namespace
}  // namespace vosketra::corrector
