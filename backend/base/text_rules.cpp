#include "base/text_rules.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace vosketra::text_rules {

namespace {

constexpr std::string_view kHidden = "[已隐藏]";
constexpr std::size_t kNone = std::string_view::npos;

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return at <= text.size() && text.substr(at).starts_with(prefix);
}

bool is_ascii_word(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

bool is_hex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Levels of "%25" a text may wrap around an encoded byte: a query inside a parameter inside
// a redirect address.
constexpr int kEncodingLevels = 3;

// "%xx", or "%25xx" (a "%" encoded once more, up to three times), whose byte is one of `bytes`
// (upper-case hex).
bool encoded_byte_at(std::string_view text, std::size_t at,
                     std::initializer_list<std::string_view> bytes) {
  if (at >= text.size() || text[at] != '%') {
    return false;
  }
  std::size_t digits = at + 1;
  for (int level = 0;
       level < kEncodingLevels && starts_with_at(text, digits, "25") && digits + 4 <= text.size() &&
       is_hex(text[digits + 2]) && is_hex(text[digits + 3]);
       ++level) {
    digits += 2;
  }
  if (digits + 2 > text.size()) {
    return false;
  }
  const std::string hex = text::to_upper_ascii(text.substr(digits, 2));
  return std::find(bytes.begin(), bytes.end(), hex) != bytes.end();
}

// "\u00xx" whose byte is one of `bytes` (lower-case hex).
bool escaped_byte_at(std::string_view text, std::size_t at,
                     std::initializer_list<std::string_view> bytes) {
  if (!starts_with_at(text, at, "\\u00") || at + 6 > text.size()) {
    return false;
  }
  const std::string hex = text::to_lower_ascii(text.substr(at + 4, 2));
  return std::find(bytes.begin(), bytes.end(), hex) != bytes.end();
}

// Whether a field of an unquoted value ends at `at`: a blank, a separator (also URL-encoded,
// once or twice, or escaped as "\u00xx"), a quote (escaped at any depth), or an escaped line
// break.
bool separator_at(std::string_view text, std::size_t at) {
  const char ch = text[at];
  if (std::string_view(" \t\n\r\f\v,;|&\"'").find(ch) != kNone) {
    return true;
  }
  if (ch == '\\') {
    std::size_t next = at;
    while (next < text.size() && text[next] == '\\') {
      ++next;
    }
    return (next < text.size() && std::string_view("\"'nr").find(text[next]) != kNone) ||
           escaped_byte_at(text, next - 1, {"26", "22", "27", "2c", "3b", "20"});
  }
  if (ch == '%') {
    return encoded_byte_at(text, at, {"26", "2C", "3B", "20", "22", "27"});
  }
  if (static_cast<unsigned char>(ch) < 0x80) {
    return false;
  }
  std::size_t length = 0;
  const char32_t code_point = code_point_at(text, at, &length);
  return text::is_space(code_point) || code_point == U'，' || code_point == U'；';
}

std::size_t next_code_point(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  code_point_at(text, at, &length);
  return std::min(text.size(), at + std::max<std::size_t>(1, length));
}

// Chinese text, or a Chinese label in brackets ("「密钥」"), after the words of a value.
bool opens_text(char32_t code_point) {
  return is_han(code_point) || (code_point >= 0x3000 && code_point <= 0x303F) ||
         (code_point >= 0xFF01 && code_point <= 0xFF0F);
}

// The end of the field that starts at `at`; with `stop_at_text`, also where Chinese text
// begins ("Ab3…已过期").
std::size_t scan_field_end(std::string_view text, std::size_t at, bool stop_at_text = false) {
  while (at < text.size()) {
    if (text[at] == '\\') {
      // A run of backslashes is read once: it ends the field when a quote or an escaped line
      // break follows it.
      std::size_t next = at;
      while (next < text.size() && text[next] == '\\') {
        ++next;
      }
      if ((next < text.size() && std::string_view("\"'nr").find(text[next]) != kNone) ||
          escaped_byte_at(text, next - 1, {"26", "22", "27", "2c", "3b", "20"})) {
        return at;
      }
      at = next;
    } else if (separator_at(text, at) ||
               (stop_at_text && static_cast<unsigned char>(text[at]) >= 0x80 &&
                opens_text(code_point_at(text, at, nullptr)))) {
      return at;
    } else {
      at = next_code_point(text, at);
    }
  }
  return at;
}

// The last field read while one rule runs over one text. A run of names with no blank between
// them ("密码：密码：…") asks for the same field once from each name; reading it again each time
// cost the square of the line. A field's end is the same from any place inside it (a separator is
// judged from itself forward), so the answer is kept while the rule's pass over that text lasts.
struct FieldMemo {
  std::string_view text;
  std::size_t from = 0;
  std::size_t end = 0;
};
thread_local FieldMemo* active_field_memo = nullptr;

// Keeps field ends for the rule's pass over `text` while it lives (a pass inside it keeps its own).
class FieldMemoScope {
 public:
  explicit FieldMemoScope(std::string_view text) : memo_{text, 0, 0}, outer_(active_field_memo) {
    active_field_memo = &memo_;
  }
  ~FieldMemoScope() { active_field_memo = outer_; }
  FieldMemoScope(const FieldMemoScope&) = delete;
  FieldMemoScope& operator=(const FieldMemoScope&) = delete;

 private:
  FieldMemo memo_;
  FieldMemo* outer_;
};

std::size_t field_end(std::string_view text, std::size_t at) {
  FieldMemo* memo = active_field_memo;
  const bool same_text =
      memo != nullptr && memo->text.data() == text.data() && memo->text.size() == text.size();
  if (same_text && memo->from <= at && at < memo->end) {
    return memo->end;
  }
  const std::size_t end = scan_field_end(text, at);
  if (same_text) {
    memo->from = at;
    memo->end = end;
  }
  return end;
}

// Blanks between the words of a value: spaces, tabs and ideographic spaces.
std::size_t blanks_end(std::string_view text, std::size_t at) {
  for (;;) {
    if (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      ++at;
    } else if (starts_with_at(text, at, "\u3000")) {
      at += 3;
    } else {
      return at;
    }
  }
}

bool assignment_at(std::string_view text, std::size_t at) {
  return at < text.size() &&
         (text[at] == ':' || text[at] == '=' || starts_with_at(text, at, "：") ||
          starts_with_at(text, at, "＝") || encoded_byte_at(text, at, {"3D"}));
}

// The end of a name: letters, digits, "_", "." and "-", Chinese ones too ("PIN码").
std::size_t name_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (is_ascii_word(text[at]) || text[at] == '.' || text[at] == '-') {
      ++at;
    } else if (static_cast<unsigned char>(text[at]) >= 0x80 &&
               is_han(code_point_at(text, at, nullptr))) {
      at = next_code_point(text, at);
    } else {
      return at;
    }
  }
  return at;
}

// The end of an explanation in brackets after a name ("AppSecret（应用密钥）："), `at` for none.
std::size_t explanation_end(std::string_view text, std::size_t at) {
  const bool full_width = starts_with_at(text, at, "（");
  if (!full_width && !starts_with_at(text, at, "(")) {
    return at;
  }
  std::size_t end = at + (full_width ? 3 : 1);
  for (std::size_t characters = 0; end < text.size() && characters < 40; ++characters) {
    if (starts_with_at(text, end, "）") || text[end] == ')') {
      return next_code_point(text, end);
    }
    if (text[end] == '\r' || text[end] == '\n') {
      return at;
    }
    end = next_code_point(text, end);
  }
  return at;
}

// Whether "name=" (or "two words =") starts at `at`: the next field of a value, not its words.
bool assignment_starts(std::string_view text, std::size_t at) {
  const std::size_t first = name_end(text, at);
  if (first == at) {
    return false;
  }
  const std::size_t after_first = blanks_end(text, explanation_end(text, first));
  if (assignment_at(text, after_first)) {
    return true;
  }
  if (after_first == first) {
    return false;
  }
  const std::size_t second = name_end(text, after_first);
  return second != after_first && assignment_at(text, blanks_end(text, second));
}

// A value already hidden by an earlier rule ("[已隐藏]", or a scheme and "[已隐藏]").
bool hidden_at(std::string_view text, std::size_t at) {
  std::size_t word = at;
  while (word < text.size() && is_ascii_word(text[word])) {
    ++word;
  }
  if (word > at) {
    const std::size_t blank = blanks_end(text, word);
    if (blank > word && starts_with_at(text, blank, kHidden)) {
      return true;
    }
  }
  return starts_with_at(text, at, kHidden);
}

// The end of the words of a value whose first field starts at `at` (`at` when there is none).
std::size_t words_end(std::string_view text, std::size_t at) {
  std::size_t end = field_end(text, at);
  if (end == at) {
    return at;
  }
  for (;;) {
    const std::size_t next = blanks_end(text, end);
    if (next == end || next >= text.size() || separator_at(text, next) ||
        opens_text(code_point_at(text, next, nullptr)) || assignment_starts(text, next)) {
      return end;
    }
    end = field_end(text, next);
  }
}

}  // namespace

// A line break at `at`, real or escaped in a string (at any depth); its length, 0 for none.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (starts_with_at(text, at, "\r\n")) {
    return 2;
  }
  if (at < text.size() && (text[at] == '\n' || text[at] == '\r')) {
    return 1;
  }
  std::size_t next = at;
  while (next < text.size() && text[next] == '\\') {
    ++next;
  }
  if (next == at || next >= text.size() || (text[next] != 'n' && text[next] != 'r')) {
    return 0;
  }
  const std::size_t after = next + 1;
  if (text[next] == 'r') {
    const std::size_t more = line_break_at(text, after);
    return after - at + (more > 0 && text[after] == '\\' ? more : 0);
  }
  return after - at;
}

namespace {

// A line that is one field alone, with a letter and a digit in it: a value written under its
// name with no indent ("密码如下：" then the password), never the next line of a log.
std::size_t lone_field_line_end(std::string_view text, std::size_t at) {
  const std::size_t end = field_end(text, at);
  const std::string_view field = text.substr(at, end - at);
  const bool letter = std::any_of(field.begin(), field.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
  const bool digit =
      std::any_of(field.begin(), field.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  const std::size_t after = blanks_end(text, end);
  const bool line_ends = after >= text.size() || line_break_at(text, after) > 0 ||
                         (text[after] == '"' || text[after] == '\\');
  return end > at && letter && digit && line_ends && !assignment_starts(text, at) ? end : kNone;
}

// A value on the line after its name ("password:" then an indented line, also after a YAML
// block indicator): its end, or kNone.
std::size_t next_line_value_end(std::string_view text, std::size_t at) {
  const bool block = at < text.size() && (text[at] == '|' || text[at] == '>');
  if (block) {
    ++at;
    while (at < text.size() && (text[at] == '-' || text[at] == '+')) {
      ++at;
    }
    at = blanks_end(text, at);
  }
  const std::size_t line_break = line_break_at(text, at);
  if (line_break == 0) {
    return kNone;
  }
  const std::size_t indented = blanks_end(text, at + line_break);
  if (hidden_at(text, indented) || assignment_starts(text, indented)) {
    return kNone;
  }
  if (indented == at + line_break) {
    return lone_field_line_end(text, indented);
  }
  std::size_t end = words_end(text, indented);
  if (end == indented) {
    return kNone;
  }
  // A block scalar goes on over every line indented as deeply as its first.
  const std::size_t indent = indented - (at + line_break);
  for (std::size_t next_break = line_break_at(text, end); block && next_break > 0;
       next_break = line_break_at(text, end)) {
    const std::size_t line = end + next_break;
    const std::size_t content = blanks_end(text, line);
    const std::size_t more = content - line >= indent ? words_end(text, content) : content;
    if (more == content) {
      break;
    }
    end = more;
  }
  return end;
}

// Whether a YAML block indicator ("|", ">", "|-", ">+") ends the line at `at`.
bool block_indicator_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '|' && text[at] != '>')) {
    return false;
  }
  ++at;
  while (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    ++at;
  }
  return line_break_at(text, blanks_end(text, at)) > 0;
}

std::size_t unquoted_value_end(std::string_view text, std::size_t at) {
  if (hidden_at(text, at)) {
    return kNone;
  }
  if (block_indicator_at(text, at)) {
    return next_line_value_end(text, at);
  }
  const std::size_t end = words_end(text, at);
  return end == at ? next_line_value_end(text, at) : end;
}

}  // namespace

namespace {

constexpr std::size_t kLongestBracketedValue = 1024;

// The closing counterpart of an opening bracket or quotation mark; the quote itself otherwise.
std::string_view closing_of(std::string_view quote) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPairs = {{
      {"“", "”"},
      {"‘", "’"},
      {"「", "」"},
      {"『", "』"},
      {"【", "】"},
      {"〔", "〕"},
      {"《", "》"},
      {"（", "）"},
      {"(", ")"},
      {"[", "]"},
      {"〈", "〉"},
  }};
  for (const auto& [open, close] : kPairs) {
    if (quote == open) {
      return close;
    }
  }
  return quote;
}

}  // namespace

std::size_t quoted_value_end(std::string_view text, std::size_t at, std::string_view given) {
  std::string quote(closing_of(given));
  bool multiline = false;
  if ((quote == "\"" || quote == "'") && starts_with_at(text, at, quote + quote)) {
    quote += quote + quote;
    at += 2;
    multiline = true;
  }
  if (hidden_at(text, at)) {
    return kNone;
  }
  // A bracket's value is short and never holds the bracket that opened it: the search ends
  // there, so a line of opened brackets costs no more than its length.
  const bool bracket = quote != given;
  const std::size_t limit =
      bracket ? std::min(text.size(), at + kLongestBracketedValue) : text.size();
  for (std::size_t i = at; i < limit;) {
    if (starts_with_at(text, i, quote)) {
      return i > at ? i : kNone;
    }
    if ((!multiline && (text[i] == '\r' || text[i] == '\n')) ||
        (bracket && starts_with_at(text, i, given))) {
      return kNone;
    }
    i += text[i] == '\\' ? 2 : 1;
  }
  return kNone;
}

namespace {

// A quote, escaped at any depth, followed by what closes a JSON member.
bool closing_quote_at(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == '\\') {
    ++at;
  }
  if (at >= text.size() || text[at] != '"') {
    return false;
  }
  const std::size_t after = blanks_end(text, at + 1);
  return after < text.size() && std::string_view(",}]").find(text[after]) != kNone;
}

std::size_t cookies_end(std::string_view text, std::size_t at) {
  std::size_t quote = at;
  while (quote < text.size() && text[quote] == '\\') {
    ++quote;
  }
  if ((quote < text.size() && (text[quote] == '"' || text[quote] == '\'')) || hidden_at(text, at)) {
    return kNone;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != '\r' && text[i] != '\n') {
    if (text[i] != '\\' && text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t next = i;
    while (next < text.size() && text[next] == '\\') {
      ++next;
    }
    if ((next > i && next < text.size() && (text[next] == 'n' || text[next] == 'r')) ||
        closing_quote_at(text, next)) {
      break;
    }
    i = next > i ? next : i + 1;
  }
  return i > at ? i : kNone;
}

// One field, or a next line that is one field alone.
std::size_t field_value_end(std::string_view text, std::size_t at) {
  if (hidden_at(text, at)) {
    return kNone;
  }
  // Read afresh from each name: it stops at the first Chinese character, so it costs no more
  // than the value it finds.
  const std::size_t end = scan_field_end(text, at, true);
  if (end > at) {
    return end;
  }
  const std::size_t line_break = line_break_at(text, at);
  if (line_break == 0) {
    return kNone;
  }
  const std::size_t next = blanks_end(text, at + line_break);
  return hidden_at(text, next) ? kNone : lone_field_line_end(text, next);
}

std::size_t value_end(Value value, std::string_view text, std::size_t at, std::string_view quote) {
  switch (value) {
    case Value::kUnquoted:
      return unquoted_value_end(text, at);
    case Value::kQuoted:
      return quote.empty() ? kNone : quoted_value_end(text, at, quote);
    case Value::kCookies:
      return cookies_end(text, at);
    case Value::kField:
      return field_value_end(text, at);
    case Value::kNone:
      break;
  }
  return at;
}

}  // namespace

char32_t code_point_at(std::string_view text, std::size_t at, std::size_t* length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  std::size_t size = 1;
  char32_t code_point = byte(0);
  if (code_point >= 0xF0 && at + 3 < text.size()) {
    size = 4;
    code_point = ((code_point & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                 (byte(3) & 0x3F);
  } else if (code_point >= 0xE0 && at + 2 < text.size()) {
    size = 3;
    code_point = ((code_point & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  } else if (code_point >= 0xC0 && at + 1 < text.size()) {
    size = 2;
    code_point = ((code_point & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (length != nullptr) {
    *length = size;
  }
  return code_point;
}

bool is_han(char32_t code_point) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(code_point), &status) == USCRIPT_HAN &&
         U_SUCCESS(status);
}

std::string_view Found::group(const std::string& name) const {
  if (names == nullptr) {
    return {};
  }
  const auto found = names->find(name);
  return found == names->end() ? std::string_view{} : groups[found->second];
}

namespace {

struct Rule {
  std::unique_ptr<RE2> pattern;  // null for a scanner
  TextRule rule;
  int lead = -1;
  int trail = -1;
  int quote = -1;
  int name = -1;
  bool usable = true;
};

std::size_t offset_of(std::string_view text, re2::StringPiece piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

// The replacement with "$n" and "${name}" filled in.
std::string expand(const Rule& rule, const Found& found) {
  const std::string& replacement = rule.rule.replacement;
  std::string output;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char ch = replacement[i];
    if (ch == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
        replacement[i + 1] <= '9') {
      const auto index = static_cast<std::size_t>(replacement[i + 1] - '0');
      if (index < found.groups.size()) {
        output += found.groups[index];
      }
      ++i;
    } else if (ch == '$' && i + 1 < replacement.size() && replacement[i + 1] == '{') {
      const std::size_t close = replacement.find('}', i);
      output += found.group(replacement.substr(i + 2, close - i - 2));
      i = close;
    } else {
      output.push_back(ch);
    }
  }
  return output;
}

// A value taken in from `from` to `end` as its rule judges it: without the line break and the
// indent before a value written on the line after its name, which tell nothing of its shape.
std::string_view judged_value(std::string_view text, std::size_t from, std::size_t end) {
  for (std::size_t at = from; at < end;) {
    const std::size_t blanks = blanks_end(text, at);
    const std::size_t line_break = blanks < end ? line_break_at(text, blanks) : 0;
    if (line_break == 0) {
      return text.substr(blanks, end - std::min(blanks, end));
    }
    at = blanks + line_break;
  }
  return text.substr(end, 0);
}

std::string apply_pattern(const Rule& rule, std::string_view text) {
  const FieldMemoScope field_memo(text);
  const RE2& pattern = *rule.pattern;
  const int groups = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups));
  Found found{
      text, std::vector<std::string_view>(pieces.size()), {}, &pattern.NamedCapturingGroups()};
  std::string output;
  std::size_t emitted = 0;
  std::size_t search = 0;
  bool back_up = true;
  while (search <= text.size()) {
    // A lead may be the last character of what came before, as a look-behind reads it.
    std::size_t from = search;
    if (back_up && rule.lead >= 0 && search > 0) {
      from = search - 1;
      while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) {
        --from;
      }
    }
    back_up = true;
    if (!pattern.Match(text, from, text.size(), RE2::UNANCHORED, pieces.data(), groups)) {
      break;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      found.groups[i] =
          pieces[i].data() == nullptr ? std::string_view{} : std::string_view(pieces[i]);
    }
    const auto bound = [&](int index, bool end, std::size_t fallback) {
      if (index < 0 || pieces[static_cast<std::size_t>(index)].data() == nullptr) {
        return fallback;
      }
      const auto& piece = pieces[static_cast<std::size_t>(index)];
      return offset_of(text, piece) + (end ? piece.size() : 0);
    };
    const std::size_t start = offset_of(text, pieces[0]);
    const std::size_t core_start = bound(rule.lead, true, start);
    std::size_t core_end = bound(rule.trail, false, start + pieces[0].size());
    if (core_start < search) {
      // Only the character before the search could stand for the lead; none did.
      back_up = false;
      continue;
    }
    std::size_t end = core_end;
    bool accepted = core_end > core_start;
    if (rule.rule.value != Value::kNone) {
      const std::string_view quote =
          rule.quote >= 0 ? found.groups[static_cast<std::size_t>(rule.quote)] : "";
      end = value_end(rule.rule.value, text, core_end, quote);
      accepted = accepted && end != kNone;
      found.value = accepted ? judged_value(text, core_end, end) : std::string_view{};
    }
    if (accepted && rule.rule.accept != nullptr) {
      accepted = rule.rule.accept(found);
    }
    if (!accepted) {
      // A name turned down may end where another begins ("body=%22password%22%3A…"): the
      // search goes on after the name, never before it.
      const std::size_t name_end = bound(rule.name, true, core_end);
      if (name_end > search) {
        search = name_end;
      } else if (search < text.size()) {
        search = next_code_point(text, search);
      } else {
        break;
      }
      continue;
    }
    output.append(text.substr(emitted, core_start - emitted));
    output += expand(rule, found);
    emitted = end;
    search = end;
  }
  output.append(text.substr(std::min(emitted, text.size())));
  return output;
}

int group_index(const RE2& pattern, const std::string& name) {
  const auto& names = pattern.NamedCapturingGroups();
  const auto found = names.find(name);
  return found == names.end() ? -1 : found->second;
}

}  // namespace

struct CompiledRules::Compiled {
  std::vector<Rule> rules;
  // Every rule's triggers once, and each rule's as indexes into them: a text is searched for
  // each trigger at most once, whichever rules share it.
  std::vector<std::string> triggers;
  std::vector<std::vector<std::size_t>> rule_triggers;
};

CompiledRules::CompiledRules(std::span<const TextRule> rules)
    : compiled_(std::make_unique<Compiled>()) {
  for (const TextRule& rule : rules) {
    Rule compiled;
    compiled.rule = rule;
    if (rule.rewrite == nullptr) {
      RE2::Options options;
      options.set_case_sensitive(!rule.ignore_case);
      options.set_log_errors(false);
      // Room for the automaton of the larger rules, so that it never falls back to the slower
      // (still linear) simulation on long lines.
      options.set_max_mem(int64_t{64} << 20);
      compiled.pattern = std::make_unique<RE2>(rule.pattern, options);
      compiled.usable = compiled.pattern->ok();
      compiled.lead = group_index(*compiled.pattern, "lead");
      compiled.trail = group_index(*compiled.pattern, "trail");
      compiled.quote = group_index(*compiled.pattern, "q");
      compiled.name = group_index(*compiled.pattern, "name");
    }
    std::vector<std::size_t> indexes;
    for (const std::string& trigger : rule.triggers) {
      auto& all = compiled_->triggers;
      const auto found = std::find(all.begin(), all.end(), trigger);
      indexes.push_back(static_cast<std::size_t>(found - all.begin()));
      if (found == all.end()) {
        all.push_back(trigger);
      }
    }
    compiled_->rule_triggers.push_back(std::move(indexes));
    compiled_->rules.push_back(std::move(compiled));
  }
}

CompiledRules::~CompiledRules() = default;

std::optional<std::string> CompiledRules::apply(std::string_view input) const {
  std::string current = text::sanitize_utf8(input);
  // Rules only hide, so a trigger missing from the input is missing from every later text;
  // only a scanner may write a name plainly that was escaped, and then the text is read again.
  std::string folded = text::to_lower_ascii(current);
  enum class Seen : char { kUnknown, kFound, kMissing };
  std::vector<Seen> seen(compiled_->triggers.size(), Seen::kUnknown);
  const auto present = [&](std::size_t index) {
    if (seen[index] == Seen::kUnknown) {
      seen[index] = folded.find(compiled_->triggers[index]) != std::string::npos ? Seen::kFound
                                                                                 : Seen::kMissing;
    }
    return seen[index] == Seen::kFound;
  };
  for (std::size_t i = 0; i < compiled_->rules.size(); ++i) {
    const Rule& rule = compiled_->rules[i];
    if (!rule.usable) {
      return std::nullopt;
    }
    const auto& triggers = compiled_->rule_triggers[i];
    if (!triggers.empty() && std::none_of(triggers.begin(), triggers.end(), present)) {
      continue;
    }
    if (rule.pattern) {
      current = apply_pattern(rule, current);
      continue;
    }
    std::string rewritten = rule.rule.rewrite(current);
    if (rewritten != current) {
      folded = text::to_lower_ascii(rewritten);
      std::fill(seen.begin(), seen.end(), Seen::kUnknown);
    }
    current = std::move(rewritten);
  }
  return current;
}

}  // namespace vosketra::text_rules
