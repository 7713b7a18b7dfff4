// `vosketra-dev quality_control (--metadata F | --clips-dir D | --session S) [--dry-run]`:
// checks final clips and prints the report or summary as JSON.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "clips/quality_control.hpp"
#include "config/config.hpp"
#include "config/session_run.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::quality_control {
namespace {

// Checks one metadata file, a clips folder or a whole session, with the choice made by whichever
// option was given. All three branches store their JSON in the same variable, which is printed and
// then judged by its status field. Status 0 means passed; a failed check and a QualityControlError
// both give 1.
constexpr std::string_view kLoggerName = "vosket.qc";

struct QualityControlOptions {
  std::optional<std::string> metadata;
  std::optional<std::string> clips_dir;
  std::optional<std::string> session;
  bool dry_run = false;
};

int run_quality_control_command(const QualityControlOptions& options) {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, std::string(kLoggerName));
  // Turns the flag into the mode shared by all three checks, so a dry run behaves alike whichever
  // target is chosen.
  const RunMode mode = options.dry_run ? RunMode::dry_run : RunMode::normal;
  Json result;
  try {
    if (options.metadata) {
      result = check_final_metadata(*options.metadata, config, logger, mode);
    } else if (options.clips_dir) {
      result = quality_control_directory(*options.clips_dir, config, logger, mode);
    } else {
      // The option group requires exactly one target, so with the other two absent the session
      // must be set and may be dereferenced.
      result = quality_control_session(*options.session, config, logger, mode);
    }
  } catch (const QualityControlError& error) {
    logger->error("{}", error.what());
    return 1;
  }
  // Printed before the status is judged, so a failing result can still be read in full.
  std::cout << json_text::dump_pretty(result) << std::endl;
  // The same text is tried against two sets of status names, because a single report and a folder
  // or session run use different ones. Text that means neither passed nor completed gives exit
  // status 1.
  const std::string status = json_text::text_or(result, "status");
  // A single report passes; a folder or session passes when every clip did.
  const bool passed = parse_report_status(status) == ReportStatus::passed ||
                      session_run::parse_run_status(status) == session_run::RunStatus::completed;
  return passed ? 0 : 1;
}

const dev::Registration registration("quality_control", [](CLI::App& app) {
  auto* command = app.add_subcommand("quality_control", "检查最终成片是否适合发布和清理原片");
  auto options = std::make_shared<QualityControlOptions>();
  auto* group = command->add_option_group("target");
  group->add_option("--metadata", options->metadata, "单个最终成片元数据");
  group->add_option("--clips-dir", options->clips_dir, "clips/segment_NNNN目录");
  group->add_option("--session", options->session, "整场会话目录");
  group->require_option(1);
  command->add_flag("--dry-run", options->dry_run, "只检查，不写质检报告");
  return [options] { return run_quality_control_command(*options); };
});

}  // namespace
}  // namespace vosketra::quality_control
