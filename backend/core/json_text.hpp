// JSON documents as the product writes and reads them: key order kept, the three text
// forms (pretty, compact, canonical), and parse errors with line and column in characters.
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "vosketra/platform/error.hpp"

namespace vosketra {

using Json = nlohmann::ordered_json;

namespace json_text {

// A JSON syntax error. line() and column() count from 1, in characters (code points).
class JsonSyntaxError : public ::vosketra::Error {
 public:
  JsonSyntaxError(std::size_t line, std::size_t column, std::string description);
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::string& description() const { return description_; }
  const char* type_name() const noexcept override { return "JSONDecodeError"; }

 private:
  std::size_t line_;
  std::size_t column_;
  std::string description_;
};

// Parses UTF-8 text; a leading byte-order mark (editors on Windows write one) is skipped.
// Throws JsonSyntaxError on bad syntax.
Json parse(std::string_view text);

// The JSON writers. All of them keep non-ASCII text as it is, escape only the quote, the
// backslash and control characters below U+0020 (\n \r \t \b \f by name, others as
// \u00xx), replace invalid UTF-8 inside strings with U+FFFD instead of failing, write
// floats in their shortest round-trip form with a fraction or exponent (1.0, 125.4, 1e+16;
// numbers::repr_text) and NaN or infinities as null. Integers stay integers (1, not 1.0).

// Indent 2, "," at line ends and ": " after keys, key order kept, no trailing line end:
// the form of every file the product writes.
std::string dump_pretty(const Json& value);
// One line with ", " and ": " separators, key order kept.
std::string dump_spaced(const Json& value);
// One line with "," and ":" separators, key order kept.
std::string dump_compact(const Json& value);
// Keys sorted (by code point) at every level, "," and ":" separators: the input of request
// signatures (a SHA-256 of this text).
std::string dump_canonical(const Json& value);
// Keys sorted at every level, ", " and ": " separators: the input of plan fingerprints.
// Golden: {"b": [1, 2.0], "a": "é"} -> {"a": "é", "b": [1, 2.0]}.
std::string dump_fingerprint(const Json& value);

// True for JSON integers only (never floats or booleans).
bool is_integer(const Json& value);

// A scalar as a reader of the file would see it: a string as it is, a number in its JSON
// form (123, 1.5), booleans as "True"/"False", null as "". Other values in compact JSON.
std::string as_text(const Json& value);

// Reads and parses a whole file; errors (missing file, I/O, JsonSyntaxError) reach the caller.
Json read_file(const std::filesystem::path& path);

}  // namespace json_text
}  // namespace vosketra
