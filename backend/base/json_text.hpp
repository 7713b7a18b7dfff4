// JSON documents as the product writes and reads them: key order kept, the three text
// forms (pretty, compact, canonical), and parse errors with line and column in characters.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_value.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra {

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

// The deepest nesting of objects and lists a document may have. Deeper text is a broken file:
// every walk over a parsed document (copies, writers, sanitisers, merges) then stays within
// this many levels, far from the end of any thread's stack.
inline constexpr int kMaxDepth = 128;

// Answers of the local API wrap the records they show (each at most kMaxDepth deep) in a few
// levels of their own: a reader of those answers allows this much.
inline constexpr int kMaxAnswerDepth = 2 * kMaxDepth;

// Where `text` opens its object or list one level deeper than `max_depth` (a byte offset);
// nullopt when it stays within. One pass over the text, strings skipped; for any parser of
// outside text.
std::optional<std::size_t> too_deep_at(std::string_view text, int max_depth = kMaxDepth);

// The library's own parser for a document type of the caller's (the desktop program reads
// unordered and sorted documents), refusing nesting deeper than `max_depth` as it refuses bad
// syntax: a parse_error thrown, or a discarded value when `allow_exceptions` is false.
template <typename Document>
Document parse_document(std::string_view text, int max_depth = kMaxDepth,
                        typename Document::parser_callback_t callback = nullptr,
                        bool allow_exceptions = true) {
  if (const auto deep = too_deep_at(text, max_depth)) {
    if (!allow_exceptions) {
      return Document(Document::value_t::discarded);
    }
    throw Document::parse_error::create(101, *deep + 1,
                                        "嵌套超过 " + std::to_string(max_depth) + " 层", nullptr);
  }
  return Document::parse(text, std::move(callback), allow_exceptions);
}

// Parses UTF-8 text; a leading byte-order mark (editors on Windows write one) is skipped.
// Throws JsonSyntaxError on bad syntax, on nesting deeper than kMaxDepth and on a number too
// large for a double.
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

// A whole file's bytes, nullopt when it cannot be read: missing, no regular file (never waited
// on) or larger than `max_bytes` (platform::read_whole_file; the limits by what a file is are in
// vosketra/platform/file_reading.hpp). Under a platform::ContainedWrites scope a file below its
// root is read from the folders held from the root: a link on the way throws PathEscapeError.
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::size_t max_bytes = platform::kDocumentReadLimit);

// Reads and parses a whole file; errors reach the caller: a missing file (filesystem_error), one
// that is no regular file or larger than `max_bytes` (platform::UnreadableFile, saying which),
// I/O (PlatformError), JsonSyntaxError. Under a platform::ContainedWrites scope a file below its
// root is read from the folders held from the root: a link on the way throws PathEscapeError.
Json read_file(const std::filesystem::path& path,
               std::size_t max_bytes = platform::kDocumentReadLimit);

// Typed access to members, one set for every module. None of them throws on a missing member
// or a value of another type.

// Appends the member `key` to the object `object` without looking for one of that name first
// (where `object[key] = value` looks through every member already there): for objects built
// from names that differ, as a listing builds thousands. The name must not be there yet.
void append_member(Json& object, std::string_view key, Json value);

// The member `key` of `object`, or nullptr when `object` is no object or has no such member.
// The pointer lives as long as the member.
const Json* member(const Json& object, std::string_view key);

// A copy of the member `key` of `object`, or `fallback` when there is none (also when `object`
// is no object).
Json member_or(const Json& object, std::string_view key, Json fallback);

// The member `key` of `object`, or a shared null when there is none (also when `object` is no
// object). The reference lives as long as the member.
const Json& member_or_null(const Json& object, std::string_view key);

// The object member `key` of `parent`, or a shared empty object when it is missing or holds
// something else (also when `parent` is no object).
const Json& object_or_empty(const Json& parent, std::string_view key);

// The object member `key` of `parent`, first replaced by an empty object when it is missing
// or holds something else. `parent` must be an object or null (null becomes an object).
Json& object_member(Json& parent, std::string_view key);

// The number (integer or float, never a boolean) under `key`, else `fallback`.
double number_or(const Json& object, std::string_view key, double fallback);

// as_text of the member `key`; `fallback` when it is missing or null or its text is empty.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback = {});

// A stored value read as a flag the way the product's files have always been read: false, 0,
// "" and empty arrays or objects are off, any other value is on; `fallback` when the value is
// missing (nullptr) or null.
bool truthy(const Json* value, bool fallback = false);

}  // namespace json_text
}  // namespace vosketra
