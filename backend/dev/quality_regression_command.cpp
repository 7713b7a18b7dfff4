// `vosketra-dev quality_regression [--strict]`: re-checks every accepted final clip, writes
// quality_regression.json into the workspace's runtime folder and prints it.
#include <iostream>
#include <memory>

#include "clips/quality_regression.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"

namespace vosketra::quality_regression {
namespace {

// Builds a regression report over the recordings folder, saves it and prints it, and only then
// decides the exit status. The constant is the smallest number of human-accepted samples that
// strict mode takes as enough.
constexpr int kMinimumStrictSamples = 3;

int run_quality_regression_command(bool strict) {
  const Json config = config::load_config();
  const auto paths = utils::get_project_paths(config);
  const Json report = build_quality_regression_report(paths.recordings, config);
  utils::write_json(paths.account_runtime / kReportFileName, report);
  std::cout << json_text::dump_pretty(report) << std::endl;
  const bool too_few = report["human_accepted_samples"].get<int>() < kMinimumStrictSamples;
  const bool failed = report["structural_failed"].get<int>() > 0;
  // Without --strict the status is 0 whatever the report says. With it, 2 accepted samples and no
  // structural failures still give 1, while 3 samples and no failures give 0.
  return strict && (too_few || failed) ? 1 : 0;
}

const dev::Registration registration("quality_regression", [](CLI::App& app) {
  auto* command = app.add_subcommand("quality_regression", "检查人工验收成片质量基线");
  // A lone flag needs shared storage too, since the parser writes it after this lambda has
  // returned.
  auto strict = std::make_shared<bool>(false);
  command->add_flag("--strict", *strict, "没有至少3条人工样本或存在结构错误时失败");
  return [strict] { return run_quality_regression_command(*strict); };
});

}  // namespace
}  // namespace vosketra::quality_regression
