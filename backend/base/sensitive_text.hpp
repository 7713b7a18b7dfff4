// The rules that find secrets and user folders in free text, shared by the support bundle's
// sanitiser and the consumer messages so that neither lets through what the other hides. Every
// rule costs time linear in the text's length (base/text_rules).
// Constants and pure functions; thread-safe.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_rules.hpp"

namespace vosketra::sensitive_text {

using text_rules::CompiledRules;
using text_rules::TextRule;

// The words that name a secret, English and Chinese, in one list. A name means a secret when
// it ends in one of these words, or in a word ending in a `joined` spelling ("appsecret",
// "dbpassword", "d_ticket").
struct SecretWord {
  std::string_view pattern;  // RE2, no groups, matched case-insensitively on whole words
  std::string_view stem;     // a literal (ASCII lower case) every spelling of the word holds
  std::string_view joined;   // RE2, the word's spelling after other letters; "" for none
  bool han = false;          // a Chinese word, found inside Chinese text
  bool last = false;         // a secret only as a name's last word ("pass", "pin")
  // A secret only as the last word of a name written in free text, and then only before a
  // value with a secret's shape ("laravel_session=…", "upload_sig=…"); a setting's key never.
  bool text_only = false;
};
extern const std::vector<SecretWord> kSecretWords;

// Whether a setting's key names a secret. The key is split into words (at "_", "-", blanks,
// dots and camel-case humps) and read in lower case; it names a secret when a word or run of
// words is a secret word, also in the plural ("tokens", "api_keys"), or when a word ends in a
// joined word ("accesstoken", "clientsecret"). A name with a word that bounds something
// ("max", "count", "limit", "total"), a token count of a model's usage ("prompt_tokens",
// "cached_tokens", "input_tokens"), or a digest ("session_key_sha256", "token_hash") holds no
// secret: "max_output_tokens", "token_count"; while "input_api_key" or "cached_token" names a
// key. A Chinese secret word ends a name whatever letters run into it ("SMTP授权码"). Invalid
// UTF-8 is replaced first.
bool is_secret_name(std::string_view key);

// Whether a name written in free text before a value names a secret: its last word (or run of
// words) is a secret word, optionally followed by "value" or "default" ("refresh_token",
// "client secret", "passport_csrf_token_default", "deepseekApiKey", "appsecret"; also the
// words only free text gives a secret, "session" and "sig"), and it does not start with a
// bound ("max_token"). A word inside another word ("author", "task") is none.
bool names_secret_in_text(std::string_view name);

// A mobile number of mainland China: eleven digits starting with 1, in ASCII or full-width
// digits, alone or after +86, 0086 or a bare 86 (then only 13x to 19x), whole or (13x to 19x)
// written 3-4-4 with blanks of any width or hyphens. No other digit or Latin letter may touch
// it: "用户13800138000登录" is a number. An RE2 pattern with a lead and a trail.
inline constexpr std::string_view kMobileNumber =
    R"((?P<lead>^|[^\p{Nd}A-Za-z_]))"
    R"((?:(?:(?:\+|＋|00)[\p{Zs}-]?86[\p{Zs}-]?)?)"
    R"((?:[1１]\p{Nd}{10}|[1１][3-9３-９]\p{Nd}[\p{Zs}-]\p{Nd}{4}[\p{Zs}-]\p{Nd}{4}))"
    R"(|86[\p{Zs}-]?[1１][3-9３-９](?:\p{Nd}{9}|\p{Nd}[\p{Zs}-]\p{Nd}{4}[\p{Zs}-]\p{Nd}{4})))"
    R"((?P<trail>$|[^\p{Nd}A-Za-z_]))";

// The user's own folder name in a Windows path under a drive's Users (or Documents and
// Settings) folder, under a POSIX /home (also URL-encoded, "%2Fhome%2F") or a macOS /Users, and
// the administrator's /root, each becomes "[用户]"; the rest of the path stays.
extern const std::array<TextRule, 5> kHomeFolderRules;

// How a secret found under its name is shown: with its name as written ("token=[已隐藏]",
// "{"token": "[已隐藏]"}", which keeps a JSON text JSON), or as a setting detail whose name is
// hidden too ("云端服务配置=[已隐藏]").
enum class SecretShown { kName, kSettingDetail };

// The rules that hide secrets by kind, in the order they apply:
// - the body of a private key block (PEM, OpenSSH, PGP, SSH2, PuTTY's private lines and an
//   OpenVPN static key), over real or escaped line breaks, a line that is nothing but base64 of
//   a key body's length, and a key's DER body written on one line;
// - the value of a name and value given as separate JSON fields ({"name": "sessionid",
//   "value": …}, {"key": "api_key", "value": …}), and every value of a browser's cookie;
// - names whose letters are escaped, read plainly ("\u0070assword", "&#x70;assword",
//   "pass%77ord"); secrets in XML elements and attributes and a JSON web key's private members
//   (secret_containers); the value of a cookies.txt line, not its name; a signature header whole
//   and a signature's "v1=" parts; .netrc's passwords; a list entry's "name:" and "value:" lines;
// - the user part of a web address ("https://user:pw@host"); a Bearer credential; the
//   credential of an Authorization header, after its scheme;
// - a header that carries cookies ("Cookie:", "Set-Cookie:"), hidden whole with every cookie;
// - secrets on a command line: "mysql … -p<pw>", "sshpass -p <pw>", "redis-cli … -a <pw>",
//   "docker login … -p <pw>", "-u user:pw" (curl's), and "-<secret name> <value>";
// - a value under a secret name (names_secret_in_text, or one of the alternatives in
//   `more_names`, or a Chinese secret word, Simplified or Traditional, whose value looks like a
//   secret and not like prose), joined by ":" or "=" (full-width, URL-encoded up to four times,
//   "\u"-escaped or an HTML entity; quotes escaped at any depth), also with a bracket or an
//   explanation between them ("【支付密码】：", "AppSecret（应用密钥）："), "是" or "为", or with
//   the value on the next line (indented, or a lone token); and, where only the value's shape tells
//   a secret from a word, a value after an arrow, a dash, a semicolon, a table's bar of either
//   width, "is" (or "是", "为" after an English name), blanks alone, words that say it follows
//   ("如下", "改成了") or in brackets of its own (quotation marks inside them aside); a quoted
//   value after "=>" ('password' => '…');
// - a bare JWT, a bare service key ("sk-…"), tokens whose vendor prefix tells them ("ghp_",
//   "glpat-", "xoxb-", cloud access key ids, the live platform's "act.", "ya29.", "whsec_",
//   "dop_v1_", "glsa_", a robot's "SEC" signing secret), and "user:pw@host" written without a
//   scheme.
std::vector<TextRule> secret_rules(SecretShown shown, std::string_view more_names = {});

// The credential of an Authorization (or Proxy-Authorization) header, after its scheme when it
// has one: "Authorization: Basic dXNlcjpw" keeps its name and scheme and shows "[已隐藏]".
extern const TextRule kAuthorizationRule;

// A service key written bare, as a model service's error quotes it ("Incorrect API key
// provided: sk-…"): "sk-" and at least 16 more letters, digits, "_", "-" or "*" (a masked key
// still shows both its ends). The whole key becomes "[已隐藏]".
extern const TextRule kBareServiceKeyRule;

// Whether a whole value (a setting stored under a name of its own) has the shape of a secret:
// a key block, a JWT, a token with a vendor prefix, one run of letters and digits of 10
// characters or more that mixes upper case, lower case and digits (or any two of them over 32
// or more), a base64 key even when it starts with "/", a generated password with signs in it,
// or a user and such a secret ("ops:…"). Model names, paths, addresses, numbers and short
// digests are none.
bool looks_like_secret_value(std::string_view value);

// Every way a text can carry `value`: as it is, as a JSON string writes it (also with "/"
// escaped as "\/"), URL-encoded (either case of hex digits, blanks as "%20" or "+"), in
// standard and URL-safe base64, whole or as the part of a longer base64 text that only the
// value decides (the base64 of "user:<value>" after "Authorization: Basic" holds one), in hex of
// either case, upper-cased and lower-cased, and each of these once more as a JSON string
// writes it. Without duplicates;
// the value itself first.
std::vector<std::string> encoded_forms(std::string_view value);

// `text` with every occurrence of each of `values` (secrets this installation knows by value,
// such as its local API token or a configured key) replaced by "[已隐藏]": occurrences that
// overlap (a value inside another, or two sharing bytes) become one "[已隐藏]", so none of
// either is left behind. Values shorter than 8 characters are left alone: they would hide
// ordinary text. Linear in the text.
std::string hide_values(std::string_view text, std::span<const std::string> values);

// `text` with the body of every private key block hidden, for a whole text whose lines are
// rewritten one by one afterwards (a log): its body lines carry nothing a line alone shows.
// Never throws.
std::string hide_key_blocks(std::string_view text);

// hide_key_blocks, and a value written on the line after its secret name ("password:" then an
// indented line), for a whole text whose lines are rewritten one by one afterwards. Never
// throws: when a rule cannot run the whole text gives way to "[已隐藏]".
std::string hide_spanning_secrets(std::string_view text);

// `text` with its secrets hidden and nothing else changed: hide_spanning_secrets, then the
// secret rules, each secret keeping its name as written ("token=[已隐藏]"). Query strings,
// addresses, folders, mobile numbers and e-mail addresses stay. Never throws: when a rule
// cannot run the whole text gives way to "[已隐藏]".
std::string hide_secrets(std::string_view text);

// `text` with the home-folder rules applied in order. Never throws: when a rule cannot run
// the whole text gives way to "[已隐藏]", so a folder name never slips through.
std::string hide_home_folders(std::string_view text);

}  // namespace vosketra::sensitive_text
