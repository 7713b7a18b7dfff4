// How a client finds and speaks to the local API: the port and its variable, the record the
// server leaves in the runtime folder, and the token's variable and header. Declared once, for
// the backend and for every program that talks to it.
#pragma once

#include <string_view>

namespace vosketra::local_api_handshake {

inline constexpr int kDefaultPort = 18765;
inline constexpr std::string_view kApiPortEnv = "VOSKETRA_API_PORT";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
// The record of the running server (host, port, token) in the data root's runtime folder.
inline constexpr std::string_view kApiFileName = "api.json";
inline constexpr std::string_view kRuntimeFolderName = "runtime";
inline constexpr std::string_view kTokenEnv = "VOSKETRA_API_TOKEN";
inline constexpr std::string_view kTokenHeader = "X-Vosket-Token";

}  // namespace vosketra::local_api_handshake
