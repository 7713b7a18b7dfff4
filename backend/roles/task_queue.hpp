// Where the active workspace keeps its task database, and the task store names every
// caller builds its store through. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"

namespace vosketra::task_queue {

using task_store::TaskStore;
using task_store::TaskStoreError;

// `paths.task_database` when it is a non-blank text ("~" expanded; a relative path under the
// account runtime folder), else tasks.db in the account runtime folder (the runtime folder
// when `account_runtime` is empty), placed by task_store::database_location (its folders
// resolved, a link at its name not followed). `paths` is resolved from the configuration when
// absent.
std::filesystem::path task_database_path(
    const Json& config, const std::optional<utils::ProjectPaths>& paths = std::nullopt);

}  // namespace vosketra::task_queue
