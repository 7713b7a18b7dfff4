#include "desktop/shell/desktop_state.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::shell {
namespace {

using nlohmann::json;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  try {
    return platform::read_whole_file(path, platform::kConfigurationReadLimit);
  } catch (const platform::PlatformError&) {
    return std::nullopt;  // a pipe, a device, a folder or a huge file: no settings of ours
  }
}

// Parses the whole text, refusing a member that occurs twice in the top-level object.
std::optional<json> parse_without_duplicates(const std::string& text) {
  std::set<std::string> top_level_keys;
  bool duplicate = false;
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !top_level_keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  json document = json_text::parse_document<json>(text, json_text::kMaxDepth, callback,
                                                  /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate) {
    return std::nullopt;
  }
  return document;
}

}  // namespace

std::optional<std::filesystem::path> read_desktop_settings(const std::filesystem::path& data_root) {
  const auto text = read_file(data_root / kDesktopSettingsFileName);
  if (!text) {
    return std::nullopt;
  }
  const auto document = parse_without_duplicates(*text);
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  // A non-negative whole number without fraction or exponent: nlohmann reads exactly those
  // as unsigned integers.
  const auto version = document->find("schema_version");
  if (version == document->end() || !version->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto media_root = document->find("media_root");
  if (media_root != document->end() && !media_root->is_null() && !media_root->is_string()) {
    return std::nullopt;
  }
  if (version->get<std::uint64_t>() != 1 || media_root == document->end() ||
      !media_root->is_string()) {
    return std::nullopt;
  }
  std::filesystem::path chosen(media_root->get<std::string>());
  // A relative folder would land wherever the process happens to run: treat it as invalid.
  if (!chosen.is_absolute()) {
    return std::nullopt;
  }
  return chosen;
}

std::string desktop_settings_text(const std::optional<std::string>& media_root) {
  const json value = media_root ? json(*media_root) : json(nullptr);
  return "{\n  \"schema_version\": 1,\n  \"media_root\": " +
         value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n}";
}

void write_desktop_settings(const std::filesystem::path& data_root,
                            const std::optional<std::string>& media_root) {
  platform::write_file_atomic(data_root / kDesktopSettingsFileName,
                              desktop_settings_text(media_root));
}

}  // namespace vosketra::shell
