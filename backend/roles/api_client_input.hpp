// What the local API's routes take from a client: body members as text or as values, and the
// paths a client names (session folders, final clip records, segment files), each checked to
// lie inside the workspace's recordings root. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_value.hpp"

namespace vosketra::local_api {

// A member of the body as text: absent and null are empty, other values their JSON text.
std::string body_text(const Json& body, std::string_view key);

// A member of the body; null when absent.
Json body_value(const Json& body, std::string_view key);

// The workspace's recordings root of `config`.
std::filesystem::path recordings_root(const Json& config);

// The one containment check for every path a client sends: `value` must be non-blank text;
// "~" is expanded and the path resolved the way the file system will open it (links and ".."
// of the existing part; no ".." and no dangling link in the part that does not exist yet),
// then compared component-wise with the resolved `root`, so ".../Recordings2" never passes
// for ".../Recordings". Returns the resolved path (which may be `root` itself); the caller
// uses that form, never `value`, afterwards. Throws ValueError `invalid_message` otherwise.
// Touches nothing.
std::filesystem::path contained_client_path(const Json& value, const std::filesystem::path& root,
                                            std::string_view invalid_message);

// A path inside the recordings root of `config` (contained_client_path with that root).
std::filesystem::path client_recordings_path(const Json& value, const Json& config,
                                             std::string_view invalid_message);

// A session folder the client named: inside the recordings root and an existing folder.
// Throws ValueError `invalid_message` otherwise.
std::filesystem::path client_session_folder(const Json& value, const Json& config,
                                            std::string_view invalid_message);

// A final clip record the client named, inside the recordings root. Throws ValueError with
// the review module's outside-the-project message otherwise.
std::filesystem::path client_final_record(const Json& value, const Json& config);

// Where the work of within_recordings writes: only below the recordings root (a write
// elsewhere, which can only come from a path resolved again through a swapped link, is
// refused), or also elsewhere by name (the outputs root of a review action).
enum class WritesOutside { refused, allowed };

// Runs `work` with every write below the resolved recordings root of `config` reached through
// the folders held from the root down (platform::ContainedWrites), so a folder swapped for a
// link while the work runs refuses the write instead of following it out of the root. When
// a write was refused (whatever the modules made of the refusal on its way up), throws
// ValueError `refusal_message`; other failures pass unchanged. Returns what `work` returns.
Json within_recordings(const Json& config, std::string_view refusal_message,
                       const std::function<Json()>& work,
                       WritesOutside outside = WritesOutside::refused);

}  // namespace vosketra::local_api
