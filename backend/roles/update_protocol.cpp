#include "roles/update_protocol.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <re2/re2.h>

#include "base/errors.hpp"
#include "base/leftover_temporaries.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/random.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::update_protocol {
namespace {

std::filesystem::path runtime_folder(const Json& config) {
  return utils::get_project_paths(config).runtime;
}

// The whole content of a regular file that is not a link, at most `limit` bytes (one more
// is read to notice a longer file); nullopt when it cannot be trusted or read.
std::optional<std::string> read_trusted_file(const std::filesystem::path& path, std::size_t limit) {
  return platform::read_regular_file(path, limit + 1);
}

bool marker_is_valid(const std::filesystem::path& path, std::string_view expected) {
  const auto content = read_trusted_file(path, expected.size());
  return content && *content == expected;
}

bool marker_at_is_valid(const Json& config, std::string_view name, std::string_view expected) {
  try {
    return marker_is_valid(runtime_folder(config) / name, expected);
  } catch (const std::exception&) {
    return false;
  }
}

// Whether anything (also a dangling link) is at `path`. Anything we cannot inspect counts
// as present: the callers treat presence as "not safe".
bool entry_exists(const std::filesystem::path& path) {
  const auto status = platform::entry_status(path);
  return !status || status->kind != platform::EntryKind::missing;
}

void write_all(const platform::UniqueFd& fd, std::string_view bytes) {
  const platform::IoResult written = fd.write_all(bytes);
  if (written.error != 0) {
    throw platform::PlatformError("写入协调文件失败", written.error);
  }
  if (written.bytes < bytes.size()) {
    throw UpdateProtocolError("协调文件写入未取得进展");
  }
}

// Writes and syncs a file just created exclusively; on any failure the file is deleted,
// so no reader ever meets a half-written marker under its final name.
void fill_new_file(platform::UniqueFd fd, const std::filesystem::path& path,
                   std::string_view bytes) {
  try {
    write_all(fd, bytes);
    if (!fd.sync()) {
      platform::throw_system_error("同步协调文件失败 " + path.string());
    }
  } catch (...) {
    platform::remove_file(path);
    throw;
  }
}

platform::UniqueFd create_exclusive(const std::filesystem::path& path) {
  return platform::create_file_exclusive(path, platform::FileAccess::owner_only);
}

// Deletes a fixed marker only when it holds exactly what we expect; a file we do not trust
// stays for a person to look at.
void remove_trusted_marker(const std::filesystem::path& path, std::string_view expected,
                           const char* untrusted_message) {
  if (!entry_exists(path)) {
    return;
  }
  if (!marker_is_valid(path, expected)) {
    throw UpdateProtocolError(untrusted_message);
  }
  if (!platform::remove_file(path)) {
    platform::throw_system_error("删除协调文件失败 " + path.string());
  }
}

bool is_lower_hex_nonce(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Checks an existing marker folder: a real folder without group or other permissions.
void check_mutation_folder(const platform::EntryStatus& info) {
  if (info.kind != platform::EntryKind::directory) {
    throw UpdateProtocolError("本地操作协调目录类型异常");
  }
  if (info.shared) {
    throw UpdateProtocolError("本地操作协调目录权限过宽");
  }
}

// A folder that refuses writes (a read-only disk, or `error_number` says no permission where
// `permission_counts`) is no doubt about the coordination state: the seller can mend it, and a
// restart would change nothing. Anything else is `message`.
[[noreturn]] void throw_write_failure(const char* message, int error_number,
                                      bool permission_counts = true) {
  if (error_number == EROFS || (permission_counts && is_write_refused_errno(error_number))) {
    throw FolderUnwritableError(std::string(kDataFolderUnwritableMessage));
  }
  throw UpdateProtocolError(message);
}

// The marker folder, made owner-only when missing, held open. It is made, examined and
// restricted through the runtime folder and itself held, never by its path again: a runtime
// folder moved or swapped for a link meanwhile must neither make this fail nor have the
// mode of another folder changed.
platform::ContainedDir secure_mutation_directory(const std::filesystem::path& runtime) {
  std::error_code created;
  std::filesystem::create_directories(runtime, created);
  if (created) {
    throw_write_failure("无法建立本地操作协调目录", created.value());
  }
  std::optional<platform::ContainedDir> held_runtime;
  try {
    held_runtime.emplace(platform::ContainedDir::open(runtime));
  } catch (const platform::PlatformError& failure) {
    throw_write_failure("无法建立本地操作协调目录", failure.code());
  }
  std::optional<platform::ContainedDir> folder;
  try {
    try {
      // Made here with owner-only bits from the start, never wider for a moment.
      folder.emplace(held_runtime->make_private_folder(kApiMutationDirName));
    } catch (const platform::PathEscapeError&) {
      throw;
    } catch (const platform::PlatformError& failure) {
      if (failure.code() != EEXIST) {
        throw_write_failure("无法建立本地操作协调目录", failure.code());
      }
      folder.emplace(held_runtime->walk(std::filesystem::path(kApiMutationDirName),
                                        platform::WalkMethod::one_step_at_a_time));
    }
  } catch (const platform::PathEscapeError& refusal) {
    throw UpdateProtocolError(refusal.code() == ENOENT ? "无法建立本地操作协调目录"
                                                       : "本地操作协调目录类型异常");
  }
  const std::optional<platform::EntryStatus> info = platform::entry_status(folder->descriptor());
  if (!info) {
    throw UpdateProtocolError("无法建立本地操作协调目录");
  }
  check_mutation_folder(*info);
  // Refused permission here means a folder of another user's: that is a doubt, not the seller's
  // read-only disk.
  if (!platform::set_folder_access(folder->descriptor(), platform::FileAccess::owner_only)) {
    throw_write_failure("无法限制本地操作协调目录权限", errno, false);
  }
  return std::move(*folder);
}

struct MutationMarker {
  std::string pid;
  std::string boot_nonce;
  std::string request_nonce;
};

std::string marker_content(const MutationMarker& marker) {
  return "pid=" + marker.pid + "\nboot_nonce=" + marker.boot_nonce +
         "\nrequest_nonce=" + marker.request_nonce + "\n";
}

// A marker's name and content are read by RE2: another process wrote them.
const re2::RE2& marker_name_pattern() {
  static const re2::RE2 pattern(
      R"(api-mutation-([1-9][0-9]*)-([0-9a-f]{32})-([0-9a-f]{32})\.active)");
  return pattern;
}

const re2::RE2& marker_content_pattern() {
  static const re2::RE2 pattern(
      "pid=([1-9][0-9]*)\nboot_nonce=([0-9a-f]{32})\nrequest_nonce=([0-9a-f]{32})\n");
  return pattern;
}

// The three parts (pid, boot nonce, request nonce) of a whole match, or nullopt.
std::optional<std::array<std::string, 3>> marker_parts(std::string_view text,
                                                       const re2::RE2& pattern) {
  std::array<std::string, 3> parts;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern, &parts[0],
                           &parts[1], &parts[2])) {
    return std::nullopt;
  }
  return parts;
}

bool vanished(const std::filesystem::path& path) {
  const auto status = platform::entry_status(path);
  return status && status->kind == platform::EntryKind::missing;
}

// The marker's identity; nullopt when the entry no longer exists, because a request that
// finished while the folder was being listed is no longer in progress.
std::optional<MutationMarker> read_mutation_marker(const std::filesystem::path& path) {
  const auto info = platform::entry_status(path);
  if (!info) {
    throw UpdateProtocolError("无法读取本地操作协调条目");
  }
  if (info->kind == platform::EntryKind::missing) {
    return std::nullopt;
  }
  if (info->kind != platform::EntryKind::regular) {
    throw UpdateProtocolError("本地操作协调条目类型异常");
  }
  if (info->shared) {
    throw UpdateProtocolError("本地操作协调条目权限过宽");
  }
  if (info->size == 0 || info->size > kMaxMutationMarkerBytes) {
    throw UpdateProtocolError("本地操作协调条目大小异常");
  }
  const std::string name = path.filename().string();
  const auto name_parts = marker_parts(name, marker_name_pattern());
  if (!name_parts) {
    throw UpdateProtocolError("本地操作协调条目名称异常");
  }
  const auto content = read_trusted_file(path, kMaxMutationMarkerBytes);
  if (!content && vanished(path)) {
    return std::nullopt;
  }
  if (!content || content->size() > kMaxMutationMarkerBytes ||
      std::any_of(content->begin(), content->end(),
                  [](char byte) { return static_cast<unsigned char>(byte) > 0x7F; })) {
    throw UpdateProtocolError("无法读取本地操作协调条目内容");
  }
  const auto content_parts = marker_parts(*content, marker_content_pattern());
  if (!content_parts) {
    throw UpdateProtocolError("本地操作协调条目内容异常");
  }
  if (*name_parts != *content_parts) {
    throw UpdateProtocolError("本地操作协调条目身份不一致");
  }
  return MutationMarker{(*name_parts)[0], (*name_parts)[1], (*name_parts)[2]};
}

std::optional<MutationMarker> read_mutation_marker_quietly(const std::filesystem::path& path) {
  try {
    return read_mutation_marker(path);
  } catch (const UpdateProtocolError&) {
    return std::nullopt;
  }
}

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      entries.push_back(entry.path());
    }
  } catch (const std::exception&) {
    throw UpdateProtocolError("无法枚举本地操作协调目录");
  }
  return entries;
}

// The entries of the held marker folder, named by the path the caller reads them by.
std::vector<std::filesystem::path> list_folder(const platform::ContainedDir& folder,
                                               const std::filesystem::path& named) {
  std::vector<std::filesystem::path> entries;
  try {
    for (const std::string& name : folder.entry_names()) {
      entries.push_back(named / name);
    }
  } catch (const platform::PlatformError&) {
    throw UpdateProtocolError("无法枚举本地操作协调目录");
  }
  return entries;
}

// A marker's temporary file that an API killed before moving it into the marker folder; its
// name carries the marker's, and so the pid of the API that wrote it. One of this process's
// pid is an earlier process's, as this one has not registered any request yet.
void remove_abandoned_marker_temporaries(const std::filesystem::path& runtime,
                                         platform::ProcessId current_pid) {
  leftover_temporaries::remove_abandoned(runtime, [&](std::string_view target_name) {
    const std::string name(target_name);
    const auto parts = marker_parts(name, marker_name_pattern());
    if (!parts) {
      return false;
    }
    long long pid = 0;
    const std::string& digits = (*parts)[0];
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc()) {
      return true;  // no process has a number that long
    }
    return pid == current_pid || !instance_lock::process_is_running(pid);
  });
}

}  // namespace

std::filesystem::path update_stop_path(const Json& config) {
  return runtime_folder(config) / kUpdateStopName;
}

std::filesystem::path update_freeze_path(const Json& config) {
  return runtime_folder(config) / kUpdateFreezeName;
}

std::filesystem::path update_accept_path(const Json& config) {
  return runtime_folder(config) / kUpdateAcceptName;
}

bool valid_update_stop_request(const Json& config) {
  return marker_at_is_valid(config, kUpdateStopName, kUpdateStopContent);
}

bool valid_update_freeze_request(const Json& config) {
  return marker_at_is_valid(config, kUpdateFreezeName, kUpdateFreezeContent);
}

bool valid_update_freeze_at(const std::filesystem::path& freeze_path) {
  try {
    return marker_is_valid(freeze_path, kUpdateFreezeContent);
  } catch (const std::exception&) {
    return false;
  }
}

bool valid_update_accept(const Json& config) {
  return marker_at_is_valid(config, kUpdateAcceptName, kUpdateStopContent);
}

bool local_writes_frozen(const Json& config) {
  return valid_update_stop_request(config) || valid_update_accept(config);
}

std::filesystem::path create_update_freeze(const Json& config) {
  const auto path = update_freeze_path(config);
  std::filesystem::create_directories(path.parent_path());
  platform::UniqueFd fd = create_exclusive(path);
  if (!fd.valid()) {
    if (errno != EEXIST) {
      platform::throw_system_error("创建协调文件失败 " + path.string());
    }
    if (!marker_is_valid(path, kUpdateFreezeContent)) {
      throw UpdateProtocolError("更新协调文件格式异常：" + std::string(kUpdateFreezeName));
    }
    return path;
  }
  fill_new_file(std::move(fd), path, kUpdateFreezeContent);
  return path;
}

void remove_update_freeze(const Json& config) {
  remove_trusted_marker(update_freeze_path(config), kUpdateFreezeContent,
                        "update.freeze 不是可信的普通协调文件");
}

std::filesystem::path claim_update_stop_request(const Json& config) {
  const auto stop = update_stop_path(config);
  const auto accepted = update_accept_path(config);
  if (!marker_is_valid(stop, kUpdateStopContent)) {
    throw UpdateProtocolError("安装器停止请求已撤销或格式异常");
  }
  if (entry_exists(accepted)) {
    throw UpdateProtocolError("已有未清理的更新接受状态");
  }
  // A plain rename would silently replace an update.accepted that appeared after the
  // check above; this one refuses instead.
  bool renamed = false;
  try {
    renamed = platform::rename_no_replace(stop, accepted);
  } catch (const platform::PlatformError&) {
    throw UpdateProtocolError("无法原子接受安装器停止请求");
  }
  if (!renamed) {
    throw UpdateProtocolError("已有未清理的更新接受状态");
  }
  platform::sync_directory(accepted.parent_path());
  if (!marker_is_valid(accepted, kUpdateStopContent)) {
    throw UpdateProtocolError("更新接受状态在原子迁移后校验失败");
  }
  return accepted;
}

void remove_update_accept(const Json& config) {
  remove_trusted_marker(update_accept_path(config), kUpdateStopContent,
                        "update.accepted 不是可信的普通协调文件");
}

std::filesystem::path api_mutation_directory(const std::filesystem::path& runtime) {
  return runtime / kApiMutationDirName;
}

std::string new_api_boot_nonce() { return platform::random_hex(16); }

void prepare_api_mutation_generation(const std::filesystem::path& runtime,
                                     platform::ProcessId current_pid,
                                     std::optional<long long> previous_pid,
                                     std::string_view previous_boot_nonce) {
  const platform::ContainedDir held = secure_mutation_directory(runtime);
  remove_abandoned_marker_temporaries(runtime, current_pid);
  const bool previous_generation_dead =
      previous_pid && !previous_boot_nonce.empty() &&
      (*previous_pid == current_pid || !instance_lock::process_is_running(previous_pid));
  const auto entries = list_folder(held, api_mutation_directory(runtime));
  if (!previous_generation_dead) {
    return;
  }
  const std::string previous_pid_text = std::to_string(*previous_pid);
  auto belongs_to_previous = [&](const std::optional<MutationMarker>& marker) {
    return marker && marker->pid == previous_pid_text && marker->boot_nonce == previous_boot_nonce;
  };
  for (const auto& entry : entries) {
    // Read again right before deleting, so a file swapped meanwhile is left alone.
    if (belongs_to_previous(read_mutation_marker_quietly(entry)) &&
        belongs_to_previous(read_mutation_marker_quietly(entry))) {
      platform::remove_file(entry);
    }
  }
}

std::filesystem::path begin_api_mutation(const std::filesystem::path& runtime,
                                         platform::ProcessId pid, std::string_view boot_nonce) {
  if (!is_lower_hex_nonce(boot_nonce)) {
    throw UpdateProtocolError("本地接口启动世代无效");
  }
  secure_mutation_directory(runtime);
  const auto folder = api_mutation_directory(runtime);
  if (pid <= 0) {
    // A marker without a valid pid would be unreadable and keep every caller failing.
    throw UpdateProtocolError("无法登记本地操作状态");
  }
  const MutationMarker marker{std::to_string(pid), std::string(boot_nonce), new_api_boot_nonce()};
  const auto path = folder / ("api-mutation-" + marker.pid + "-" + marker.boot_nonce + "-" +
                              marker.request_nonce + ".active");
  // The marker appears under its name only complete and synced, so a reader never meets it
  // empty or half-written. Its temporary file lies in the runtime folder, not in the marker
  // folder, where every entry counts as a marker and anything else as damage.
  const auto temp = runtime / platform::unique_temp_name(path.filename().string());
  platform::UniqueFd fd = create_exclusive(temp);
  if (!fd.valid()) {
    // A full disk is no doubt about the coordination state: the caller says what to do.
    if (is_disk_full_errno(errno)) {
      throw DiskFullError(std::string(kDiskFullMessage));
    }
    throw_write_failure("无法登记本地操作状态", errno);
  }
  fill_new_file(std::move(fd), temp, marker_content(marker));
  bool moved = false;
  try {
    moved = platform::rename_no_replace(temp, path);
  } catch (const platform::PlatformError&) {
  }
  if (!moved) {
    platform::remove_file(temp);
    throw UpdateProtocolError("无法登记本地操作状态");
  }
  return path;
}

void finish_api_mutation(const std::filesystem::path& marker) {
  if (!platform::remove_file(marker)) {
    throw UpdateProtocolError("无法清理本地操作状态");
  }
}

bool api_mutation_in_progress(const std::filesystem::path& runtime) {
  const auto folder = api_mutation_directory(runtime);
  const auto info = platform::entry_status(folder);
  if (!info) {
    throw UpdateProtocolError("无法读取本地操作协调目录");
  }
  if (info->kind == platform::EntryKind::missing) {
    return false;
  }
  check_mutation_folder(*info);
  bool any_marker = false;
  for (const auto& entry : list_folder(folder)) {
    any_marker = read_mutation_marker(entry).has_value() || any_marker;
  }
  return any_marker;
}

void write_private_json(const std::filesystem::path& path, const Json& value) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  // The temporary file is created owner-only, and the rename keeps its mode. Nothing is done
  // to the path afterwards: by then it may lead elsewhere (its folder moved or swapped for a
  // link), and the file is already published.
  platform::UniqueTempFile temp(path, platform::FileAccess::owner_only);
  temp.write(json_text::dump_compact(value));
  temp.commit();
}

}  // namespace vosketra::update_protocol
