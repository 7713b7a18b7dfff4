#include "speech/gestalt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vosketra::gestalt {
namespace {

TEST(GestaltTest, EditScriptsOfKnownPairs) {
  struct Case {
    std::string first;
    std::string second;
    std::vector<Opcode> expected;
    double ratio;
  };
  const std::vector<Case> cases = {
      {"qabxcd",
       "abycdf",
       {{Tag::remove, 0, 1, 0, 0},
        {Tag::equal, 1, 3, 0, 2},
        {Tag::replace, 3, 4, 2, 3},
        {Tag::equal, 4, 6, 3, 5},
        {Tag::insert, 6, 6, 5, 6}},
       8.0 / 12.0},
      // Two longest blocks of equal size: the one earliest in the first text wins.
      {"abcd",
       "cdab",
       {{Tag::insert, 0, 0, 0, 2}, {Tag::equal, 0, 2, 2, 4}, {Tag::remove, 2, 4, 4, 4}},
       0.5},
      // Equal size and the same start in the first text: earliest in the second wins.
      {"ab", "abab", {{Tag::equal, 0, 2, 0, 2}, {Tag::insert, 2, 2, 2, 4}}, 4.0 / 6.0},
      {"这款粉底液很好用",
       "这款粉底霜很好用",
       {{Tag::equal, 0, 4, 0, 4}, {Tag::replace, 4, 5, 4, 5}, {Tag::equal, 5, 8, 5, 8}},
       0.875},
      {"", "", {}, 1.0},
  };
  for (const auto& item : cases) {
    const SequenceMatcher matcher(code_points(item.first), code_points(item.second));
    EXPECT_EQ(matcher.opcodes(), item.expected) << item.first << " / " << item.second;
    EXPECT_DOUBLE_EQ(matcher.ratio(), item.ratio) << item.first << " / " << item.second;
  }
}

TEST(GestaltTest, MatchingBlocksJoinAdjacentRunsAndEndWithTheSentinel) {
  const SequenceMatcher matcher(code_points("abxcd"), code_points("abcd"));
  EXPECT_EQ(matcher.matching_blocks(), (std::vector<Block>{{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}));
  EXPECT_EQ(to_utf8(code_points("粉底霜 ok")), "粉底霜 ok");
}

}  // namespace
}  // namespace vosketra::gestalt
