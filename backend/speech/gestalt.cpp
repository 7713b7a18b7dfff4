/*
 * Compares two code-point sequences and turns their common runs into an edit script and a
 * similarity score. The constructor does all the matching: it splits index ranges around their
 * longest common run, sorts and joins the runs, and closes the list with a zero-size block.
 * opcodes() and ratio() only read that finished list. code_points() and to_utf8() convert between
 * UTF-8 and the matcher's input, so indices count code points and not bytes.
 */
#include "speech/gestalt.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace vosketra::gestalt {

SequenceMatcher::SequenceMatcher(std::u32string first, std::u32string second)
    : first_(std::move(first)), second_(std::move(second)) {
  // Blocks are found by splitting around the longest match; the order of visiting the
  // halves does not matter because the blocks are sorted afterwards.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> pending = {
      {0, first_.size(), 0, second_.size()}};
  std::vector<Block> found;
  // An explicit stack replaces recursion, so long inputs with many small matches cannot exhaust
  // the call stack.
  while (!pending.empty()) {
    const auto [a_lo, a_hi, b_lo, b_hi] = pending.back();
    pending.pop_back();
    const Block match = longest_match(a_lo, a_hi, b_lo, b_hi);
    if (match.size == 0) {
      continue;
    }
    found.push_back(match);
    // A half that is empty in either sequence cannot hold a match, so it is not queued.
    if (a_lo < match.first && b_lo < match.second) {
      pending.emplace_back(a_lo, match.first, b_lo, match.second);
    }
    if (match.first + match.size < a_hi && match.second + match.size < b_hi) {
      pending.emplace_back(match.first + match.size, a_hi, match.second + match.size, b_hi);
    }
  }
  std::sort(found.begin(), found.end(), [](const Block& x, const Block& y) {
    return std::tie(x.first, x.second, x.size) < std::tie(y.first, y.second, y.size);
  });
  // The empty run at (0, 0) absorbs a first block that starts there; otherwise its size is still 0
  // and it is dropped. Blocks (0,0,2) and (2,2,3) would join into (0,0,5).
  Block run{0, 0, 0};
  for (const Block& block : found) {
    if (run.first + run.size == block.first && run.second + run.size == block.second) {
      run.size += block.size;
    } else {
      if (run.size > 0) {
        blocks_.push_back(run);
      }
      run = block;
    }
  }
  if (run.size > 0) {
    blocks_.push_back(run);
  }
  // This closing block makes opcodes() emit whatever follows the last match; two empty sequences
  // give this block alone.
  blocks_.push_back({first_.size(), second_.size(), 0});
}

Block SequenceMatcher::longest_match(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo,
                                     std::size_t b_hi) const {
  // Dynamic programme over the match lengths ending at each position of the second
  // sequence; a strictly longer match replaces the best, so ties keep the earliest.
  std::map<char32_t, std::vector<std::size_t>> positions;
  for (std::size_t j = b_lo; j < b_hi; ++j) {
    positions[second_[j]].push_back(j);
  }
  Block best{a_lo, b_lo, 0};
  // Maps a position j to the length of the common run ending at the previous i and at j; an absent
  // position means 0.
  std::map<std::size_t, std::size_t> lengths;
  for (std::size_t i = a_lo; i < a_hi; ++i) {
    std::map<std::size_t, std::size_t> next;
    auto found = positions.find(first_[i]);
    if (found != positions.end()) {
      for (std::size_t j : found->second) {
        // j is unsigned, so j - 1 must not be formed at 0. For "ab" against "xab", i=1 and j=2
        // find length 1 at position 1, so k=2 and best becomes {0, 1, 2}.
        auto previous = j > 0 ? lengths.find(j - 1) : lengths.end();
        const std::size_t k = (previous != lengths.end() ? previous->second : 0) + 1;
        next[j] = k;
        if (k > best.size) {
          best = {i + 1 - k, j + 1 - k, k};
        }
      }
    }
    lengths = std::move(next);
  }
  while (best.first > a_lo && best.second > b_lo &&
         first_[best.first - 1] == second_[best.second - 1]) {
    --best.first;
    --best.second;
    ++best.size;
  }
  while (best.first + best.size < a_hi && best.second + best.size < b_hi &&
         first_[best.first + best.size] == second_[best.second + best.size]) {
    ++best.size;
  }
  return best;
}

std::vector<Opcode> SequenceMatcher::opcodes() const {
  std::vector<Opcode> codes;
  std::size_t i = 0;
  std::size_t j = 0;
  for (const Block& block : blocks_) {
    // i and j stand at the end of the previous match, so the gap before this block decides the
    // tag. "abxd" against "abyd" gives equal [0,2), replace [2,3), equal [3,4).
    if (i < block.first && j < block.second) {
      codes.push_back({Tag::replace, i, block.first, j, block.second});
    } else if (i < block.first) {
      codes.push_back({Tag::remove, i, block.first, j, block.second});
    } else if (j < block.second) {
      codes.push_back({Tag::insert, i, block.first, j, block.second});
    }
    i = block.first + block.size;
    j = block.second + block.size;
    // Keeps the closing zero-size block from adding an empty equal run.
    if (block.size > 0) {
      codes.push_back({Tag::equal, block.first, i, block.second, j});
    }
  }
  return codes;
}

double SequenceMatcher::ratio() const {
  std::size_t matched = 0;
  for (const Block& block : blocks_) {
    matched += block.size;
  }
  const std::size_t total = first_.size() + second_.size();
  // "abcd" and "bcde" share three code points: 2 × 3 ÷ 8 = 0.75.
  return total == 0 ? 1.0 : 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < size) {
    UChar32 code_point;
    // Moves offset past what it read even when the bytes are ill-formed, which it signals by a
    // negative value, so the loop always ends.
    U8_NEXT(bytes, offset, size, code_point);
    out.push_back(code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(code_point));
  }
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) {
    uint8_t buffer[4];
    int32_t length = 0;
    UBool error = false;
    // Surrogates and values above U+10FFFF set the error flag; they are written as the three UTF-8
    // bytes of U+FFFD.
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
  }
  return out;
}

}  // namespace vosketra::gestalt
