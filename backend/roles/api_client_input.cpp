/*
 * Turns members of a request body into text or values, and paths named by a client into resolved
 * paths under a root. The path helpers are layered: contained_client_path makes the check,
 * client_recordings_path supplies the configured root, and the folder and record helpers add a
 * further test or a fixed message. Handlers call these first and then run their work through
 * within_recordings, because a check made beforehand cannot notice a folder swapped later.
 */
#include "roles/api_client_input.hpp"

#include "base/errors.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "review/review.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::local_api {

namespace fs = std::filesystem;

std::string body_text(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) {
    return "";
  }
  // Strings are taken directly because dump() would add quotes: both "7" and the number 7 become
  // 7.
  return found->is_string() ? found->get<std::string>() : found->dump();
}

Json body_value(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  return found == body.end() ? Json() : *found;
}

fs::path recordings_root(const Json& config) { return utils::get_project_paths(config).recordings; }

fs::path contained_client_path(const Json& value, const fs::path& root,
                               std::string_view invalid_message) {
  if (!value.is_string() || text::trim(value.get<std::string>()).empty()) {
    throw ValueError(std::string(invalid_message));
  }
  const fs::path candidate = platform::expand_user(fs::path(value.get<std::string>()));
  // The root is expanded as well, so one configured with "~" can still match an absolute client
  // path.
  auto resolved = path_guard::resolve_within(candidate, platform::expand_user(root));
  if (!resolved) {
    throw ValueError(std::string(invalid_message));
  }
  return *resolved;
}

fs::path client_recordings_path(const Json& value, const Json& config,
                                std::string_view invalid_message) {
  return contained_client_path(value, recordings_root(config), invalid_message);
}

fs::path client_session_folder(const Json& value, const Json& config,
                               std::string_view invalid_message) {
  const fs::path session = client_recordings_path(value, config, invalid_message);
  std::error_code error;
  // With the error_code overload a failed lookup counts as no folder instead of throwing a
  // filesystem error.
  if (!fs::is_directory(session, error)) {
    throw ValueError(std::string(invalid_message));
  }
  return session;
}

fs::path client_final_record(const Json& value, const Json& config) {
  return client_recordings_path(value, config, review::kOutsideProjectMessage);
}

Json within_recordings(const Json& config, std::string_view refusal_message,
                       const std::function<Json()>& work, WritesOutside outside) {
  const std::optional<fs::path> root =
      path_guard::resolve(platform::expand_user(recordings_root(config)));
  // Optional, so that only the construction sits in the first try while the object stays alive to
  // be asked after the work.
  std::optional<platform::ContainedWrites> contained;
  try {
    contained.emplace(root.value_or(fs::path()), outside == WritesOutside::refused
                                                     ? platform::ContainedWrites::Outside::refused
                                                     : platform::ContainedWrites::Outside::by_name);
  } catch (const platform::PlatformError&) {
    throw ValueError(std::string(refusal_message));
  }
  Json result;
  try {
    result = work();
  } catch (const platform::PathEscapeError&) {
    throw ValueError(std::string(refusal_message));
  } catch (...) {
    // The work may have turned a refused write into an exception of its own, so this is asked
    // before rethrowing.
    if (contained->refused()) {
      throw ValueError(std::string(refusal_message));
    }
    throw;
  }
  // A refusal the work swallowed still counts, and its result is dropped.
  if (contained->refused()) {
    throw ValueError(std::string(refusal_message));
  }
  return result;
}

}  // namespace vosketra::local_api
