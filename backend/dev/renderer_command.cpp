// `vosketra-dev renderer (--clip C [--output-dir D] | --clips-dir F | --session S)
// [--encoder E] [--no-subtitles] [--force] [--dry-run]`: renders final clips with their
// subtitles and approval labels burned in.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "clips/renderer.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::renderer {
namespace {

// The name alone goes to setup_logger, which takes a std::string, hence the conversion at the
// call.
constexpr std::string_view kLoggerName = "vosket.renderer";

// The optionals tell an option that was not given from one that was, which the mode count in
// run_renderer_command relies on.
struct RendererOptions {
  std::optional<std::string> clip;
  std::optional<std::string> clips_dir;
  std::optional<std::string> session;
  std::optional<std::string> output_dir;
  std::string encoder = "auto";
  bool no_subtitles = false;
  bool force = false;
  bool dry_run = false;
};

// Status 2 matches what main returns for CLI11's own parse errors; the rules checked here are
// tested after parsing, so they need their own message.
int usage_error(const std::string& message) {
  std::cerr << "usage: vosketra-dev renderer (--clip clip_NNN.json | --clips-dir clips目录 | "
               "--session 会话目录) [--output-dir 目录] [--encoder 编码器] [--no-subtitles] "
               "[--force] [--dry-run]\n"
            << "vosketra-dev renderer: error: " << message << std::endl;
  return 2;
}

// Returns 2 for a wrong combination of options, 1 for a RendererError and 0 otherwise. Other
// exceptions, including those from loading the config, pass on to main, which prints them and ends
// with 1.
int run_renderer_command(const RendererOptions& options) {
  // Each has_value() adds 0 or 1: no mode gives 0, --clip together with --session gives 2, and
  // only a sum of 1 goes on.
  const int modes =
      options.clip.has_value() + options.clips_dir.has_value() + options.session.has_value();
  if (modes != 1) {
    return usage_error("必须且只能提供--clip、--clips-dir或--session之一");
  }
  if (options.output_dir && !options.clip) {
    return usage_error("--output-dir只能用于--clip模式");
  }
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  // The command line flag says "no subtitles" while the render option says "include", so the value
  // is inverted here.
  const renderer::RenderOptions render_options{.encoder = options.encoder,
                                               .include_subtitles = !options.no_subtitles,
                                               .force = options.force,
                                               .dry_run = options.dry_run};
  try {
    if (options.clip) {
      // Left empty when no folder was given, so that render_clip chooses the default place itself.
      std::optional<std::filesystem::path> output_dir;
      if (options.output_dir) {
        output_dir = *options.output_dir;
      }
      render_clip(*options.clip, config, logger, output_dir, render_options);
    } else if (options.clips_dir) {
      render_directory(*options.clips_dir, config, logger, render_options);
    } else {
      // The count above leaves session as the one option that is set, so it holds a value here.
      render_session(*options.session, config, logger, render_options);
    }
  } catch (const RendererError& error) {
    std::cout << "渲染错误：" << error.what() << std::endl;
    return 1;
  }
  return 0;
}

const dev::Registration registration("renderer", [](CLI::App& app) {
  auto* command = app.add_subcommand("renderer", "渲染带字幕和产品批准文号的成片");
  // CLI11 writes into these fields during app.parse, after this function has returned; the
  // returned runner shares ownership and so keeps them alive until then.
  auto options = std::make_shared<RendererOptions>();
  command->add_option("--clip", options->clip, "单个clip_NNN.json");
  command->add_option("--clips-dir", options->clips_dir, "clips目录");
  command->add_option("--session", options->session, "整场会话目录");
  command->add_option("--output-dir", options->output_dir, "--clip的输出目录，默认在其旁边的final");
  command->add_option("--encoder", options->encoder, "视频编码器")
      ->check(CLI::IsMember({"auto", "h264_nvenc", "h264_qsv", "h264_amf", "libx264"}));
  command->add_flag("--no-subtitles", options->no_subtitles, "不烧录字幕");
  command->add_flag("--force", options->force, "重新渲染已完成的成片");
  command->add_flag("--dry-run", options->dry_run, "只检查输入");
  return [options] { return run_renderer_command(*options); };
});

}  // namespace
}  // namespace vosketra::renderer
