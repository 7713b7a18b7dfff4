// Finding every occurrence of a set of known values in a text in one pass (an Aho-Corasick
// automaton over bytes), however many values and however often each repeats. Thread-safe: a
// finder is immutable once built.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::known_values {

// One stretch of a text, as byte offsets [begin, end).
struct Stretch {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class ValueFinder {
 public:
  // Empty values are ignored; the values are copied into the automaton.
  explicit ValueFinder(std::span<const std::string_view> values);

  // The stretches of `text` covered by occurrences of the values, in order: occurrences that
  // overlap make one stretch, occurrences that only touch stay apart. Linear in the text.
  std::vector<Stretch> covered(std::string_view text) const;

  // `text` with each covered stretch replaced by `replacement`.
  std::string replace_covered(std::string_view text, std::string_view replacement) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;  // few children: a short list is quickest
    int fail = 0;
    std::size_t depth = 0;
    std::size_t longest = 0;  // length of the longest value that ends at this node
  };

  int child(int node, unsigned char byte) const;
  int step(int node, unsigned char byte) const;

  std::vector<Node> nodes_;
};

}  // namespace vosketra::known_values
