/*
 * Turns a configuration into one task database path: the project folders give the base folder, an
 * optional configured path overrides the default name, and both outcomes go through the same
 * location call.
 */
#include "roles/task_queue.hpp"

#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::task_queue {
namespace fs = std::filesystem;

fs::path task_database_path(const Json& config, const std::optional<utils::ProjectPaths>& paths) {
  const auto project_paths = paths ? *paths : utils::get_project_paths(config);
  const fs::path runtime =
      project_paths.account_runtime.empty() ? project_paths.runtime : project_paths.account_runtime;
  // Stays empty when the section is missing or no object, or the value is no string, so a mistyped
  // setting takes the default branch below instead of throwing.
  std::string configured;
  if (const auto section = config.find("paths"); section != config.end() && section->is_object()) {
    if (const auto value = section->find("task_database");
        value != section->end() && value->is_string()) {
      configured = value->get<std::string>();
    }
  }
  if (text::trim(configured).empty()) {
    return task_store::database_location(runtime / task_store::kTaskDatabaseName);
  }
  // Expansion must precede the absolute test: "~/q/a.db" still counts as relative before it and
  // would land under `runtime`, as "q/a.db" rightly does.
  const fs::path expanded = platform::expand_user(configured);
  return task_store::database_location(expanded.is_absolute() ? expanded : runtime / expanded);
}

}  // namespace vosketra::task_queue
