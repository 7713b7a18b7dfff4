/*
 * Builds a byte trie from the values, then adds failure links so a scan never rereads text. The
 * constructor fills `nodes_`, which the const methods only read. `covered` feeds each byte to
 * `step` and merges the matches it finds, and `replace_covered` copies the text around those
 * stretches.
 */
#include "base/known_values.hpp"

#include <algorithm>
#include <deque>

namespace vosketra::known_values {

ValueFinder::ValueFinder(std::span<const std::string_view> values) : nodes_(1) {
  for (const std::string_view value : values) {
    if (value.empty()) {
      continue;
    }
    int node = 0;
    for (const char raw : value) {
      const auto byte = static_cast<unsigned char>(raw);
      int next = child(node, byte);
      // 0 can mean "no child" because node 0 is the root, which is no node's child.
      if (next == 0) {
        next = static_cast<int>(nodes_.size());
        const std::size_t depth = nodes_[static_cast<std::size_t>(node)].depth + 1;
        nodes_[static_cast<std::size_t>(node)].next.emplace_back(byte, next);
        nodes_.push_back(Node{{}, 0, depth, 0});
      }
      node = next;
    }
    nodes_[static_cast<std::size_t>(node)].longest = value.size();
  }
  // Breadth first, so that every failure link points at a node already finished.
  std::deque<int> queue;
  // The root's children keep failure link 0: running them through `step` from the root would link
  // each to itself.
  for (const auto& [byte, next] : nodes_.front().next) {
    queue.push_back(next);
  }
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    for (const auto& [byte, next] : nodes_[static_cast<std::size_t>(node)].next) {
      Node& target = nodes_[static_cast<std::size_t>(next)];
      target.fail = step(nodes_[static_cast<std::size_t>(node)].fail, byte);
      // With values "abcd" and "bc", node "abc" ends no value itself but gets 2 from its failure
      // node "bc".
      target.longest =
          std::max(target.longest, nodes_[static_cast<std::size_t>(target.fail)].longest);
      queue.push_back(next);
    }
  }
}

int ValueFinder::child(int node, unsigned char byte) const {
  for (const auto& [edge, next] : nodes_[static_cast<std::size_t>(node)].next) {
    if (edge == byte) {
      return next;
    }
  }
  return 0;
}

// Ends because each failure link leads to a shorter suffix, down to the root.
int ValueFinder::step(int node, unsigned char byte) const {
  while (true) {
    if (const int next = child(node, byte); next != 0) {
      return next;
    }
    if (node == 0) {
      return 0;
    }
    node = nodes_[static_cast<std::size_t>(node)].fail;
  }
}

std::vector<Stretch> ValueFinder::covered(std::string_view text) const {
  std::vector<Stretch> stretches;
  int node = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    node = step(node, static_cast<unsigned char>(text[at]));
    // The longest value ending here covers every shorter one that ends here too.
    const std::size_t longest = nodes_[static_cast<std::size_t>(node)].longest;
    if (longest == 0) {
      continue;
    }
    Stretch stretch{at + 1 - longest, at + 1};
    // One long match can swallow several earlier stretches, hence a loop. With "ab" and "bc", text
    // "abc" gives [0,2), then [1,3), merged to [0,3).
    while (!stretches.empty() && stretches.back().end > stretch.begin) {
      stretch.begin = std::min(stretch.begin, stretches.back().begin);
      stretches.pop_back();
    }
    stretches.push_back(stretch);
  }
  return stretches;
}

std::string ValueFinder::replace_covered(std::string_view text,
                                         std::string_view replacement) const {
  std::string output;
  output.reserve(text.size());
  std::size_t copied = 0;
  for (const Stretch& stretch : covered(text)) {
    // Stretches are ordered and disjoint, so this subtraction cannot wrap.
    output.append(text.substr(copied, stretch.begin - copied));
    output.append(replacement);
    copied = stretch.end;
  }
  output.append(text.substr(copied));
  return output;
}

}  // namespace vosketra::known_values
