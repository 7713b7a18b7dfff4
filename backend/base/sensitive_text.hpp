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
#include <vector>

namespace vosketra::sensitive_text {

// The words that name a secret, English and Chinese, in one list. A name means a secret when
// it is one of these words, or a compound ending in one (`joined` words also written together
// with what comes before: "appsecret", "dbpassword", "d_ticket").
struct SecretWord {
  std::string_view pattern;  // ICU, no groups, matched case-insensitively
  std::string_view stem;     // a literal (ASCII lower case) every spelling of the word holds
  std::string_view joined;   // ICU, the word's spelling after other letters; "" for none
};
extern const std::vector<SecretWord> kSecretWords;

// The words of kSecretWords as one ICU alternative without groups: the English ones, and the
// Chinese ones with the Han characters before them ("登录密码", "访问令牌": Han characters are word
// characters, so no word boundary parts them).
std::string secret_word_pattern();
std::string han_secret_word_pattern();

// A setting name that ends in a secret word, or in one followed by "value" or "default": the
// word alone, or a compound ending in it, its parts joined by "_", "-" or a blank ("refresh_token",
// "client secret", "passport_csrf_token_default", also led by them as cookies are:
// "__ac_signature") or in camel case ("deepseekApiKey", "userPwd"), or a joined word written
// together ("appsecret"). A word inside another word ("author", "task", "bypass") is none, and
// so is a limit ("max_token"). An ICU pattern without groups, matched case-insensitively after
// a word boundary.
std::string secret_name_pattern();

// Whether a setting's key names a secret. The key is split into words (at "_", "-", blanks,
// dots and camel-case humps) and read in lower case; it names a secret when a word or run of
// words is a secret word, also in the plural ("tokens", "api_keys"), or when a word ends in a
// joined word ("accesstoken", "clientsecret"). A name with a word that bounds something
// ("max", "count", "limit", "total"), or a token count of a model's usage ("prompt_tokens",
// "cached_tokens", "input_tokens"), holds a number, never a secret: "max_output_tokens",
// "token_count"; while "input_api_key" or "cached_token" names a key. Invalid UTF-8 is
// replaced first.
bool is_secret_name(std::string_view key);

// What joins such a name to its value: the closing quote of a JSON key (escaped too, as in
// JSON held inside a JSON string), ":" or "=" (full-width and URL-encoded too), the opening
// quote of the value, blanks between them. An ICU pattern without groups.
inline constexpr std::string_view kAssignment =
    R"((?:\\?["'])?\s*(?:[:=：＝]|%3[Dd])\s*(?:\\?["'])?)";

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
  std::string pattern;
  std::string replacement;
  bool ignore_case = false;
  // ASCII lower-case literals of which the text (read in ASCII lower case) must hold one for the
  // rule to find anything; none: always applied. Spares most lines most rules.
  std::vector<std::string> triggers = {};
};

// The user's own folder name in a Windows path under a drive's Users (or Documents and
// Settings) folder, under a POSIX /home (also URL-encoded, "%2Fhome%2F") or a macOS /Users, and
// the administrator's /root, each becomes "[用户]"; the rest of the path stays.
extern const std::array<TextRule, 5> kHomeFolderRules;

// How a secret found under its name is shown: with its name as written ("token=[已隐藏]",
// "{"token": "[已隐藏]"}", which keeps a JSON text JSON), or as a setting detail whose name is
// hidden too ("云端服务配置=[已隐藏]").
enum class SecretShown { kName, kSettingDetail };

// The rules that hide secrets by kind, in the order they apply:
// - the body of a private key block ("-----BEGIN … PRIVATE KEY-----" to its END line, over real
//   or escaped line breaks), and a line that is nothing but base64 of a key body's length;
// - the user part of a web address ("https://user:pw@host"); a Bearer credential; the
//   credential of an Authorization header, after its scheme;
// - a header that carries cookies ("Cookie:", "Set-Cookie:"), hidden whole with every cookie;
// - secrets on a command line: "mysql … -p<pw>", "sshpass -p <pw>", "-u user:pw" (curl's), and
//   "--<secret name> <value>";
// - a value under a secret name (secret_name_pattern, or one of the alternatives in
//   `more_names`, or a Chinese secret word whose value looks like a secret), joined by
//   kAssignment: a quoted value up to its closing quote, an unquoted one up to the next field
//   separator ("&", ",", ";", "|", a line break, the next "name=" or Chinese text after a
//   blank), so a pass phrase with blanks hides whole;
// - a bare JWT, a bare service key ("sk-…"), and "user:pw@host" written without a scheme.
std::vector<TextRule> secret_rules(SecretShown shown, std::string_view more_names = {});

// The credential of an Authorization (or Proxy-Authorization) header, after its scheme when it
// has one: "Authorization: Basic dXNlcjpw" keeps its name and scheme and shows "[已隐藏]".
extern const TextRule kAuthorizationRule;

// A service key written bare, as a model service's error quotes it ("Incorrect API key
// provided: sk-…"): "sk-" and at least 16 more letters, digits, "_", "-" or "*" (a masked key
// still shows both its ends). The whole key becomes "[已隐藏]".
extern const TextRule kBareServiceKeyRule;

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

// Every way a text can carry `value`: as it is, as a JSON string writes it (also with "/"
// escaped as "\/"), URL-encoded (either case of hex digits, blanks as "%20" or "+"), in
// standard and URL-safe base64, whole or as the part of a longer base64 text that only the
// value decides, and each of these once more as a JSON string writes it. Without duplicates;
// the value itself first.
std::vector<std::string> encoded_forms(std::string_view value);

// `text` with every occurrence of each of `values` (secrets this installation knows by value,
// such as its local API token or a configured key) replaced by "[已隐藏]", longer values
// first so that a value inside another leaves none of it behind. Values shorter than 8
// characters are left alone: they would hide ordinary text.
std::string hide_values(std::string_view text, std::span<const std::string> values);

// `text` with the body of every private key block hidden, for a whole text whose lines are
// rewritten one by one afterwards (a log): its body lines carry nothing a line alone shows.
// Never throws: when ICU cannot run the rule the whole text gives way to "[已隐藏]".
std::string hide_key_blocks(std::string_view text);

// `text` with the home-folder rules applied in order. Never throws: when ICU
// cannot run a rule the whole text gives way to "[已隐藏]", so a folder name never slips
// through.
std::string hide_home_folders(std::string_view text);

}  // namespace vosketra::sensitive_text
