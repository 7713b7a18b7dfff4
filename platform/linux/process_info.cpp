#include "vosketra/platform/process_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <system_error>

#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {
namespace {

std::string proc_path(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

bool process_is_gone(int error) { return error == ENOENT || error == ESRCH; }

// The whole content of a /proc file. nullopt when the process is gone; throws
// ProcessInfoError for every other failure.
std::optional<std::string> read_proc_file(pid_t pid, const char* entry) {
  const std::string path = proc_path(pid, entry);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (process_is_gone(errno)) {
      return std::nullopt;
    }
    throw ProcessInfoError("读取进程信息失败 " + path, errno);
  }
  std::string content;
  if (const IoResult read = fd.read_all(content); read.error != 0) {
    if (process_is_gone(read.error)) {
      return std::nullopt;
    }
    throw ProcessInfoError("读取进程信息失败 " + path, read.error);
  }
  return content;
}

ProcessStat parse_stat(pid_t pid, const std::string& content) {
  // The command name in parentheses may itself hold blanks and ")": fields start after the
  // last ")". Field 3 is the state, field 4 the parent, field 22 the start time.
  const auto close_paren = content.rfind(')');
  std::istringstream fields(close_paren == std::string::npos ? std::string()
                                                             : content.substr(close_paren + 1));
  ProcessStat stat;
  std::string skipped;
  fields >> stat.state >> stat.parent_pid;
  for (int field = 5; field < 22 && fields; ++field) {
    fields >> skipped;
  }
  fields >> stat.start_time_ticks;
  if (!fields) {
    throw ProcessInfoError("进程状态格式无法识别 " + proc_path(pid, "stat"), EINVAL);
  }
  return stat;
}

std::vector<std::string> split_command_line(const std::string& content) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(content.substr(start));
      break;
    }
    arguments.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// The working folder; nullopt when the process is gone or has become a zombie meanwhile.
std::optional<std::filesystem::path> read_working_directory(pid_t pid) {
  const std::string path = proc_path(pid, "cwd");
  std::string target(4096, '\0');
  while (true) {
    const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
    if (got < 0) {
      if (process_is_gone(errno)) {
        return std::nullopt;
      }
      throw ProcessInfoError("读取进程工作目录失败 " + path, errno);
    }
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return std::filesystem::path(target);
    }
    target.resize(target.size() * 2);
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto content = read_proc_file(pid, "stat");
  if (!content) {
    return std::nullopt;
  }
  return parse_stat(pid, *content);
}

std::optional<ProcessInfo> read_process_info(pid_t pid) {
  // A pid reused between our reads would mix two processes; the second look at the start
  // time catches that, and one more round then describes the new process.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = read_process_stat(pid);
    if (!before) {
      return std::nullopt;
    }
    ProcessInfo info;
    info.pid = pid;
    info.start_time_ticks = before->start_time_ticks;
    info.zombie = before->zombie();
    std::optional<std::string> command_line;
    std::optional<std::filesystem::path> working_directory;
    if (!info.zombie) {
      command_line = read_proc_file(pid, "cmdline");
      working_directory = command_line ? read_working_directory(pid) : std::nullopt;
    }
    const auto after = read_process_stat(pid);
    if (!after) {
      return std::nullopt;
    }
    if (after->start_time_ticks != before->start_time_ticks) {
      continue;
    }
    if (!info.zombie && !working_directory) {
      // It ended between the reads: what is left is a zombie, or nothing.
      info.zombie = after->zombie();
      if (!info.zombie) {
        throw ProcessInfoError("读取进程信息失败 " + proc_path(pid, "cwd"), ENOENT);
      }
    }
    if (!info.zombie) {
      info.command_line = split_command_line(*command_line);
      info.working_directory = *working_directory;
    }
    return info;
  }
  throw ProcessInfoError("进程号在读取期间反复变化 " + std::to_string(pid), EAGAIN);
}

std::vector<pid_t> list_process_ids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  if (error) {
    throw ProcessInfoError("读取进程列表失败 /proc", error.value());
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid, std::uint64_t start_time_ticks) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const int fd = pidfd_open(pid);
  if (fd < 0) {
    if (errno == ESRCH) {
      return std::nullopt;
    }
    throw ProcessInfoError("打开进程句柄失败 " + std::to_string(pid), errno);
  }
  ProcessHandle handle(pid, fd);
  // The pidfd pins whichever process had the pid when it was opened; the start time read
  // after opening tells whether that is the process the caller proved.
  const auto stat = read_process_stat(pid);
  if (!stat || stat->start_time_ticks != start_time_ticks || stat->zombie()) {
    return std::nullopt;
  }
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.pid_ = -1;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool ProcessHandle::send(int signal_number) {
  if (::syscall(SYS_pidfd_send_signal, fd_, signal_number, nullptr, 0) == 0) {
    return true;
  }
  if (errno == ESRCH) {
    return false;
  }
  throw ProcessInfoError("无法向进程发送信号 " + std::to_string(pid_), errno);
}

bool ProcessHandle::terminate() { return send(SIGTERM); }

bool ProcessHandle::kill() { return send(SIGKILL); }

bool ProcessHandle::wait_for(std::chrono::milliseconds timeout) {
  // A pidfd becomes readable once the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pollfd entry{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      throw ProcessInfoError("等待进程结束失败 " + std::to_string(pid_), errno);
    }
  }
}

}  // namespace vosketra::platform
