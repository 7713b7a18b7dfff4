// The backend program's name and the roles its first argument selects, as its processes show
// them in their command lines: for the backend, and for the desktop program that must tell its
// backend's processes from others without asking the backend. Constants only.
#pragma once

#include <string_view>

namespace vosketra::backend_roles {

inline constexpr std::string_view kBackendProgram = "vosketra-backend";
inline constexpr std::string_view kMonitorRole = "monitor";
inline constexpr std::string_view kApiRole = "api";

}  // namespace vosketra::backend_roles
