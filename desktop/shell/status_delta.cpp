/*
 * Cuts a snapshot into its members' texts and sends only those whose text differs from the last
 * delivery. The Json overload of answer dumps each member to get the same kind of list that
 * split_members scans out of raw text, then hands it to the MemberTexts overload, which compares,
 * parses what changed and stores the new texts. last_ and last_tag_ describe one delivery and
 * change together under mutex_. The comparison is textual, so 1.0 in place of 1 counts as a
 * change.
 */
#include "desktop/shell/status_delta.hpp"

#include <unordered_set>
#include <utility>

#include "base/json_text.hpp"

namespace vosketra::shell {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) {
    ++at;
  }
  return at;
}

// Past the string that opens at `at` (a quote); kNone when it does not end.
std::size_t string_end(std::string_view text, std::size_t at) {
  // A backslash also skips the character after it, so an escaped quote does not end the string:
  // for "a\"b" starting at 0 the result is 6.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return kNone;
}

// Past the value that starts at `at`; kNone when it does not end inside `text`. Brackets are
// only counted: a value whose brackets do not match is caught when it is parsed.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return kNone;
  }
  if (text[at] == '"') {
    return string_end(text, at);
  }
  // Strings are stepped over whole, so brackets inside them are not counted. For {"a":[1]} the
  // depth runs 1, 2, 1, 0 and the result is 9.
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    while (at < text.size()) {
      const char ch = text[at];
      if (ch == '"') {
        at = string_end(text, at);
        if (at == kNone) {
          return kNone;
        }
        continue;
      }
      if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return kNone;
  }
  // A number or literal runs to the next delimiter; an empty run, as after the colon in {"a":,},
  // is kNone.
  std::size_t end = at;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
         !is_space(text[end])) {
    ++end;
  }
  return end == at ? kNone : end;
}

}  // namespace

std::optional<MemberTexts> split_members(std::string_view text) {
  MemberTexts members;
  std::unordered_set<std::string> names;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') {
    return std::nullopt;
  }
  at = skip_space(text, at + 1);
  // An empty object skips the loop with `at` on its closing brace, where the loop also leaves it,
  // so the final check for trailing text serves both.
  bool closed = at < text.size() && text[at] == '}';
  while (!closed) {
    if (at >= text.size() || text[at] != '"') {
      return std::nullopt;
    }
    const std::size_t name_end = string_end(text, at);
    if (name_end == kNone) {
      return std::nullopt;
    }
    // Names may carry escapes; the parser reads them as the whole parse would.
    const Json name = json_text::parse_document<Json>(
        text.substr(at, name_end - at), json_text::kMaxDepth, nullptr, /*allow_exceptions=*/false);
    if (!name.is_string() || !names.insert(name.get<std::string>()).second) {
      return std::nullopt;
    }
    at = skip_space(text, name_end);
    if (at >= text.size() || text[at] != ':') {
      return std::nullopt;
    }
    const std::size_t start = skip_space(text, at + 1);
    const std::size_t end = value_end(text, start);
    if (end == kNone) {
      return std::nullopt;
    }
    members.emplace_back(name.get<std::string>(), std::string(text.substr(start, end - start)));
    at = skip_space(text, end);
    // The next round demands a quote, so a trailing comma as in {"a":1,} ends in nullopt.
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
    } else if (at < text.size() && text[at] == '}') {
      closed = true;
    } else {
      return std::nullopt;
    }
  }
  return skip_space(text, at + 1) == text.size() ? std::optional(std::move(members)) : std::nullopt;
}

Json StatusDelta::answer(const Json& snapshot, const std::optional<std::string>& known) {
  if (!snapshot.is_object()) {
    // Nothing to tell apart: it goes whole, and the next answer too.
    const std::lock_guard lock(mutex_);
    // With no tag stored, the next call cannot continue from anything, whatever `known` holds.
    // sequence_ is not reset, so earlier tags are not handed out again.
    last_tag_.clear();
    last_.clear();
    return snapshot;
  }
  // Runs without the lock, because the overload called below takes mutex_ itself and std::mutex is
  // not recursive.
  MemberTexts members;
  for (const auto& [name, value] : snapshot.items()) {
    members.emplace_back(name, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return answer(std::move(members), known);
}

Json StatusDelta::answer(MemberTexts members, const std::optional<std::string>& known) {
  const std::lock_guard lock(mutex_);
  const bool continues = known && !last_tag_.empty() && *known == last_tag_;
  Json reply = Json::object();
  Json unchanged = Json::array();
  // A member that has gone since the last delivery appears neither in the reply nor in
  // `unchanged`, which is how the page can tell.
  for (const auto& [name, text] : members) {
    const auto before = last_.find(name);
    if (continues && before != last_.end() && before->second == text) {
      unchanged.push_back(name);
    } else {
      reply[name] = json_text::parse_document<Json>(text, json_text::kMaxAnswerDepth);
    }
  }
  if (continues) {
    reply[kUnchangedMembersMember] = std::move(unchanged);
  }
  // Must follow the loop above: it still reads the old texts, and a parse error there has to leave
  // them and the tag as they were.
  last_.clear();
  for (auto& [name, text] : members) {
    last_.emplace(std::move(name), std::move(text));
  }
  // If sequence_ was 4, this reply is tagged "5", and only a `known` of "5" gets a reduced answer
  // next.
  last_tag_ = std::to_string(++sequence_);
  reply[kSnapshotTagMember] = last_tag_;
  return reply;
}

}  // namespace vosketra::shell
