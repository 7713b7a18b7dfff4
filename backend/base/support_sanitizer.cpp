#include "base/support_sanitizer.hpp"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/consumer_diagnostics.hpp"
#include "base/logging.hpp"
#include "base/sensitive_text.hpp"
#include "base/text.hpp"

namespace vosketra::support_sanitizer {
namespace {

using sensitive_text::TextRule;

constexpr std::string_view kEmailAddress =
    R"((?:"[^"\r\n@]{1,64}"|[\p{L}\p{N}_.+\-!#$%&'*/=^`{|}~]+))"
    R"((?:@|＠|%40|[ \t]?[(\[]at[)\]][ \t]?))"
    R"((?:\[[0-9A-Fa-f.:]+\]|(?:[\p{L}\p{N}_\-]+(?:\.|[ \t]?[(\[]dot[)\]][ \t]?))+)"
    R"((?:xn--[A-Za-z0-9\-]+|\p{L}{2,})))";

// Applied in this order, each to the result of the one before.
//
// A query string is hidden in an address of any scheme in any case (a stream's rtmp:// address
// carries its signature there too), also with its slashes escaped as JSON writes them inside a
// string, and in an address without a scheme ("//cdn…/a.jpg?…", "/api/notify?sig=…",
// "www.…/?…") when a parameter follows. Then the secrets by kind, each keeping its name as
// written, so that a JSON text stays JSON; then user folders, mobile numbers and e-mail
// addresses of every shape: a quoted or signed local part, a domain in any script or its
// punycode, an address in brackets, an at sign written full-width, URL-encoded or in words.
const sensitive_text::CompiledRules& text_rules() {
  static const sensitive_text::CompiledRules compiled = [] {
    std::vector<TextRule> rules = {
        {R"((\b[a-z][a-z0-9+.\-]*:(?:\\?/){2}[^\s?]+)\?\S+)", "$1?[查询参数已隐藏]", true, {"?"}},
        {R"((?P<lead>^|[\s"'(（=:：,，])(?P<address>(?:\\?/){1,2}[^\s?]*|www\.[^\s?]+))"
         R"(\?[^\s=&?#]+=\S*)",
         "${address}?[查询参数已隐藏]",
         true,
         {"?"}},
    };
    for (TextRule& rule : sensitive_text::secret_rules(sensitive_text::SecretShown::kName)) {
      rules.push_back(std::move(rule));
    }
    rules.insert(rules.end(), sensitive_text::kHomeFolderRules.begin(),
                 sensitive_text::kHomeFolderRules.end());
    rules.push_back({std::string(sensitive_text::kMobileNumber), "[手机号已隐藏]", false});
    rules.push_back({std::string(kEmailAddress), "[邮箱已隐藏]", true, {"@", "＠", "%40", "at"}});
    return sensitive_text::CompiledRules(rules);
  }();
  return compiled;
}

// Whether `object` writes a name and its value as separate fields ({"name": "sessionid",
// "value": …}, {"key": "api_key", "value": …}) and the value is a secret: the name means one,
// the object is a browser's cookie, or it says it holds a secret ("type": "secret").
bool holds_secret_pair(const Json& object) {
  if (!object.is_object()) {
    return false;
  }
  bool named = false;
  bool valued = false;
  bool secret = false;
  for (const auto& [member, value] : object.items()) {
    const std::string name = text::to_lower_ascii(member);
    if ((name == "name" || name == "key") && value.is_string()) {
      named = true;
      secret = secret || is_sensitive_key(value.get<std::string>());
    } else if (name == "domain" || name == "path" || name == "httponly" || name == "hostonly" ||
               name == "samesite" || name == "expirationdate" || name == "expires") {
      secret = true;  // a cookie: whatever its name, it may carry a session
    } else if (name == "type" && value.is_string() && value.get<std::string>() == "secret") {
      secret = true;
    }
    valued = valued || name == "value";
  }
  return named && valued && secret;
}

// The walks below go no deeper than a parsed document can be (json_text::kMaxDepth), so a
// document built deeper in memory never takes them to the end of the stack.
bool too_deep(int depth) { return depth > json_text::kMaxDepth; }

// Adds every text of `value` to `values`: what a sensitive key holds, whatever its shape.
void collect_texts(const Json& value, std::vector<std::string>& values, int depth) {
  if (value.is_string()) {
    values.push_back(text::trim(text::sanitize_utf8(value.get<std::string>())));
  } else if (value.is_structured() && !too_deep(depth)) {
    for (const auto& item : value) {
      collect_texts(item, values, depth + 1);
    }
  }
}

// A session's id as 32 hexadecimal digits ("PHPSESSID", a live site's "sessionid"), stored under
// a key that names no digest: the key says a file's MD5 is a file's fingerprint.
bool is_session_id_under(std::string_view value, std::string_view key) {
  static const RE2 session_id(R"([0-9a-f]*[a-f][0-9a-f]*)");
  if (key.empty() || value.size() != 32 || !RE2::FullMatch(value, session_id) ||
      value.find_first_of("0123456789") == std::string_view::npos) {
    return false;
  }
  const std::string lower = text::to_lower_ascii(key);
  for (const std::string_view digest :
       {"md5", "sha", "hash", "digest", "checksum", "fingerprint", "etag"}) {
    if (lower.find(digest) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Whether a text stored under `key` is a secret by its shape.
bool has_secret_shape(const std::string& value, std::string_view key) {
  return sensitive_text::looks_like_secret_value(value) ||
         is_session_id_under(text::trim(value), key);
}

}  // namespace

bool is_sensitive_key(std::string_view key) { return sensitive_text::is_secret_name(key); }

namespace {

void collect_secret_values(const Json& value, std::string_view key, int depth,
                           std::vector<std::string>& values) {
  if (too_deep(depth)) {
    return;
  }
  if (!key.empty() && is_sensitive_key(key)) {
    collect_texts(value, values, depth);
  } else if (value.is_string() && has_secret_shape(value.get<std::string>(), key)) {
    collect_texts(value, values, depth);
  } else if (holds_secret_pair(value)) {
    for (const auto& [member, member_value] : value.items()) {
      if (text::to_lower_ascii(member) == "value") {
        collect_texts(member_value, values, depth + 1);
      }
    }
  } else if (value.is_object()) {
    for (const auto& [member_key, member_value] : value.items()) {
      collect_secret_values(member_value, member_key, depth + 1, values);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      collect_secret_values(item, key, depth + 1, values);
    }
  }
}

// What becomes of the texts of a sanitised value: kept whole, or cut as a logged outside text is.
enum class Texts { whole, shown };

// The start of an outside text that is rewritten before it is cut: twice the kept length, so a
// secret that the cut would split is still whole when the rules read it; the word split at the
// window's end is left out, unless the window is one word.
std::string rewritable_window(std::string_view input) {
  const std::size_t window = 2 * logging::kMaxLoggedTextLength;
  std::string start = consumer_diagnostics::rewritable_start(input, window);
  return start.empty() ? text::cut(input, window) : start;
}

Json sanitize_text_value(const std::string& value, std::string_view key, Texts texts) {
  const std::string read = texts == Texts::shown ? rewritable_window(value) : value;
  // A setting stored under a name of its own is still a secret when it has a secret's shape.
  if (has_secret_shape(read, key)) {
    return std::string(kHidden);
  }
  return texts == Texts::shown ? logging::loggable_text(sanitize_text(read)) : sanitize_text(read);
}

Json sanitize_within(const Json& value, std::string_view key, int depth, Texts texts) {
  if ((!key.empty() && is_sensitive_key(key)) || too_deep(depth)) {
    return std::string(kHidden);
  }
  if (value.is_object()) {
    const bool pair = holds_secret_pair(value);
    Json result = Json::object();
    for (const auto& [member_key, member_value] : value.items()) {
      result[member_key] = pair && text::to_lower_ascii(member_key) == "value"
                               ? Json(std::string(kHidden))
                               : sanitize_within(member_value, member_key, depth + 1, texts);
    }
    return result;
  }
  if (value.is_array()) {
    Json result = Json::array();
    for (const auto& item : value) {
      result.push_back(sanitize_within(item, key, depth + 1, texts));
    }
    return result;
  }
  if (value.is_string()) {
    return sanitize_text_value(value.get<std::string>(), key, texts);
  }
  return value;
}

}  // namespace

std::vector<std::string> secret_values(const Json& value, std::string_view key) {
  std::vector<std::string> values;
  collect_secret_values(value, key, 0, values);
  return values;
}

std::string sanitize_text(std::string_view input) {
  // A rule ICU refused would let its secrets through: hide the whole text instead.
  // A value on the line after its name, or a key block, is hidden while the text is whole.
  return text_rules()
      .apply(sensitive_text::hide_spanning_secrets(input))
      .value_or(std::string(kHidden));
}

std::string sanitize_outside_text(std::string_view input) {
  return logging::loggable_text(sanitize_text(rewritable_window(input)));
}

Json sanitize(const Json& value, std::string_view key) {
  return sanitize_within(value, key, 0, Texts::whole);
}

Json sanitize_shown(const Json& value) { return sanitize_within(value, {}, 0, Texts::shown); }

}  // namespace vosketra::support_sanitizer
