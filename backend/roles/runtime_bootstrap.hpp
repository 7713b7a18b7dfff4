// The first-start bootstrap that every backend process runs before any other module: the
// roots and paths in the environment, a readable installation config.json, and in desktop
// mode the selected account workspace. Runs once per process, before threads start.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vosketra/platform/error.hpp"

namespace vosketra::runtime_bootstrap {

// Never caught inside the backend: the process reports it and ends before any role runs.
VOSKETRA_DECLARE_ERROR(RuntimeBootstrapError, ::vosketra::Error);

inline constexpr std::string_view kSupervisorPidEnv = "VOSKETRA_SUPERVISOR_PID";
inline constexpr std::string_view kTemplateFileName = "config.default.json";
inline constexpr std::string_view kFirstLaunchPause = "first_launch";
// What a failure to prepare the account's workspace and its folders begins with.
inline constexpr std::string_view kWorkspaceFailurePrefix = "账号工作区初始化失败：";

// Resolves and exports VOSKETRA_DATA_ROOT, VOSKETRA_MEDIA_ROOT, VOSKETRA_CONFIG_PATH and
// VOSKETRA_CONFIG_TEMPLATE_PATH; creates, repairs or migrates config.json; selects the
// workspace when VOSKETRA_DESKTOP is "1". Returns the installation configuration path.
// A given `template_path` is the only template candidate; a template that still holds the
// build's `@NAME@` placeholders is never one. Throws RuntimeBootstrapError.
std::filesystem::path bootstrap_desktop_runtime(
    const std::optional<std::filesystem::path>& data_root = std::nullopt,
    const std::optional<std::filesystem::path>& media_root = std::nullopt,
    const std::optional<std::filesystem::path>& template_path = std::nullopt);

}  // namespace vosketra::runtime_bootstrap
