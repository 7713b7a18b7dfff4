// Facts about the machine the backend runs on: operating system, architecture, processor,
// memory and graphics adapters. Stateless reads of the system; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::platform {

// The operating system's name as the platform reports it ("Linux" here, "Windows" there).
std::string operating_system_name();

// The processor architecture in lower case ("x86_64", "amd64", "aarch64"); "" when the
// system does not report one.
std::string machine_architecture();

// The kernel's own account of itself, as the system reports it.
struct OperatingSystemRelease {
  std::string name;
  std::string release;
  std::string version;
  std::string machine;
};
// nullopt when the system does not answer.
std::optional<OperatingSystemRelease> operating_system_release();

// The processor's model description, or nullopt when the system gives none.
std::optional<std::string> processor_description();
// The same, read from `source`, a file in the form this platform's system provides; tests
// pass their own.
std::optional<std::string> processor_description(const std::filesystem::path& source);

// Total physical memory in bytes; 0 when it cannot be read.
std::uint64_t total_memory_bytes();

// One line per graphics adapter naming its vendor ("NVIDIA Corporation", "Intel
// Corporation", "Advanced Micro Devices, Inc."), the same kind of text the Windows adapter
// query reports. Adapters of other vendors are left out; none found gives an empty list.
std::vector<std::string> graphics_adapter_descriptions();
// The same, scanning `device_root`, a folder in the form this platform's system provides;
// tests pass their own.
std::vector<std::string> graphics_adapter_descriptions(const std::filesystem::path& device_root);

// True when the backend may run on an operating system of this name: Windows, and the
// platform this layer is built for, which stands in for it.
bool is_supported_platform(std::string_view system_name);

}  // namespace vosketra::platform
