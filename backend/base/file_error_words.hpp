// The system's own words of a file error (std::filesystem's "filesystem error: …", the errno
// text after a platform error) and the paths it quotes, in the seller's Chinese: which folder of
// the product and which step failed, never a path. Pure functions; thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vosketra::file_error_words {

// The product folder a path lies in, by its deepest folder the product names ("录制文件夹" for
// anything under Recordings, "导入文件夹" under 待处理录播, "运行状态文件夹" under runtime, ...);
// "" when the path lies in none of them.
std::string folder_words(std::string_view path);

// Why a file operation failed, in Chinese ("磁盘空间不足", "磁盘为只读", ...), from the system's
// error number a platform or system error carries; "" when it names no reason the seller could
// act on.
std::string error_reason(const std::exception& error);

// `text` with a std::filesystem error ("filesystem error: cannot create directories: Not a
// directory [path]") said as the step and the folder ("无法创建录制文件夹：该位置被同名文件占用"),
// every absolute path (POSIX or Windows) replaced by the folder it lies in ("（录制文件夹）", or
// "[本机路径已隐藏]" for one in no folder of ours), and the system's English reason after it in
// Chinese. Text around them stays as it is. Never throws.
std::string in_seller_words(std::string_view text);

}  // namespace vosketra::file_error_words
