/*
 * Parses a JSON text into a Json value by recursive descent, reporting any fault as nullopt
 * without a reason or a position. read() builds a Reader for one text; its document() calls
 * next_value, which picks the method for the value by its first character, and object and array
 * call next_value again for what they hold. All methods share the cursor at_ and return false on
 * the first fault, which every caller passes up at once, so a half-built value never gets out.
 * Object members are collected on a stack shared by all nesting levels and kept per thread between
 * reads.
 */
#include "base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::json_reader {
namespace {

// Deeper text is no record of the product's: json_text refuses it.
constexpr int kMaximumDepth = json_text::kMaxDepth;

// Good for a single document, as the cursor is never set back. It holds a view of the text and a
// reference to the caller's vector, so both must outlive it.
class Reader {
 public:
  // `pending` is room for members read and not yet placed, kept by the caller between reads.
  Reader(std::string_view text, std::vector<std::pair<std::string, Json>>& pending)
      : text_(text), pending_(pending) {
    // A read that failed inside an object leaves its members behind; they are dropped here. The
    // vector keeps its capacity for this read.
    pending_.clear();
  }

  std::optional<Json> document() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      at_ = 3;  // the library skips a byte-order mark at the very start only
    }
    Json value;
    if (!next_value(value, 0)) {
      return std::nullopt;
    }
    skip_space();
    // Only blanks may follow the value, so "{} x" is refused.
    if (at_ != text_.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return;
      }
      ++at_;
    }
  }

  // On a mismatch only blanks have been passed, so the caller can try another character next, as
  // object does with ',' and then '}'.
  bool take(char expected) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == expected) {
      ++at_;
      return true;
    }
    return false;
  }

  // depth counts the arrays and objects around this value. The bound limits the recursion, and so
  // the use of the call stack: exactly kMaximumDepth nested containers are read, and one more is
  // refused.
  bool next_value(Json& value, int depth) {
    skip_space();
    if (at_ >= text_.size()) {
      return false;
    }
    switch (text_[at_]) {
      case '{':
        return depth < kMaximumDepth && object(value, depth + 1);
      case '[':
        return depth < kMaximumDepth && array(value, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) {
          return false;
        }
        value = std::move(text);
        return true;
      }
      case 't':
        return literal("true", value, Json(true));
      case 'f':
        return literal("false", value, Json(false));
      case 'n':
        return literal("null", value, Json(nullptr));
      default:
        // Any other character lands here, and number refuses what does not begin with a minus or a
        // digit.
        return number(value);
    }
  }

  bool literal(std::string_view word, Json& value, Json meaning) {
    // substr clips at the end of the text, so a cut-off "tru" simply compares unequal. Letters
    // after the word are left to the caller, which accepts only a separator, a closing bracket or
    // the end: "trueish" fails there.
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    value = std::move(meaning);
    return true;
  }

  bool object(Json& value, int depth) {
    ++at_;  // '{'
    Json::object_t members;
    if (take('}')) {
      value = std::move(members);
      return true;
    }
    // Members wait on the reader's stack until the object is read, then move into it in one
    // go: the object's names cannot move, so an object that grows copies every name it holds.
    const std::size_t first = pending_.size();
    // A nested object pushes above this one's members and shrinks the stack back before it
    // returns, so the members from first onward are all this object's. In {"a":1,"b":{"c":2}} the
    // inner object starts at 1, above "a", and has removed "c" again by the time "b" is pushed.
    do {
      skip_space();
      std::string name;
      // string() steps over the opening quote without looking at it, so the quote is tested first.
      // This also refuses a trailing comma, as in {"a":1,}.
      if (at_ >= text_.size() || text_[at_] != '"' || !string(name) || !take(':')) {
        return false;
      }
      Json member;
      if (!next_value(member, depth)) {
        return false;
      }
      pending_.emplace_back(std::move(name), std::move(member));
    } while (take(','));
    if (!take('}')) {
      return false;
    }
    // Room for every member up front means that adding one never moves the others. Repeated names
    // only leave some of it unused.
    members.reserve(pending_.size() - first);
    // The start is kept as an index because nested objects may have made the vector reallocate,
    // which would invalidate an iterator taken earlier.
    for (auto read = pending_.begin() + static_cast<std::ptrdiff_t>(first); read != pending_.end();
         ++read) {
      // A linear search by name: {"a":1,"b":2,"a":3} ends as a=3, b=2.
      auto same = members.begin();
      while (same != members.end() && same->first != read->first) {
        ++same;
      }
      if (same == members.end()) {
        members.emplace_back(std::move(read->first), std::move(read->second));
      } else {
        same->second =
            std::move(read->second);  // the library keeps the first place, the last value
      }
    }
    // Drops the emptied entries and gives the enclosing object the stack at the height it left.
    pending_.resize(first);
    value = std::move(members);
    return true;
  }

  // Elements go straight into their vector, without the detour that object takes. "[1,]" is
  // refused, since a value has to follow the comma and ']' begins none.
  bool array(Json& value, int depth) {
    ++at_;  // '['
    Json::array_t elements;
    if (!take(']')) {
      do {
        Json element;
        if (!next_value(element, depth)) {
          return false;
        }
        elements.push_back(std::move(element));
      } while (take(','));
      if (!take(']')) {
        return false;
      }
    }
    value = std::move(elements);
    return true;
  }

  // Four hex digits after "\u".
  bool hex4(std::uint32_t& unit) {
    if (at_ + 4 > text_.size()) {
      return false;
    }
    unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      // Makes room for the next digit: "20AC" grows through 0x2, 0x20 and 0x20A to 0x20AC. The
      // cursor moves only after all four digits have proved valid.
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    at_ += 4;
    return true;
  }

  // Does not check its input: escape passes neither a lone surrogate nor a value above 0x10FFFF.
  // 0x20AC takes the three-byte form and gives E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }

  // Entered with the cursor just behind the backslash.
  bool escape(std::string& out) {
    if (at_ >= text_.size()) {
      return false;
    }
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return false;  // a low surrogate must follow a high one
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      // A high surrogate means nothing alone, so a second escape must follow directly.
      if (text_.substr(at_, 2) != "\\u") {
        return false;
      }
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // largest pair gives 0x10FFFF.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (the ranges the library accepts).
  bool multibyte(std::string& out) {
    const auto byte = [&](std::size_t offset) {
      // Past the end this yields 0, which lies in none of the ranges below, so a sequence cut off
      // by the end of the text is refused without a check of its own.
      return at_ + offset < text_.size() ? static_cast<unsigned char>(text_[at_ + offset]) : 0;
    };
    const unsigned char lead = byte(0);
    const auto within = [](unsigned char b, unsigned char low, unsigned char high) {
      return b >= low && b <= high;
    };
    // Stays 0 for a lead byte that no branch names: a stray continuation byte, C0 or C1, which
    // could only start overlong forms, and F5 upward.
    std::size_t length = 0;
    if (within(lead, 0xC2, 0xDF)) {
      length = within(byte(1), 0x80, 0xBF) ? 2 : 0;
    } else if (lead == 0xE0) {
      // A second byte below A0 would encode a value that fits in two bytes. The 90 after F0
      // likewise keeps out what fits in three.
      length = within(byte(1), 0xA0, 0xBF) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (within(lead, 0xE1, 0xEC) || within(lead, 0xEE, 0xEF)) {
      length = within(byte(1), 0x80, 0xBF) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xED) {
      // ED followed by A0 or more would be a surrogate, which UTF-8 does not allow.
      length = within(byte(1), 0x80, 0x9F) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xF0) {
      length =
          within(byte(1), 0x90, 0xBF) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF)
              ? 4
              : 0;
    } else if (within(lead, 0xF1, 0xF3)) {
      length =
          within(byte(1), 0x80, 0xBF) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF)
              ? 4
              : 0;
    } else if (lead == 0xF4) {
      // Stops at 8F because F4 90 would already lie above 0x10FFFF.
      length =
          within(byte(1), 0x80, 0x8F) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF)
              ? 4
              : 0;
    }
    if (length == 0) {
      return false;
    }
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // Must be entered with the cursor on the opening quote; on success it ends behind the closing
  // one. Each turn copies a run of plain ASCII, possibly empty, then handles the one character
  // that stopped it.
  bool string(std::string& out) {
    ++at_;  // '"'
    while (at_ < text_.size()) {
      // Runs of plain characters are copied whole.
      std::size_t end = at_;
      while (end < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[end]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++end;
      }
      out.append(text_.substr(at_, end - at_));
      at_ = end;
      if (at_ >= text_.size()) {
        return false;
      }
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!escape(out)) {
          return false;
        }
      } else if (c < 0x20 || !multibyte(out)) {
        return false;  // a control character or malformed UTF-8
      }
    }
    // Reached when the text ends right after the opening quote, an escape or a multibyte
    // character, with no closing quote.
    return false;
  }

  // Checks the JSON grammar by hand first, because from_chars would also accept forms such as "01"
  // or "1." that JSON does not have.
  bool number(Json& value) {
    const std::size_t start = at_;
    const auto digit = [&](std::size_t at) {
      return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
    };
    bool negative = false;
    if (at_ < text_.size() && text_[at_] == '-') {
      negative = true;
      ++at_;
    }
    if (!digit(at_)) {
      return false;
    }
    if (text_[at_] == '0') {
      // A leading zero ends the integer part: for "01" the "1" stays unread, and the caller
      // refuses it.
      ++at_;
    } else {
      while (digit(at_)) {
        ++at_;
      }
    }
    bool whole = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      whole = false;
      ++at_;
      if (!digit(at_)) {
        return false;
      }
      while (digit(at_)) {
        ++at_;
      }
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      // An exponent makes the number a double even when its value is whole: 1e5 is stored as
      // 100000.0.
      whole = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (!digit(at_)) {
        return false;
      }
      while (digit(at_)) {
        ++at_;
      }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // As the library: a whole number that fits stays one (unsigned unless negative); any other
    // becomes a double, and one beyond what a double holds is an error.
    if (whole && negative) {
      std::int64_t integer = 0;
      if (const auto [end, error] = std::from_chars(first, last, integer);
          error == std::errc() && end == last) {
        value = integer;
        return true;
      }
    } else if (whole) {
      std::uint64_t integer = 0;
      // 18446744073709551615 is the largest value that stays an integer. One more overflows, fails
      // this test and is read again below as a double; negatives below -9223372036854775808 do the
      // same.
      if (const auto [end, error] = std::from_chars(first, last, integer);
          error == std::errc() && end == last) {
        value = integer;
        return true;
      }
    }
    double number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || !std::isfinite(number)) {
      return false;
    }
    value = number;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<std::pair<std::string, Json>>& pending_;
};

}  // namespace

// One stack per thread lets threads read at the same time without a lock. Nothing in Reader calls
// read(), so a read never clears the stack of another one still running. Names and values are
// moved or copied into the result, which therefore depends on neither the text nor the stack.
std::optional<Json> read(std::string_view text) {
  thread_local std::vector<std::pair<std::string, Json>> pending;
  return Reader(text, pending).document();
}

}  // namespace vosketra::json_reader
