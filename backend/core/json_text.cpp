/*
 * Wraps nlohmann JSON with fixed output styles, syntax errors that carry a line and column, and
 * lenient lookups. The dump functions all go through dump_with, and read_file ends in parse, so a
 * bad file and a bad string fail alike. The reading lookups rest on member, which gives a null
 * pointer when the parent is no object, so they can be chained over data of unknown shape.
 * object_member is the one that changes its parent.
 */
#include "core/json_text.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace vosketra::json_text {
namespace {

// Walks the text up to `byte_offset` counting lines and code points.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t byte_offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  // The clamp keeps the walk inside the text when the reported position lies past its end, as it
  // can for truncated input.
  const std::size_t end = std::min(byte_offset, text.size());
  for (std::size_t index = 0; index < end; ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

std::string strip_exception_prefix(const std::string& message) {
  // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ".
  static const std::regex prefix(R"(^\[json\.exception\.[a-z_]+\.\d+\] (parse error( at line \d+, column \d+)?: )?)");
  // The library's own position is cut as well, since JsonSyntaxError appends the one computed
  // here.
  return std::regex_replace(message, prefix, "");
}

std::string dump_with(const Json& value, int indent, bool spaced) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw;
  // other non-ASCII characters are written unescaped.
  std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  if (indent >= 0 || !spaced) {
    return text;
  }
  // nlohmann has no separator option: rebuild the compact text with ", " and ": " by walking
  // it outside of strings.
  std::string spaced_text;
  spaced_text.reserve(text.size() + text.size() / 4);
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    spaced_text.push_back(ch);
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string. {"a":"x,y"} becomes {"a": "x,y"}, with the inner comma left alone.
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == ',' || ch == ':') {
      spaced_text.push_back(' ');
    }
  }
  return spaced_text;
}

}  // namespace

// The base class is initialised first, so the message is built before the last initialiser moves
// description away.
JsonSyntaxError::JsonSyntaxError(std::size_t line, std::size_t column, std::string description)
    : ::vosketra::Error(description + ": line " + std::to_string(line) + " column " +
                        std::to_string(column)),
      line_(line),
      column_(column),
      description_(std::move(description)) {}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::parse_error& error) {
    // byte is the 1-based position of the character that broke the parse.
    const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
    auto [line, column] = line_and_column(text, offset);
    throw JsonSyntaxError(line, column, strip_exception_prefix(error.what()));
  }
}

std::string dump_pretty(const Json& value) { return dump_with(value, 2, false); }

std::string dump_spaced(const Json& value) { return dump_with(value, -1, true); }

std::string dump_compact(const Json& value) { return dump_with(value, -1, false); }

std::string dump_canonical(const Json& value) {
  // nlohmann::json keeps object keys in a sorted map, which is exactly canonical order.
  const nlohmann::json sorted = nlohmann::json::parse(dump_compact(value));
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

// Null becomes empty text, true becomes "True" with a capital, and numbers, arrays and objects
// become compact JSON.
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

Json read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    throw std::filesystem::filesystem_error("无法读取文件", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream buffer;
  buffer << stream.rdbuf();
  // An empty file arrives here as empty text, which is no JSON value and throws JsonSyntaxError.
  return parse(buffer.str());
}

// The pointer leads into object and is valid only as long as that element is. A member holding
// null is found, unlike an absent one.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json& object_or_empty(const Json& parent, std::string_view key) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json empty = Json::object();
  const Json* value = member(parent, key);
  return value != nullptr && value->is_object() ? *value : empty;
}

Json& object_member(Json& parent, std::string_view key) {
  Json& value = parent[std::string(key)];
  // A value of another type is overwritten, so its old content is lost; an absent key is created.
  if (!value.is_object()) {
    value = Json::object();
  }
  return value;
}

double number_or(const Json& object, std::string_view key, double fallback) {
  const Json* value = member(object, key);
  // Text is not converted: a member holding "5" gives the fallback.
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return std::string(fallback);
  }
  std::string text = as_text(*value);
  // Empty text counts as missing, but 0 and false do not: they give "0" and "False".
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace vosketra::json_text
