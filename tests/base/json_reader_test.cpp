#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vosketra::json_reader {
namespace {

// What the library makes of `text`: its value, or nothing when it refuses the text.
std::optional<Json> library_value(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The reader must never give another value than the library: it gives the same one, or declines
// and leaves the text to the library. `expect_read` says which of the two a case must do.
void expect_as_the_library(const std::string& text, bool expect_read) {
  const std::optional<Json> ours = read(text);
  const std::optional<Json> library = library_value(text);
  if (ours) {
    ASSERT_TRUE(library) << "read what the library refuses: " << text;
    EXPECT_EQ(ours->dump(), library->dump()) << text;  // order and number types as well
    EXPECT_EQ(*ours, *library) << text;
  }
  EXPECT_EQ(ours.has_value(), expect_read) << text;
}

TEST(JsonReader, ReadsWhatTheLibraryReadsAndDeclinesTheRest) {
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"b": 1, "a": -2, "c": 18446744073709551615, "d": 2.50, "e": 1E3, "f": -0.0})", true},
      {R"({"x": 1, "y": {"x": 2, "x": [3, {"z": null}]}, "x": "last", "w": true})", true},
      {R"([[], {}, [[[1]]], {"a": {"b": {"c": []}}}, false, null, true])", true},
      {R"({"s": "", "名字": "值", "": 0, "n": {"": {"": 1}}, "k": [1, 2.0, "3"]})", true},
      {R"(["\u540d\ud83d\ude00\n\t\r\b\f\/\\\"", "\u0000x", "é€𝄞"])", true},
      {" \t\r\n 42 \n", true},
      {"\xEF\xBB\xBF{\"a\": 1}", true},
      {"-0", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},  // beyond an integer: a double, as the library has it
      {"18446744073709551616", true},  // the same above
      {"[1e-300, 2.2250738585072014e-308, 0.1, 123456789.123456789e-5]", true},
      {"1e-400", false},  // the library reads 0; left to it
      {"1e400", false},   // beyond a double: the library's error
      {"", false},
      {"   ", false},
      {"{\"a\": 1,}", false},
      {"[1, 2", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"+1", false},
      {"1e", false},
      {"tru", false},
      {"nulls", false},
      {"[1] x", false},
      {"{\"a\" 1}", false},
      {"{1: 2}", false},
      {"\"\t\"", false},  // a control character inside a string
      {"\"\\x\"", false},
      {"\"\\ud800\"", false},  // a lone high surrogate
      {"\"\\udc00\"", false},  // a lone low surrogate
      {"\"\\ud800\\u0041\"", false},
      {"\"\xC0\xAF\"", false},          // an overlong form
      {"\"\xE0\x9F\xBF\"", false},      // an overlong three-byte form: E0 takes A0..BF next
      {"\"\xE0\xA0\x80\"", true},       // U+0800, the first that needs three bytes
      {"\"\xED\xA0\x80\"", false},      // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", false},  // beyond U+10FFFF
      {"\"\xE4\xB8\"", false},          // cut short
      {"// comment\n1", false},
      {std::string(200, '[') + std::string(200, ']'), false},  // deeper than a record
  };
  for (const auto& item : cases) {
    expect_as_the_library(item.text, item.read);
  }
}

// Documents made at random from the parts the records are made of, written by the library with
// and without indentation, and then cut short at random places.
Json random_value(std::mt19937& random, int depth) {
  const auto pick = [&](int count) { return static_cast<int>(random() % count); };
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 0;
    case 2:
      return static_cast<std::int64_t>(random()) - (1LL << 31);
    case 3:
      return static_cast<std::uint64_t>(random()) << pick(33);
    case 4:
      return std::ldexp(static_cast<double>(random()), pick(80) - 60);
    case 5: {
      static const std::vector<std::string> words = {
          "", "clip", "名字", "a\"b\\c", "\n\t", "😀", std::string("\0z", 2), "/tmp/录播"};
      return words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
    }
    case 6: {
      Json array = Json::array();
      for (int i = pick(4); i > 0; --i) {
        array.push_back(random_value(random, depth + 1));
      }
      return array;
    }
    default: {
      Json object = Json::object();
      for (int i = pick(5); i > 0; --i) {
        object["k" + std::to_string(pick(4))] = random_value(random, depth + 1);
      }
      return object;
    }
  }
}

TEST(JsonReader, GeneratedDocumentsAndTheirCutsReadAsTheLibraryReadsThem) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 400; ++round) {
    const Json value = random_value(random, 0);
    const std::string text = round % 2 == 0 ? value.dump() : value.dump(2);
    expect_as_the_library(text, true);
    const std::size_t cut = random() % (text.size() + 1);
    const std::string shortened = text.substr(0, cut);
    const std::optional<Json> ours = read(shortened);
    const std::optional<Json> library = library_value(shortened);
    if (ours) {
      ASSERT_TRUE(library) << shortened;
      EXPECT_EQ(ours->dump(), library->dump()) << shortened;
    }
  }
}

}  // namespace
}  // namespace vosketra::json_reader
