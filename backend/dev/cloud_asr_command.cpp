// `vosketra-dev cloud_asr (--configure-key | --status)`: stores the speech service's key in the
// credential store, or tells whether a key is found and where.
#include <iostream>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "speech/cloud_asr.hpp"

namespace vosketra::cloud_asr {
namespace {

// Offers two actions, storing a key or reporting whether one is configured, and requires exactly
// one of them. The parsed flags reach the runner through a shared object. Both actions run inside
// one try block, so a CloudASRError from either is printed and gives status 1.
struct CloudAsrOptions {
  bool configure_key = false;
  bool status = false;
};

int run_status() {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  const Json status = cloud_status();
  // The credential source is read only when a key is configured. The other path warns, logs the
  // setup command and returns 1, so a script can test for a key by exit status alone.
  if (status["configured"].get<bool>()) {
    logger->info("云端字幕已配置：火山引擎 | 凭据={}",
                 status["credential_source"].get<std::string>());
    return 0;
  }
  logger->warn("云端字幕尚未配置；系统会自动使用本地字幕引擎");
  logger->info("配置命令：{}", kConfigureKeyCommand);
  return 1;
}

int run_cloud_asr_command(const CloudAsrOptions& options) {
  try {
    if (options.configure_key) {
      configure_api_key();
      std::cout << "火山引擎语音识别 API Key 已保存到系统安全凭据存储。" << std::endl;
      return 0;
    }
    // The status flag needs no test here: the option group demands exactly one flag, so without
    // configure_key it must have been --status.
    return run_status();
  } catch (const CloudASRError& error) {
    std::cout << "云端字幕配置失败：" << error.what() << std::endl;
    return 1;
  }
}

const dev::Registration registration("cloud_asr", [](CLI::App& app) {
  auto* command = app.add_subcommand("cloud_asr", "配置和检查 Vosket-AI 云端字幕识别");
  auto options = std::make_shared<CloudAsrOptions>();
  auto* group = command->add_option_group("action");
  group->add_flag("--configure-key", options->configure_key, "保存火山引擎语音识别 API Key");
  group->add_flag("--status", options->status, "检查云端字幕配置");
  group->require_option(1);
  return std::function<int()>([options] { return run_cloud_asr_command(*options); });
});

}  // namespace
}  // namespace vosketra::cloud_asr
