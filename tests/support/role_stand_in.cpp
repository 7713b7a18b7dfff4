#include "support/role_stand_in.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/instance_lock.hpp"
#include "support/eventually.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "vosketra-backend";
constexpr const char* kLockEnv = "VOSKETRA_TEST_STAND_IN_LOCK";

// The stand-in's whole life. It runs before main, so it keeps to plain system calls: no
// other static object of the program may be relied on yet.
[[noreturn]] void stand_in_main() {
  if (const char* lock_path = std::getenv(kLockEnv)) {
    const int fd = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
      ::_exit(2);
    }
    char owner[64];
    const int size = std::snprintf(owner, sizeof owner, "pid=%d started_at=stand-in",
                                   static_cast<int>(::getpid()));
    if (::write(fd, owner, static_cast<std::size_t>(size)) != size) {
      ::_exit(2);
    }
  }
  for (;;) {
    ::pause();
  }
}

bool started_as_stand_in() {
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[4096] = {};
  const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (size <= 0) {
    return false;
  }
  const char* slash = std::strrchr(buffer, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : buffer, kProgramName) == 0;
}

const bool kStandInChecked = [] {
  if (started_as_stand_in()) {
    stand_in_main();
  }
  return true;
}();

}  // namespace

RoleStandIn::RoleStandIn(std::string_view role, const fs::path& working_directory,
                         const std::optional<fs::path>& lock_path) {
  (void)kStandInChecked;
  const fs::path program = program_folder_ / kProgramName;
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), program);
  platform::Environment environment = platform::environment_snapshot();
  environment.erase(kLockEnv);
  if (lock_path) {
    environment[kLockEnv] = lock_path->string();
  }
  platform::SpawnOptions options;
  options.argv = {program.string(), std::string(role)};
  options.working_directory = working_directory;
  options.environment = environment;
  options.standard_output = platform::StreamSpec::null();
  options.standard_error = platform::StreamSpec::null();
  options.end_with_parent = true;
  process_.emplace(platform::ChildProcess::spawn(options));
  if (!lock_path) {
    return;
  }
  bool taken = false;
  testing::eventually(
      [&] {
        if (process_->poll()) {
          return true;  // ended: it never will
        }
        taken = instance_lock::lock_is_held(*lock_path) &&
                instance_lock::owner_pid(*lock_path) == static_cast<long long>(pid());
        return taken;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  if (taken) {
    return;
  }
  kill();
  throw std::runtime_error("stand-in did not take " + lock_path->string());
}

RoleStandIn::~RoleStandIn() { kill(); }

void RoleStandIn::kill() {
  if (process_ && !process_->poll()) {
    process_->kill();
    process_->wait();
  }
}

}  // namespace vosketra::testing
