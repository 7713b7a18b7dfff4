// A process that passes for the backend started in a role, for tests of process identity:
// this test program started again under the name "vosketra-backend" with the role as its
// argument, in a chosen working folder, optionally holding a lock file as the role would.
// A RoleStandIn belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

class RoleStandIn {
 public:
  // What the stand-in does on a termination request.
  enum class OnTerminate {
    end,           // ends, as the signal's default action
    ignore,        // goes on as if nothing had come
    release_lock,  // lets its lock go and goes on running, as an owner that still drains
    hold,          // keeps the request pending for ever, so a test can see that one came
  };

  // Starts the stand-in; with a lock path it returns once the stand-in holds that lock and
  // has recorded "pid=<its pid>" in it. Throws std::runtime_error when it does not come up.
  RoleStandIn(std::string_view role, const std::filesystem::path& working_directory,
              const std::optional<std::filesystem::path>& lock_path = std::nullopt,
              OnTerminate on_terminate = OnTerminate::end);
  // Kills and reaps it when it still runs.
  ~RoleStandIn();
  RoleStandIn(const RoleStandIn&) = delete;
  RoleStandIn& operator=(const RoleStandIn&) = delete;

  pid_t pid() const { return process_->pid(); }
  platform::ChildProcess& process() { return *process_; }
  // A termination request has come and waits, unhandled (OnTerminate::hold).
  bool termination_pending() const;
  // Ends it at once and reaps it, which also releases its lock.
  void kill();

 private:
  TempDir program_folder_;
  std::optional<platform::ChildProcess> process_;
};

}  // namespace vosketra::testing
