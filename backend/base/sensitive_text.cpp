#include "base/sensitive_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/key_blocks.hpp"
#include "base/known_values.hpp"
#include "base/nearby_secrets.hpp"
#include "base/secret_containers.hpp"
#include "base/text.hpp"
#include "base/value_shapes.hpp"

namespace vosketra::sensitive_text {

using value_shapes::is_placeholder;
using value_shapes::is_telling;
using value_shapes::plausible_secret;
using value_shapes::reads_as_prose;

namespace {

constexpr std::string_view kHiddenValue = "[已隐藏]";
constexpr std::size_t kShortestHiddenValue = 8;

// Keys opened by what they open, spaced, joined or run together.
constexpr std::string_view kKeyWord =
    R"((?:api|app|access|private|secret|auth|sign(?:ing)?|paysign|session|licen[cs]e|hmac|mch|)"
    R"(aes|encoding[-_\s]?aes|encrypt(?:ion)?|partner|merchant|master|client|consumer|shared|)"
    R"(account|pre[-_\s]?shared|)"
    R"(webhook|pay|api[-_\s]?v3|stream|push|mac|seed)[-_\s]?key(?:[-_\s]?id)?)";
constexpr std::string_view kJoinedKeyWord =
    R"((?:api|access|private|session|licen[cs]e|hmac|mch|aes|encodingaes|apiv3|stream|account|)"
    R"(preshared)[-_]?key)";

}  // namespace

const std::vector<SecretWord> kSecretWords = {
    // Cookies, and the live site's session cookies and request signatures.
    {R"(set[-_\s]?cookies?|cookies?)", "cookie", "cookie"},
    {"ttwid", "ttwid", "ttwid"},
    {"mstoken", "mstoken", "mstoken"},
    {"a_bogus", "bogus", "a_bogus"},
    {"x[-_]bogus", "bogus", "x[-_]bogus"},
    {"sessionid(?:_ss)?", "sessionid", "sess(?:ion)?id"},
    {"sid_(?:tt|guard)", "sid_", ""},
    {"s?sid_ucp(?:_sso)?_v1", "ucp", ""},
    {"uid_tt(?:_ss)?", "uid_tt", ""},
    {"toutiao_sso_user(?:_ss)?", "sso_user", ""},
    {"passport_assist_user", "assist_user", ""},
    {"n_mh", "n_mh", ""},
    {"odin_tt", "odin_tt", ""},
    {"bd_ticket_guard_client_data", "ticket_guard", ""},
    {"s_v_web_id", "web_id", ""},
    {"tt_scid|ttcid", "cid", ""},
    {"ac_nonce", "ac_nonce", ""},
    {"csrf_session_id", "csrf", ""},
    // Keys of services, payment and messaging platforms, streams, and one-time passwords.
    {kKeyWord, "key", kJoinedKeyWord},
    // Passwords: "pass" and "pin" only as the last word of a name ("single_pass_render").
    {"password", "pass", "password"},
    {"passwd", "pass", "passwd"},
    {"passphrase", "pass", "passphrase"},
    {"pass", "pass", "", false, true},
    {R"(pin(?:[-_\s]?code)?)", "pin", "pincode", false, true},
    {"pwd", "pwd", "pwd"},
    {"pw", "pw", ""},
    // A pass run together with whose it is ("userpass"), never "bypass" or "compass".
    {"(?:user|db|admin|root|login|mail|smtp|ftp|wifi|sys)pass", "pass",
     "(?:user|db|admin|root|login|mail|smtp|ftp|wifi|sys)pass"},
    {"secret", "secret", "secret"},
    {"token", "token", "token"},
    {"ticket", "ticket", "ticket"},
    {"credential", "cred", "credential"},
    {"authorization", "auth", "authorization"},
    {"auth", "auth", ""},
    {"signature", "sign", "signature"},
    {"signed_url", "sign", "signed_url"},
    {"sign", "sign", ""},
    {"jwt", "jwt", ""},
    {"bearer", "bearer", ""},
    {R"((?:t|h)?otp(?:[-_\s]?(?:seed|secret|uri))?)", "otp", ""},
    {R"(mfa[-_\s]?(?:seed|secret|code))", "mfa", ""},
    {R"(2fa[-_\s]?(?:seed|secret|code))", "2fa", ""},
    {R"(two[-_\s]?factor[-_\s]?(?:seed|secret|code))", "factor", ""},
    {R"(verification[-_\s]?code)", "verification", ""},
    {"sk", "sk", ""},
    {"ak", "ak", ""},
    // A cookie manager's export names a cookie's value "Content raw".
    {R"(content[-_\s]?raw)", "raw", ""},
    // A session or a signature ends many names ("laravel_session", "upload_sig"), and many names
    // of ordinary things too: in free text, and only before a secret's shape.
    {"session", "session", "", false, true, true},
    {"sig", "sig", "", false, true, true},
    // The Chinese words for a password, a pass phrase, a key, a private key, a signature, a
    // credential, a licence or activation code, a token, a verification code, a stream key, a
    // card's security code, a PIN and a one-time password's seed.
    {"密码", "密码", "", true},
    {"口令", "口令", "", true},
    {"密钥", "密钥", "", true},
    {"秘钥", "秘钥", "", true},
    {"密匙", "密匙", "", true},
    {"私钥", "私钥", "", true},
    {"签名", "签名", "", true},
    {"凭证", "凭证", "", true},
    {"凭据", "凭据", "", true},
    {"授权码", "授权码", "", true},
    {"激活码", "激活码", "", true},
    {"注册码", "注册码", "", true},
    {"令牌", "令牌", "", true},
    {"验证码", "验证码", "", true},
    {"推流码", "推流码", "", true},
    {"串流码", "串流码", "", true},
    {"安全码", "安全码", "", true},
    {"个人识别码", "识别码", "", true},
    {R"(pin[ \t]?码)", "码", "", true},
    {R"((?:t?otp|mfa|2fa|动态口令|两步验证|身份验证器|验证器)[ \t]?种子)", "种子", "", true},
    // The same words in Traditional characters, and Taiwan's word for a token.
    {"密碼", "密碼", "", true},
    {"密鑰", "密鑰", "", true},
    {"金鑰", "金鑰", "", true},
    {"秘鑰", "秘鑰", "", true},
    {"祕鑰", "祕鑰", "", true},
    {"私鑰", "私鑰", "", true},
    {"簽名", "簽名", "", true},
    {"憑證", "憑證", "", true},
    {"憑據", "憑據", "", true},
    {"授權碼", "授權碼", "", true},
    {"啟用碼", "啟用碼", "", true},
    {"註冊碼", "註冊碼", "", true},
    {"驗證碼", "驗證碼", "", true},
    {"推流碼", "推流碼", "", true},
    {"串流碼", "串流碼", "", true},
    {"安全碼", "安全碼", "", true},
    {"權杖", "權杖", "", true},
};

namespace {

std::string alternatives(bool han, bool joined, bool last, bool text_only = false) {
  std::string pattern;
  for (const SecretWord& word : kSecretWords) {
    const std::string_view part = joined ? word.joined : word.pattern;
    if (word.han != han || part.empty() || (!joined && word.last != last) ||
        word.text_only != text_only) {
      continue;
    }
    pattern += (pattern.empty() ? "" : "|") + std::string(part);
  }
  return "(?:" + pattern + ")";
}

std::vector<std::string> stems(bool han) {
  std::vector<std::string> found;
  for (const SecretWord& word : kSecretWords) {
    if (word.han == han && std::find(found.begin(), found.end(), word.stem) == found.end()) {
      found.emplace_back(word.stem);
    }
  }
  return found;
}

// One spelling for every way of writing a name: lower-case words joined by "_" (camel-case
// humps, "-", blanks and dots part words).
std::string name_words(std::string_view name) {
  std::string words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    if (ch == '-' || ch == '.' || std::isspace(static_cast<unsigned char>(ch)) != 0) {
      if (words.empty() || words.back() != '_' || (i > 0 && name[i - 1] == '_')) {
        words.push_back('_');
      }
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(ch)) != 0 && i > 0 &&
        (std::islower(static_cast<unsigned char>(name[i - 1])) != 0 ||
         std::isdigit(static_cast<unsigned char>(name[i - 1])) != 0)) {
      words.push_back('_');
    }
    words.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  return words;
}

std::unique_ptr<RE2> compile_words(const std::string& pattern) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

// Whether `pattern` is found in `words`; true (a secret) when the pattern could not be built.
bool found_in(const std::unique_ptr<RE2>& pattern, const std::string& words) {
  return !pattern->ok() || RE2::PartialMatch(words, *pattern);
}

constexpr std::string_view kBounds =
    "max|min|maximum|minimum|count|limit|total|num|number|length|size";
constexpr std::string_view kDigests = "sha[0-9]*|md5|hash|digest|fingerprint|checksum";
constexpr std::string_view kPasswordWords = "(?:^|_)(?:password|passwd|pwd|pass)(?:_|$)";

}  // namespace

bool is_secret_name(std::string_view key) {
  static const auto bounds = compile_words("(?:^|_)(?:" + std::string(kBounds) + ")(?:_|$)");
  // A model's usage counts tokens, and nothing else: "input_api_key" is a key.
  static const auto usage = compile_words(
      "(?:^|_)(?:prompt|completion|input|output|cached|reasoning)(?:_[a-z0-9]+)*_tokens(?:_|$)");
  static const auto digest = compile_words("_(?:" + std::string(kDigests) + ")$");
  // A password's hash is kept as secret as the password.
  static const auto password = compile_words(std::string(kPasswordWords));
  static const auto secret =
      compile_words("(?:^|_)(?:" + alternatives(false, false, false) + "|[a-z0-9]*\\p{Han}*" +
                    alternatives(true, false, false) + ")s?(?:_|$)");
  static const auto last = compile_words("(?:^|_)" + alternatives(false, false, true) + "s?$");
  static const auto joined = compile_words(alternatives(false, true, false) + "s?(?:_|$)");
  const std::string words = name_words(text::sanitize_utf8(key));
  if (!bounds->ok() || !usage->ok() || !digest->ok()) {
    return true;  // a key that cannot be judged is treated as secret
  }
  if (RE2::PartialMatch(words, *bounds) || RE2::PartialMatch(words, *usage) ||
      (RE2::PartialMatch(words, *digest) && !RE2::PartialMatch(words, *password))) {
    return false;
  }
  return found_in(secret, words) || found_in(last, words) || found_in(joined, words);
}

bool names_secret_in_text(std::string_view name) {
  static const auto bounded = compile_words("^_*(?:max|min|maximum|minimum|total|num)_");
  static const auto digest = compile_words("_(?:" + std::string(kDigests) + ")$");
  static const auto password = compile_words(std::string(kPasswordWords));
  static const auto ends = compile_words(
      "(?:^|_)(?:" + alternatives(false, false, false) + "|" + alternatives(false, false, true) +
      "|" + alternatives(false, false, true, true) + ")(?:_(?:value|default|ss))?$");
  static const auto joined =
      compile_words(alternatives(false, true, false) + "(?:_(?:value|default|ss))?$");
  const std::string words = name_words(name);
  if (!bounded->ok() || !digest->ok()) {
    return true;
  }
  if (RE2::PartialMatch(words, *digest)) {
    return RE2::PartialMatch(words, *password);  // a password's hash, not a token's digest
  }
  if (RE2::PartialMatch(words, *bounded)) {
    return false;
  }
  return found_in(ends, words) || found_in(joined, words);
}

const std::array<TextRule, 5> kHomeFolderRules = {{
    {R"(([a-z]:\\(?:Users|Documents and Settings)\\)[^\\\r\n]+)", "$1[用户]", true, {":\\"}},
    {R"((/home/)[^/\s\p{Z}"']+)", "$1[用户]", false, {"/home/"}},
    {R"((%2Fhome%2F)(?:[^%/\s\p{Z}"'&]|%(?:[013-9A-Fa-f][0-9A-Fa-f]|2[0-9A-Ea-e]))+)",
     "$1[用户]",
     true,
     {"%2fhome%2f"}},
    {R"((?P<lead>^|[^\w.])(/Users/)[^/\s\p{Z}"']+)", "$2[用户]", false, {"/users/"}},
    {R"((?P<lead>^|[^\w.])/root(?P<trail>/|$|\W))", "/[用户]", false, {"/root"}},
}};

const TextRule kAuthorizationRule = {
    R"(\b((?:proxy[-_])?authorization["']?\s*[:=]\s*["']?)"
    R"((?:(?:basic|bearer|digest|negotiate|token)\s+)?)[^\s,;"']+)",
    "$1[已隐藏]",
    true,
    {"authorization"}};

const TextRule kBareServiceKeyRule = {R"(\bsk-[A-Za-z0-9_*\-]{16,})", "[已隐藏]", false, {"sk-"}};

namespace {

// A quote (escaped at any depth, URL-encoded up to four times, "\u"-escaped or an HTML
// entity) and what joins a name to its value: ":" or "=", full-width, encoded or escaped too,
// with blanks around it (after it also encoded, as an encoded "password: …" has them).
constexpr std::string_view kQuote =
    R"((?:\\*["']|%(?:25){0,3}2[27]|\\+u002[27]|&quot;|&#0*3[49];|&#[xX]0*2[27];))";
constexpr std::string_view kJoin =
    R"([ \t\x{3000}]*(?:[:=：＝]|%(?:25){0,3}3[DdAa]|\\+u003[AaDd]|&#0*(?:58|61);)"
    R"(|&#[xX]0*3[AaDd];)(?:[ \t\x{3000}]|%(?:25){0,3}20)*)";
// "=>", which joins a name to a quoted value in a script's hash or array of settings.
constexpr std::string_view kArrowJoin = R"([ \t\x{3000}]*=>[ \t\x{3000}]*)";
// What else stands between a label and its value, where only the value's shape tells a secret
// from a word: an arrow, a dash, a semicolon, a table's bar (either width), "is" ("是" or "为"
// after an English name in Chinese text), or blanks alone.
constexpr std::string_view kWeakJoin =
    R"((?:[ \t\x{3000}]*(?:->|=>|→|⇒|➜|–|—{1,2}|[;；|｜])[ \t\x{3000}]*)"
    R"(|[ \t\x{3000}]+(?:-{1,2}|is|was|are)[ \t\x{3000}]+|[ \t\x{3000}]*[是为為][ \t\x{3000}]*)"
    R"(|[ \t\x{3000}]+))";
// After a Chinese word: the same, "是" or "为" before a colon, a semicolon, or words that say the
// value follows ("如下：", "改成了"), each also with nothing else between.
constexpr std::string_view kHanExplicitJoin =
    R"([ \t\x{3000}]*(?:[是为為](?:[ \t\x{3000}]*[：:])?|[;；])[ \t\x{3000}]*)";
constexpr std::string_view kHanWeakJoin =
    R"((?:[ \t\x{3000}]*(?:->|=>|→|⇒|➜|–|—{1,2}|\||｜)[ \t\x{3000}]*|[ \t\x{3000}]+-{1,2}[ \t\x{3000}]+)"
    R"(|(?:如下|改成了?|改为|改為|设为|設為|设置为|设置成|更新为|重置为|换成了?|是|为|為)?)"
    R"([ \t\x{3000}]*[：:]?[ \t\x{3000}]*))";
// A value that opens with a bracket or a quotation mark of its own: "（…）", "「…」", "“…”".
constexpr std::string_view kOpening = R"((?:[（(「『【〔《“‘\[〈]))";
// An explanation between a label and its value: "AppSecret（应用密钥）：".
constexpr std::string_view kExplanation = R"([ \t\x{3000}]*[（(][^（）()\r\n]{1,40}[）)])";
// What stands before a name: the start, a character that is no letter, digit or "_" of ASCII
// (a Chinese label runs straight into "token："), or an encoded or escaped character.
constexpr std::string_view kNameLead =
    R"((?P<lead>^|%(?:25){0,3}[0-9A-Fa-f]{2}|\\+u00[0-9A-Fa-f]{2}|[^A-Za-z0-9_]))";

// The English words that may be written with a blank inside ("app key", "verification code").
std::string spaced_words() {
  std::string pattern;
  for (const SecretWord& word : kSecretWords) {
    if (!word.han && word.pattern.find("\\s") != std::string_view::npos) {
      pattern += (pattern.empty() ? "" : "|") + std::string(word.pattern);
    }
  }
  return pattern;
}

std::string english_name() {
  return "(?P<name>[A-Za-z0-9_.-]+|(?:[A-Za-z0-9_.-]*[_.-])?(?:" + spaced_words() + "))";
}

// A code point as a JSON writer escapes it, at any depth of escaping.
std::string escaped_code_point(char32_t code_point) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped = R"(\\+u)";
  for (int shift = 12; shift >= 0; shift -= 4) {
    escaped.push_back(kHex[(code_point >> shift) & 0x0F]);
  }
  return escaped;
}

// The Chinese words, and the literal ones as a JSON writer escapes them ("\u5bc6\u7801") and as
// a URL encodes them, once or twice.
std::string han_words() {
  std::string pattern = alternatives(true, false, false);
  pattern.pop_back();
  for (const SecretWord& word : kSecretWords) {
    if (!word.han || word.pattern.find_first_of("()[") != std::string_view::npos) {
      continue;
    }
    std::string escaped;
    for (const char32_t code_point : text::to_code_points(word.pattern)) {
      escaped += escaped_code_point(code_point);
    }
    std::string once;
    std::string twice;
    for (const char byte : word.pattern) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto value = static_cast<unsigned char>(byte);
      once += {'%', kHex[value >> 4], kHex[value & 0x0F]};
      twice += {'%', '2', '5', kHex[value >> 4], kHex[value & 0x0F]};
    }
    pattern += "|" + escaped + "|" + once + "|" + twice;
  }
  return pattern + ")";
}

// The value of a name and value written as separate JSON fields, at any depth of escaping:
// hidden when the name means a secret, the object is a browser's cookie, or it says it holds a
// secret ({"key": "shop_token", "value": …, "type": "secret"}).
std::string hide_pair_value(std::string_view object) {
  static const RE2 name(R"((?i)\\*"(?:name|key)\\*"[ \t]*:[ \t]*\\*"([^"\\]*)\\*")");
  static const RE2 cookie(
      R"((?i)\\*"(?:domain|path|httponly|hostonly|samesite|expirationdate|expires|storeid)\\*"[ \t]*:)");
  static const RE2 secret_type(R"((?i)\\*"type\\*"[ \t]*:[ \t]*\\*"secret\\*")");
  static const RE2 value(
      R"re((?i)(\\*)"value\\*"[ \t]*:[ \t]*(?:(\\*")|(-?[0-9][0-9.eE+-]*|true|false)))re");
  re2::StringPiece found_name;
  if (!RE2::PartialMatch(object, name, &found_name) ||
      !(is_secret_name(found_name) || RE2::PartialMatch(object, cookie) ||
        RE2::PartialMatch(object, secret_type))) {
    return std::string(object);
  }
  std::array<re2::StringPiece, 4> groups;
  if (!value.Match(object, 0, object.size(), RE2::UNANCHORED, groups.data(), 4)) {
    return std::string(object);
  }
  const auto at = [&](const re2::StringPiece& piece) {
    return static_cast<std::size_t>(piece.data() - object.data());
  };
  std::size_t start = 0;
  std::size_t end = 0;
  std::string hidden(kHiddenValue);
  if (groups[2].data() != nullptr) {
    start = at(groups[2]) + groups[2].size();
    end = text_rules::quoted_value_end(object, start, groups[2]);
  } else {
    // A number or a flag becomes a text, quoted as the member's name is.
    start = at(groups[3]);
    end = start + groups[3].size();
    const std::string quote = std::string(groups[1]) + "\"";
    hidden = quote + hidden + quote;
  }
  if (end == std::string_view::npos) {
    return std::string(object);
  }
  return std::string(object.substr(0, start)) + hidden + std::string(object.substr(end));
}

std::string hide_name_value_pairs(std::string_view text) {
  static const RE2 object(R"(\{[^{}]*\})");
  std::string output;
  std::size_t emitted = 0;
  re2::StringPiece found;
  while (emitted < text.size() &&
         object.Match(text, emitted, text.size(), RE2::UNANCHORED, &found, 1)) {
    const auto start = static_cast<std::size_t>(found.data() - text.data());
    output.append(text.substr(emitted, start - emitted));
    output += hide_pair_value(found);
    emitted = start + found.size();
  }
  output.append(text.substr(emitted));
  return output;
}

std::string_view text_after(const text_rules::Found& found) {
  const std::size_t end =
      static_cast<std::size_t>(found.value.data() - found.text.data()) + found.value.size();
  return found.text.substr(end);
}

// An unquoted value after a Chinese word starts like a secret, not like a sentence.
bool accept_han_unquoted(const text_rules::Found& found) {
  return !found.value.empty() && is_telling(text_rules::code_point_at(found.value, 0, nullptr)) &&
         !reads_as_prose(found.value, text_after(found));
}

// What a value in quotation marks inside its brackets holds ("密码（“…”）"); the value otherwise.
std::string_view inside_quotation_marks(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMarks = {
      {{"“", "”"}, {"‘", "’"}, {"「", "」"}, {"『", "』"}, {"\"", "\""}, {"'", "'"}}};
  for (const auto& [open, close] : kMarks) {
    if (value.size() > open.size() + close.size() && value.starts_with(open) &&
        value.ends_with(close)) {
      return value.substr(open.size(), value.size() - open.size() - close.size());
    }
  }
  return value;
}

// Whether a value taken in brackets after a name is followed by ":" or "=": then the brackets
// explain the name ("应用密钥(AppSecret)：…", "API Key [prod]: …") and the value follows the join.
bool brackets_explain_name(const text_rules::Found& found) {
  static const RE2 opening(R"([（(【〔《\[〈{<])");
  std::string_view after = text_after(found);
  if (!RE2::FullMatch(found.group("q"), opening) || after.empty()) {
    return false;
  }
  std::size_t length = 0;
  text_rules::code_point_at(after, 0, &length);  // the closing bracket
  after.remove_prefix(std::min(length, after.size()));
  while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
    after.remove_prefix(1);
  }
  if (after.starts_with("\u3000")) {
    after.remove_prefix(std::string_view("\u3000").size());
  }
  return after.starts_with(":") || after.starts_with("=") || after.starts_with("：") ||
         after.starts_with("＝");
}

// A quoted value after a Chinese word holds a character that tells a secret; in brackets or
// quotation marks of its own with no ":" before them ("密钥《…》"), it has a secret's shape.
bool accept_han_quoted(const text_rules::Found& found) {
  const std::u32string points = text::to_code_points(found.value);
  const std::string_view quote = found.group("q");
  const bool own =
      !found.group("sep").empty() && !RE2::FullMatch(quote, R"([（(「『【〔《“‘\[〈])");
  return !brackets_explain_name(found) && std::any_of(points.begin(), points.end(), is_telling) &&
         !reads_as_prose(found.value, text_after(found)) &&
         (own || plausible_secret(inside_quotation_marks(found.value), 4));
}

// A value after a Chinese word with no ":" or "=" between them ("密码 Ab3…", "密钥 → …", "密码
// 改成了 …") has a secret's shape.
bool accept_han_weak(const text_rules::Found& found) {
  const std::string_view value = found.value;
  return !value.empty() && !reads_as_prose(value, text_after(found)) && plausible_secret(value, 4);
}

// For plausible_secret: no run of digits alone is a code after this name ("session 20260301").
constexpr std::size_t kNoCode = std::string_view::npos;

// How a name written in free text tells that its value is a secret.
enum class NameStrength {
  kSecret,   // it means one ("password", "refresh_token")
  kByShape,  // it ends in a word that only a secret's shape makes one ("laravel_session")
  kKey,      // it ends in a key of no secret kind ("shop key"): a generated secret's shape does
  kNone,
};

NameStrength name_strength(std::string_view name) {
  static const RE2 by_shape(R"((?i)(?:^|[^a-z])(?:session|sig)$)");
  static const RE2 key(R"((?i)key$)");
  static const RE2 public_key(R"((?i)pub(?:lic)?[-_ ]?key$)");
  if (!names_secret_in_text(name)) {
    return RE2::PartialMatch(name, key) && !RE2::PartialMatch(name, public_key)
               ? NameStrength::kKey
               : NameStrength::kNone;
  }
  const std::string words = name_words(name);
  return RE2::PartialMatch(words, by_shape) ? NameStrength::kByShape : NameStrength::kSecret;
}

// Names that mean a secret, and the plain names of `more_names` ("provider|model").
std::function<bool(const text_rules::Found&)> secret_name_test(std::string_view more_names) {
  std::vector<std::string> more;
  for (std::size_t start = 0; start < more_names.size();) {
    const std::size_t bar = std::min(more_names.find('|', start), more_names.size());
    more.push_back(text::to_lower_ascii(more_names.substr(start, bar - start)));
    start = bar + 1;
  }
  return [more](const text_rules::Found& found) {
    const std::string_view name = found.group("name");
    const std::string lower = text::to_lower_ascii(name);
    // A bare "key" in a query string is the credential the address carries ("…/send?key=…").
    const std::string_view lead = found.group("lead");
    const bool query_key = lower == "key" && (lead == "?" || lead == "&");
    // A setting named in `more_names` is hidden whatever it holds.
    if (std::find(more.begin(), more.end(), lower) != more.end()) {
      return true;
    }
    const std::string_view value = found.value;
    // Chinese text after the name is a sentence about it ("Signature: 已验证 8 次").
    if (is_placeholder(value) ||
        (!value.empty() && text_rules::is_han(text_rules::code_point_at(value, 0, nullptr)))) {
      return false;
    }
    switch (name_strength(name)) {
      case NameStrength::kSecret:
        return true;
      case NameStrength::kByShape:
        return plausible_secret(value, kNoCode);
      case NameStrength::kKey:
        return query_key || looks_like_secret_value(value);
      case NameStrength::kNone:
        break;
    }
    return query_key;
  };
}

// Names before a value set apart by no ":" or "=": a secret's shape after a name that means a
// secret, a generated secret's after any key ("the shop key is …").
// The whole name whose last word a rule found: the letters, digits, "_", "." and "-" before it,
// read back at most 64 characters (a longer run is no name); empty for none.
std::string_view whole_name(const text_rules::Found& found, std::string_view word) {
  constexpr std::size_t kLongestName = 64;
  const auto end = static_cast<std::size_t>(word.data() - found.text.data()) + word.size();
  std::size_t start = end - word.size();
  while (start > 0 && end - start <= kLongestName &&
         (std::isalnum(static_cast<unsigned char>(found.text[start - 1])) != 0 ||
          std::string_view("_.-").find(found.text[start - 1]) != std::string_view::npos)) {
    --start;
  }
  return end - start > kLongestName ? std::string_view{} : found.text.substr(start, end - start);
}

bool accept_english_weak(const text_rules::Found& found) {
  const std::string_view value = found.value;
  const std::string_view name = whole_name(found, found.group("word"));
  if (value.empty() || name.empty() || is_placeholder(value)) {
    return false;
  }
  // A Chinese sentence goes on after "是" with the names of models and units ("token 是 gpt-4o
  // 的计费单位"): only a generated secret's shape tells a secret there.
  const std::string_view join = found.group("join");
  if (join.find("是") != std::string_view::npos || join.find("为") != std::string_view::npos ||
      join.find("為") != std::string_view::npos) {
    return name_strength(name) != NameStrength::kNone && looks_like_secret_value(value);
  }
  switch (name_strength(name)) {
    case NameStrength::kSecret:
      return plausible_secret(value, 6);
    case NameStrength::kByShape:
      return plausible_secret(value, kNoCode);
    case NameStrength::kKey:
      return looks_like_secret_value(value);
    case NameStrength::kNone:
      break;
  }
  return false;
}

std::vector<std::string> secret_word_stems(std::string_view more_names) {
  std::vector<std::string> triggers = stems(false);
  for (std::size_t start = 0; start < more_names.size();) {
    const std::size_t bar = std::min(more_names.find('|', start), more_names.size());
    triggers.emplace_back(text::to_lower_ascii(more_names.substr(start, bar - start)));
    start = bar + 1;
  }
  return triggers;
}

std::vector<std::string> han_triggers() {
  std::vector<std::string> triggers = stems(true);
  triggers.push_back("\\u");
  triggers.push_back("%e");
  triggers.push_back("%25e");
  return triggers;
}

// A rule of a value under a name, and whether it also finds a value that starts on the next
// line (hide_spanning_secrets takes those).
struct NamedRule {
  TextRule rule;
  bool spans_lines = false;
};

// The last word of a name that ends in a secret word or in "key", for the joins that only a
// value's shape decides: found only where such a word meets its join, never at every word of a
// line nor along a long run of letters; the words before it are read by accept_english_weak.
std::string english_weak_name() {
  return "(?P<word>" + alternatives(false, false, false) + "|" + alternatives(false, false, true) +
         "|" + alternatives(false, false, true, true) + "|" + alternatives(false, true, false) +
         "|key)";
}

// The rules of a value under a name: quoted, then unquoted, English names then Chinese words,
// those joined by ":" or "=" before those where only the value's shape decides.
std::vector<NamedRule> named_value_rules(SecretShown shown, std::string_view more_names) {
  using text_rules::Value;
  const bool named = shown == SecretShown::kName;
  const std::string detail = "云端服务配置=[已隐藏]";
  const std::string quote(kQuote);
  const std::string join(kJoin);
  const std::string explanation(kExplanation);
  const std::string opening(kOpening);
  const std::string english = std::string(kNameLead) + english_name() + "(?P<expl>" + explanation +
                              ")?(?P<join>" + quote + "?" + join;
  // The setting detail hides the Chinese text a Chinese word ends, as one name.
  const std::string han_name =
      "(?P<name>" + std::string(named ? "" : R"(\p{Han}*)") + han_words() + ")";
  const std::string closing = "[】」』》\\]]";
  const std::string han_explicit(kHanExplicitJoin);
  const auto names = secret_name_test(more_names);
  const std::vector<std::string> english_triggers = secret_word_stems(more_names);
  const std::vector<std::string> chinese = han_triggers();
  const std::string shown_join = named ? "${name}${join}[已隐藏]" : detail;
  // An English name before a weak join stays as written: only its last word is in the match.
  const std::string shown_word = "${word}${join}[已隐藏]";
  std::vector<NamedRule> rules;
  // A hash or an array of a script's settings joins a quoted value with "=>" ('password' => '…').
  const std::string english_or_arrow = std::string(kNameLead) + english_name() + "(?P<expl>" +
                                       explanation + ")?(?P<join>" + quote + "?(?:" + join + "|" +
                                       std::string(kArrowJoin) + ")";
  rules.push_back({{english_or_arrow + "(?P<q>" + quote + "))",
                    named ? "${name}${expl}${join}[已隐藏]" : detail, true, english_triggers,
                    Value::kQuoted, names},
                   true});
  rules.push_back({{english + quote + "?)", named ? "${name}${expl}=[已隐藏]" : detail, true,
                    english_triggers, Value::kUnquoted, names},
                   true});
  rules.push_back(
      {{han_name + "(?P<join>(?P<sep>" + quote + "?" + closing + "?" + join + "|" + han_explicit +
            ")?" + std::string(kHanWeakJoin) + "(?P<q>" + quote + "|" + opening + "))",
        shown_join, true, chinese, Value::kQuoted, accept_han_quoted}});
  rules.push_back({{han_name + "(?:(?P<close>" + closing + ")(?P<expl>" + explanation +
                        R"()?[ \t\x{3000}]*(?:)" + join + ")?|(?P<expl2>" + explanation + ")?" +
                        quote + "?" + join + "|" + han_explicit + ")",
                    named ? "${name}${close}${expl}${expl2}=[已隐藏]" : detail, true, chinese,
                    Value::kUnquoted, accept_han_unquoted},
                   true});
  // A value in brackets of its own ("Token（…）"), and one after an arrow, a dash, a bar, "is" or
  // blanks alone.
  rules.push_back(
      {{english_weak_name() + R"((?P<join>[ \t\x{3000}]*(?P<q>)" + opening + "))", shown_word, true,
        english_triggers, Value::kQuoted, [](const text_rules::Found& found) {
          return !brackets_explain_name(found) && accept_english_weak(found);
        }}});
  rules.push_back({{english_weak_name() + "(?P<join>" + std::string(kWeakJoin) + ")", shown_word,
                    true, english_triggers, Value::kField, accept_english_weak}});
  rules.push_back({{han_name + "(?P<join>" + std::string(kHanWeakJoin) + ")", shown_join, true,
                    chinese, Value::kField, accept_han_weak},
                   true});
  return rules;
}

bool mixes_cases(const text_rules::Found& found) {
  const std::string_view line = found.groups[0];
  return std::any_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
         std::any_of(line.begin(), line.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Tokens whose vendor prefix tells them: code hosts' and chat platforms' tokens, cloud access
// key ids, payment and model platforms' keys.
constexpr std::string_view kVendorTokens =
    R"((?P<lead>^|[^A-Za-z0-9_-])(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{40,})"
    R"(|glpat-[A-Za-z0-9_-]{16,}|xox[abposre]-[A-Za-z0-9-]{10,}|xapp-[0-9]+-[A-Za-z0-9-]{10,})"
    R"(|(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[A-Z0-9]{16,}|LTAI[A-Za-z0-9]{12,})"
    R"(|AKID[A-Za-z0-9]{13,}|AKLT[A-Za-z0-9_-]{20,}|AIza[A-Za-z0-9_-]{35,})"
    R"(|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|hf_[A-Za-z0-9]{30,}|npm_[A-Za-z0-9]{36,})"
    R"(|pypi-[A-Za-z0-9_-]{50,}|shp(?:at|ss|ca|pa)_[a-fA-F0-9]{32,})"
    R"(|SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}|AGE-SECRET-KEY-1[A-Z0-9]{50,})"
    R"(|[0-9]{8,10}:AA[A-Za-z0-9_-]{33})"
    // The live platform's open-platform tokens, Google's OAuth tokens, webhook signing secrets,
    // DigitalOcean's and Grafana's tokens, and a chat robot's signing secret ("SEC" and hex).
    R"(|(?:act|rft|clt)\.[A-Za-z0-9][A-Za-z0-9._-]{30,}|ya29\.[A-Za-z0-9._-]{20,})"
    R"(|whsec_[A-Za-z0-9+/=]{20,}|do[opr]_v1_[a-f0-9]{64}|glsa_[A-Za-z0-9]{24,}_[A-Fa-f0-9]{8})"
    R"(|glc_[A-Za-z0-9+/=_-]{32,}|SEC[a-f0-9]{64}))";

// Secrets on a command line: a database client's "-p<pw>", sshpass's, redis-cli's "-a <pw>",
// a registry login's "-p <pw>", and curl's "-u user:pw".
std::vector<TextRule> command_line_rules() {
  const std::string value = R"((?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"']+))";
  return {
      {R"((?P<pre>\b(?i:mysql\w*|mariadb\w*|sshpass)(?:\.exe)?(?:[ \t]+\S+)*?[ \t]-p[ \t]*))" +
           value,
       "${pre}[已隐藏]",
       false,
       {"mysql", "mariadb", "sshpass"}},
      {R"((?P<pre>\bredis-cli(?:\.exe)?(?:[ \t]+\S+)*?[ \t](?:-a|--pass)[ \t]+))" + value,
       "${pre}[已隐藏]",
       true,
       {"redis-cli"}},
      {R"((?P<pre>\b(?:docker|podman|nerdctl|buildah|skopeo)(?:\.exe)?[ \t]+login)"
       R"((?:[ \t]+\S+)*?[ \t](?:-p|--password)(?:[ \t]+|=)))" +
           value,
       "${pre}[已隐藏]",
       true,
       {"login"}},
      // zip's "-P <pw>" and openssl's "-k <pw>": a capital or a letter other tools use freely.
      {R"((?P<pre>\b(?i:zip|openssl)(?:\.exe)?(?:[ \t]+\S+)*?[ \t](?:-P|-k)[ \t]+))" + value,
       "${pre}[已隐藏]",
       false,
       {"zip", "openssl"}},
      {R"((?P<lead>^|[^\w-])(?P<opt>-u|--user|--proxy-user)(?P<sep>[ \t]+|=)?)"
       R"((?:"[^"\s:]*:[^"\r\n]*"|'[^'\s:]*:[^'\r\n]*'|[^\s"':]*:[^\s"']*))",
       "${opt}${sep}[已隐藏]",
       false,
       {"-u"}},
  };
}

// The bodies of private key blocks, in a whole text and in each of its lines.
TextRule key_block_rule() {
  return {"",
          "",
          false,
          {"private", "openvpn"},
          text_rules::Value::kNone,
          nullptr,
          key_blocks::hide_key_block_bodies};
}

}  // namespace

std::vector<TextRule> secret_rules(SecretShown shown, std::string_view more_names) {
  const bool named = shown == SecretShown::kName;
  std::vector<TextRule> rules = {
      key_block_rule(),
      {"", "", false, {"value"}, text_rules::Value::kNone, nullptr, hide_name_value_pairs},
      {R"(^[ \t]*[A-Za-z0-9+/]{64}(?:[A-Za-z0-9+/]{12})?[ \t]*$)",
       "[已隐藏]",
       false,
       {},
       text_rules::Value::kNone,
       mixes_cases},
      {R"(\b([a-z][a-z0-9+.\-]*://)[^\s/?#@]+@)", "$1[已隐藏]@", true, {"@"}},
      {R"(bearer\s+[A-Za-z0-9._~+/=\-]+)", "Bearer [已隐藏]", true, {"bearer"}},
      kAuthorizationRule,
      {R"(\b(?P<name>(?:set[-_]?)?cookies?)[ \t]*[:=][ \t]*)",
       named ? "${name}=[已隐藏]" : "云端服务配置=[已隐藏]",
       true,
       {"cookie"},
       text_rules::Value::kCookies},
  };
  for (TextRule& rule : secret_containers::container_rules(shown)) {
    rules.push_back(std::move(rule));
  }
  for (TextRule& rule : command_line_rules()) {
    rules.push_back(std::move(rule));
  }
  rules.push_back({R"((?P<lead>^|[^\w-])(?P<opt>--?(?P<name>[A-Za-z0-9_.-]+))[ \t]+)"
                   R"([^-"'\s\[][^\s"']*)",
                   "${opt} [已隐藏]",
                   true,
                   {"-"},
                   text_rules::Value::kNone,
                   secret_name_test({})});
  for (NamedRule& rule : named_value_rules(shown, more_names)) {
    rules.push_back(std::move(rule.rule));
  }
  rules.push_back(
      {R"((?P<lead>^|[^A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)",
       "[已隐藏]",
       false,
       {"eyj"}});
  rules.push_back(kBareServiceKeyRule);
  // A webhook's address carries its secret in the path ("…/bot/v2/hook/<key>").
  rules.push_back({R"((?P<pre>://[^\s/?#]+/(?:[^\s?#]*/)?(?:hooks?|webhooks?|robot|services)/))"
                   R"([A-Za-z0-9_\-/]{16,})",
                   "${pre}[已隐藏]",
                   true,
                   {"hook", "robot", "services"}});
  rules.push_back(nearby_secrets::access_key_pair_rule());
  rules.push_back({std::string(kVendorTokens), "[已隐藏]", false});
  rules.push_back({R"((?P<lead>^|[^A-Za-z0-9+/_-])(?:MI[IJG]|MH[cQ]|MC4C)[A-Za-z0-9+/]{40,}={0,2})",
                   "[已隐藏]",
                   false,
                   {"mii", "mij", "mig", "mhc", "mhq", "mc4c"}});
  rules.push_back(
      {R"((?P<lead>^|[^\w.+\-%:/@\\])[\w.+\-%~]+:[^\s@/:"',;]+@(?P<trail>[A-Za-z0-9\[]))",
       "[已隐藏]@",
       false,
       {"@"}});
  // Last, what no label joined: a secret's shape a few characters after a secret word.
  for (TextRule& rule : nearby_secrets::nearby_rules()) {
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool looks_like_secret_value(std::string_view given) {
  static const RE2 jwt(R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)");
  static const RE2 vendor{std::string(kVendorTokens)};
  static const RE2 service_key{kBareServiceKeyRule.pattern};
  static const RE2 token(R"([A-Za-z0-9+/=_.~-]+)");
  const std::string value = text::trim(given);
  if (value.empty()) {
    return false;
  }
  if ((value.find("-----BEGIN") != std::string::npos &&
       value.find("PRIVATE KEY") != std::string::npos) ||
      RE2::PartialMatch(value, jwt) || RE2::PartialMatch(value, vendor) ||
      RE2::PartialMatch(value, service_key)) {
    return true;
  }
  if (value_shapes::is_punctuated_password(value)) {
    return true;
  }
  // A user and a secret ("ops:…"), as a connection or an upload setting holds them.
  static const RE2 user_and_secret(R"([A-Za-z0-9._-]{1,64}:([^:\s]{8,}))");
  std::string secret;
  if (RE2::FullMatch(value, user_and_secret, &secret) && looks_like_secret_value(secret)) {
    return true;
  }
  const bool path =
      (value.front() == '/' || value.front() == '~') && !value_shapes::is_base64_key(value);
  if (path || !RE2::FullMatch(value, token)) {
    return false;
  }
  // One run of letters and digits that mixes them as a generated key does.
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = start;
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (;
         end < value.size() && std::string_view("-_.~=").find(value[end]) == std::string_view::npos;
         ++end) {
      const auto ch = static_cast<unsigned char>(value[end]);
      upper = upper || std::isupper(ch) != 0;
      lower = lower || std::islower(ch) != 0;
      digit = digit || std::isdigit(ch) != 0;
    }
    const int kinds = (upper ? 1 : 0) + (lower ? 1 : 0) + (digit ? 1 : 0);
    const std::string_view run = std::string_view(value).substr(start, end - start);
    // A digest in (lower-case) hexadecimal is what a file or an identity is known by, not a key.
    const bool digest = run.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if ((run.size() >= 10 && kinds == 3) || (run.size() >= 32 && kinds >= 2 && !digest)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string hide_values(std::string_view text, std::span<const std::string> values) {
  std::vector<std::string_view> hidden;
  for (const std::string& value : values) {
    if (text::length(value) >= kShortestHiddenValue) {
      hidden.push_back(value);
    }
  }
  if (hidden.empty()) {
    return std::string(text);
  }
  // One pass over the text: replacing value after value moved the rest of a long line each time.
  return known_values::ValueFinder(hidden).replace_covered(text, kHiddenValue);
}

std::string hide_home_folders(std::string_view text) {
  static const CompiledRules rules(kHomeFolderRules);
  return rules.apply(text).value_or("[已隐藏]");
}

std::string hide_key_blocks(std::string_view text) {
  return key_blocks::hide_key_block_bodies(text::sanitize_utf8(text));
}

std::string hide_secrets(std::string_view text) {
  static const CompiledRules rules(secret_rules(SecretShown::kName));
  return rules.apply(hide_spanning_secrets(text)).value_or(std::string(kHiddenValue));
}

std::string hide_spanning_secrets(std::string_view text) {
  // Nothing spans lines in a text of one line: its secrets are the one-line rules' (a log line,
  // most fields).
  if (text.find_first_of("\r\n") == std::string_view::npos &&
      text.find("\\n") == std::string_view::npos && text.find("\\r") == std::string_view::npos) {
    return text::sanitize_utf8(text);
  }
  static const CompiledRules rules([] {
    // The value rules of names, taken up only where the value starts on the next line.
    std::vector<TextRule> list = {
        key_block_rule(),
        {"",
         "",
         false,
         {"<", "&lt;"},
         text_rules::Value::kNone,
         nullptr,
         secret_containers::hide_xml_secrets},
        secret_containers::name_then_value_rule(),
    };
    for (TextRule& rule : nearby_secrets::spanning_rules()) {
      list.push_back(std::move(rule));
    }
    for (NamedRule& named : named_value_rules(SecretShown::kName, {})) {
      if (!named.spans_lines) {
        continue;
      }
      TextRule rule = std::move(named.rule);
      rule.accept = [test = rule.accept](const text_rules::Found& found) {
        const std::string_view value_start =
            found.text.substr(static_cast<std::size_t>(found.groups[0].data() - found.text.data()) +
                              found.groups[0].size());
        // A value on the next line, or in triple quotes that run over lines.
        return (value_start.starts_with("\"\"") || value_start.starts_with("''") ||
                (!value_start.empty() &&
                 std::string_view("\r\n\\|>").find(value_start[0]) != std::string_view::npos)) &&
               test(found);
      };
      list.push_back(std::move(rule));
    }
    return list;
  }());
  return rules.apply(text).value_or("[已隐藏]");
}

namespace {

// Percent-encoding of every byte but the unreserved ones; `space` for a blank.
std::string url_encoded(std::string_view value, const char* hex_digits, std::string_view space) {
  std::string encoded;
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (std::isalnum(byte) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      encoded.push_back(ch);
    } else if (ch == ' ') {
      encoded += space;
    } else {
      encoded += {'%', hex_digits[byte >> 4], hex_digits[byte & 0x0F]};
    }
  }
  return encoded;
}

std::string hex_of(std::string_view value, const char* hex_digits) {
  std::string hex;
  hex.reserve(2 * value.size());
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    hex += {hex_digits[byte >> 4], hex_digits[byte & 0x0F]};
  }
  return hex;
}

// The base64 texts of `value` as it may sit inside a longer encoded text: at each of the three
// offsets a preceding text can leave it, only the characters that the value alone decides.
std::vector<std::string> base64_forms(std::string_view value) {
  std::vector<std::string> forms;
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string encoded = base64::encode(std::string(offset, '\0') + std::string(value));
    if (offset == 0) {
      forms.push_back(encoded);
      forms.push_back(encoded.substr(0, encoded.find('=')));
    }
    if ((offset + value.size()) % 3 != 0) {
      encoded.resize(encoded.size() - 4);
    }
    const std::size_t skipped = offset == 0 ? 0 : 4;
    if (encoded.size() > skipped) {
      forms.push_back(encoded.substr(skipped));
    }
  }
  const std::size_t standard = forms.size();
  for (std::size_t i = 0; i < standard; ++i) {
    std::string url_safe = forms[i];
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    forms.push_back(std::move(url_safe));
  }
  return forms;
}

}  // namespace

std::vector<std::string> encoded_forms(std::string_view value) {
  const std::string plain = text::sanitize_utf8(value);
  const std::string quoted = json_text::dump_compact(Json(plain));
  std::string json = quoted.substr(1, quoted.size() - 2);
  std::string json_slashes;
  for (const char ch : json) {
    json_slashes += ch == '/' ? std::string("\\/") : std::string(1, ch);
  }
  std::vector<std::string> candidates = {plain,
                                         std::move(json),
                                         std::move(json_slashes),
                                         url_encoded(plain, "0123456789ABCDEF", "%20"),
                                         url_encoded(plain, "0123456789abcdef", "%20"),
                                         url_encoded(plain, "0123456789ABCDEF", "+")};
  for (std::string& form : base64_forms(plain)) {
    candidates.push_back(std::move(form));
  }
  // A program that prints bytes writes them in hex; one that shouts writes the value in capitals.
  candidates.push_back(hex_of(plain, "0123456789abcdef"));
  candidates.push_back(hex_of(plain, "0123456789ABCDEF"));
  candidates.push_back(text::to_upper_ascii(plain));
  candidates.push_back(text::to_lower_ascii(plain));
  // Each as a JSON string writes it again, as a JSON file holding such a text does.
  const std::size_t once = candidates.size();
  for (std::size_t i = 0; i < once; ++i) {
    const std::string again = json_text::dump_compact(Json(candidates[i]));
    candidates.push_back(again.substr(1, again.size() - 2));
  }
  std::vector<std::string> forms;
  for (std::string& form : candidates) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  }
  return forms;
}

}  // namespace vosketra::sensitive_text
