// The secrets this installation holds by value, gathered from everywhere they are kept, so that
// every process hides them wherever a text leaves it (base/known_secrets). Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::installation_secrets {

// Every secret this installation holds by value, which a log line, an error or a state file can
// carry bare, with no name beside it for a text rule to find: the local API token as the running
// API published it in `runtime` and as fixed outside desktop mode, every text `config` keeps
// under a secret's name, the stored session's tokens, and the direct-mode keys of the
// environment or the credential store. Reads the session and the credential store; never throws
// for a source that cannot be read.
std::vector<std::string> installation_secret_values(const std::filesystem::path& runtime,
                                                    const Json& config);

// Remembers installation_secret_values as this process's known secrets ("installation"),
// replacing what an earlier call remembered.
void remember_installation_secrets(const std::filesystem::path& runtime, const Json& config);

}  // namespace vosketra::installation_secrets
