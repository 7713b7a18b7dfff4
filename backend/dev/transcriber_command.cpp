// `vosketra-dev transcriber (--session FOLDER | --audio FILE) [--force]`: writes transcript.json,
// transcript.txt and subtitle.srt for a session's segments or for one audio file.
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "speech/transcriber.hpp"

namespace vosketra::transcriber {
namespace {

// An empty session means the option was not given, and run_transcriber_command then takes the
// audio branch.
struct TranscriberOptions {
  std::string session;
  std::string audio;
  bool force = false;
};

// Session mode reports through the manifest as well as by exception, so its exit status has two
// sources; a TranscriptionError from either mode is logged and gives 1.
int run_transcriber_command(const TranscriberOptions& options) {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  try {
    if (!options.session.empty()) {
      const Json manifest =
          transcribe_session(options.session, config, logger, {.force = options.force});
      // A session can return normally with some segments failed: a count of 2 ends the command
      // with 1.
      return manifest["failed_segments"].get<std::size_t>() == 0 ? 0 : 1;
    }
    // For one file the engine is loaded here, and it has to stay alive for the whole call, which
    // receives it by reference.
    LoadedEngine loaded = load_whisper_model(config, logger);
    transcribe_audio(options.audio, config, *loaded.engine, loaded.record, logger,
                     {.force = options.force});
    return 0;
  } catch (const TranscriptionError& error) {
    logger->error("字幕处理失败：{}", error.what());
    return 1;
  }
}

const dev::Registration registration("transcriber", [](CLI::App& app) {
  auto* command = app.add_subcommand("transcriber", "使用云端或本地字幕引擎生成JSON、TXT和SRT");
  auto options = std::make_shared<TranscriberOptions>();
  auto* group = command->add_option_group("input");
  group->add_option("--session", options->session, "会话目录");
  group->add_option("--audio", options->audio, "audio.wav 文件");
  // Exactly one option of the group must be given. Neither or both is a parse error, which main
  // turns into exit status 2.
  group->require_option(1);
  command->add_flag("--force", options->force, "重新转写已完成的字幕");
  return std::function<int()>([options] { return run_transcriber_command(*options); });
});

}  // namespace
}  // namespace vosketra::transcriber
