// The rules that find secrets and user folders in free text, shared by the support bundle's
// sanitiser and the consumer messages so that neither lets through what the other hides.
// Constants and pure functions; thread-safe.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vosketra::sensitive_text {

// A setting name that ends in a secret word: the word alone ("token", "API Key", "Cookie")
// or a compound ending in it ("refresh_token", "client_secret", "x_api_key", "my-password").
// An ICU pattern without groups, to be matched case-insensitively after a word boundary.
inline constexpr std::string_view kSecretName =
    R"((?:[A-Za-z0-9]+[_-])*(?:set-cookie|cookie|ttwid|mstoken|a_bogus|x-bogus|)"
    R"(api[-_\s]?key|access[-_\s]?key|secret|token|password))";

// What joins such a name to its value: the closing quote of a JSON key, ":" or "=", the
// opening quote of the value, blanks between them. An ICU pattern without groups.
inline constexpr std::string_view kAssignment = R"(["']?\s*[:=]\s*["']?)";

// One rewrite of free text: an ICU pattern and its replacement, "$1" standing for the first
// group.
struct TextRule {
  std::string_view pattern;
  std::string_view replacement;
  bool ignore_case;
};

// The user's own folder name in a Windows path under a drive's Users (or Documents and
// Settings) folder, under a POSIX /home, and the administrator's /root, each becomes
// "[用户]"; the rest of the path stays.
inline constexpr std::array<TextRule, 3> kHomeFolderRules = {{
    {R"(([a-z]:\\(?:Users|Documents and Settings)\\)[^\\\r\n]+)", "$1[用户]", true},
    {R"((/home/)[^/\s"']+)", "$1[用户]", false},
    {R"((?<![\w.])/root(?=/|\b))", "/[用户]", false},
}};

// Rules compiled once and then applied in order, each to the result of the one before.
// Immutable after construction: apply() may run on any thread.
class CompiledRules {
 public:
  explicit CompiledRules(std::span<const TextRule> rules);
  ~CompiledRules();
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;

  // The rewritten text (invalid UTF-8 replaced first); nullopt when ICU refused to compile
  // or run a rule, so the caller can hide the whole text rather than let a secret through.
  std::optional<std::string> apply(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// `text` with the home-folder rules applied in order. Never throws: when ICU
// cannot run a rule the whole text gives way to "[已隐藏]", so a folder name never slips
// through.
std::string hide_home_folders(std::string_view text);

}  // namespace vosketra::sensitive_text
