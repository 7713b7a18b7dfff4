/*
 * Loads the configuration file and refuses one that the rest of the program could not run with.
 * load_config picks the path, reads and parses the text, has validate_config check it, and only
 * then resolves the platform profile into the configuration it returns. Expected failures along
 * the way are turned into ConfigError with a message for the user. validate_config changes nothing
 * and stops at the first problem, so the order of its checks decides which one is reported.
 */
#include "config/config.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "config/account_workspace.hpp"
#include "config/anchors.hpp"
#include "config/platform_profile.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::config {
namespace {

namespace fs = std::filesystem;
using json_text::member;

// Sections used further down through at() must be listed here, since this check is what guarantees
// they exist.
const char* const kRequiredSections[] = {"app",    "anchor",     "paths",         "monitor",
                                         "stream", "recording",  "transcription", "correction",
                                         "power",  "automation", "analysis",      "output"};

// The array size must match the entries: a larger number would leave null names that the check
// loop turns into strings.
const std::array<std::pair<const char*, const char*>, 14> kPositiveIntegerKeys = {{
    {"monitor", "check_interval_seconds"},
    {"monitor", "error_retry_seconds"},
    {"monitor", "request_timeout_seconds"},
    {"stream", "probe_timeout_seconds"},
    {"stream", "max_probe_candidates"},
    {"stream", "minimum_short_side"},
    {"stream", "preferred_short_side"},
    {"stream", "preferred_fps"},
    {"recording", "segment_seconds"},
    {"recording", "maximum_retries"},
    {"recording", "retry_delay_seconds"},
    {"output", "width"},
    {"output", "height"},
    {"output", "fps"},
}};

}  // namespace

Json load_config(const std::optional<fs::path>& path) {
  fs::path target;
  if (path) {
    target = *path;
  } else {
    // An explicit path skips this lookup. When finding the active workspace fails, the default
    // configuration file is used rather than failing the load.
    try {
      target = account_workspace::active_config_path(utils::CONFIG_PATH());
    } catch (const std::exception&) {
      target = utils::CONFIG_PATH();
    }
  }
  target = utils::resolve_path(target);
  std::error_code error;
  // The error-code overload does not throw; a path that cannot be examined is reported as missing.
  if (!fs::exists(target, error)) {
    throw ConfigError("配置文件不存在：" + target.string());
  }
  std::optional<std::string> content;
  try {
    content = platform::read_whole_file(target, platform::kConfigurationReadLimit);
  } catch (const platform::UnreadableFile& unreadable) {
    throw ConfigError(std::string("配置文件读取失败：") + unreadable.what());
  } catch (const platform::PlatformError& failure) {
    // A failure without an error number is shown as an I/O error, as strerror(0) would describe a
    // success.
    const int saved = failure.code();
    throw ConfigError("配置文件读取失败：" + std::string(std::strerror(saved ? saved : EIO)) +
                      ": '" + target.string() + "'");
  }
  // Also covers a file that disappears between the existence check and the read.
  if (!content) {
    throw ConfigError("配置文件不存在：" + target.string());
  }
  Json config;
  try {
    config = json_text::parse(*content);
  } catch (const json_text::JsonSyntaxError& syntax) {
    throw ConfigError("JSON格式错误：第" + std::to_string(syntax.line()) + "行，第" +
                      std::to_string(syntax.column()) + "列，" + syntax.description());
  }
  // Runs before the profile is resolved, so the resolver works on a configuration whose sections
  // and numbers have been checked.
  validate_config(config);
  try {
    return platform_profile::resolve_runtime_config(config);
  } catch (const platform_profile::PlatformProfileError& refusal) {
    throw ConfigError(refusal.what());
  }
}

void validate_config(const Json& config) {
  for (const char* section : kRequiredSections) {
    const Json* value = member(config, section);
    if (value == nullptr || !value->is_object()) {
      throw ConfigError(std::string("缺少配置对象：") + section);
    }
  }
  const Json& anchor = config.at("anchor");
  if (text::trim(json_text::text_or(anchor, "name")).empty()) {
    throw ConfigError("anchor.name不能为空");
  }
  const std::string room_id = text::trim(json_text::text_or(anchor, "room_id"));
  if (room_id.empty()) {
    throw ConfigError("anchor.room_id不能为空");
  }
  if (!text::is_ascii_digits(room_id)) {
    throw ConfigError("anchor.room_id必须是数字字符串");
  }
  // A missing or null list is accepted, as the single anchor section was checked above. An empty
  // list is refused by validate_anchors, though configured_anchors would fall back for it.
  if (const Json* anchors_value = member(config, "anchors");
      anchors_value != nullptr && !anchors_value->is_null()) {
    if (!anchors_value->is_array()) {
      throw ConfigError("anchors必须是主播列表");
    }
    try {
      // Called for its exceptions alone; the records it builds are dropped and the configuration
      // keeps its entries as written.
      anchors::validate_anchors(*anchors_value);
    } catch (const anchors::AnchorConfigError& invalid) {
      throw ConfigError(invalid.what());
    }
  }
  for (const auto& [section, key] : kPositiveIntegerKeys) {
    const Json* value = member(config.at(section), key);
    const std::string name = std::string(section) + "." + key;
    if (value == nullptr || !json_text::is_integer(*value)) {
      throw ConfigError(name + "必须是整数");
    }
    // Unsigned values are read as unsigned because a very large one could turn negative in a
    // signed read. So 30 passes, while 0 and -5 are refused.
    if (value->is_number_unsigned() ? value->get<std::uint64_t>() == 0
                                    : value->get<std::int64_t>() <= 0) {
      throw ConfigError(name + "必须大于0");
    }
  }
  if (const Json* generation = member(config, "generation");
      generation != nullptr && !generation->is_null()) {
    if (!generation->is_object()) {
      throw ConfigError("generation必须是配置对象");
    }
    const Json* mode = member(*generation, "mode");
    // The empty fallback marks an unknown mode: an empty result means the normaliser did not
    // recognise the value. A missing or null mode passes.
    if (mode != nullptr && !mode->is_null() &&
        video_preferences::normalize_processing_mode(*mode, "").empty()) {
      throw ConfigError("generation.mode必须是fast或quality");
    }
  }
  if (const Json* rendering = member(config, "rendering");
      rendering != nullptr && !rendering->is_null()) {
    if (!rendering->is_object()) {
      throw ConfigError("rendering必须是配置对象");
    }
    try {
      const Json* font = member(*rendering, "subtitle_font");
      video_preferences::normalize_subtitle_font(font ? *font : Json("auto"));
      const Json* size = member(*rendering, "subtitle_font_size");
      video_preferences::normalize_subtitle_font_size(size ? *size : Json(58));
    } catch (const video_preferences::VideoPreferenceError& invalid) {
      throw ConfigError(invalid.what());
    }
  }
}

}  // namespace vosketra::config
