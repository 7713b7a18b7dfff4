#include "base/sensitive_text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

namespace vosketra::sensitive_text {

namespace {

constexpr std::string_view kHiddenValue = "[已隐藏]";
constexpr std::size_t kShortestHiddenValue = 8;

}  // namespace

const std::vector<SecretWord> kSecretWords = {
    // Cookies, and the live site's session cookies and request signatures.
    {R"(set[-_\s]?cookies?|cookies?)", "cookie", "cookie"},
    {"ttwid", "ttwid", "ttwid"},
    {"mstoken", "mstoken", "mstoken"},
    {"a_bogus", "bogus", "a_bogus"},
    {"x[-_]bogus", "bogus", "x[-_]bogus"},
    {"sessionid(?:_ss)?", "sessionid", ""},
    {"sid_(?:tt|guard)", "sid_", ""},
    {"uid_tt(?:_ss)?", "uid_tt", ""},
    {"odin_tt", "odin_tt", ""},
    // Keys by what they open, spaced, joined or run together.
    {R"((?:api|app|access|private|secret|auth|sign(?:ing)?|session|licen[cs]e)[-_\s]?key(?:[-_\s]?id)?)",
     "key", R"((?:api|access|private|session|licen[cs]e)[-_]?key)"},
    // Passwords: "pass" only as the last word of a name ("single_pass_render" is a setting).
    {"password", "pass", "password"},
    {"passwd", "pass", "passwd"},
    {"passphrase", "pass", "passphrase"},
    {"pass(?![-_]?[A-Za-z0-9])", "pass", ""},
    {"pwd", "pwd", ""},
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
    {"otp", "otp", ""},
    {R"(verification[-_\s]?code)", "verification", ""},
    {"sk", "sk", ""},
    {"ak", "ak", ""},
    // The Chinese words for a password, a pass phrase, a key, a private key, a signature, a
    // credential, a licence code, a token and a verification code.
    {"密码", "密码", ""},
    {"口令", "口令", ""},
    {"密钥", "密钥", ""},
    {"秘钥", "秘钥", ""},
    {"密匙", "密匙", ""},
    {"私钥", "私钥", ""},
    {"签名", "签名", ""},
    {"凭证", "凭证", ""},
    {"凭据", "凭据", ""},
    {"授权码", "授权码", ""},
    {"令牌", "令牌", ""},
    {"验证码", "验证码", ""},
};

namespace {

bool is_han_word(const SecretWord& word) {
  return static_cast<unsigned char>(word.pattern.front()) >= 0x80;
}

std::string alternatives(bool han, bool joined) {
  std::string pattern;
  for (const SecretWord& word : kSecretWords) {
    const std::string_view part = joined ? word.joined : word.pattern;
    if (is_han_word(word) != han || part.empty()) {
      continue;
    }
    pattern += (pattern.empty() ? "" : "|") + std::string(part);
  }
  return "(?:" + pattern + ")";
}

std::vector<std::string> stems(bool han) {
  std::vector<std::string> found;
  for (const SecretWord& word : kSecretWords) {
    if (is_han_word(word) == han &&
        std::find(found.begin(), found.end(), word.stem) == found.end()) {
      found.emplace_back(word.stem);
    }
  }
  return found;
}

}  // namespace

std::string secret_word_pattern() { return alternatives(false, false); }

std::string han_secret_word_pattern() { return R"(\p{Han}*)" + alternatives(true, false); }

std::string secret_name_pattern() {
  // A limit or a total is a number, whatever it counts. Each camel-case word splits one way
  // only, and words and their number are bounded: a long run of letters (a base64 blob, a
  // hash) would otherwise be split every possible way, for minutes.
  return R"((?!(?:max|min|maximum|minimum|total|num)(?:[-_\s]|(?-i:[A-Z]))))"
         R"([_-]*(?:[A-Za-z0-9]{1,32}[_-]+|(?-i:[A-Z0-9]{0,32}[a-z0-9]{1,32}(?=[A-Z]))){0,8})"
         "(?:" +
         secret_word_pattern() + "|[A-Za-z0-9]{0,32}" + alternatives(false, true) +
         ")(?:[-_]?(?:value|default))?";
}

const std::array<TextRule, 5> kHomeFolderRules = {{
    {R"(([a-z]:\\(?:Users|Documents and Settings)\\)[^\\\r\n]+)", "$1[用户]", true, {":\\"}},
    {R"((/home/)[^/\s"']+)", "$1[用户]", false, {"/home/"}},
    {R"((%2Fhome%2F)(?:(?!%2F)[^/\s"'&])+)", "$1[用户]", true, {"%2fhome%2f"}},
    {R"(((?<![\w.])/Users/)[^/\s"']+)", "$1[用户]", false, {"/users/"}},
    {R"((?<![\w.])/root(?=/|\b))", "/[用户]", false, {"/root"}},
}};

const TextRule kAuthorizationRule = {
    R"(\b((?:proxy[-_])?authorization["']?\s*[:=]\s*["']?)"
    R"((?:(?:basic|bearer|digest|negotiate|token)\s+)?)[^\s,;"']+)",
    "$1[已隐藏]",
    true,
    {"authorization"}};

const TextRule kBareServiceKeyRule = {R"(\bsk-[A-Za-z0-9_*\-]{16,})", "[已隐藏]", false, {"sk-"}};

namespace {

// A line break, also as JSON escapes it inside a string.
constexpr std::string_view kLineBreak = R"((?:\r\n|\r|\n|\\r\\n|\\n))";

// The body of a private key block: base64 runs and the block's header lines, as whole lines
// (so the next log line is never taken for it), or a run after the BEGIN line on the same line.
TextRule key_block_rule() {
  const std::string line_break(kLineBreak);
  const std::string line_end = "(?=" + line_break + R"(|[ \t]*-----END|$))";
  const std::string rest = R"([ \t]*[A-Za-z0-9+/=]+[ \t]*)" + line_end;
  // A blank line counts only between lines, never as the break before the END line.
  const std::string line = line_break +
                           R"([ \t]*(?:(?:[A-Za-z0-9+/=]+|(?:Proc-Type|DEK-Info|Version|Comment):)"
                           R"([^\r\n\\]*)[ \t]*)" +
                           line_end + "|(?=" + line_break + "))";
  const std::string marker = R"( (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)";
  return {"(-----BEGIN" + marker + ")(?:" + rest + "(?:" + line + ")*|(?:" + line +
              ")+)((?:" + line_break + R"()?[ \t]*-----END)" + marker + ")?",
          "$1[已隐藏]$2",
          false,
          {"private key"}};
}

// One character of an unquoted value: a field separator ends it, URL-encoded ones too.
constexpr std::string_view kValueCharacter =
    R"((?:(?!%(?:26|2[Cc]|3[Bb]|20))[^\s,;|&"'\\，；]|\\(?!["'])))";

// An unquoted value: further words after blanks belong to it (a pass phrase), up to a field
// separator, the next "name=" or Chinese text.
std::string unquoted_value() {
  const std::string character(kValueCharacter);
  return R"((?!(?:\w+\s+)?\[已隐藏\]))" + character +
         R"(+(?:[ \t\x{3000}]+(?!\p{Han}|(?:[\w.\-]+\s+)?[\w.\-]+\s*)"
         R"((?:[:=：＝]|%3[Dd])))" +
         character + "+)*";
}

// What joins a name to a quoted value ($2 of the rules below, the quote being `q`), and the value
// up to (not with) its closing quote.
constexpr std::string_view kQuotedAssignment =
    R"(((?:\\?["'])?\s*(?:[:=：＝]|%3[Dd])\s*(?<q>\\?["'])))";
constexpr std::string_view kQuotedCharacter = R"((?:(?!\k<q>)(?:\\.|[^\r\n\\])))";
constexpr std::string_view kQuotedValue =
    R"((?!(?:\w+\s+)?\[已隐藏\])(?:(?!\k<q>)(?:\\.|[^\r\n\\]))+(?=\k<q>))";

// A character of a Chinese word's value that tells a secret from a sentence.
constexpr std::string_view kTellingCharacter = R"((?![\p{Han}\p{P}\s])[^\r\n])";

std::vector<std::string> secret_word_stems(std::string_view more_names) {
  std::vector<std::string> triggers = stems(false);
  // Alternatives of plain names, written in lower case ("provider|model").
  for (std::size_t start = 0; start < more_names.size();) {
    const std::size_t bar = std::min(more_names.find('|', start), more_names.size());
    triggers.emplace_back(text::to_lower_ascii(more_names.substr(start, bar - start)));
    start = bar + 1;
  }
  return triggers;
}

// The rules of a value under a name: quoted, then unquoted, English names then Chinese words.
std::vector<TextRule> named_value_rules(SecretShown shown, std::string_view more_names) {
  const bool named = shown == SecretShown::kName;
  const std::string detail = "云端服务配置=[已隐藏]";
  std::string names = secret_name_pattern();
  if (!more_names.empty()) {
    names += "|" + std::string(more_names);
  }
  const std::string start = R"((?:\b|(?<=%[0-9A-Fa-f]{2})))";
  const std::string han = han_secret_word_pattern();
  const std::string assignment(kAssignment);
  const std::string character(kValueCharacter);
  const std::string telling(kTellingCharacter);
  const std::string telling_unquoted = R"((?![\p{Han}\p{P}]))" + character;
  const std::vector<std::string> english = secret_word_stems(more_names);
  const std::vector<std::string> chinese = stems(true);
  return {
      {start + "(" + names + ")" + std::string(kQuotedAssignment) + std::string(kQuotedValue),
       named ? "$1$2[已隐藏]" : detail, true, english},
      {start + "(" + names + ")" + assignment + unquoted_value(), named ? "$1=[已隐藏]" : detail,
       true, english},
      {"(" + han + ")" + std::string(kQuotedAssignment) + "(?=" + std::string(kQuotedCharacter) +
           "*?(?!\\k<q>)" + telling + ")" + std::string(kQuotedValue),
       named ? "$1$2[已隐藏]" : detail, true, chinese},
      {"(" + han + ")(?:" + assignment + "(?=" + character + "*?" + telling_unquoted +
           R"()|\s*[是为]\s*(?=)" + telling_unquoted + "))" + unquoted_value(),
       named ? "$1=[已隐藏]" : detail, true, chinese},
  };
}

}  // namespace

std::vector<TextRule> secret_rules(SecretShown shown, std::string_view more_names) {
  const bool named = shown == SecretShown::kName;
  std::vector<TextRule> rules = {
      key_block_rule(),
      {R"(^[ \t]*(?=[A-Za-z0-9+/]*[a-z])(?=[A-Za-z0-9+/]*[A-Z]))"
       R"([A-Za-z0-9+/]{64}(?:[A-Za-z0-9+/]{12})?[ \t]*$)",
       "[已隐藏]", false},
      {R"(\b([a-z][a-z0-9+.\-]*://)[^\s/?#@]+@)", "$1[已隐藏]@", true, {"@"}},
      {R"(bearer\s+[A-Za-z0-9._~+/=\-]+)", "Bearer [已隐藏]", true, {"bearer"}},
      kAuthorizationRule,
      {R"(\b((?:set[-_]?)?cookies?)\s*[:=]\s*(?!\\?["'])(?!(?:\w+\s+)?\[已隐藏\]))"
       R"((?:(?!\\?"\s*[,}\]]|\\[nr])[^\r\n])+)",
       named ? "$1=[已隐藏]" : "云端服务配置=[已隐藏]",
       true,
       {"cookie"}},
      {R"((\b(?i:mysql\w*|mariadb\w*|sshpass)(?:\.exe)?(?:\s+\S+)*?\s-p\s*))"
       R"((?:"[^"]*"|'[^']*'|[^\s"']+))",
       "$1[已隐藏]",
       false,
       {"mysql", "mariadb", "sshpass"}},
      {R"(((?<![\w-])(?:-u|--user|--proxy-user)(?:\s+|=)?))"
       R"((?:"[^"\s:]*:[^"]*"|'[^'\s:]*:[^']*'|[^\s"':]*:[^\s"']*))",
       "$1[已隐藏]",
       false,
       {"-u"}},
      {R"(((?<![\w-])--(?:)" + secret_name_pattern() + R"())\s+(?![-"'])(?!\[已隐藏\])[^\s"']+)",
       "$1 [已隐藏]",
       true,
       {"--"}},
  };
  for (TextRule& rule : named_value_rules(shown, more_names)) {
    rules.push_back(std::move(rule));
  }
  rules.push_back({R"((?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)",
                   "[已隐藏]",
                   false,
                   {"eyj"}});
  rules.push_back(kBareServiceKeyRule);
  rules.push_back({R"((?<![\w.+\-%:/@\\])[\w.+\-%~]+:[^\s@/:"',;]+@(?=[A-Za-z0-9\[]))",
                   "[已隐藏]@",
                   false,
                   {"@"}});
  return rules;
}

struct CompiledRules::Compiled {
  struct Rule {
    // Null: a rule ICU refused; applying the set then fails as a whole.
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
    std::vector<std::string> triggers;
  };
  std::vector<Rule> rules;
};

CompiledRules::CompiledRules(std::span<const TextRule> rules)
    : compiled_(std::make_unique<Compiled>()) {
  for (const TextRule& rule : rules) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern),
                                   rule.ignore_case ? UREGEX_CASE_INSENSITIVE : 0, status));
    if (U_FAILURE(status)) {
      pattern.reset();
    }
    compiled_->rules.push_back(
        {std::move(pattern), icu::UnicodeString::fromUTF8(rule.replacement), rule.triggers});
  }
}

CompiledRules::~CompiledRules() = default;

std::optional<std::string> CompiledRules::apply(std::string_view input) const {
  const std::string valid = text::sanitize_utf8(input);
  // Rules only hide, so a trigger missing from the input is missing from every later text.
  const std::string folded = text::to_lower_ascii(valid);
  icu::UnicodeString current = icu::UnicodeString::fromUTF8(valid);
  for (const auto& rule : compiled_->rules) {
    if (!rule.pattern) {
      return std::nullopt;
    }
    const bool may_match =
        rule.triggers.empty() ||
        std::any_of(rule.triggers.begin(), rule.triggers.end(), [&](const std::string& trigger) {
          return folded.find(trigger) != std::string::npos;
        });
    if (!may_match) {
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(current, status));
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    current = std::move(replaced);
  }
  std::string output;
  current.toUTF8String(output);
  return output;
}

namespace {

// One spelling for every way of writing the same name: lower-case words joined by "_".
std::optional<std::string> name_words(std::string_view key) {
  static const CompiledRules normalise(std::array<TextRule, 2>{{
      {R"((?<=[a-z0-9])(?=[A-Z]))", "_", false},
      {R"([-\s.]+)", "_", false},
  }});
  const std::optional<std::string> words = normalise.apply(key);
  if (!words) {
    return std::nullopt;
  }
  return text::to_lower(*words);
}

// Whether `pattern` (case-insensitive) is found in `subject`; nullopt when ICU fails.
std::optional<bool> found_in(const icu::RegexPattern* pattern, const std::string& subject) {
  if (pattern == nullptr) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(subject);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicode, status));
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  const bool found = matcher->find(status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return found;
}

std::unique_ptr<icu::RegexPattern> compile_pattern(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status));
  return U_FAILURE(status) ? nullptr : std::move(compiled);
}

std::unique_ptr<icu::RegexPattern> compile_words(const std::string& words) {
  return compile_pattern("(?:^|_)(?:" + words + ")(?:_|$)");
}

}  // namespace

bool is_secret_name(std::string_view key) {
  static const std::unique_ptr<icu::RegexPattern> bounds =
      compile_words("max|min|maximum|minimum|count|limit|total|num|number|length|size");
  // A model's usage counts tokens, and nothing else: "input_api_key" is a key.
  static const std::unique_ptr<icu::RegexPattern> usage =
      compile_words("(?:prompt|completion|input|output|cached|reasoning)(?:_[a-z0-9]+)*_tokens");
  static const std::unique_ptr<icu::RegexPattern> secret_word =
      compile_words("(?:" + secret_word_pattern() + "|" + han_secret_word_pattern() + ")s?");
  static const std::unique_ptr<icu::RegexPattern> joined =
      compile_pattern(alternatives(false, true) + "s?(?:_|$)");
  const std::optional<std::string> words = name_words(key);
  if (!words) {
    return true;  // a key that cannot be judged is treated as secret
  }
  const std::optional<bool> bounded = found_in(bounds.get(), *words);
  const std::optional<bool> counted = found_in(usage.get(), *words);
  const std::optional<bool> secret = found_in(secret_word.get(), *words);
  const std::optional<bool> ends_joined = found_in(joined.get(), *words);
  if (!bounded || !counted || !secret || !ends_joined) {
    return true;
  }
  if (*bounded || *counted) {
    return false;
  }
  return *secret || *ends_joined;
}

std::string hide_values(std::string_view text, std::span<const std::string> values) {
  std::vector<std::string_view> longest_first;
  for (const std::string& value : values) {
    if (text::length(value) >= kShortestHiddenValue) {
      longest_first.push_back(value);
    }
  }
  std::sort(longest_first.begin(), longest_first.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string output(text);
  for (const std::string_view value : longest_first) {
    for (std::size_t at = output.find(value); at != std::string::npos;
         at = output.find(value, at + kHiddenValue.size())) {
      output.replace(at, value.size(), kHiddenValue);
    }
  }
  return output;
}

std::string hide_home_folders(std::string_view text) {
  static const CompiledRules rules(kHomeFolderRules);
  return rules.apply(text).value_or("[已隐藏]");
}

std::string hide_key_blocks(std::string_view text) {
  static const CompiledRules rules(std::array<TextRule, 1>{key_block_rule()});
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
