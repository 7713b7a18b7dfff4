#include "base/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/known_secrets.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::logging {
namespace {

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
    const std::string head =
        time_text::log_time(msg.time) + " | " + product_level_name(msg.level) + " | ";
    dest.append(head.data(), head.data() + head.size());
    // A configured key or a session's token never reaches a log file, whatever line quotes it.
    const std::string body = known_secrets::hide(
        text::sanitize_utf8(std::string_view(msg.payload.data(), msg.payload.size())));
    dest.append(body.data(), body.data() + body.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

class SharedRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SharedRotatingSink(std::filesystem::path file, std::uint64_t max_bytes, int backup_count)
      : file_(std::move(file)),
        name_(file_.filename().string()),
        max_bytes_(max_bytes),
        backup_count_(backup_count) {
    // The folder is held from the start, so that the first line of a process that logs late
    // still lands where the log was set up, whatever a folder on the way has become meanwhile.
    open_folder();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The files are opened at the first record, not before. Without the lock file (it cannot
    // be opened or is not ours) lines are still written, only unprotected from another
    // process rotating at the same moment.
    // The lock file is taken in the held folder, like the log, never through what its path
    // has become since.
    if (!lock_ && (folder_ || open_folder())) {
      try {
        lock_.emplace(*folder_, name_ + ".lock");
      } catch (const platform::PlatformError&) {
      }
    }
    bool have_lock = false;
    if (lock_) {
      try {
        lock_->lock();
        have_lock = true;
      } catch (const platform::PlatformError&) {
      }
    }
    reopen_if_replaced();
    if (fd_.valid() && should_rotate(formatted.size())) {
      rotate();
    }
    if (fd_.valid()) {
      fd_.write_all(std::string_view(formatted.data(), formatted.size()));
    }
    if (have_lock) {
      lock_->unlock();
    }
  }

  void flush_() override {}

 private:
  void open_file() {
    fd_ = folder_ ? folder_->open_for_append(name_, platform::FileAccess::everyone_reads)
                  : platform::UniqueFd();
    // Missing until now, or removed (and perhaps made anew): take it by its path once more.
    if (!folder_ || (!fd_.valid() && errno == ENOENT)) {
      if (open_folder()) {
        fd_ = folder_->open_for_append(name_, platform::FileAccess::everyone_reads);
      }
    }
    if (const auto facts = platform::file_facts(fd_)) {
      inode_ = facts->id;
    }
  }

  bool open_folder() {
    try {
      folder_.emplace(platform::ContainedDir::open(
          file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".")));
      return true;
    } catch (const platform::PlatformError&) {
      folder_.reset();
      return false;
    }
  }

  // Another process may have renamed our file away: keep writing where the name points, in the
  // folder held since the first record, so a folder on the way swapped for a link afterwards
  // (the data root, say) never takes the lines elsewhere.
  void reopen_if_replaced() {
    const auto at_name = folder_ ? folder_->entry_facts(name_) : std::nullopt;
    if (fd_.valid() && at_name && at_name->id == inode_) {
      return;
    }
    fd_.reset();
    open_file();
  }

  bool should_rotate(std::size_t incoming) const {
    const auto facts = platform::file_facts(fd_);
    if (!facts) {
      return false;
    }
    const std::uint64_t size = facts->size;
    return size > 0 && size + incoming > max_bytes_;
  }

  void rotate() {
    fd_.reset();
    if (folder_) {
      const auto backup = [this](int index) { return name_ + "." + std::to_string(index); };
      try {
        folder_->remove_file(backup(backup_count_));
      } catch (const platform::PlatformError&) {
      }
      for (int index = backup_count_ - 1; index >= 0; --index) {
        const std::string from = index == 0 ? name_ : backup(index);
        if (folder_->entry_facts(from)) {
          try {
            folder_->rename(from, backup(index + 1));
          } catch (const platform::PlatformError&) {
          }
        }
      }
    }
    open_file();
  }

  std::filesystem::path file_;
  std::string name_;
  std::optional<platform::ContainedDir> folder_;
  std::uint64_t max_bytes_;
  int backup_count_;
  platform::UniqueFd fd_;
  std::optional<platform::FileLock> lock_;
  std::uint64_t inode_ = 0;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  return std::make_unique<LineFormatter>();
}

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

void log_info(const Logger& logger, const std::string& line) {
  if (logger) {
    logger->info(line);
  }
}

Logger get_logger(const std::string& name) {
  static std::mutex registry_mutex;
  std::lock_guard guard(registry_mutex);
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(name);
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

std::string loggable_text(std::string_view text) {
  std::string safe = text::sanitize_utf8(text);
  if (text::length(safe) <= kMaxLoggedTextLength) {
    return safe;
  }
  return text::cut(safe, kMaxLoggedTextLength - 1) + "…";
}

}  // namespace vosketra::logging
