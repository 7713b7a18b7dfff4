// `vosketra-dev publisher --session S [--force]`: publishes a session's passed final clips
// into the outputs tree by product category.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "review/publisher.hpp"

namespace vosketra::publisher {
namespace {

// Publishes one session and maps success to status 0 and a PublisherError to 1. The session path
// and the force flag reach the runner through a shared object filled by the parser.
constexpr std::string_view kLoggerName = "vosket.publisher";

struct PublisherOptions {
  std::string session;
  bool force = false;
};

int run_publisher_command(const PublisherOptions& options) {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  try {
    // The force flag selects the policy for copies that already exist: with it they are replaced,
    // without it they are kept. Running the command again without --force therefore leaves earlier
    // copies in place.
    publish_session(options.session, config, logger,
                    options.force ? ExistingCopy::replace : ExistingCopy::keep);
  } catch (const PublisherError& error) {
    logger->error(error.what());
    return 1;
  }
  return 0;
}

const dev::Registration registration("publisher", [](CLI::App& app) {
  auto* command = app.add_subcommand("publisher", "把带字幕最终成片按产品分类到outputs");
  auto options = std::make_shared<PublisherOptions>();
  // Required, so the runner does not have to handle a missing session.
  command->add_option("--session", options->session, "结构化录播会话目录")->required();
  command->add_flag("--force", options->force, "覆盖已有分类成品");
  return [options] { return run_publisher_command(*options); };
});

}  // namespace
}  // namespace vosketra::publisher
