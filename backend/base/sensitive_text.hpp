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

// The words that name a secret: the word alone ("token", "API Key", "Cookie", "pwd"), as
// written in snake, kebab or camel case ("api_key", "x-api-key", "apiKey", "AccessKeyId"), the
// short names that services use for keys, passwords, signatures and one-time codes ("sk", "ak",
// "passwd", "auth", "sign", "otp", "jwt") and the session cookies of the live site ("sessionid",
// "sessionid_ss", "sid_tt", "uid_tt"). An ICU pattern without groups, to be matched
// case-insensitively.
inline constexpr std::string_view kSecretWord =
    R"((?:set[-_]cookie|cookie|ttwid|mstoken|a_bogus|x[-_]bogus|)"
    R"(sessionid(?:_ss)?|sid_(?:tt|guard)|uid_tt(?:_ss)?|odin_tt|)"
    R"((?:api|app|access|private|secret|auth|sign(?:ing)?)[-_\s]?key(?:[-_\s]?id)?|)"
    R"(secret|token|password|passwd|passphrase|pwd|auth|sk|ak|jwt|bearer|otp|)"
    R"(signature|sign|credential|verification[-_\s]?code))";

// The Chinese words for a password, a key, a pass phrase, a token and a verification code,
// with the Han characters before them ("登录密码", "访问令牌"): Han characters are word
// characters, so no word boundary parts them. An ICU pattern without groups.
inline constexpr std::string_view kHanSecretWord = R"(\p{Han}*(?:密码|密钥|口令|令牌|验证码))";

// A setting name that ends in a secret word, or in one followed by "value": the word alone, or
// a compound ending in it, its parts joined by "_" or "-" ("refresh_token", "client_secret",
// "app_id_secret_value", also led by them as cookies are: "__ac_signature", "_csrf_token") or in
// camel case ("deepseekApiKey", "userPwd"). A word inside another
// word ("author", "task", "skill", "break") is none.
// An ICU pattern without groups, to be matched case-insensitively after a word boundary.
std::string secret_name_pattern();

// Whether a setting's key names a secret. The key is split into words (at "_", "-", blanks,
// dots and camel-case humps) and read in lower case; it names a secret when a word or run of
// words is a secret word (kSecretWord, kHanSecretWord, or one of `parts`), also in the plural
// ("tokens", "api_keys"), or when a word ends in one of `parts` written together with what
// comes before ("accesstoken", "clientsecret"). A name with a word that bounds something
// ("max", "count", "limit", "total"), or a token count of a model's usage ("prompt_tokens",
// "cached_tokens", "input_tokens"), holds a number, never a secret: "max_output_tokens",
// "token_count"; while "input_api_key" or "cached_token" names a key. Invalid UTF-8 is
// replaced first.
bool is_secret_name(std::string_view key, std::span<const std::string_view> parts = {});

// A secret written with its value in free text, as an ICU pattern to be matched
// case-insensitively, its group 1 the name as written and `value_character` the pattern of one
// character of the value (the value is one or more of them):
// - at a word boundary, a secret name (secret_name_pattern, or one of the alternatives in
//   `more_names`), then kAssignment; a value that kAssignment opens with a quote runs to the
//   matching closing quote, blanks and all (then on over value characters);
// - a Chinese secret word (kHanSecretWord), then kAssignment or "是" or "为", and a value that
//   looks like a secret: after kAssignment it holds more than Han characters and punctuation,
//   after "是" or "为" it starts with something else. "密码：123456" and "密码是abc123" are
//   secrets; "用户修改了登录密码：成功" and "密码是否正确" are none.
std::array<std::string, 2> secret_assignment_patterns(std::string_view value_character,
                                                      std::string_view more_names = {});

// What joins such a name to its value: the closing quote of a JSON key (escaped too, as in
// JSON held inside a JSON string), ":" or "=" (full-width too), the opening quote of the value,
// blanks between them. An ICU pattern without groups.
inline constexpr std::string_view kAssignment = R"((?:\\?["'])?\s*[:=：＝]\s*(?:\\?["'])?)";

// A mobile number of mainland China: eleven digits starting with 1, in ASCII or full-width
// digits, alone or after +86, 0086 or a bare 86 (then only 13x to 19x), whole or (13x to 19x)
// written 3-4-4 with blanks of any width or hyphens. No other digit or Latin letter may touch
// it: a Han character is a word character too, and "用户13800138000登录" has no word boundary
// around the number. An ICU pattern without groups.
inline constexpr std::string_view kMobileNumber =
    R"((?<![\p{Nd}A-Za-z_]))"
    R"((?:(?:\+|＋|00)[\p{Zs}-]?86[\p{Zs}-]?|86[\p{Zs}-]?(?=[1１][3-9３-９]))?)"
    R"((?:[1１]\p{Nd}{10}|[1１][3-9３-９]\p{Nd}[\p{Zs}-]\p{Nd}{4}[\p{Zs}-]\p{Nd}{4}))"
    R"((?![\p{Nd}A-Za-z_]))";

// One rewrite of free text: an ICU pattern and its replacement, "$1" standing for the first
// group.
struct TextRule {
  std::string_view pattern;
  std::string_view replacement;
  bool ignore_case;
};

// The user's own folder name in a Windows path under a drive's Users (or Documents and
// Settings) folder, under a POSIX /home (also URL-encoded, "%2Fhome%2F") or a macOS /Users, and
// the administrator's /root, each becomes "[用户]"; the rest of the path stays.
inline constexpr std::array<TextRule, 5> kHomeFolderRules = {{
    {R"(([a-z]:\\(?:Users|Documents and Settings)\\)[^\\\r\n]+)", "$1[用户]", true},
    {R"((/home/)[^/\s"']+)", "$1[用户]", false},
    {R"((%2Fhome%2F)(?:(?!%2F)[^/\s"'&])+)", "$1[用户]", true},
    {R"(((?<![\w.])/Users/)[^/\s"']+)", "$1[用户]", false},
    {R"((?<![\w.])/root(?=/|\b))", "/[用户]", false},
}};

// The credential of an Authorization (or Proxy-Authorization) header, after its scheme when it
// has one: "Authorization: Basic dXNlcjpw" keeps its name and scheme and shows "[已隐藏]".
inline constexpr TextRule kAuthorizationRule = {
    R"(\b((?:proxy[-_])?authorization["']?\s*[:=]\s*["']?)"
    R"((?:(?:basic|bearer|digest|negotiate|token)\s+)?)[^\s,;"']+)",
    "$1[已隐藏]", true};

// The user name and password written into a web address ("https://user:pw@host",
// "rtmp://key@host"): the whole user part becomes "[已隐藏]", the address stays.
inline constexpr TextRule kAddressCredentialRule = {R"(\b([a-z][a-z0-9+.\-]*://)[^\s/?#@]+@)",
                                                    "$1[已隐藏]@", true};

// A service key written bare, as a model service's error quotes it ("Incorrect API key
// provided: sk-…"): "sk-" and at least 16 more letters, digits, "_", "-" or "*" (a masked key
// still shows both its ends). The whole key becomes "[已隐藏]".
inline constexpr TextRule kBareServiceKeyRule = {R"(\bsk-[A-Za-z0-9_*\-]{16,})", "[已隐藏]", false};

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

// `text` with every occurrence of each of `values` (secrets this installation knows by value,
// such as its local API token or a configured key) replaced by "[已隐藏]", longer values
// first so that a value inside another leaves none of it behind. Values shorter than 8
// characters are left alone: they would hide ordinary text.
std::string hide_values(std::string_view text, std::span<const std::string> values);

// `text` with the home-folder rules applied in order. Never throws: when ICU
// cannot run a rule the whole text gives way to "[已隐藏]", so a folder name never slips
// through.
std::string hide_home_folders(std::string_view text);

}  // namespace vosketra::sensitive_text
