/*
 * Turns JSON text into documents and documents back into text, and gives tolerant access to
 * members. Parsing tries the fast reader first, then checks the nesting, and only then runs the
 * library's parser, whose failures become JsonSyntaxError with a position found by walking the
 * text. The dump functions share one recursive walk steered by a DumpStyle, so a change in that
 * walk reaches all the text forms, those used for signatures and fingerprints included. The
 * lookups with a fallback go through member, which answers nullptr instead of throwing.
 */
#include "base/json_text.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <regex>
#include <vector>

#include "base/json_reader.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::json_text {
namespace {

// Walks the text up to `byte_offset` counting lines and code points.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text,
                                                    std::size_t byte_offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = std::min(byte_offset, text.size());
  for (std::size_t index = 0; index < end; ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
      // "é" moves the column by one.
      ++column;
    }
  }
  return {line, column};
}

// The library's own position has to go because JsonSyntaxError appends one itself. The "parse
// error" part is optional in the pattern: an out_of_range message carries just the bracketed name
// and number.
std::string strip_exception_prefix(const std::string& message) {
  // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ".
  static const std::regex prefix(
      R"(^\[json\.exception\.[a-z_]+\.\d+\] (parse error( at line \d+, column \d+)?: )?)");
  return std::regex_replace(message, prefix, "");
}

// The dump functions fill this by position, so the order of the fields matters. With an indent of
// 0 or more, item_separator is not read: a bare comma is written and the line break follows it.
struct DumpStyle {
  int indent;  // below 0: everything on one line
  std::string_view item_separator;
  std::string_view key_separator;
  bool sort_keys;
};

void write_string(std::string& out, std::string_view raw) {
  // Cleaning comes first, so the loop can copy bytes of multi-byte characters through unchanged.
  const std::string clean = text::sanitize_utf8(raw);
  out.push_back('"');
  for (char ch : clean) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // escaped as control characters.
        if (static_cast<unsigned char>(ch) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned char>(ch));
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Declared ahead because objects and arrays write their members through it while it calls them in
// turn.
void write_value(std::string& out, const Json& value, const DumpStyle& style, int depth);

void write_line_break(std::string& out, const DumpStyle& style, int depth) {
  if (style.indent >= 0) {
    out.push_back('\n');
    // Indent 2 at depth 3 gives six spaces. A one-line style has a negative indent and must not
    // reach this multiplication, since the cast would make it a huge count.
    out.append(static_cast<std::size_t>(style.indent * depth), ' ');
  }
}

void write_object(std::string& out, const Json& value, const DumpStyle& style, int depth) {
  if (value.empty()) {
    out += "{}";
    return;
  }
  // Pointers let the members be sorted without copying the values or touching the document's own
  // order. They stay valid because the document is const here and outlives the call.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    members.emplace_back(&it.key(), &it.value());
  }
  if (style.sort_keys) {
    // UTF-8 byte order is code point order.
    std::stable_sort(members.begin(), members.end(), [](const auto& left, const auto& right) {
      return *left.first < *right.first;
    });
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) {
      out += style.indent >= 0 ? std::string_view(",") : style.item_separator;
    }
    first = false;
    write_line_break(out, style, depth + 1);
    write_string(out, *key);
    out += style.key_separator;
    write_value(out, *member, style, depth + 1);
  }
  // The closing brace goes back to the object's own depth, one level left of its members.
  write_line_break(out, style, depth);
  out.push_back('}');
}

void write_array(std::string& out, const Json& value, const DumpStyle& style, int depth) {
  if (value.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const Json& item : value) {
    if (!first) {
      out += style.indent >= 0 ? std::string_view(",") : style.item_separator;
    }
    first = false;
    write_line_break(out, style, depth + 1);
    write_value(out, item, style, depth + 1);
  }
  write_line_break(out, style, depth);
  out.push_back(']');
}

void write_value(std::string& out, const Json& value, const DumpStyle& style, int depth) {
  switch (value.type()) {
    case Json::value_t::object:
      write_object(out, value, style, depth);
      break;
    case Json::value_t::array:
      write_array(out, value, style, depth);
      break;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    // Kept apart from signed integers: a value above the int64 range, such as
    // 18446744073709551615, would come out negative through the branch above.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // NaN and infinities have no JSON form; null keeps the file readable.
      out += std::isfinite(number) ? numbers::repr_text(number) : "null";
      break;
    }
    // Null arrives here, as do the library's binary and discarded values.
    default:
      out += "null";
  }
}

std::string dump_with(const Json& value, const DumpStyle& style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

}  // namespace

JsonSyntaxError::JsonSyntaxError(std::size_t line, std::size_t column, std::string description)
    : ::vosketra::Error(description + ": line " + std::to_string(line) + " column " +
                        std::to_string(column)),
      line_(line),
      column_(column),
      description_(std::move(description)) {}

// Brackets are counted without matching their kinds, which is left to the parser. For "[[1]]" with
// a limit of 1, the second bracket raises the depth to 2 and offset 1 is returned.
std::optional<std::size_t> too_deep_at(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        // Without this skip, the quote in "a\"[" would seem to close the string and the bracket
        // after it would count as nesting. A backslash at the very end just ends the loop.
        ++at;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) {
        return at;
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return std::nullopt;
}

Json parse(std::string_view text) {
  // Well-formed text is read by the faster reader; the library's parser reads the rest, and
  // says what is wrong. The library takes any depth, and a document deeper than every walk
  // over it can go is as broken as bad syntax.
  if (std::optional<Json> value = json_reader::read(text)) {
    return std::move(*value);
  }
  // Must run before the library's parser, which would build the deep document and leave later
  // recursive walks to run out of stack.
  if (const auto deep = too_deep_at(text)) {
    auto [line, column] = line_and_column(text, *deep);
    throw JsonSyntaxError(line, column, "嵌套超过 " + std::to_string(kMaxDepth) + " 层");
  }
  try {
    // The last arguments ask for exceptions, which the handlers below rely on, and for comments in
    // the text to be refused as syntax errors.
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::parse_error& error) {
    // byte is the 1-based position of the character that broke the parse.
    const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
    auto [line, column] = line_and_column(text, offset);
    throw JsonSyntaxError(line, column, strip_exception_prefix(error.what()));
  } catch (const Json::out_of_range& error) {
    // A number beyond what a double holds ("1e999") is as unreadable as bad syntax. The
    // library names the literal but not its place, so the literal is looked up in the text.
    const std::string description = strip_exception_prefix(error.what());
    const std::size_t quote = description.find('\'');
    const std::size_t end = description.rfind('\'');
    std::size_t offset = 0;
    if (quote != std::string::npos && end > quote + 1) {
      offset = text.find(std::string_view(description).substr(quote + 1, end - quote - 1));
      offset = offset == std::string_view::npos ? 0 : offset;
    }
    auto [line, column] = line_and_column(text, offset);
    throw JsonSyntaxError(line, column, description);
  }
}

std::string dump_pretty(const Json& value) { return dump_with(value, {2, ",", ": ", false}); }

std::string dump_spaced(const Json& value) { return dump_with(value, {-1, ", ", ": ", false}); }

std::string dump_compact(const Json& value) { return dump_with(value, {-1, ",", ":", false}); }

std::string dump_canonical(const Json& value) { return dump_with(value, {-1, ",", ":", true}); }

std::string dump_fingerprint(const Json& value) { return dump_with(value, {-1, ", ", ": ", true}); }

// The library counts its unsigned integers here too, so both of its integer types pass.
bool is_integer(const Json& value) { return value.is_number_integer(); }

std::string as_text(const Json& value) {
  if (value.is_null()) {
    return {};
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? "True" : "False";
  }
  return dump_compact(value);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::size_t max_bytes) {
  // Through the platform's reader, so that work confined below a root reads only what lies
  // there; a refusal passes as it is.
  try {
    // The escape handler stands ahead of the general one so that a refused path is not mistaken
    // for a file that cannot be read.
    return platform::read_whole_file(path, max_bytes);
  } catch (const platform::PathEscapeError&) {
    throw;
  } catch (const platform::PlatformError&) {
    return std::nullopt;
  }
}

Json read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::optional<std::string> content;
  try {
    content = platform::read_whole_file(path, max_bytes);
  } catch (const platform::UnreadableFile&) {
    throw;  // its words say what the file is
  } catch (const platform::PathEscapeError&) {
    throw;
  } catch (const platform::PlatformError&) {
  }
  if (!content) {
    throw std::filesystem::filesystem_error(
        "无法读取文件", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return parse(*content);
}

void append_member(Json& object, std::string_view key, Json value) {
  // The check vanishes in builds with NDEBUG. A repeated name would then be stored twice, and the
  // writers would print both.
  assert(object.is_object() && !object.contains(key));
  // The ordered object is a vector of pairs, so appending may move its members: pointers and
  // references taken from it earlier are no longer valid.
  object.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json member_or(const Json& object, std::string_view key, Json fallback) {
  const Json* value = member(object, key);
  // A member that holds null is returned as null; the fallback stands in for a missing one alone.
  return value == nullptr ? fallback : *value;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  // One constant serves all callers, so the reference stays valid when nothing was found. A
  // missing member and a stored null look the same to the caller.
  static const Json null;
  const Json* value = member(object, key);
  return value == nullptr ? null : *value;
}

const Json& object_or_empty(const Json& parent, std::string_view key) {
  static const Json empty = Json::object();
  const Json* value = member(parent, key);
  return value != nullptr && value->is_object() ? *value : empty;
}

Json& object_member(Json& parent, std::string_view key) {
  // Indexing adds a missing member as null, which the next step turns into an object. A stored
  // string, number or array is discarded there. Adding another member to the parent later may
  // invalidate the returned reference.
  Json& value = parent[std::string(key)];
  if (!value.is_object()) {
    value = Json::object();
  }
  return value;
}

double number_or(const Json& object, std::string_view key, double fallback) {
  const Json* value = member(object, key);
  // Integers beyond 2^53 may be rounded by the conversion to double.
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return std::string(fallback);
  }
  std::string text = as_text(*value);
  // 0 and false give "0" and "False", which are not empty, so they win over the fallback; a stored
  // "" does not.
  return text.empty() ? std::string(fallback) : text;
}

bool truthy(const Json* value, bool fallback) {
  if (value == nullptr || value->is_null()) {
    return fallback;
  }
  if (value->is_boolean()) {
    return value->get<bool>();
  }
  if (value->is_number()) {
    return value->get<double>() != 0.0;
  }
  if (value->is_string()) {
    // Only the length counts: the strings "0" and "false" are both on.
    return !value->get_ref<const std::string&>().empty();
  }
  // Arrays and objects by their size. nlohmann's empty() is false for every string, "" too,
  // which is why strings are read above.
  return !value->empty();
}

}  // namespace vosketra::json_text
