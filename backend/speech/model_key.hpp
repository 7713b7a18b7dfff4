// The direct-mode model key (the DeepSeek API key): read from the environment or the
// operating system's credential store, shape-checked and stored there. The key never reaches a log,
// an error text or a plain file. Safe from any thread; the store is read afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vosketra::model_key {

inline constexpr std::string_view kApiKeyEnv = "DEEPSEEK_API_KEY";
// The credential entry's service name; the entry belongs to the current user.
inline constexpr std::string_view kCredentialService = "com.vosket-ai.deepseek-api-key";

// DEEPSEEK_API_KEY trimmed when not blank, else the stored entry trimmed, else nullopt.
// A store that cannot be used (damaged entry, no user name) counts as no entry.
std::optional<std::string> resolve_api_key();

// Throws AnalyzerError "API Key长度异常" below 20 characters (after trimming) and
// "API Key中不能包含空格或换行" when white space remains inside.
void validate_key_shape(std::string_view key);

// Checks the shape of the trimmed key and stores it as the current user's credential entry,
// replacing an older one.
// Throws AnalyzerError; the old entry stays when storing fails.
void store_api_key(std::string_view key);

// The key, shape-checked. Throws AnalyzerError when none is found or its shape is wrong.
std::string require_api_key();

}  // namespace vosketra::model_key
