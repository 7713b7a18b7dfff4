// The names the backend's loopback API and its clients agree on: the record of a running API,
// the token header, the port variable and the default port. Plain constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace vosketra::local_api_handshake {

inline constexpr std::string_view kApiFileName = "api.json";
inline constexpr std::string_view kRuntimeFolderName = "runtime";
inline constexpr std::string_view kTokenHeader = "X-Vosket-Token";
inline constexpr std::string_view kApiPortEnv = "VOSKETRA_API_PORT";
inline constexpr std::uint16_t kDefaultPort = 18765;

}  // namespace vosketra::local_api_handshake
