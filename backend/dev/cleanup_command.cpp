// `vosketra-dev cleanup --segment S --session D [--dry-run]`: verifies one finished segment's
// published outputs and schedules or deletes its raw files.
#include <iostream>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "roles/cleanup.hpp"

namespace vosketra::cleanup {
namespace {

// Runs the cleanup of one segment and turns its outcome into an exit status. The two paths and the
// dry-run flag travel from the parser to the runner in one shared object. A result is printed to
// standard output as JSON with status 0, whereas a CleanupError goes to the logger with status 1.
struct CleanupOptions {
  std::string segment;
  std::string session;
  bool dry_run = false;
};

int run_cleanup_command(const CleanupOptions& options) {
  // Configuration and logger are set up outside the try block because the handler needs the
  // logger; an exception thrown here leaves the runner.
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  try {
    const Json result = cleanup_completed_segment(options.segment, options.session, config, logger,
                                                  std::nullopt, {.dry_run = options.dry_run});
    std::cout << json_text::dump_pretty(result) << std::endl;
  } catch (const CleanupError& error) {
    logger->error(error.what());
    return 1;
  }
  return 0;
}

const dev::Registration registration("cleanup", [](CLI::App& app) {
  auto* command = app.add_subcommand("cleanup", "验证并清理一个已完成录播分段");
  // Shared ownership keeps the fields valid between this installer's return and the later parse
  // that fills them.
  auto options = std::make_shared<CleanupOptions>();
  command->add_option("--segment", options->segment, "原始分段MKV")->required();
  command->add_option("--session", options->session, "结构化录播会话目录")->required();
  command->add_flag("--dry-run", options->dry_run, "只计算可释放空间，不删除也不写清单");
  return [options] { return run_cleanup_command(*options); };
});

}  // namespace
}  // namespace vosketra::cleanup
