/*
 * Works from the records in the runtime folder and from the system's process information, so it
 * needs no answer from the API. recording_rooms counts the room records that may_be_recording
 * accepts. end_stalled_api goes from the pid text in the API's record to a check of the live
 * process, then to a handle through which it terminates and, if needed, kills.
 */
#include "desktop/shell/runtime_processes.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/backend_roles.hpp"
#include "base/local_api_handshake.hpp"
#include "base/room_state.hpp"
#include "desktop/shell/backend_launch.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::shell {
namespace {

std::filesystem::path runtime_folder(const std::filesystem::path& data_root) {
  return data_root / local_api_handshake::kRuntimeFolderName;
}

// Whether a command line is the backend program's, started for `role`.
bool backend_role_command(const std::vector<std::string>& command_line, std::string_view role) {
  return command_line.size() >= 2 &&
         std::filesystem::path(command_line[0]).filename() == backend_roles::kBackendProgram &&
         command_line[1] == role;
}

// The whole text must be one positive number: "12x", " 12", "0" and an overflowing value all give
// nullopt. Zero and negative pids are refused because POSIX signals sent to them address groups of
// processes.
std::optional<platform::ProcessId> pid_of(std::string_view text) {
  platform::ProcessId pid = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || rest != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<int> recording_rooms(const std::filesystem::path& data_root) {
  const auto runtime = runtime_folder(data_root);
  const auto rooms = room_state::rooms_with_records(runtime);
  if (!rooms) {
    return std::nullopt;
  }
  int recording = 0;
  for (const auto& room : *rooms) {
    if (room_state::may_be_recording(room_state::read_room_state(runtime, room))) {
      ++recording;
    }
  }
  return recording;
}

bool end_stalled_api(const std::filesystem::path& data_root, std::chrono::milliseconds grace,
                     std::chrono::milliseconds kill_wait) {
  const auto generation = read_api_generation(data_root);
  const auto pid = generation ? pid_of(generation->pid) : std::nullopt;
  if (!pid) {
    return false;
  }
  try {
    // api.json is a file anyone of this user can write: the pid it names is signalled only when
    // that process is this data root's API, and only through a handle on that very process.
    const auto info = platform::read_process_info(*pid);
    std::error_code error;
    const auto root = std::filesystem::canonical(data_root, error);
    // The data root is resolved first, so that a root reached through a link still compares equal
    // to the process's working folder. If it cannot be resolved, nothing is signalled.
    if (!info || info->zombie || error || info->working_directory != root ||
        !backend_role_command(info->command_line, backend_roles::kApiRole)) {
      return false;
    }
    // The process may end between the reading above and this call; without a handle the result is
    // false, as nothing was ended here.
    auto handle = platform::ProcessHandle::open(info->pid, info->start_time_ticks);
    if (!handle) {
      return false;
    }
    handle->terminate();
    if (handle->wait_for(grace)) {
      return true;
    }
    // Reached only when the process outlived `grace`. A kill takes effect asynchronously, so the
    // end is waited for again and only a seen end gives true.
    handle->kill();
    return handle->wait_for(kill_wait);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vosketra::shell
