// `vosketra-dev pipeline --session S [--force]`: runs the whole-session pipeline over one
// recorded session, from segment preparation to publishing.
#include <exception>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "roles/pipeline.hpp"

namespace vosketra::pipeline {
namespace {

// Hands one session folder to run_pipeline and reports the outcome through the exit status. The
// installer binds the options to a shared object, which the runner reads after parsing.
struct PipelineOptions {
  std::string session;
  bool force = false;
};

int run_pipeline_command(const PipelineOptions& options) {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  // Catches std::exception rather than one module's error type, so failures of different kinds
  // raised by the stages are logged and end in status 1. Configuration loading stands before the
  // block and is not covered.
  try {
    run_pipeline(options.session, config, logger, {.force = options.force});
  } catch (const std::exception& error) {
    logger->error("自动后处理失败：{}", error.what());
    return 1;
  }
  return 0;
}

const dev::Registration registration("pipeline", [](CLI::App& app) {
  auto* command = app.add_subcommand("pipeline", "运行录播会话的完整AI切片流水线");
  auto options = std::make_shared<PipelineOptions>();
  command->add_option("--session", options->session, "录播会话目录")->required();
  command->add_flag("--force", options->force, "重新生成已完成的结果");
  return [options] { return run_pipeline_command(*options); };
});

}  // namespace
}  // namespace vosketra::pipeline
