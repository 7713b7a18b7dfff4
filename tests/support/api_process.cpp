/*
 * Starts the backend as a child process on temporary folders and finds out when its API is ready.
 * A test builds the environment, spawns the API, perhaps behind a shell launcher, and then waits
 * for the api.json it writes to its runtime folder. That file links the steps: its pid shows whose
 * record it is, and its token opens the status request. The readers turn a missing or malformed
 * record into an empty value, so they can be polled while the API is still starting.
 */
#include "support/api_process.hpp"

#include "support/local_api_client.hpp"

#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/process_tree.hpp"

namespace vosketra::testing {

platform::Environment backend_environment(const std::filesystem::path& root,
                                          const std::filesystem::path& data) {
  platform::Environment env = platform::environment_snapshot();
  // The snapshot carries whatever the shell running the tests has set, so these are removed before
  // the test's own values go in.
  for (const char* name :
       {"VOSKETRA_DESKTOP", "VOSKETRA_CONFIG_PATH", "VOSKETRA_API_TOKEN", "VOSKETRA_SUPERVISOR_PID",
        "VOSKETRA_ACTIVE_WORKSPACE", "VOSKETRA_ACCOUNT_ISOLATION", "VOSKETRA_LOCAL_DEV",
        "VOSKETRA_WINDOWS_MONITOR_SMOKE"}) {
    env.erase(name);
  }
  env["VOSKETRA_DATA_ROOT"] = data.string();
  env["VOSKETRA_MEDIA_ROOT"] = (root / "media").string();
  env["VOSKETRA_API_PORT"] = "0";
  env["VOSKET_SERVICE"] = "1";
  env["XDG_CONFIG_HOME"] = (root / "xdg").string();
  return env;
}

platform::ChildProcess spawn_api(const std::filesystem::path& root,
                                 const std::filesystem::path& data,
                                 const platform::Environment& environment,
                                 const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(VOSKETRA_BACKEND_PATH);
  argv.push_back("api");
  return spawn_logged(argv, data, root, environment);
}

std::vector<std::string> shell_launcher(const std::string& setup) {
  // After -c and the script, sh assigns the next arguments to $0 and $@, so the program becomes $0
  // and "api" follows, with no quoting of paths needed. If the setup fails, && keeps the API from
  // starting.
  return {"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""};
}

bool private_mounts_work(const std::filesystem::path& probe) {
  std::filesystem::create_directories(probe);
  platform::SpawnOptions options;
  options.argv = {"unshare",     "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
                  probe.string()};
  options.standard_output = platform::StreamSpec::null();
  options.standard_error = platform::StreamSpec::null();
  try {
    // Only exit code 0 counts, so a refused namespace and a failed mount both give false.
    return platform::ChildProcess::spawn(options).wait_for(std::chrono::seconds(30)) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

Json read_api_json(const std::filesystem::path& runtime) {
  try {
    Json record = json_text::read_file(runtime / "api.json");
    // Callers use value() on the result, which throws for JSON that is not an object.
    return record.is_object() ? record : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json read_status(int port, const std::filesystem::path& runtime) {
  const Json record = read_api_json(runtime);
  // Indexing a const Json with a missing key is undefined, so contains() has to come first.
  if (!record.contains("token") || !record["token"].is_string()) {
    return Json();
  }
  const auto reply =
      http_get(port, "/api/status", {"X-Vosket-Token: " + record["token"].get<std::string>()});
  if (reply.status != 200) {
    return Json();
  }
  try {
    return Json::parse(reply.body);
  } catch (const std::exception&) {
    return Json();
  }
}

Json wait_for_api_json(const std::filesystem::path& runtime, platform::ChildProcess& api) {
  eventually(
      [&] {
        // The pid comparison skips a record left by an earlier process, and the default -1 matches
        // no real child. Polling the child ends the wait early when it has died.
        return read_api_json(runtime).value("pid", -1LL) == api.pid() || api.poll().has_value();
      },
      std::chrono::minutes(2));
  return read_api_json(runtime);
}

Json wait_for_supervisor_api(const std::filesystem::path& runtime,
                             platform::ChildProcess& supervisor) {
  eventually(
      [&] {
        // The test does not know the pid of an API the supervisor starts, so it accepts a record
        // whose process has the supervisor as its parent. A missing pid gives null and fails the
        // integer check.
        const Json pid = read_api_json(runtime).value("pid", Json());
        return supervisor.poll().has_value() ||
               (pid.is_number_integer() && parent_of(static_cast<platform::ProcessId>(
                                               pid.get<long long>())) == supervisor.pid());
      },
      std::chrono::minutes(2));
  return read_api_json(runtime);
}

}  // namespace vosketra::testing
