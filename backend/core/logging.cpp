/*
 * Turns log records into text lines and appends them to a file that several processes may share. A
 * record first passes the sink's own mutex, which orders the threads of this process, then an
 * flock on a separate lock file, which orders the processes. Under both, the sink reopens a
 * replaced file, rotates it when the record would not fit, and writes. Loggers come from spdlog's
 * registry and start without sinks, so they print nothing until one is attached.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "core/text.hpp"
#include "core/time_text.hpp"

namespace vosketra::logging {
namespace {

// Trace shares the DEBUG name, and levels outside the listed ones read as INFO.
const char* product_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "INFO";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string head = time_text::log_time(msg.time) + " | " +
                             product_level_name(msg.level) + " | ";
    dest.append(head.data(), head.data() + head.size());
    // Invalid UTF-8 is cleaned here, so bytes from outside cannot make the log file undecodable.
    const std::string body = text::sanitize_utf8(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(body.data(), body.data() + body.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// The base class calls sink_it_ with its mutex held, so the members need no locking of their own
// between threads.
class SharedRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SharedRotatingSink(std::filesystem::path file, std::uint64_t max_bytes, int backup_count)
      : file_(std::move(file)),
        lock_path_(file_.string() + ".lock"),
        max_bytes_(max_bytes),
        backup_count_(backup_count) {}

  ~SharedRotatingSink() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The file is opened at the first record, not before.
    if (lock_fd_ < 0) {
      lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    // The lock covers reopen, rotation and write as one step, so two processes cannot both rotate.
    // If it cannot be had, the record is still written. It sits on its own file because rotation
    // renames the log.
    const bool have_lock = lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX) == 0;
    reopen_if_replaced();
    if (fd_ >= 0 && should_rotate(formatted.size())) {
      rotate();
    }
    if (fd_ >= 0) {
      const char* data = formatted.data();
      std::size_t left = formatted.size();
      // write may take only part of the buffer, so the loop goes on with the rest; an error gives
      // up on this record.
      while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written <= 0) {
          break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
      }
    }
    if (have_lock) {
      ::flock(lock_fd_, LOCK_UN);
    }
  }

  // Nothing to flush: records go straight to write without a user-space buffer.
  void flush_() override {}

 private:
  void open_file() {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
      inode_ = info.st_ino;
    }
  }

  // Another process may have renamed our file away: keep writing where the name points.
  void reopen_if_replaced() {
    struct stat info {};
    const bool exists = ::stat(file_.c_str(), &info) == 0;
    // The inode tells whether the name still leads to the open file; after another process
    // rotates, it differs.
    if (fd_ >= 0 && exists && info.st_ino == inode_) {
      return;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    open_file();
  }

  bool should_rotate(std::size_t incoming) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // With a limit of 1000, a 900-byte file takes 100 more bytes but rotates for 101. An empty
    // file never rotates, so an oversized record still gets written.
    return size > 0 && size + incoming > max_bytes_;
  }

  void rotate() {
    ::close(fd_);
    fd_ = -1;
    const std::string base = file_.string();
    std::error_code ignored;
    std::filesystem::remove(base + "." + std::to_string(backup_count_), ignored);
    // Runs from the oldest down so no backup is overwritten: with three, .3 is removed, .2 becomes
    // .3, .1 becomes .2, then the log becomes .1.
    for (int index = backup_count_ - 1; index >= 1; --index) {
      const std::string from = base + "." + std::to_string(index);
      if (std::filesystem::exists(from, ignored)) {
        std::filesystem::rename(from, base + "." + std::to_string(index + 1), ignored);
      }
    }
    std::filesystem::rename(base, base + ".1", ignored);
    open_file();
  }

  std::filesystem::path file_;
  std::string lock_path_;
  std::uint64_t max_bytes_;
  int backup_count_;
  int fd_ = -1;
  int lock_fd_ = -1;
  ino_t inode_ = 0;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

// Case and outer spaces do not matter; an unknown or empty name gives info.
spdlog::level::level_enum level_from_name(const std::string& name) {
  const std::string upper = text::to_upper_ascii(text::trim(name));
  if (upper == "DEBUG" || upper == "NOTSET") {
    return spdlog::level::debug;
  }
  if (upper == "WARNING" || upper == "WARN") {
    return spdlog::level::warn;
  }
  if (upper == "ERROR") {
    return spdlog::level::err;
  }
  if (upper == "CRITICAL" || upper == "FATAL") {
    return spdlog::level::critical;
  }
  return spdlog::level::info;
}

spdlog::sink_ptr make_shared_rotating_sink(const std::filesystem::path& file,
                                           std::uint64_t max_bytes, int backup_count) {
  return std::make_shared<SharedRotatingSink>(file, max_bytes, backup_count);
}

Logger get_logger(const std::string& name) {
  static std::mutex registry_mutex;
  // Lookup and registration must be one step, since spdlog throws when a name is registered twice.
  std::lock_guard guard(registry_mutex);
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(name);
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace vosketra::logging
