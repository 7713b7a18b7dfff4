#include "vosketra/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process_info.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vosketra::platform {
namespace {

// How often a capture asks its caller whether to stop, and how long a child it then asked to
// end may take before it is killed.
constexpr int kStopQuestionStepMs = 100;
constexpr auto kStopGrace = std::chrono::seconds(5);

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return -WTERMSIG(status);
  }
  return -1;
}

void close_quietly(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Everything the child needs is prepared before fork(): after it, only async-signal-safe
// calls run in the child (another thread may hold malloc's lock at the moment of fork).
// Owns its pipe ends until they are closed or handed over, so a failure while the next
// stream is prepared never leaks the pipes of the earlier ones.
struct PreparedStream {
  PreparedStream() = default;
  PreparedStream(PreparedStream&& other) noexcept
      : open_flags(other.open_flags),
        regular_file_only(other.regular_file_only),
        file(std::move(other.file)),
        pipe_child_end(std::exchange(other.pipe_child_end, -1)),
        pipe_parent_end(std::exchange(other.pipe_parent_end, -1)),
        inherit(other.inherit) {}
  PreparedStream(const PreparedStream&) = delete;
  PreparedStream& operator=(const PreparedStream&) = delete;
  PreparedStream& operator=(PreparedStream&&) = delete;
  ~PreparedStream() {
    close_quietly(pipe_child_end);
    close_quietly(pipe_parent_end);
  }

  int open_flags = -1;  // -1: not a file
  // A log file, never a pipe or device: anything else there sends the stream to the null device.
  bool regular_file_only = false;
  std::string file;
  int pipe_child_end = -1;
  int pipe_parent_end = -1;
  bool inherit = false;
};

// Which way a child's standard stream flows, seen from the child.
enum class Direction { input, output };

PreparedStream prepare_stream(const StreamSpec& spec, Direction direction) {
  const bool is_input = direction == Direction::input;
  PreparedStream prepared;
  switch (spec.kind) {
    case StreamSpec::Kind::inherit:
      prepared.inherit = true;
      break;
    case StreamSpec::Kind::null:
      prepared.file = "/dev/null";
      prepared.open_flags = is_input ? O_RDONLY : O_WRONLY;
      break;
    case StreamSpec::Kind::file_append:
      prepared.file = spec.file.string();
      prepared.open_flags = O_WRONLY | O_CREAT | O_APPEND;
      prepared.regular_file_only = true;
      break;
    case StreamSpec::Kind::file_truncate:
      prepared.file = spec.file.string();
      prepared.open_flags = O_WRONLY | O_CREAT | O_TRUNC;
      prepared.regular_file_only = true;
      break;
    case StreamSpec::Kind::pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw_system_error("创建管道失败");
      }
      prepared.pipe_child_end = is_input ? ends[0] : ends[1];
      prepared.pipe_parent_end = is_input ? ends[1] : ends[0];
      break;
    }
  }
  return prepared;
}

[[noreturn]] void child_fail(int report_fd) {
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &error, sizeof(error));
  ::_exit(127);
}

// A log file opened in the child without waiting on it: a pipe nobody reads, or a device put
// in the log's place, would hold the child before its program runs (and its parent, which
// waits to hear that it ran). The output of such a child goes nowhere instead.
int open_log_stream(const PreparedStream& stream) {
  int fd = ::open(stream.file.c_str(), stream.open_flags | O_CLOEXEC | O_NONBLOCK, 0644);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
      return fd;
    }
  }
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
  } else if (error != ENXIO && error != EISDIR) {
    return -1;  // a log that cannot be made or written (no right to) is a failure to start
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

void child_setup_stream(const PreparedStream& stream, int target_fd, int report_fd) {
  if (stream.inherit) {
    return;
  }
  int fd = stream.pipe_child_end;
  if (stream.open_flags != -1) {
    fd = stream.regular_file_only
             ? open_log_stream(stream)
             : ::open(stream.file.c_str(), stream.open_flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      child_fail(report_fd);
    }
  }
  if (fd == target_fd) {
    // dup2 onto itself would leave close-on-exec set and the stream closed after exec.
    if (::fcntl(fd, F_SETFD, 0) != 0) {
      child_fail(report_fd);
    }
    return;
  }
  // dup2 clears close-on-exec on the target descriptor.
  if (::dup2(fd, target_fd) < 0) {
    child_fail(report_fd);
  }
}

// A pipe end below 3 (possible when this process runs with a standard stream closed) would
// be overwritten by an earlier dup2 of the child's set-up: move it out of the way first.
void child_lift_pipe_end(PreparedStream& stream, int report_fd) {
  if (stream.pipe_child_end >= 0 && stream.pipe_child_end < 3) {
    const int lifted = ::fcntl(stream.pipe_child_end, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) {
      child_fail(report_fd);
    }
    stream.pipe_child_end = lifted;
  }
}

std::vector<char*> as_c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool read_available(int& fd, std::string& sink) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof(buffer));
  if (got > 0) {
    sink.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  close_quietly(fd);
  return false;
}

}  // namespace

std::optional<std::string> terminating_signal_name(ExitStatus status) {
  if (status >= 0 || status < -SIGRTMAX) {
    return std::nullopt;
  }
  const int number = -status;
  if (const char* name = ::sigabbrev_np(number)) {
    return "SIG" + std::string(name);
  }
  if (number >= SIGRTMIN) {
    return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string> search_path) {
  if (name.empty()) {
    return std::nullopt;
  }
  auto is_executable = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    return is_executable(path) ? std::optional(path) : std::nullopt;
  }
  const std::string path_value = search_path ? *search_path : get_env("PATH").value_or("");
  std::string_view rest(path_value);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (is_executable(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// The program's path, found on the PATH of the child's environment when one is given.
std::string program_path_for(const SpawnOptions& options) {
  if (options.argv.empty()) {
    throw PlatformError("启动子进程失败：缺少程序名", EINVAL);
  }
  std::optional<std::string> search_path;
  if (options.environment) {
    const auto found = options.environment->find("PATH");
    search_path = found == options.environment->end() ? std::string() : found->second;
  }
  const auto program = find_program(options.argv.front(), search_path);
  if (!program) {
    throw PlatformError("启动子进程失败：找不到程序 " + options.argv.front(), ENOENT);
  }
  return program->string();
}

// Every text the child's exec needs, laid out before fork so the child allocates nothing.
struct ExecImage {
  std::string program_path;
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string working_directory;
};

void prepare_exec_image(const SpawnOptions& options, ExecImage& image) {
  image.program_path = program_path_for(options);
  image.argv_storage = options.argv;
  image.argv = as_c_strings(image.argv_storage);
  const Environment environment =
      options.environment ? *options.environment : environment_snapshot();
  for (const auto& [key, value] : environment) {
    image.env_storage.push_back(key + "=" + value);
  }
  image.envp = as_c_strings(image.env_storage);
  image.working_directory =
      options.working_directory ? options.working_directory->string() : std::string();
}

// The child between fork and exec: undo what the parent's runtime changed, set up the
// streams, then exec. Any failure reports errno on `report_fd` and ends the child.
[[noreturn]] void run_child(const SpawnOptions& options, ExecImage& image,
                            PreparedStream (&streams)[3], pid_t parent, int report_fd) {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      // sigaction, unlike signal(), is async-signal-safe, so allowed between fork and exec.
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signal_number, &action, nullptr);
    }
  }
  if (options.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      child_fail(report_fd);
    }
    if (::getppid() != parent) {
      ::_exit(127);
    }
  }
  if (options.new_session && ::setsid() < 0) {
    child_fail(report_fd);
  }
  for (auto& stream : streams) {
    child_lift_pipe_end(stream, report_fd);
  }
  for (int index = 0; index < 3; ++index) {
    child_setup_stream(streams[index], index, report_fd);
  }
  if (!image.working_directory.empty() && ::chdir(image.working_directory.c_str()) != 0) {
    child_fail(report_fd);
  }
  // Belt and braces: nothing but the three standard streams crosses exec, even a
  // descriptor some library opened without close-on-exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  ::execve(image.program_path.c_str(), image.argv.data(), image.envp.data());
  child_fail(report_fd);
}

// The child's errno when it could not exec (the report pipe carries it before exec closes
// the pipe); nullopt once exec has happened.
std::optional<int> exec_failure(int report_fd) {
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_fd, &child_error, sizeof(child_error));
  } while (got < 0 && errno == EINTR);
  return got > 0 ? std::optional<int>(child_error) : std::nullopt;
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
  ExecImage image;
  prepare_exec_image(options, image);

  PreparedStream streams[3] = {prepare_stream(options.standard_input, Direction::input),
                               prepare_stream(options.standard_output, Direction::output),
                               prepare_stream(options.standard_error, Direction::output)};
  auto close_all = [&streams] {
    for (auto& stream : streams) {
      close_quietly(stream.pipe_child_end);
      close_quietly(stream.pipe_parent_end);
    }
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    close_all();
    throw_system_error("创建管道失败");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_all();
    ::close(report[0]);
    ::close(report[1]);
    throw PlatformError("启动子进程失败 " + options.argv.front(), error);
  }
  if (pid == 0) {
    run_child(options, image, streams, parent, report[1]);
  }

  ::close(report[1]);
  for (auto& stream : streams) {
    close_quietly(stream.pipe_child_end);
  }
  const std::optional<int> child_error = exec_failure(report[0]);
  ::close(report[0]);
  if (child_error) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    throw PlatformError("启动子进程失败 " + options.argv.front(), *child_error);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = std::exchange(streams[0].pipe_parent_end, -1);
  child.stdout_fd_ = std::exchange(streams[1].pipe_parent_end, -1);
  child.stderr_fd_ = std::exchange(streams[2].pipe_parent_end, -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_pipes();
    if (pid_ > 0 && !status_) {
      reap_in_background(pid_);
    }
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    stdout_fd_ = other.stdout_fd_;
    stderr_fd_ = other.stderr_fd_;
    status_ = other.status_;
    other.pid_ = -1;
    other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
    other.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_pipes();
  if (pid_ > 0 && !status_ && !poll()) {
    reap_in_background(pid_);
  }
}

void ChildProcess::close_pipes() noexcept {
  close_quietly(stdin_fd_);
  close_quietly(stdout_fd_);
  close_quietly(stderr_fd_);
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    status_ = decode_wait_status(status);
  } else if (result < 0 && errno == ECHILD) {
    status_ = -1;
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(2);
  while (!poll()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return status_;
}

ExitStatus ChildProcess::wait() {
  if (status_ || pid_ <= 0) {
    return status_.value_or(-1);
  }
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  status_ = result == pid_ ? decode_wait_status(status) : -1;
  return *status_;
}

bool ChildProcess::terminate() {
  if (pid_ <= 0 || poll()) {
    return false;
  }
  return ::kill(pid_, SIGTERM) == 0;
}

bool ChildProcess::kill() {
  if (pid_ <= 0 || poll()) {
    return false;
  }
  return ::kill(pid_, SIGKILL) == 0;
}

bool ChildProcess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    return false;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void ChildProcess::close_stdin() { close_quietly(stdin_fd_); }

void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

CaptureResult run_capture(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout,
                          std::string_view input, const StopQuestion& stop_requested) {
  options.standard_input = input.empty() ? StreamSpec::null() : StreamSpec::pipe();
  options.standard_output = StreamSpec::pipe();
  options.standard_error = StreamSpec::pipe();
  if (!input.empty()) {
    ignore_broken_pipe_signal();
  }
  // This thread waits here until the child has ended, so the child can safely be tied to
  // the thread's life: a killed process then leaves no FFmpeg writing on.
  options.end_with_parent = true;
  ChildProcess child = ChildProcess::spawn(options);
  CaptureResult result;
  // Our own copies, each closed as soon as its stream is done; non-blocking input lets
  // one poll loop serve all three streams.
  auto own_copy = [](int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; };
  int in_fd = own_copy(child.stdin_fd());
  int out_fd = own_copy(child.stdout_fd());
  int err_fd = own_copy(child.stderr_fd());
  child.close_stdin();
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  std::string_view pending = input;
  const auto deadline =
      timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    if (stop_requested && stop_requested()) {
      result.stopped = true;
      break;
    }
    pollfd fds[3];
    int count = 0;
    if (in_fd >= 0) {
      fds[count++] = {in_fd, POLLOUT, 0};
    }
    if (out_fd >= 0) {
      fds[count++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      fds[count++] = {err_fd, POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    if (stop_requested) {
      wait_ms = wait_ms < 0 ? kStopQuestionStepMs : std::min(wait_ms, kStopQuestionStepMs);
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int index = 0; index < count && ready > 0; ++index) {
      if (fds[index].revents == 0) {
        continue;
      }
      if (fds[index].fd == in_fd) {
        const ssize_t written = ::write(in_fd, pending.data(), pending.size());
        if (written > 0) {
          pending.remove_prefix(static_cast<std::size_t>(written));
        }
        // Everything written, or the child stopped reading: either way it gets EOF.
        if (pending.empty() || (written < 0 && errno != EINTR && errno != EAGAIN)) {
          close_quietly(in_fd);
        }
      } else if (fds[index].fd == out_fd) {
        read_available(out_fd, result.standard_output);
      } else {
        read_available(err_fd, result.standard_error);
      }
    }
  }
  close_quietly(in_fd);
  close_quietly(out_fd);
  close_quietly(err_fd);
  // A child may close both streams and still run: the time limit holds for its exit too, and
  // so does the stop question.
  while ((deadline || stop_requested) && !result.stopped && !result.timed_out && !child.poll()) {
    if (stop_requested && stop_requested()) {
      result.stopped = true;
      break;
    }
    std::chrono::milliseconds step =
        stop_requested ? std::chrono::milliseconds(kStopQuestionStepMs) : std::chrono::hours(1);
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      step = std::min(step, left);
    }
    child.wait_for(step);
  }
  if (result.timed_out) {
    child.kill();
  } else if (result.stopped) {
    // Asked first, so a program that writes a file can close it; killed when it lingers.
    child.terminate();
    if (!child.wait_for(kStopGrace)) {
      child.kill();
    }
  }
  result.exit_status = child.wait();
  return result;
}

bool pid_running(pid_t pid) {
  try {
    const auto stat = read_process_stat(pid);
    return stat && !stat->zombie();
  } catch (const ProcessInfoError&) {
    // It exists, we just may not look at it: only signal 0 can tell more.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
}

}  // namespace vosketra::platform
