/*
 * Gathers the secret strings found in the published API handshake, the environment, the
 * configuration, the stored session and the two key resolvers, and registers them under one name
 * to be hidden. The list is a snapshot, so a token or key that changes later is covered only after
 * another call.
 */
#include "roles/installation_secrets.hpp"

#include "base/known_secrets.hpp"
#include "base/local_api_handshake.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/model_key.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::installation_secrets {

std::vector<std::string> installation_secret_values(const std::filesystem::path& runtime,
                                                    const Json& config) {
  std::vector<std::string> values;
  const Json handshake = utils::read_optional_json_object(
      runtime / local_api_handshake::kApiFileName, platform::kRecordReadLimit);
  // Anything but a string is passed over, since get would throw on it.
  if (const auto token = handshake.find("token"); token != handshake.end() && token->is_string()) {
    values.push_back(token->get<std::string>());
  }
  if (auto fixed = platform::get_env(local_api_handshake::kTokenEnv)) {
    // Trimmed so that blanks around the variable's value do not become part of the text to match.
    values.push_back(text::trim(*fixed));
  }
  const std::vector<std::string> configured = support_sanitizer::secret_values(config);
  values.insert(values.end(), configured.begin(), configured.end());
  try {
    if (const auto session = account_session::load_session()) {
      values.push_back(json_text::text_or(*session, "access_token"));
      values.push_back(json_text::text_or(*session, "refresh_token"));
    }
  } catch (const std::exception&) {
    // A session that cannot be read holds no token to hide.
  }
  // Both resolvers run before the first pass of the loop. Elements of the braced list are const,
  // so each is copied into key, and it is that copy which is moved from.
  for (auto key : {model_key::resolve_api_key(), cloud_asr::resolve_api_key()}) {
    if (key) {
      values.push_back(std::move(*key));
    }
  }
  return values;
}

void remember_installation_secrets(const std::filesystem::path& runtime, const Json& config) {
  known_secrets::remember("installation", installation_secret_values(runtime, config));
}

}  // namespace vosketra::installation_secrets
