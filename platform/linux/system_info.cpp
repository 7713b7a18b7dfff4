/*
 * Describes the machine from uname, sysconf, /proc and /sys. A source that cannot be read gives a
 * neutral answer: no value, zero, an empty result or a fixed name. The processor and graphics
 * queries come in pairs, where the overload without parameters passes the system path to the one
 * that does the parsing, so the same parsing also runs on another path.
 */
#include "vosketra/platform/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <limits>
#include <system_error>

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

// Text of blanks alone gives an empty string. For " a b\n" first is 1 and last is 3, so three
// characters, "a b", are kept.
std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// PCI vendor ids of the graphics vendors whose hardware encoders FFmpeg can use.
struct PciVendor {
  std::string_view id;
  std::string_view name;
};
// Ids must be in lower case with the 0x prefix, since the text read from the device is lowered and
// then compared for equality.
constexpr std::array<PciVendor, 4> kGraphicsVendors{{
    {"0x10de", "NVIDIA Corporation"},
    {"0x8086", "Intel Corporation"},
    {"0x1002", "Advanced Micro Devices, Inc."},
    {"0x1022", "Advanced Micro Devices, Inc."},
}};

}  // namespace

std::optional<OperatingSystemRelease> operating_system_release() {
  utsname name{};
  if (::uname(&name) != 0) {
    return std::nullopt;
  }
  return OperatingSystemRelease{name.sysname, name.release, name.version, name.machine};
}

std::string operating_system_name() {
  utsname name{};
  if (uname(&name) != 0) {
    return "Linux";
  }
  return name.sysname;
}

std::string machine_architecture() {
  utsname name{};
  if (uname(&name) != 0) {
    return {};
  }
  std::string machine = trim_ascii(name.machine);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(machine.begin(), machine.end(), machine.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return machine;
}

std::optional<std::string> processor_description() {
  return processor_description("/proc/cpuinfo");
}

// Returns the first "model name" value that is not blank. A file that cannot be opened makes the
// first getline fail, which gives nullopt.
std::optional<std::string> processor_description(const fs::path& cpuinfo) {
  std::ifstream stream(cpuinfo);
  std::string line;
  while (std::getline(stream, line)) {
    const auto colon = line.find(':');
    // The key is trimmed because padding may stand before the colon: "model name\t: X" is cut to
    // "model name\t" and still matches.
    if (colon == std::string::npos || trim_ascii(line.substr(0, colon)) != "model name") {
      continue;
    }
    std::string description = trim_ascii(line.substr(colon + 1));
    if (!description.empty()) {
      return description;
    }
  }
  return std::nullopt;
}

std::uint64_t total_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a value it cannot tell, so a result of 0 means unknown.
  if (pages <= 0 || page_size <= 0) {
    return 0;
  }
  const auto page_count = static_cast<std::uint64_t>(pages);
  const auto page_bytes = static_cast<std::uint64_t>(page_size);
  // Dividing tests for overflow without causing it: with 4096-byte pages, up to 2^52 - 1 pages
  // pass.
  if (page_count > std::numeric_limits<std::uint64_t>::max() / page_bytes) {
    return 0;
  }
  return page_count * page_bytes;
}

std::vector<std::string> graphics_adapter_descriptions() {
  return graphics_adapter_descriptions("/sys/class/drm");
}

// Gives one name per recognised card in directory order, which is unspecified. Two cards of one
// vendor give the name twice, and an unlisted vendor adds nothing.
std::vector<std::string> graphics_adapter_descriptions(const fs::path& drm_root) {
  std::vector<std::string> descriptions;
  std::error_code error;
  // With the error code, a missing folder ends in an empty list instead of an exception.
  fs::directory_iterator entries(drm_root, error);
  if (error) {
    return descriptions;
  }
  for (const auto& entry : entries) {
    // Only the card nodes: connectors (card0-HDMI-A-1) and render nodes repeat the device.
    const std::string name = entry.path().filename().string();
    // rfind at position 0 tests the prefix only: "card0" passes, "renderD128" fails on the prefix
    // and "card0-HDMI-A-1" on the dash.
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) {
      continue;
    }
    std::ifstream stream(entry.path() / "device" / "vendor");
    std::string id;
    if (!std::getline(stream, id)) {
      continue;
    }
    id = trim_ascii(id);
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& vendor : kGraphicsVendors) {
      if (vendor.id == id) {
        descriptions.emplace_back(vendor.name);
      }
    }
  }
  return descriptions;
}

// The comparison is exact, so "linux" in lower case is not accepted.
bool is_supported_platform(std::string_view system_name) {
  return system_name == "Windows" || system_name == "Linux";
}

}  // namespace vosketra::platform
