// Gestalt pattern matching (Ratcliff/Obershelp) of two code-point sequences, without junk
// heuristics: the longest common block, earliest in the first sequence and then in the
// second, recursively on both sides. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::gestalt {

enum class Tag { equal, replace, remove, insert };

// Turns first[first_begin, first_end) into second[second_begin, second_end).
struct Opcode {
  Tag tag;
  std::size_t first_begin;
  std::size_t first_end;
  std::size_t second_begin;
  std::size_t second_end;
  bool operator==(const Opcode&) const = default;
};

struct Block {
  std::size_t first;
  std::size_t second;
  std::size_t size;
  bool operator==(const Block&) const = default;
};

class SequenceMatcher {
 public:
  SequenceMatcher(std::u32string first, std::u32string second);

  // The matching blocks in order, adjacent ones joined, ending with (len1, len2, 0).
  const std::vector<Block>& matching_blocks() const { return blocks_; }
  // The edit script covering both sequences, equal runs included.
  std::vector<Opcode> opcodes() const;
  // 2 × matched ÷ (len1 + len2); 1.0 for two empty sequences.
  double ratio() const;

 private:
  Block longest_match(std::size_t first_begin, std::size_t first_end, std::size_t second_begin,
                      std::size_t second_end) const;

  std::u32string first_;
  std::u32string second_;
  std::vector<Block> blocks_;
};

// UTF-8 to code points (invalid bytes become U+FFFD) and back.
std::u32string code_points(std::string_view text);
std::string to_utf8(std::u32string_view code_points);

}  // namespace vosketra::gestalt
