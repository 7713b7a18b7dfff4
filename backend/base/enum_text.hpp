// The product texts of a closed set of statuses or stages: the code carries an enum class and
// turns it into its text (and back) only where a file, row or message is written or read.
// Header only; the tables are constants, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vosketra::enum_text {

// Each value of the set with its text, exactly as files and messages spell it.
template <typename Enum, std::size_t N>
using Table = std::array<std::pair<Enum, std::string_view>, N>;

// The text of `value`; "" only when the table leaves the value out.
template <typename Enum, std::size_t N>
constexpr std::string_view text_of(const Table<Enum, N>& table, Enum value) {
  for (const auto& [entry, text] : table) {
    if (entry == value) {
      return text;
    }
  }
  return {};
}

// The value spelled exactly `text`, or nullopt: a file written by another version may hold
// anything, and a text the set does not know is never taken for one it does.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> parse(const Table<Enum, N>& table, std::string_view text) {
  for (const auto& [entry, name] : table) {
    if (name == text) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace vosketra::enum_text
