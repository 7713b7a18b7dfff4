// Error kinds shared by several modules. Module-specific types live in their modules.
// Immutable once thrown; safe from any thread.
#pragma once

#include <exception>
#include <string_view>

#include "vosketra/platform/error.hpp"

namespace vosketra {

// Bad input from a user or a caller (a "value error"): the local API answers it with
// HTTP 400 and its message, so the Chinese text reaches the user as it stands.
VOSKETRA_DECLARE_ERROR(ValueError, Error);

// What the user is told when the disk (or the quota) is full: restarting changes nothing,
// freeing space does.
inline constexpr std::string_view kDiskFullMessage = "磁盘空间不足，请清理后重试";

// A write failed for want of space where the system's own error is no longer at hand (a
// library's error record, a failed create). Carries kDiskFullMessage.
VOSKETRA_DECLARE_ERROR(DiskFullError, Error);

// Whether `error_number` (an errno value) says the disk or the quota is full.
bool is_disk_full_errno(int error_number) noexcept;

// What the user is told when the data folder refuses writes (mounted read-only, no permission):
// restarting changes nothing, the folder's permissions do.
inline constexpr std::string_view kDataFolderUnwritableMessage =
    "用户数据目录无法写入，请检查文件夹权限或磁盘是否只读后重试";

// A write the folder refused where the system's own error is no longer at hand. Carries
// kDataFolderUnwritableMessage.
VOSKETRA_DECLARE_ERROR(FolderUnwritableError, Error);

// Whether `error_number` (an errno value) says the folder refuses writes: read-only, or not
// permitted.
bool is_write_refused_errno(int error_number) noexcept;

// Whether `failure` comes from a full disk: a DiskFullError, a platform error or a system
// error (std::filesystem errors included) whose errno says so, or any of them nested in it.
bool is_disk_full(const std::exception& failure) noexcept;

}  // namespace vosketra
