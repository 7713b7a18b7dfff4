// `vosketra-dev analyzer`: stores or checks the model key, or analyses one transcript or a
// whole session for clip candidates.
#include <iostream>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "speech/analyzer.hpp"

namespace vosketra::analyzer {
namespace {

// Installs the analyzer subcommand during static initialisation and runs it later, after CLI11 has
// parsed the command line. The parser fills one shared Options object, and the runner returned by
// the installer reads it. The runner takes one of four branches: store the key, check access,
// analyse a session or analyse one transcript. The three error types caught here become a printed
// message and exit status 1.
struct Options {
  bool configure_key = false;
  bool check_key = false;
  std::string session;
  std::string transcript;
  bool force = false;
  bool dry_run = false;
};

int run_analyzer_command(const Options& options) {
  try {
    // Handled before load_config, so storing a key does not depend on the configuration loaded
    // below.
    if (options.configure_key) {
      configure_api_key();
      std::cout << "DeepSeek API Key已保存到系统安全凭据存储。" << std::endl;
      return 0;
    }
    const Json config = config::load_config();
    const auto logger = utils::setup_logger(config, std::string(kLoggerName));
    if (options.check_key) {
      check_api_key(config, logger);
      return 0;
    }
    if (!options.session.empty()) {
      const Json manifest = analyze_session(options.session, config, logger,
                                            {.force = options.force, .dry_run = options.dry_run});
      // The manifest decides the exit status even when nothing was thrown: 0 failed segments give
      // 0, while a single failed one gives 1.
      return manifest["failed_segments"].get<int>() == 0 ? 0 : 1;
    }
    analyze_transcript(options.transcript, config, logger,
                       {.force = options.force, .dry_run = options.dry_run});
    return 0;
  } catch (const AnalyzerError& error) {
    std::cout << "分析器错误：" << error.what() << std::endl;
    return 1;
  } catch (const ValueError& error) {
    std::cout << "分析器错误：" << error.what() << std::endl;
    return 1;
  } catch (const config::ConfigError& error) {
    std::cout << "分析器错误：" << error.what() << std::endl;
    return 1;
  }
}

const dev::Registration registration("analyzer", [](CLI::App& app) {
  // CLI11 keeps references to these fields and writes them after this lambda has returned. The
  // runner's captured pointer keeps the object alive, so the runner has to exist until parsing is
  // over.
  auto options = std::make_shared<Options>();
  auto* command =
      app.add_subcommand("analyzer", "调用豆包Seed 2.1 Pro生成候选并由DeepSeek独立复核");
  auto* action = command->add_option_group("action");
  action->add_flag("--configure-key", options->configure_key, "保存DeepSeek API Key");
  action->add_flag("--check-key", options->check_key, "检查模型访问");
  action->add_option("--session", options->session, "会话目录");
  action->add_option("--transcript", options->transcript, "transcript.json");
  // Exactly one of the four actions must be given, which lets the runner test them in turn and
  // treat the transcript as the last case.
  action->require_option(1);
  command->add_flag("--force", options->force, "重新分析已完成的字幕");
  command->add_flag("--dry-run", options->dry_run, "只检查字幕和提示词，不调用模型");
  return std::function<int()>([options] { return run_analyzer_command(*options); });
});

}  // namespace
}  // namespace vosketra::analyzer
