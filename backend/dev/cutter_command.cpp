// `vosketra-dev cutter (--session S | --analysis A --source V [--output-dir D])
// [--encoder E] [--force] [--dry-run]`: writes the clip records and subtitles of a whole
// session or of one analysis.json.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "clips/cutter.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::cutter {
namespace {

// Checks the option combination by hand, then cuts either a whole session or a single analysis.
// Parsed values pass through a shared CutterOptions into CutOptions, which both modes receive
// alike. Exit status 2 marks a usage error, 1 a CutterError and 0 success.
constexpr std::string_view kLoggerName = "vosket.cutter";

struct CutterOptions {
  // Optional rather than plain strings, so that the runner can tell an option that was not given
  // from one given a value.
  std::optional<std::string> session;
  std::optional<std::string> analysis;
  std::optional<std::string> source;
  std::optional<std::string> output_dir;
  std::string encoder = "auto";
  bool force = false;
  bool dry_run = false;
};

// Writes to standard error and returns the status, so callers can reject a combination with a
// single return statement.
int usage_error(const std::string& message) {
  std::cerr << "usage: vosketra-dev cutter (--session 会话目录 | --analysis analysis.json "
               "--source 原视频) [--output-dir 目录] [--encoder 编码器] [--force] [--dry-run]\n"
            << "vosketra-dev cutter: error: " << message << std::endl;
  return 2;
}

int run_cutter_command(const CutterOptions& options) {
  // Equal flags mean both or neither were given: true == true and false == false are refused, and
  // only a mixed pair goes on. The later checks and the else branch below rely on exactly one
  // being set.
  if (options.session.has_value() == options.analysis.has_value()) {
    return usage_error("必须且只能提供--session或--analysis之一");
  }
  if (options.session && (options.source || options.output_dir)) {
    return usage_error("--source和--output-dir只能用于--analysis模式");
  }
  if (options.analysis && !options.source) {
    // Past this check, analysis mode has a source, so dereferencing it below is valid.
    return usage_error("--analysis模式必须提供--source");
  }
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  const CutOptions cut_options{
      .encoder = options.encoder, .force = options.force, .dry_run = options.dry_run};
  try {
    if (options.session) {
      cut_session(*options.session, config, logger, cut_options);
    } else {
      // Stays empty when --output-dir is absent, which leaves the choice of folder to
      // cut_analysis.
      std::optional<std::filesystem::path> output_dir;
      if (options.output_dir) {
        output_dir = *options.output_dir;
      }
      cut_analysis(*options.analysis, *options.source, config, logger, output_dir, cut_options);
    }
  } catch (const CutterError& error) {
    std::cout << "裁剪错误：" << error.what() << std::endl;
    return 1;
  }
  return 0;
}

const dev::Registration registration("cutter", [](CLI::App& app) {
  auto* command = app.add_subcommand("cutter", "根据analysis.json生成切片元数据和字幕");
  auto options = std::make_shared<CutterOptions>();
  command->add_option("--session", options->session, "整场会话目录");
  command->add_option("--analysis", options->analysis, "单个analysis.json");
  command->add_option("--source", options->source, "--analysis对应的原视频");
  command->add_option("--output-dir", options->output_dir,
                      "--analysis的输出目录，默认在其旁边的clips");
  // The parser refuses an encoder outside this list, so the runner does not check the name again.
  command->add_option("--encoder", options->encoder, "视频编码器")
      ->check(CLI::IsMember({"auto", "h264_nvenc", "h264_qsv", "h264_amf", "libx264"}));
  command->add_flag("--force", options->force, "重新生成已完成的切片");
  command->add_flag("--dry-run", options->dry_run, "只校验文件和时间");
  return [options] { return run_cutter_command(*options); };
});

}  // namespace
}  // namespace vosketra::cutter
