// Child processes: start a program from an argument vector with a chosen working folder,
// environment and standard streams; wait with a time limit; terminate and kill.
// A ChildProcess object belongs to one thread at a time; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::platform {

// Where one standard stream of the child goes. A file to append to or truncate is a log: when
// its name holds anything but a regular file (a pipe, a device, a folder), the stream goes to
// the null device instead, never waited on.
struct StreamSpec {
  enum class Kind { inherit, null, pipe, file_append, file_truncate };
  Kind kind = Kind::inherit;
  std::filesystem::path file;

  static StreamSpec inherit() { return {Kind::inherit, {}}; }
  static StreamSpec null() { return {Kind::null, {}}; }
  static StreamSpec pipe() { return {Kind::pipe, {}}; }
  static StreamSpec append_to(std::filesystem::path path) {
    return {Kind::file_append, std::move(path)};
  }
  static StreamSpec truncate_to(std::filesystem::path path) {
    return {Kind::file_truncate, std::move(path)};
  }
};

struct SpawnOptions {
  // argv[0] names the program: a path when it holds a "/", else it is looked up on PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> working_directory;
  // The child's whole environment; nullopt inherits this process's environment.
  std::optional<Environment> environment;
  StreamSpec standard_input = StreamSpec::null();
  StreamSpec standard_output = StreamSpec::inherit();
  StreamSpec standard_error = StreamSpec::inherit();
  // Ask the kernel to send the child a termination request (SIGTERM) when the spawning thread
  // ends, so a killed parent never leaves e.g. FFmpeg writing on. The request follows that
  // thread, not the process: a child spawned from a thread that ends earlier is asked to end
  // then, so spawn from a thread that lives as long as the child is meant to.
  bool end_with_parent = false;
  // Start the child in a session of its own, so that the end of our terminal session (its
  // hang-up) does not end a child meant to run on in the background.
  bool new_session = false;
};

// Exit status as the product reports it: the exit code, or minus the signal number.
using ExitStatus = int;

// The name of the signal that ended a child with `status` ("SIGKILL"), or nullopt when the
// status is an exit code or names no signal of this system. Never throws.
std::optional<std::string> terminating_signal_name(ExitStatus status);

// A started child. Only the descriptors named in SpawnOptions reach it; every other
// descriptor of this process stays behind. Destroying a ChildProcess closes its pipes and
// never kills it; a child still running is reaped in the background when it ends.
class ChildProcess {
 public:
  // Starts the program. Throws PlatformError; code() is ENOENT when the program is missing.
  static ChildProcess spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  ProcessId pid() const { return pid_; }

  // The exit status once the child has ended (reaping it), else nullopt. Never blocks.
  std::optional<ExitStatus> poll();
  // Waits up to `timeout` for the child to end; nullopt when it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Waits until the child ends.
  ExitStatus wait();
  std::optional<ExitStatus> exit_status() const { return status_; }

  // Politely asks the child to end (SIGTERM). False when it has already ended.
  bool terminate();
  // Ends the child at once (SIGKILL). False when it has already ended.
  bool kill();

  // Pipe ends for streams spawned with StreamSpec::pipe(); -1 otherwise. Owned by this object.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Writes all of `bytes` to the child's standard input; false when the pipe is closed.
  bool write_stdin(std::string_view bytes);
  void close_stdin();

 private:
  ChildProcess() = default;
  void close_pipes() noexcept;

  ProcessId pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Ignores SIGPIPE for the whole process (idempotent). Whoever writes to a child's pipe calls
// it first: a child that ends or stops reading then makes the write fail with EPIPE instead
// of ending this process.
void ignore_broken_pipe_signal();

struct CaptureResult {
  ExitStatus exit_status = 0;
  std::string standard_output;
  std::string standard_error;
  bool timed_out = false;
  // The caller's stop question said yes while the child ran, and the child was ended.
  bool stopped = false;
};

// Asked while a child runs; true once the caller wants it ended.
using StopQuestion = std::function<bool()>;

// Runs a program to its end, feeding `input` on standard input (then closing it) while
// capturing both output streams, so a child that writes before it has read everything never
// deadlocks us. Input the child does not read is dropped. Past `timeout` the child is killed and
// timed_out is set. `stop_requested` is asked about ten times a second: once it says yes, the
// child is asked to end (terminated, killed when it has not ended within a few seconds) and
// stopped is set; the call still returns only after the child has ended. The streams in
// `options` are overridden, and the child always ends with this process (end_with_parent; safe
// here since the calling thread outlives the child). Throws PlatformError when the start fails.
CaptureResult run_capture(SpawnOptions options,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                          std::string_view input = {},
                          const StopQuestion& stop_requested = nullptr);

// The program file that argv[0] `name` would start, looked up on `search_path` (default:
// this process's PATH); nullopt when absent or not executable.
std::optional<std::filesystem::path> find_program(
    std::string_view name, std::optional<std::string> search_path = std::nullopt);

// True while a process with this pid exists and has not ended (zombies count as ended).
bool pid_running(ProcessId pid);

}  // namespace vosketra::platform
