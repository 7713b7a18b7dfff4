/*
 * Finds, checks and stores one API key. Lookup tries the environment variable first and the
 * credential store second; require_api_key() adds the shape check, and store_api_key() runs the
 * same check before it writes. Failures while reading the store turn into an absent key, whereas
 * shape and write failures surface as AnalyzerError.
 */
#include "speech/model_key.hpp"

#include "base/text.hpp"
#include "speech/analyzer_error.hpp"
#include "vosketra/platform/credential_store.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::model_key {
namespace {

using analyzer::AnalyzerError;

// Clears a copy of the key before its memory is given back.
class WipedText {
 public:
  explicit WipedText(std::string value) : value_(std::move(value)) {}
  ~WipedText() {
    // Through volatile the compiler may not drop these writes as dead stores to memory about to be
    // freed.
    volatile char* bytes = value_.data();
    for (std::size_t i = 0; i < value_.size(); ++i) {
      bytes[i] = '\0';
    }
  }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  const std::string& get() const { return value_; }

 private:
  std::string value_;
};

std::optional<std::string> read_stored_key() {
  try {
    auto stored = platform::read_credential(kCredentialService, platform::current_user_name());
    if (!stored) {
      return std::nullopt;
    }
    std::string key = text::trim(*stored);
    if (key.empty()) {
      return std::nullopt;
    }
    return key;
  } catch (const std::exception&) {
    // A store that cannot be used counts as no entry.
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> resolve_api_key() {
  if (auto value = platform::get_env(kApiKeyEnv)) {
    std::string key = text::trim(*value);
    // A variable holding only blanks does not hide the stored entry.
    if (!key.empty()) {
      return key;
    }
  }
  return read_stored_key();
}

void validate_key_shape(std::string_view key) {
  const std::string trimmed = text::trim(key);
  // Padding does not count: 18 characters with two spaces on each side still fail.
  if (text::length(trimmed) < 20) {
    throw AnalyzerError("API Key长度异常");
  }
  // A single inner space can survive collapsing unchanged, so it is searched for separately.
  if (text::collapse_whitespace(trimmed) != trimmed || trimmed.find(' ') != std::string::npos) {
    throw AnalyzerError("API Key中不能包含空格或换行");
  }
}

void store_api_key(std::string_view key) {
  const WipedText trimmed(text::trim(key));
  validate_key_shape(trimmed.get());
  try {
    // A failing user-name lookup is also caught here and gets the same fixed message.
    platform::write_credential(kCredentialService, platform::current_user_name(), trimmed.get());
  } catch (const std::exception&) {
    throw AnalyzerError("无法使用系统安全凭据存储；也可以设置DEEPSEEK_API_KEY");
  }
}

std::string require_api_key() {
  auto key = resolve_api_key();
  if (!key) {
    throw AnalyzerError(
        "没有找到DeepSeek API Key，请运行 vosketra-dev analyzer --configure-key "
        "或设置DEEPSEEK_API_KEY");
  }
  // A key from the environment has not passed through store_api_key(), so its shape is checked
  // here.
  validate_key_shape(*key);
  return *key;
}

}  // namespace vosketra::model_key
