// Where the system keeps temporary files. Safe from any thread.
#pragma once

#include <filesystem>

namespace vosketra::platform {

// The system's temporary folder, where TemporaryFolder makes its folders. Never throws.
std::filesystem::path system_temporary_folder();

}  // namespace vosketra::platform
