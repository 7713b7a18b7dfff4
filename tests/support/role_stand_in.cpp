/*
 * Runs a second copy of the test program that poses as a backend process. The constructor links
 * the running executable under the backend's name, hands over the lock path and the termination
 * behaviour in two environment variables, and waits until the lock file names the child. In the
 * child, the initialiser of kStandInChecked recognises the program name and enters stand_in_main,
 * which does not return, so main and its tests are not reached there. The destructor kills the
 * child, and the kernel drops its lock with it.
 */
#include "support/role_stand_in.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/lock_probe.hpp"
#include "support/eventually.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "vosketra-backend";
constexpr const char* kLockEnv = "VOSKETRA_TEST_STAND_IN_LOCK";
constexpr const char* kOnTerminateEnv = "VOSKETRA_TEST_STAND_IN_ON_TERM";

// The handler only sets this flag, in a type a signal handler may write; the unlocking is left to
// the loop in stand_in_main.
volatile sig_atomic_t termination_requested = 0;

void note_termination(int) { termination_requested = 1; }

// The stand-in's whole life. It runs before main, so it keeps to plain system calls: no
// other static object of the program may be relied on yet.
[[noreturn]] void stand_in_main() {
  // In place before the lock is taken: a test may ask as soon as it sees the lock held.
  const char* on_terminate = std::getenv(kOnTerminateEnv);
  if (on_terminate != nullptr && std::strcmp(on_terminate, "ignore") == 0) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (on_terminate != nullptr && std::strcmp(on_terminate, "release") == 0) {
    ::signal(SIGTERM, note_termination);
  }
  // Held back except while waiting, so a request that comes at any moment is seen.
  sigset_t blocked;
  // Receives the mask that was in force before SIGTERM was blocked. sigsuspend installs it and
  // sleeps in one atomic step, so no signal can slip in between the flag check and the sleep.
  sigset_t waiting;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
  if (on_terminate == nullptr || std::strcmp(on_terminate, "hold") != 0) {
    ::sigdelset(&waiting, SIGTERM);
  }
  int fd = -1;
  if (const char* lock_path = std::getenv(kLockEnv)) {
    fd = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Truncated only once the lock is held, so a file owned by another process keeps its text.
    // LOCK_NB makes a taken lock fail at once; the parent then sees the child end instead of
    // waiting out its time limit.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
      ::_exit(2);
    }
    char owner[64];
    // At most 34 characters with a ten-digit pid, so the text fits the buffer and `size` is the
    // full length.
    const int size = std::snprintf(owner, sizeof owner, "pid=%d started_at=stand-in",
                                   static_cast<int>(::getpid()));
    if (::write(fd, owner, static_cast<std::size_t>(size)) != size) {
      ::_exit(2);
    }
  }
  for (;;) {
    // After "release" the signal wakes sigsuspend and this pass unlocks, while the process, the
    // descriptor and the owner text stay. Unlocking again on a later signal changes nothing.
    if (termination_requested != 0 && fd >= 0) {
      ::flock(fd, LOCK_UN);
    }
    ::sigsuspend(&waiting);
  }
}

bool started_as_stand_in() {
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[4096] = {};
  // Arguments are separated by NUL bytes, so the string functions below see argv[0] alone and not
  // the role. The zeroed buffer, read one byte short, stays terminated even when the command line
  // is longer.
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
                         const std::optional<fs::path>& lock_path, OnTerminate on_terminate) {
  (void)kStandInChecked;
  const fs::path program = program_folder_ / kProgramName;
  // The link changes the name in argv[0] but not the binary that runs, so the child has the same
  // static initialiser.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), program);
  platform::Environment environment = platform::environment_snapshot();
  // Values inherited from this process's own environment must not decide what the child does.
  environment.erase(kLockEnv);
  environment.erase(kOnTerminateEnv);
  if (lock_path) {
    environment[kLockEnv] = lock_path->string();
  }
  switch (on_terminate) {
    case OnTerminate::end:
      break;
    case OnTerminate::ignore:
      environment[kOnTerminateEnv] = "ignore";
      break;
    case OnTerminate::release_lock:
      environment[kOnTerminateEnv] = "release";
      break;
    case OnTerminate::hold:
      environment[kOnTerminateEnv] = "hold";
      break;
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
        // The lock alone is not enough: the child takes it before writing its pid, and another
        // process might be the holder. Old text alone is not enough either.
        taken = lock_probe::lock_is_held(*lock_path) &&
                lock_probe::owner_pid(*lock_path) == static_cast<long long>(pid());
        return taken;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  if (taken) {
    return;
  }
  // A constructor that throws gets no destructor call, so the child is ended here.
  kill();
  throw std::runtime_error("stand-in did not take " + lock_path->string());
}

RoleStandIn::~RoleStandIn() { kill(); }

bool RoleStandIn::termination_pending() const {
  // A signal sent to it is queued by the time the sender's call returns: "SigPnd" (to the
  // thread) or "ShdPnd" (to the process) has its bit.
  const std::string status = read_file("/proc/" + std::to_string(pid()) + "/status");
  // The masks are hexadecimal with signal n at bit n - 1: SIGTERM is 15, so 0000000000004000
  // shifted right by 14 leaves 1.
  for (const std::string_view field : {"SigPnd:", "ShdPnd:"}) {
    const auto at = status.find(field);
    if (at != std::string::npos &&
        (std::stoull(status.substr(at + field.size()), nullptr, 16) >> (SIGTERM - 1) & 1U) != 0) {
      return true;
    }
  }
  return false;
}

void RoleStandIn::kill() {
  // Does nothing once the child has ended, so the destructor may follow an explicit kill(). The
  // wait reaps the child, which would otherwise stay as a zombie.
  if (process_ && !process_->poll()) {
    process_->kill();
    process_->wait();
  }
}

}  // namespace vosketra::testing
