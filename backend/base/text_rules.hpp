// Rewriting rules for free text whose cost is linear in the text's length whatever the text:
// RE2 patterns (an automaton, never backtracking) and small scanners for what follows a match.
// A rule set is immutable after construction; apply() may run on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::text_rules {

// What a rule's match takes in beyond what its pattern found.
enum class Value {
  kNone,      // nothing: the pattern's match is all
  kUnquoted,  // an unquoted value: words up to a field separator, the next "name=" or Chinese
              // text; or, when the line ends right after the name, the next indented line
  kQuoted,    // a quoted value up to (not with) its closing quote, the pattern's group "q"
  kCookies,   // a header's cookies: to the end of the line or of the string holding it
  kField,     // one field (no blank inside); when the line ends right after the name, a next
              // line that is one field alone
};

// One match as a rule's `accept` sees it.
struct Found {
  std::string_view text;                 // the whole text
  std::vector<std::string_view> groups;  // group 0 is the pattern's match; unmatched: empty
  // What `Value` took in, empty for kNone; a value on the line after its name starts at its
  // first character, after the line break and the indent.
  std::string_view value;
  const std::map<std::string, int>* names = nullptr;  // the pattern's named groups
  // A group by name; empty when the pattern has none of that name or it did not take part.
  std::string_view group(const std::string& name) const;
};

// One rewrite of free text.
struct TextRule {
  // RE2 syntax. A group named "lead" at the pattern's start and one named "trail" at its end
  // say what must stand before and after what is replaced: they stay as they are, and a
  // trail may be read again by the next match.
  std::string pattern;
  // "$1" to "$9" and "${name}" stand for the pattern's groups.
  std::string replacement;
  bool ignore_case = false;
  // ASCII lower-case literals of which the text (read in ASCII lower case) must hold one for the
  // rule to find anything; none: always applied. Spares most lines most rules.
  std::vector<std::string> triggers = {};
  Value value = Value::kNone;
  // Decides whether a match is rewritten; null: every match is. A match turned down is kept as
  // it is, and the search goes on after it.
  std::function<bool(const Found&)> accept = nullptr;
  // A rule that is a scanner of its own instead of a pattern (then `pattern` is empty).
  std::string (*rewrite)(std::string_view) = nullptr;
};

// Rules compiled once and then applied in order, each to the result of the one before.
class CompiledRules {
 public:
  explicit CompiledRules(std::span<const TextRule> rules);
  ~CompiledRules();
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;

  // The rewritten text (invalid UTF-8 replaced first); nullopt when a rule could not be
  // compiled or run, so the caller can hide the whole text rather than let a secret through.
  std::optional<std::string> apply(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The code point at `at` of valid UTF-8 text and its length in bytes.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t* length);

// Whether a code point is a Han character.
bool is_han(char32_t code_point);

// The length of a line break at `at`: a real one, or one written escaped in a string at any depth
// of escaping; 0 for none.
std::size_t line_break_at(std::string_view text, std::size_t at);

// Where a quoted value that starts at `at` ends (the position of its closing `quote`, escapes
// skipped); npos when the line ends first or the value is empty or already hidden. A value
// that opens with two more of a single-character quote runs over lines to three of them. An
// opening bracket or Chinese quotation mark ("（", "「", "“", "【", "《", ...) closes with its
// own counterpart.
std::size_t quoted_value_end(std::string_view text, std::size_t at, std::string_view quote);

}  // namespace vosketra::text_rules
