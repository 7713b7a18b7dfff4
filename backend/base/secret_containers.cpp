#include "base/secret_containers.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/sensitive_text.hpp"
#include "base/text_rules.hpp"

namespace vosketra::secret_containers {
namespace {

constexpr std::string_view kHidden = "[已隐藏]";
constexpr std::size_t kNone = std::string_view::npos;

using Span = std::pair<std::size_t, std::size_t>;  // [start, end) of a text to hide

std::size_t offset_in(std::string_view text, re2::StringPiece piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

// `text` with each span (in order, none overlapping) replaced by "[已隐藏]".
std::string with_hidden(std::string_view text, const std::vector<Span>& spans) {
  std::string output;
  std::size_t emitted = 0;
  for (const auto& [start, end] : spans) {
    output.append(text.substr(emitted, start - emitted));
    output += kHidden;
    emitted = end;
  }
  output.append(text.substr(emitted));
  return output;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool is_base64_text(std::string_view text) {
  return text.size() >= 16 && std::all_of(text.begin(), text.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' || ch == '=';
         });
}

// The private members of an RSA key written as XML (.NET's RSAKeyValue): hidden when they hold
// base64, so that an HTML paragraph "<p>…</p>" stays.
bool is_rsa_private_member(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kMembers = {"D",  "P",  "Q",
                                                               "DP", "DQ", "InverseQ"};
  return std::find(kMembers.begin(), kMembers.end(), name) != kMembers.end();
}

// Where an element's content ends: at the next tag ("<" or "&lt;"), else at the line's end.
std::size_t content_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '<' || text.substr(i).starts_with("&lt;")) {
      return i;
    }
  }
  const std::size_t line = text.find_first_of("\r\n", at);
  return line == kNone ? text.size() : line;
}

// The content between `at` and `end` without its surrounding blanks, as a span; empty for
// none, for content already hidden, and for content that holds no letter or digit.
Span content_core(std::string_view text, std::size_t at, std::size_t end) {
  while (at < end && is_blank(text[at])) {
    ++at;
  }
  while (end > at && is_blank(text[end - 1])) {
    --end;
  }
  const std::string_view core = text.substr(at, end - at);
  if (core.empty() || core.starts_with(kHidden) ||
      std::none_of(core.begin(), core.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      })) {
    return {at, at};
  }
  return {at, end};
}

struct Attribute {
  std::string_view name;
  Span value;  // in the whole text
};

// The attributes of a tag whose attribute text starts at `at` of `text`.
std::vector<Attribute> attributes_of(std::string_view text, std::size_t at, std::size_t end) {
  static const RE2 attribute(
      R"((?P<name>[A-Za-z_][A-Za-z0-9_:.\-]*)[ \t\r\n]*=[ \t\r\n]*(?P<q>"|'|&quot;|&apos;))");
  std::vector<Attribute> found;
  std::array<re2::StringPiece, 3> groups;
  while (at < end && attribute.Match(text, at, end, RE2::UNANCHORED, groups.data(), 3)) {
    const std::size_t start = offset_in(text, groups[2]) + groups[2].size();
    const std::size_t close = text.substr(start, end - start).find(std::string_view(groups[2]));
    if (close == kNone) {
      break;
    }
    found.push_back({std::string_view(groups[1]), {start, start + close}});
    at = start + close + groups[2].size();
  }
  return found;
}

bool names_secret(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return sensitive_text::names_secret_in_text(colon == kNone ? name : name.substr(colon + 1));
}

// One opening tag as the scanner found it.
struct Tag {
  std::string_view name;
  std::size_t attributes_at = 0;
  std::size_t attributes_end = 0;
  bool self_closing = false;
  std::size_t end = 0;  // where the tag ends and its content starts
};

// What of one tag (and the element it opens) is hidden, added to `spans` in order. Returns
// whether the tag names a secret that its first child element holds ("<setting
// name=\"SmtpPassword\"><value>…</value>").
bool hide_in_tag(std::string_view text, const Tag& tag, bool child_holds_secret,
                 std::vector<Span>& spans) {
  const std::string_view name = tag.name;
  const std::size_t attributes_at = tag.attributes_at;
  const std::size_t attributes_end = tag.attributes_end;
  const bool self_closing = tag.self_closing;
  const std::size_t tag_end = tag.end;
  const std::vector<Attribute> attributes = attributes_of(text, attributes_at, attributes_end);
  // A tag that names a secret in its key or name attribute holds it in its value attribute,
  // or else in its content.
  const bool named = std::any_of(attributes.begin(), attributes.end(), [&](const Attribute& a) {
    return (a.name == "key" || a.name == "name" || a.name == "id") &&
           names_secret(text.substr(a.value.first, a.value.second - a.value.first));
  });
  bool valued = false;
  for (const Attribute& attribute : attributes) {
    const bool value = attribute.name == "value";
    valued = valued || value;
    if (attribute.value.second > attribute.value.first &&
        ((named && value) || names_secret(attribute.name)) &&
        !text.substr(attribute.value.first).starts_with(kHidden)) {
      spans.push_back(attribute.value);
    }
  }
  const std::string_view local = name.substr(name.rfind(':') == kNone ? 0 : name.rfind(':') + 1);
  if (self_closing) {
    return false;
  }
  const bool rsa = is_rsa_private_member(local);
  const bool held = child_holds_secret && (local == "value" || local == "Value");
  if (!rsa && !held && !names_secret(local) && !(named && !valued)) {
    return false;
  }
  const Span core = content_core(text, tag_end, content_end(text, tag_end));
  if (core.second > core.first &&
      (!rsa || is_base64_text(text.substr(core.first, core.second - core.first)))) {
    spans.push_back(core);
    return false;
  }
  return named && !valued;
}

// An escape of a character that names are made of ("\u0070", "&#112;", "&#x70;", "%70", also
// with "%25" up to three times): its length, 0 for none; `decoded` gets the character.
std::size_t escaped_name_char(std::string_view text, std::size_t at, char& decoded) {
  const auto hex_value = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') {
      return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
      return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
      return ch - 'A' + 10;
    }
    return -1;
  };
  int code = -1;
  std::size_t length = 0;
  if (text[at] == '\\') {
    std::size_t i = at;
    while (i < text.size() && text[i] == '\\') {
      ++i;
    }
    if (text.substr(i).starts_with("u00") && i + 5 <= text.size() && hex_value(text[i + 3]) >= 0 &&
        hex_value(text[i + 4]) >= 0) {
      code = hex_value(text[i + 3]) * 16 + hex_value(text[i + 4]);
      length = i + 5 - at;
    } else if (text.substr(i).starts_with("x") && i + 3 <= text.size() &&
               hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      code = hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
      length = i + 3 - at;
    }
  } else if (text[at] == '\xEF' && at + 3 <= text.size() &&
             (text[at + 1] == '\xBC' || text[at + 1] == '\xBD')) {
    // A full-width letter, digit or sign as a Chinese keyboard types it (U+FF01 to U+FF5E).
    const auto last = static_cast<unsigned char>(text[at + 2]);
    const int full_width = (text[at + 1] == '\xBC' ? 0xFF00 : 0xFF40) + (last & 0x3F);
    code = full_width - 0xFEE0;
    length = 3;
  } else if (text[at] == '&' && text.substr(at).starts_with("&#")) {
    const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
    std::size_t i = at + (hex ? 3 : 2);
    int value = 0;
    for (std::size_t digits = 0; i < text.size() && digits < 8; ++i, ++digits) {
      const int digit =
          hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (digit < 0) {
        break;
      }
      value = value * (hex ? 16 : 10) + digit;
    }
    if (i < text.size() && text[i] == ';' && i > at + (hex ? 3 : 2)) {
      code = value;
      length = i + 1 - at;
    }
  } else if (text[at] == '%') {
    std::size_t i = at + 1;
    for (int level = 0; level < 3 && text.substr(i).starts_with("25") && i + 4 <= text.size() &&
                        hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0;
         ++level) {
      i += 2;
    }
    if (i + 2 <= text.size() && hex_value(text[i]) >= 0 && hex_value(text[i + 1]) >= 0) {
      code = hex_value(text[i]) * 16 + hex_value(text[i + 1]);
      length = i + 2 - at;
    }
  }
  const bool name_char = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
                         (code >= '0' && code <= '9') || code == '_' || code == '.' || code == '-';
  if (!name_char) {
    return 0;
  }
  decoded = static_cast<char>(code);
  return length;
}

bool is_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '.' || ch == '-';
}

}  // namespace

std::string hide_xml_secrets(std::string_view text) {
  static const RE2 tag_pattern(
      R"((?:<|&lt;)(?P<name>[A-Za-z_][A-Za-z0-9_:.\-]*))"
      R"((?P<attrs>(?:[ \t\r\n](?:[^<>&]|&(?:quot|apos|amp|#[0-9]+|#x[0-9A-Fa-f]+);)*?)?))"
      R"((?P<slash>/?)(?:>|&gt;))");
  std::vector<Span> spans;
  std::array<re2::StringPiece, 4> groups;
  std::size_t search = 0;
  bool child_holds_secret = false;
  while (search < text.size() &&
         tag_pattern.Match(text, search, text.size(), RE2::UNANCHORED, groups.data(), 4)) {
    const std::size_t attributes_at = offset_in(text, groups[2]);
    const Tag found{std::string_view(groups[1]), attributes_at, attributes_at + groups[2].size(),
                    !groups[3].empty(), offset_in(text, groups[0]) + groups[0].size()};
    child_holds_secret = hide_in_tag(text, found, child_holds_secret, spans);
    search = found.end;
  }
  return spans.empty() ? std::string(text) : with_hidden(text, spans);
}

std::string hide_jwk_private_members(std::string_view text) {
  static const RE2 object(R"(\{[^{}]*\})");
  static const RE2 kty(R"(\\*"kty\\*"[ \t]*:)");
  static const RE2 member(R"(\\*"(?:d|p|q|dp|dq|qi|k)\\*"[ \t]*:[ \t]*(\\*"))");
  std::vector<Span> spans;
  re2::StringPiece found;
  for (std::size_t search = 0; search < text.size() && object.Match(text, search, text.size(),
                                                                    RE2::UNANCHORED, &found, 1);) {
    const std::size_t start = offset_in(text, found);
    const std::size_t end = start + found.size();
    search = end;
    if (!RE2::PartialMatch(found, kty)) {
      continue;
    }
    std::array<re2::StringPiece, 2> groups;
    for (std::size_t at = start;
         at < end && member.Match(text, at, end, RE2::UNANCHORED, groups.data(), 2);) {
      const std::size_t value = offset_in(text, groups[1]) + groups[1].size();
      const std::size_t close = text_rules::quoted_value_end(text.substr(0, end), value, groups[1]);
      if (close == kNone) {
        at = value;
        continue;
      }
      spans.push_back({value, close});
      at = close;
    }
  }
  return spans.empty() ? std::string(text) : with_hidden(text, spans);
}

std::string decode_escaped_names(std::string_view text) {
  std::string output;
  std::size_t emitted = 0;
  char decoded_char = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_name_char(text[i]) && escaped_name_char(text, i, decoded_char) == 0) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::string decoded;
    bool escaped = false;
    while (i < text.size()) {
      if (is_name_char(text[i])) {
        decoded.push_back(text[i++]);
      } else if (const std::size_t length = escaped_name_char(text, i, decoded_char); length > 0) {
        decoded.push_back(decoded_char);
        escaped = true;
        i += length;
      } else {
        break;
      }
    }
    if (escaped && sensitive_text::names_secret_in_text(decoded)) {
      output.append(text.substr(emitted, start - emitted));
      output += decoded;
      emitted = i;
    }
  }
  output.append(text.substr(emitted));
  return output;
}

text_rules::TextRule name_then_value_rule() {
  return {R"((?P<pre>\bname:[ \t]*["']?(?P<name>[A-Za-z0-9_.-]+)["']?[ \t]*(?:\r?\n|\\+n)[ \t-]*)"
          R"(value:[ \t]*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"']+))",
          "${pre}[已隐藏]",
          false,
          {"value:"},
          text_rules::Value::kNone,
          [](const text_rules::Found& found) {
            return sensitive_text::names_secret_in_text(found.group("name"));
          }};
}

std::vector<text_rules::TextRule> container_rules(sensitive_text::SecretShown shown) {
  using text_rules::Value;
  const std::string tab = R"((?:\t|\\+t))";
  std::vector<text_rules::TextRule> rules = {
      {"",
       "",
       false,
       {"\\u00", "\\x", "&#", "%", "\xef\xbc", "\xef\xbd"},
       Value::kNone,
       nullptr,
       decode_escaped_names},
      {"", "", false, {"<", "&lt;"}, Value::kNone, nullptr, hide_xml_secrets},
      {"", "", false, {"kty"}, Value::kNone, nullptr, hide_jwk_private_members},
      // A Netscape cookies.txt line: domain, flag, path, secure, expiry, name, then the value.
      {R"((?P<lead>^|[\s"]|\\+n)(?P<pre>(?:#HttpOnly_)?[A-Za-z0-9.\-]+)" + tab + "(?i:true|false)" +
           tab + R"([^\t\r\n\\]*)" + tab + "(?i:true|false)" + tab + "-?[0-9]+" + tab +
           R"([^\t\r\n\\]+)" + tab + R"()[^\t\r\n\\"]+)",
       "${pre}[已隐藏]",
       false,
       {"\ttrue\t", "\tfalse\t", "\\ttrue\\t", "\\tfalse\\t"}},
      // The header's value starts with a letter, a digit or a sign of base64 ("Signature: 已验证"
      // is no header); it is read once, to the line's end.
      {R"(\b(?P<name>[A-Za-z0-9_-]*signature(?:-[0-9]+)?)(?P<join>[ \t]*:[ \t]*))"
       R"((?P<trail>[A-Za-z0-9+/=_-]))",
       shown == sensitive_text::SecretShown::kName ? "${name}${join}[已隐藏]"
                                                   : "云端服务配置=[已隐藏]",
       true,
       {"signature"},
       Value::kCookies},
      {R"((?P<lead>^|[^\w])(?P<t>t=[0-9]{9,11}[ \t]*,[ \t]*)v[0-9]=[0-9A-Fa-f]{32,})"
       R"((?:[ \t]*,[ \t]*v[0-9]=[0-9A-Fa-f]{32,})*)",
       "${t}[已隐藏]",
       false,
       {"v1=", "v0="}},
      {R"((?P<pre>\bmachine[ \t]+\S+(?:[ \t]+(?:login|account|port)[ \t]+\S+)*[ \t]+password)"
       R"([ \t]+)\S+)",
       "${pre}[已隐藏]",
       false,
       {"machine"}},
      {R"((?m)^(?P<pre>[ \t]+password[ \t]+)[^\s\[]\S*[ \t]*$)",
       "${pre}[已隐藏]",
       false,
       {"password"}},
      name_then_value_rule(),
      // An account and its password written as "user / password" after a word for an account
      // ("后台 admin / …", "账号：shop01/…"), when the second has a generated secret's shape.
      {R"((?P<pre>(?:账号|帐号|账户|用户名|后台|\b(?i:admin|root|user(?:name)?|login|account)\b))"
       R"([ \t\x{3000}]*[:：]?[ \t\x{3000}]*[A-Za-z0-9_.@-]{2,40}[ \t\x{3000}]*/[ \t\x{3000}]*))",
       "${pre}[已隐藏]",
       false,
       {"账号", "帐号", "账户", "用户名", "后台", "admin", "root", "user", "login", "account"},
       Value::kField,
       [](const text_rules::Found& found) {
         return sensitive_text::looks_like_secret_value(found.value);
       }},
  };
  return rules;
}

}  // namespace vosketra::secret_containers
