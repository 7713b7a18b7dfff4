// Checks the product texts of a closed set of statuses or stages both ways. Header only; no
// shared state.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vosketra::testing {

// Every value of `table` gives exactly its text and its text parses back to it; each text of
// `unknown` (another spelling, another set's word, "") parses to nothing.
template <typename Enum, typename TextOf, typename Parse>
void expect_enum_texts(const std::vector<std::pair<Enum, std::string>>& table, TextOf text_of,
                       Parse parse, const std::vector<std::string>& unknown) {
  for (const auto& [value, text] : table) {
    EXPECT_EQ(text_of(value), text) << text;
    EXPECT_EQ(parse(text), std::optional<Enum>(value)) << text;
  }
  for (const std::string& text : unknown) {
    EXPECT_EQ(parse(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace vosketra::testing
