// Real `vosketra-backend api` processes on temporary roots, for tests over loopback HTTP.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

// This process's environment with the backend's data under `data`, media under
// `root`/media, user configuration under `root`/xdg and the API on a free port; variables
// that would tie it to a desktop, a supervisor, a workspace or a configuration are removed.
platform::Environment backend_environment(const std::filesystem::path& root,
                                          const std::filesystem::path& data);

// Starts `vosketra-backend api` in `data` with `environment`; its output and errors are
// appended to `root`/out.log and `root`/err.log. A non-empty `launcher` is the start of the
// command line that runs the program and its argument (`launcher` + program + "api"): a
// shell that lowers a limit or mounts a private file system and then execs them, so the
// child's pid is the API's either way.
platform::ChildProcess spawn_api(const std::filesystem::path& root,
                                 const std::filesystem::path& data,
                                 const platform::Environment& environment,
                                 const std::vector<std::string>& launcher = {});

// A launcher for spawn_api: /bin/sh runs `setup` (";"-free shell words are safest) and then
// execs the API in the same process.
std::vector<std::string> shell_launcher(const std::string& setup);

// Whether this machine lets an unprivileged mount namespace (`unshare -rm`) mount a tmpfs, tried
// on the folder `probe` (made when missing): a launcher may then give the API file systems of its
// own without changing the machine's.
bool private_mounts_work(const std::filesystem::path& probe);

// runtime/api.json as an object; an empty object when absent, unreadable or no object.
Json read_api_json(const std::filesystem::path& runtime);

// The API's /api/status answer on `port` with the token of `runtime`/api.json, or null while it
// cannot give one.
Json read_status(int port, const std::filesystem::path& runtime);

// Waits until `api` has published its api.json in `runtime` or has ended, and returns the
// record it left (empty when it ended without one).
Json wait_for_api_json(const std::filesystem::path& runtime, platform::ChildProcess& api);

// Waits (two minutes at most) until an API started by `supervisor` has published its api.json
// in `runtime`, or the supervisor has ended, and returns the record found then (one without a
// port when none came).
Json wait_for_supervisor_api(const std::filesystem::path& runtime,
                             platform::ChildProcess& supervisor);

}  // namespace vosketra::testing
