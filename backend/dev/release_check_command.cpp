// `vosketra-dev release_check [--json] [--strict]`: the release-readiness report over the
// source tree this program was built from.
#include <iostream>
#include <memory>

#include "base/release_check.hpp"
#include "dev/dev_command.hpp"
#include "vosketra/build_info.hpp"

namespace vosketra::release_check {
namespace {

const dev::Registration registration("release_check", [](CLI::App& app) {
  auto* command = app.add_subcommand("release_check", "Vosketra 发布前基线检查");
  auto json = std::make_shared<bool>(false);
  auto strict = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "输出 JSON");
  command->add_flag("--strict", *strict, "把未提交改动也视为阻塞");
  return [json, strict] {
    return run_release_check_command(std::filesystem::path(build_info::kSourceDir),
                                     {.json = *json, .strict = *strict}, std::cout);
  };
});

}  // namespace
}  // namespace vosketra::release_check
