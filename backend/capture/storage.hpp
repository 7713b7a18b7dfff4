// The disk space gate: the free space of the recordings folder's volume sorted into four
// levels, the hours of recording that still fit, and whether a recording may run.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"

namespace vosketra::storage {

// Every gigabyte figure of the gate counts 2^30 bytes, although messages write "GB".
inline constexpr std::uint64_t GIB = 1073741824;

// Sizes of the volume that holds a folder.
struct DiskUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to this user
};

// Reads the sizes of the volume holding `folder`; tests pass their own figures.
using DiskUsageReader = std::function<DiskUsage(const std::filesystem::path& folder)>;

// The real volume sizes. Throws when the volume cannot be read.
DiskUsage read_disk_usage(const std::filesystem::path& folder);

// The disk status record of the recordings folder (created with its parents when missing):
// path, level, byte and gigabyte sizes, the thresholds in use, estimated_recording_hours and
// recording_allowed. Errors creating the folder or reading the volume reach the caller.
Json disk_status(const Json& config, const DiskUsageReader& read_usage = read_disk_usage);

// disk_status, plus one log line whose level follows the disk level.
Json log_disk_status(const Json& config, const logging::Logger& logger,
                     std::string_view prefix = "磁盘",
                     const DiskUsageReader& read_usage = read_disk_usage);

}  // namespace vosketra::storage
