/*
 * Checks the path of a JSON document through the program: parse turns text into a value or throws
 * an error with a position, the writers turn a value back into exact text, and the member readers
 * take single values out of it. Parsing is measured against the library's own result, while the
 * writers are held to literal strings, so a change of one space or of the key order fails here.
 * The depth tests build their input with the shared helper nested.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vosketra::json_text {
namespace {

// In the first row x is the 8th character but the 12th byte, since each Chinese character takes
// three bytes. Input that ends too early is reported one past its last character: "[1, 2" has
// five, so column 6. The number out of range is reported where it starts, at column 10.
TEST(JsonText, SyntaxErrorsCountLinesAndColumnsInCharacters) {
  struct Case {
    std::string text;
    std::size_t line;
    std::size_t column;
  } cases[] = {
      {"{\"名字\": x}", 1, 8},
      {"{\n  \"a\": 1,\n  ]\n}", 3, 3},
      {"[1, 2", 1, 6},
      {"", 1, 1},
      {"{\n  \"big\": 1e999}", 2, 10},  // beyond a double: unreadable, not a crash
  };
  for (const auto& item : cases) {
    try {
      parse(item.text);
      ADD_FAILURE() << item.text << " should not parse";
    } catch (const JsonSyntaxError& error) {
      EXPECT_EQ(error.line(), item.line) << item.text;
      EXPECT_EQ(error.column(), item.column) << item.text;
      EXPECT_FALSE(error.description().empty());
      EXPECT_EQ(error.description().find("json.exception"), std::string::npos)
          << "the library's own prefix stays out of the user's message";
    }
  }
}

// Every record the product reads goes through parse: it must give what the library's own parse
// gives, member order, value types and a repeated name (first place, last value) included.
TEST(JsonText, ParsesAsTheLibraryDoes) {
  const std::string documents[] = {
      R"({"b": 1, "a": -2, "c": 18446744073709551615, "d": 2.50, "e": 1e3, "f": -0.0})",
      R"({"x": 1, "y": {"x": 2, "x": [3, {"z": null}]}, "x": "last", "w": true})",
      R"([[], {}, [[[1]]], {"a": {"b": {"c": []}}}, "\u540d\ud83d\ude00\n", false])",
      R"({"s": "", "名字": "值", "": 0, "n": {"": {"": 1}}, "k": [1, 2.0, "3"]})",
      "  42 ",
      R"("text")",
      "null",
  };
  for (const std::string& text : documents) {
    const Json ours = parse(text);
    const Json library = Json::parse(text);
    EXPECT_EQ(ours, library) << text;
    EXPECT_EQ(ours.dump(), library.dump()) << text;  // order and number types, not only equality
  }
}

// Gives `depth` containers around a single 1, which adds no level: nested(2) is [[1]]. The opening
// text may be longer than a bracket, so "{\"x\":" with "}" builds nested objects.
std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += open;
  }
  text += "1";
  for (int i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

// A document deeper than any walk over it may go is a broken file, whichever parser would
// have read it; text that only looks deep inside a string is not.
TEST(JsonText, NestingDeeperThanTheLimitIsBrokenNotACrash) {
  // Both failing outcomes arrive as JsonSyntaxError, so only the description tells them apart.
  enum class Outcome { parses, too_deep, bad_syntax };
  // After the brackets come an escaped quote and a brace, still inside the string. A depth count
  // that took the escaped quote for the end of the string would go wrong from there on.
  const std::string deep_string = "\"" + std::string(100'000, '[') + "\\\"{\"";
  struct Case {
    std::string text;
    Outcome outcome;
  } cases[] = {
      {nested(kMaxDepth), Outcome::parses},
      {nested(kMaxDepth + 1), Outcome::too_deep},
      {nested(100'000), Outcome::too_deep},
      {"{\"a\": 1, \"b\": " + nested(100'000, "{\"x\":", "}") + "}", Outcome::too_deep},
      {"{\"a\": " + deep_string + "}", Outcome::parses},
      // The library reads what the fast reader declines: a string's brackets are no nesting.
      {"{\"a\": " + deep_string + ", \"b\": x}", Outcome::bad_syntax},
      {"[1e999, " + nested(100'000) + "]", Outcome::too_deep},
  };
  for (const auto& item : cases) {
    // Some of these texts exceed 100,000 bytes, so a failure prints only the start.
    const std::string shown = item.text.substr(0, 40);
    if (item.outcome == Outcome::parses) {
      EXPECT_NO_THROW(parse(item.text)) << shown;
      continue;
    }
    try {
      parse(item.text);
      ADD_FAILURE() << shown << " should not parse";
    } catch (const JsonSyntaxError& error) {
      // Comparing two booleans checks both directions: a deep row must have this message and a
      // syntax row must not. In the last row the number out of range comes first, yet the depth is
      // what gets reported.
      EXPECT_EQ(error.description() == "嵌套超过 128 层", item.outcome == Outcome::too_deep)
          << shown << ": " << error.description();
      // None of the rows contains a line break.
      EXPECT_EQ(error.line(), 1U);
    }
  }
}

// The desktop program's own documents are read by the library's parser with the same limit, and
// answers of the local API with the room their wrapping needs.
TEST(JsonText, TheDesktopProgramsDocumentsHaveTheLimitToo) {
  // This form throws the library's parse_error, not JsonSyntaxError, so its callers must catch a
  // different type.
  EXPECT_THROW(parse_document<nlohmann::json>(nested(100'000)), nlohmann::json::parse_error);
  // With false as the last argument nothing is thrown; the caller has to test the result for being
  // discarded.
  EXPECT_TRUE(
      parse_document<Json>(nested(kMaxDepth + 1), kMaxDepth, nullptr, false).is_discarded());
  // Two levels over kMaxDepth still pass here, so kMaxAnswerDepth must stay at least that much
  // larger.
  EXPECT_TRUE(parse_document<Json>(nested(kMaxDepth + 2), kMaxAnswerDepth).is_array());
  // The result is a zero-based offset: in [[[1]]] the third bracket, at offset 2, is the first to
  // exceed a limit of 2.
  EXPECT_EQ(too_deep_at(nested(3), 2), 2U);
}

TEST(JsonText, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(parse("\xEF\xBB\xBF{\"a\": 1}"), (Json{{"a", 1}}));
}

// The string "x,y:z" holds both separators, so a writer that spaced out finished text by plain
// replacement would damage it. The first three forms keep the order of the members as read.
TEST(JsonText, WritersKeepKeyOrderAndNonAsciiText) {
  const Json value = parse(R"({"z": 1, "名": "值", "a": [1, 2.5, true, null], "s": "x,y:z"})");
  EXPECT_EQ(dump_pretty(value),
            "{\n  \"z\": 1,\n  \"名\": \"值\",\n  \"a\": [\n    1,\n    2.5,\n    true,\n"
            "    null\n  ],\n  \"s\": \"x,y:z\"\n}");
  EXPECT_EQ(dump_spaced(value), R"({"z": 1, "名": "值", "a": [1, 2.5, true, null], "s": "x,y:z"})");
  EXPECT_EQ(dump_compact(value), R"({"z":1,"名":"值","a":[1,2.5,true,null],"s":"x,y:z"})");
  // Sorting reaches objects inside arrays too, so {"y": 1, "x": 2} is turned round, while array
  // elements keep their places. 1.0 does not shrink to 1.
  EXPECT_EQ(dump_canonical(parse(R"({"b": {"d": 1, "c": [{"y": 1, "x": 2}]}, "a": 1.0})")),
            R"({"a":1.0,"b":{"c":[{"x":2,"y":1}],"d":1}})");
  EXPECT_EQ(dump_spaced(Json{{"k", "say \"a, b\": c"}}), R"({"k": "say \"a, b\": c"})")
      << "separators inside strings are left alone";
}

// The byte FF cannot occur in UTF-8, and the library's dump throws on it by default. The value is
// built directly, not parsed, because a parser would already refuse such text.
TEST(JsonText, InvalidUtf8FromOutsideIsReplacedNotThrown) {
  const Json value{{"file", std::string("a\xff.mp4")}};
  EXPECT_EQ(dump_compact(value), "{\"file\":\"a\uFFFD.mp4\"}");
  EXPECT_NO_THROW(dump_pretty(value));
  EXPECT_NO_THROW(dump_canonical(value));
}

// is_integer goes by the stored type and not the value, so 1.0 is no integer, while the largest
// unsigned 64-bit number is one. as_text differs from JSON in places: booleans are capitalised,
// null is empty and a string has no quotes.
TEST(JsonText, IntegersAndScalarTexts) {
  struct Case {
    Json value;
    bool integer;
    std::string text;
  } cases[] = {
      {1, true, "1"},
      {-7, true, "-7"},
      {1.0, false, "1.0"},
      {1.5, false, "1.5"},
      {true, false, "True"},
      {false, false, "False"},
      {"12", false, "12"},
      {nullptr, false, ""},
      {Json::array({1}), false, "[1]"},
      {18446744073709551615u, true, "18446744073709551615"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(is_integer(item.value), item.integer) << item.value.dump();
    EXPECT_EQ(as_text(item.value), item.text) << item.value.dump();
  }
}

TEST(JsonText, EachWriterHasItsGoldenForm) {
  const Json value = parse(
      R"({"b": [1, 2.0, 125.4, 1e16, 0.00001], "a": "é\n\"x\"\u0001", "c": {}, "d": [], "e": null, "f": false})");
  EXPECT_EQ(dump_pretty(value),
            "{\n  \"b\": [\n    1,\n    2.0,\n    125.4,\n    1e+16,\n    1e-05\n  ],\n"
            "  \"a\": \"é\\n\\\"x\\\"\\u0001\",\n  \"c\": {},\n  \"d\": [],\n  \"e\": null,\n"
            "  \"f\": false\n}");
  EXPECT_EQ(
      dump_spaced(value),
      R"({"b": [1, 2.0, 125.4, 1e+16, 1e-05], "a": "é\n\"x\"\u0001", "c": {}, "d": [], "e": null, "f": false})");
  EXPECT_EQ(
      dump_compact(value),
      R"({"b":[1,2.0,125.4,1e+16,1e-05],"a":"é\n\"x\"\u0001","c":{},"d":[],"e":null,"f":false})");
  EXPECT_EQ(
      dump_canonical(value),
      R"({"a":"é\n\"x\"\u0001","b":[1,2.0,125.4,1e+16,1e-05],"c":{},"d":[],"e":null,"f":false})");
  // Combines the sorted keys of the canonical form with the spacing of dump_spaced.
  EXPECT_EQ(
      dump_fingerprint(value),
      R"({"a": "é\n\"x\"\u0001", "b": [1, 2.0, 125.4, 1e+16, 1e-05], "c": {}, "d": [], "e": null, "f": false})");
}

// Keys are sorted within an element, but the ranges stay in list order, so swapping two ranges
// changes the text. So would storing 120 as an integer, because the double is written 120.0.
TEST(JsonText, FingerprintFormOfARangeList) {
  const Json ranges = Json::array(
      {Json{{"segment_id", "segment_0001"},
            {"source_start", 120.0},
            {"source_end", 125.4},
            {"role", "hook"}},
       Json{{"segment_id", "片段"}, {"source_start", 0.5}, {"source_end", 3.0}, {"role", "CTA"}}});
  EXPECT_EQ(
      dump_fingerprint(ranges),
      R"([{"role": "hook", "segment_id": "segment_0001", "source_end": 125.4, "source_start": 120.0}, )"
      R"({"role": "CTA", "segment_id": "片段", "source_end": 3.0, "source_start": 0.5}])");
}

// By code point é (U+00E9) comes after z (U+007A), where a language's own collation would put it
// near e. JSON has no notation for NaN or infinity, hence null.
TEST(JsonText, KeysSortByCodePointAndNonFiniteFloatsBecomeNull) {
  const Json value{{"é", 1},
                   {"z", 2},
                   {"A", 3},
                   {"中", 4},
                   {"nan", std::nan("")},
                   {"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(dump_canonical(value), R"({"A":3,"inf":null,"nan":null,"z":2,"é":1,"中":4})");
}

// The two readers fall back in different cases. number_or accepts only numbers, so true gives -1
// and not 1. text_or turns numbers, booleans and arrays into text and falls back on null, an empty
// string or a missing member. A holder that is not an object acts like one without the member.
TEST(JsonText, MemberReadersTolerateMissingMembersAndOtherTypes) {
  const Json object = parse(R"({"n": 2.5, "i": 7, "b": true, "s": "文字", "e": "", "z": null,
                                "o": {"k": 1}, "a": [1]})");
  struct Case {
    Json holder;
    std::string key;
    double number;
    std::string text;
    bool has_member;
  } cases[] = {
      {object, "n", 2.5, "2.5", true},
      {object, "i", 7, "7", true},
      {object, "b", -1, "True", true},
      {object, "s", -1, "文字", true},
      {object, "e", -1, "fallback", true},
      {object, "z", -1, "fallback", true},
      {object, "a", -1, "[1]", true},
      {object, "missing", -1, "fallback", false},
      {Json::array({1}), "n", -1, "fallback", false},
      {Json(), "n", -1, "fallback", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(number_or(item.holder, item.key, -1), item.number) << item.key;
    EXPECT_EQ(text_or(item.holder, item.key, "fallback"), item.text) << item.key;
    // A member holding null still counts as present: the pointer is not null, but the value it
    // points to is.
    EXPECT_EQ(member(item.holder, item.key) != nullptr, item.has_member) << item.key;
  }
  // Comparing addresses proves that member returns a pointer into the caller's object and not to a
  // copy, so it must not outlive that object.
  EXPECT_EQ(member(object, "o"), &object["o"]);
  EXPECT_EQ(text_or(object, "missing"), "");
}

// object_or_empty only reads, and gives {} for a value of another type. object_member changes the
// document: it creates a missing member and replaces one that is not an object.
TEST(JsonText, ObjectMembersAreReadAsEmptyAndCreatedWhenAbsent) {
  const Json config = parse(R"({"app": {"name": "x"}, "paths": "text", "list": []})");
  EXPECT_EQ(object_or_empty(config, "app"), (Json{{"name", "x"}}));
  for (const char* key : {"paths", "list", "missing"}) {
    EXPECT_EQ(object_or_empty(config, key), Json::object()) << key;
  }
  EXPECT_EQ(object_or_empty(Json::array(), "app"), Json::object());

  Json document = config;
  object_member(document, "app")["version"] = "1";
  // The inner call discards the string "text" stored under paths and puts an object there. Both
  // calls must return references into document, or the assignment would be lost in a copy.
  object_member(object_member(document, "paths"), "inner")["k"] = 1;
  object_member(document, "new");
  EXPECT_EQ(document, parse(R"({"app": {"name": "x", "version": "1"}, "paths": {"inner": {"k": 1}},
                                "list": [], "new": {}})"));
  // A default-constructed Json is null, and object_member has to make it an object before adding
  // the member.
  Json empty;
  object_member(empty, "first")["k"] = true;
  EXPECT_EQ(empty, (Json{{"first", {{"k", true}}}}));
}

// Empty values and zero are false, the rest true. Text is judged by its length alone, so "0" and "
// " are true.
TEST(JsonText, TruthyReadsFlagsAsStoredFilesMeanThem) {
  const Json flags = parse(R"({"on": true, "off": false, "zero": 0, "fraction": 0.5, "minus": -1,
      "empty_text": "", "text": "0", "space": " ", "empty_list": [], "list": [0],
      "empty_object": {}, "object": {"a": null}, "null": null})");
  const struct {
    const char* key;
    bool value;
  } cases[] = {{"on", true},       {"off", false},          {"zero", false},
               {"fraction", true}, {"minus", true},         {"empty_text", false},
               {"text", true},     {"space", true},         {"empty_list", false},
               {"list", true},     {"empty_object", false}, {"object", true}};
  for (const auto& item : cases) {
    // Trying both fallbacks shows that a value that is present overrides either one.
    for (const bool fallback : {false, true}) {
      EXPECT_EQ(truthy(member(flags, item.key), fallback), item.value) << item.key;
    }
  }
  // These reach truthy differently, null as a pointer to a null value and missing as a null
  // pointer, yet both take the fallback, which is false unless given.
  for (const char* key : {"null", "missing"}) {
    EXPECT_FALSE(truthy(member(flags, key))) << key;
    EXPECT_TRUE(truthy(member(flags, key), true)) << key;
  }
}

}  // namespace
}  // namespace vosketra::json_text
