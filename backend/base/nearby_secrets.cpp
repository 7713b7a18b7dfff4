#include "base/nearby_secrets.hpp"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/sensitive_text.hpp"
#include "base/value_shapes.hpp"

namespace vosketra::nearby_secrets {
namespace {

using text_rules::TextRule;

constexpr std::string_view kHidden = "[已隐藏]";
// How far after a secret word a value is looked for, in characters: a short sentence's reach
// ("the api key we got yesterday was …", "密码还是用…那个").
constexpr std::size_t kReachCharacters = 24;
constexpr std::size_t kShortestValue = 8;

// What a generated or typed secret is written with: letters, digits and the signs a password
// holds.
bool is_value_byte(char ch) {
  const auto byte = static_cast<unsigned char>(ch);
  return std::isalnum(byte) != 0 ||
         std::string_view("!@#$%^&*+/=_.~-").find(ch) != std::string_view::npos;
}

// Lower-case literals of which a text must hold one for the word rules to look at it.
std::vector<std::string> word_triggers() {
  return {"密",     "码",    "碼",   "口",   "钥",         "鑰",       "令牌", "凭",
          "憑",     "鉴权",  "鑑權", "签名", "パスワード", "비밀번호", "pass", "pwd",
          "secret", "token", "key",  "cred", "auth",       "pin"};
}

const RE2& secret_word() {
  static const RE2 pattern("(" + secret_word_pattern() + ")");
  return pattern;
}

bool shaped_value(const text_rules::Found& found) {
  return has_nearby_secret_shape(found.group("v"));
}

// The value runs that start within reach after the word ending at `from`, on the same line,
// hidden when they have a secret's shape. Returns where the search for the next word goes on.
std::size_t hide_values_within_reach(std::string_view text, std::size_t from, std::string& out,
                                     std::size_t& copied) {
  std::size_t at = from;
  std::size_t characters = 0;
  while (at < text.size() && characters <= kReachCharacters) {
    const char ch = text[at];
    // A value a name rule hid already was this word's.
    if (ch == '\n' || ch == '\r' || text.substr(at).starts_with(kHidden)) {
      break;
    }
    if (!is_value_byte(ch)) {
      std::size_t length = 1;
      text_rules::code_point_at(text, at, &length);
      at += std::max<std::size_t>(length, 1);
      ++characters;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_value_byte(text[end])) {
      ++end;
    }
    const std::string_view value = text.substr(at, end - at);
    if (value.size() >= kShortestValue && has_nearby_secret_shape(value)) {
      out.append(text.substr(copied, at - copied));
      out.append(kHidden);
      copied = end;
      return end;
    }
    characters += end - at;
    at = end;
  }
  return from;
}

std::string hide_nearby_values(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece word;
  while (RE2::FindAndConsume(&rest, secret_word(), &word)) {
    const auto word_end = static_cast<std::size_t>(word.data() - text.data()) + word.size();
    const std::size_t next = hide_values_within_reach(text, word_end, out, copied);
    rest = re2::StringPiece(text.data() + next, text.size() - next);
  }
  out.append(text.substr(copied));
  return out;
}

// A JWT whose three parts stand on lines of their own, or apart by blanks where the lines were
// joined.
TextRule jwt_over_lines_rule() {
  return {R"((?P<lead>^|[^A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.[ \t]*(?:\r?\n[ \t]*|[ \t]))"
          R"([A-Za-z0-9_-]{8,}\.[ \t]*(?:\r?\n[ \t]*|[ \t]*)[A-Za-z0-9_-]*)",
          "[已隐藏]",
          false,
          {"eyj"}};
}

}  // namespace

std::string secret_word_pattern() {
  // A blank of any width, or none, inside a Chinese word: a person types "密 码".
  const std::string gap = R"([ \t\x{3000}]?)";
  return "(?:密" + gap + "[码碼]|口" + gap + "令|[密秘祕私金]" + gap + "[钥鑰匙]|令" + gap +
         "牌|授" + gap + "[权權]" + gap + "[码碼]|鉴" + gap + "权|鑑" + gap + "權|[凭憑]" + gap +
         "[证證据據]|账密|帳密|签名|簽名|パスワード|비밀번호"
         "|(?i:[A-Za-z0-9_]*(?:password|passwd|passphrase|secret|token|api[-_ ]?key|"
         "access[-_ ]?key|private[-_ ]?key|key[-_]?file|credential|requirepass|masterauth)s?"
         "|\\bpass(?:[-_ ]?word)?\\b|\\bpwd\\b|\\bpin\\b|\\bauth\\b))";
}

bool has_nearby_secret_shape(std::string_view value) {
  // An encoded join ("%26t%3D1") goes on an address whose value is already hidden; an
  // algorithm's, a version's or a model's name is no secret, whatever it mixes.
  static const RE2 encoded_start("%[0-9A-Fa-f]{2}.*");
  if (RE2::FullMatch(value, encoded_start) ||
      !value_shapes::plausible_secret(value, std::string_view::npos)) {
    return false;
  }
  if (sensitive_text::looks_like_secret_value(value)) {
    return true;
  }
  // A typed password: a sign among letters and digits, or one run between the marks a name or a
  // version is joined with that mixes all three kinds, or a long run of both cases.
  const bool sign = value.find_first_of("!#$%^&*@?") != std::string_view::npos;
  bool letter = false;
  bool digit = false;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find_first_of("-_.~+/=", start), value.size());
    bool upper = false;
    bool lower = false;
    bool run_digit = false;
    for (const char ch : value.substr(start, end - start)) {
      const auto byte = static_cast<unsigned char>(ch);
      upper = upper || std::isupper(byte) != 0;
      lower = lower || std::islower(byte) != 0;
      run_digit = run_digit || std::isdigit(byte) != 0;
    }
    const std::size_t length = end - start;
    if ((length >= 8 && upper && lower && run_digit) || (length >= 20 && upper && lower)) {
      return true;
    }
    letter = letter || upper || lower;
    digit = digit || run_digit;
    start = end + 1;
  }
  return sign && letter && digit;
}

std::vector<TextRule> nearby_rules() {
  std::vector<TextRule> rules;
  rules.push_back(
      {"", "", false, word_triggers(), text_rules::Value::kNone, nullptr, hide_nearby_values});
  // .pgpass: host:port:database:user:password, one to a line; the host names a machine.
  rules.push_back(
      {R"((?m)(?P<lead>^|[ \t：])(?P<pre>(?:\*|[A-Za-z0-9_\-]*[A-Za-z.][A-Za-z0-9_.\-]*))"
       R"(:(?:[0-9]{1,5}|\*):[^:\s]+:[^:\s]+:)[\x21-\x7e]{4,}(?P<trail>[ \t]*$))",
       "${pre}[已隐藏]",
       false,
       {":"}});
  // Windows' "net use \\server\share <password> /user:<name>".
  // The drive or "*" before the share is optional, and so is the "/user:" after the password.
  rules.push_back({R"((?P<pre>\bnet[ \t]+use[ \t]+(?:(?:[A-Za-z]:|\*)[ \t]+)?\\\\\S+[ \t]+))"
                   R"([^\s/*]\S*(?P<trail>[ \t]|$))",
                   "${pre}[已隐藏]",
                   true,
                   {"net"}});
  // An archiver's or a client's "-p<password>" run together, when it has a secret's shape.
  rules.push_back({R"((?P<lead>^|[ \t])(?P<pre>-p)(?P<v>[^\s"']{8,}))",
                   "${pre}[已隐藏]",
                   false,
                   {"-p"},
                   text_rules::Value::kNone,
                   shaped_value});
  // Vendors' tokens no other rule knows: a container registry's, a vault's service and batch
  // tokens, a dashboard's API key (base64 of {"k":...}).
  rules.push_back(jwt_over_lines_rule());
  rules.push_back({R"((?P<lead>^|[^A-Za-z0-9_-])(?:dckr_pat_[A-Za-z0-9_-]{20,})"
                   R"(|hv[sbr]\.[A-Za-z0-9_-]{20,}|eyJrIjoi[A-Za-z0-9+/=]{20,}))",
                   "[已隐藏]",
                   false,
                   {"dckr_pat_", "hvs.", "hvb.", "hvr.", "eyjrijoi"}});
  return rules;
}

TextRule access_key_pair_rule() {
  // A cloud access key id, then its secret: forty characters of base64.
  return {R"((?P<id>\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)(?P<gap>[^\r\n]{0,16}?[^A-Za-z0-9+/]))"
          R"([A-Za-z0-9+/]{40}(?P<trail>[^A-Za-z0-9+/=]|$))",
          "${id}${gap}[已隐藏]",
          false,
          {"akia", "asia"}};
}

std::vector<TextRule> spanning_rules() {
  std::vector<TextRule> rules;
  // Each line between the word and the value may hold a join, a list's dash or a child's key
  // ("secrets:" then "  webhook: …", "credentials:" then "  - …").
  rules.push_back({"(?P<word>" + secret_word_pattern() +
                       R"()(?P<gap>(?:[ \t\x{3000}]*(?:[:：=＝]|如下)?[ \t]*[|>\\]?[ \t\x{3000}]*)"
                       R"((?:#[^\r\n]{0,40})?\r?\n){1,3})"
                       R"([ \t\x{3000}]*(?:-[ \t]+)?(?:[A-Za-z0-9_.\-]{1,32}[ \t]*:[ \t]*)?["']?))"
                       R"((?P<v>[A-Za-z0-9!@#$%^&*+/=_.~\-]{8,})(?P<trail>["']?[ \t]*(?:\r?\n|$)))",
                   "${word}${gap}[已隐藏]", false, word_triggers(), text_rules::Value::kNone,
                   shaped_value});
  rules.push_back(jwt_over_lines_rule());
  return rules;
}

}  // namespace vosketra::nearby_secrets
