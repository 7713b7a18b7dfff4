/*
 * Measures, cuts, trims, classifies and converts UTF-8 text. The functions that work by code point
 * share one walker, which decodes the input and hands a visitor each code point with its byte
 * range. Visitors count or test code points but slice the original bytes by those ranges, so a cut
 * lands on a code point boundary and the copied part keeps its bytes. Character classes come from
 * ICU's property tables, while the ASCII case and digit helpers work on single bytes. No state is
 * kept between calls.
 */
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vosketra::text {
namespace {

// Calls `visit(code_point, begin, end)` for each code point; invalid bytes give U+FFFD.
template <typename Visitor>
void for_each_code_point(std::string_view input, Visitor&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  const auto size = static_cast<int32_t>(input.size());
  int32_t offset = 0;
  while (offset < size) {
    const int32_t begin = offset;
    UChar32 code_point;
    U8_NEXT(bytes, offset, size, code_point);
    // U8_NEXT reports an ill-formed sequence as a negative value but still moves the offset past
    // it, so the walk goes on and ends.
    if (code_point < 0) {
      code_point = 0xFFFD;
    }
    // A visitor that returns false ends the walk early, which spares reading the rest of a long
    // text.
    if (!visit(static_cast<char32_t>(code_point), static_cast<std::size_t>(begin),
               static_cast<std::size_t>(offset))) {
      return;
    }
  }
}

void append_code_point(std::string& output, char32_t code_point) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, code_point, error);
  // U8_APPEND sets the error for a surrogate or a value above 0x10FFFF; nothing is appended then,
  // so callers wanting a substitute must pass U+FFFD themselves.
  if (!error) {
    output.append(buffer, static_cast<std::size_t>(length));
  }
}

}  // namespace

std::string sanitize_utf8(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for_each_code_point(input, [&](char32_t code_point, std::size_t begin, std::size_t end) {
    // U+FFFD arrives both for ill-formed bytes and for a replacement character already in the
    // input; the second is exactly these three bytes and is copied like other valid text.
    if (code_point == 0xFFFD && !(end - begin == 3 && input.substr(begin, 3) == "\xEF\xBF\xBD")) {
      append_code_point(output, 0xFFFD);
    } else {
      output.append(input.substr(begin, end - begin));
    }
    return true;
  });
  return output;
}

std::size_t length(std::string_view input) {
  std::size_t count = 0;
  for_each_code_point(input, [&](char32_t, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string cut(std::string_view input, std::size_t max_code_points) {
  std::size_t count = 0;
  std::size_t cut_at = input.size();
  for_each_code_point(input, [&](char32_t, std::size_t begin, std::size_t) {
    // Tested before counting, so the cut falls where the first surplus code point begins: "añb"
    // cut to 2 stops at byte 3, as "ñ" takes two bytes. A shorter text never gets here and is kept
    // whole.
    if (count == max_code_points) {
      cut_at = begin;
      return false;
    }
    ++count;
    return true;
  });
  return std::string(input.substr(0, cut_at));
}

std::string last(std::string_view input, std::size_t max_code_points) {
  const std::size_t total = length(input);
  if (total <= max_code_points) {
    return std::string(input);
  }
  std::size_t count = 0;
  std::size_t start_at = input.size();
  // The text is walked twice, once to count and once to find the start: with 5 code points and 2
  // wanted, 3 are skipped. With 0 wanted, all are skipped and start_at stays at the end, giving an
  // empty string.
  const std::size_t skip = total - max_code_points;
  for_each_code_point(input, [&](char32_t, std::size_t begin, std::size_t) {
    if (count == skip) {
      start_at = begin;
      return false;
    }
    ++count;
    return true;
  });
  return std::string(input.substr(start_at));
}

std::u32string to_code_points(std::string_view input) {
  std::u32string output;
  for_each_code_point(input, [&](char32_t code_point, std::size_t, std::size_t) {
    output.push_back(code_point);
    return true;
  });
  return output;
}

std::string from_code_points(std::u32string_view code_points) {
  std::string output;
  for (char32_t code_point : code_points) {
    // Surrogates and values past the Unicode range are swapped here, because append_code_point
    // would drop them and the output would lose a position.
    const bool valid = code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
    append_code_point(output, valid ? code_point : 0xFFFD);
  }
  return output;
}

std::string general_category(char32_t code_point) {
  // Indexed directly by ICU's category number, so the names must stay in the order of its
  // UCharCategory enum.
  static constexpr const char* kNames[U_CHAR_CATEGORY_COUNT] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  const auto category = static_cast<int>(u_charType(static_cast<UChar32>(code_point)));
  return category >= 0 && category < U_CHAR_CATEGORY_COUNT ? kNames[category] : "Cn";
}

bool is_punctuation(char32_t code_point) {
  // The mask has one bit per category, so a single AND tests all the punctuation categories
  // together.
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & U_GC_P_MASK) != 0;
}

bool is_symbol(char32_t code_point) {
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & U_GC_S_MASK) != 0;
}

bool is_control(char32_t code_point) {
  return u_charType(static_cast<UChar32>(code_point)) == U_CONTROL_CHAR;
}

bool is_space(char32_t code_point) {
  // The ASCII White_Space characters without a look-up: nearly every character trimmed is one.
  if (code_point < 0x80) {
    return code_point == U' ' || (code_point >= U'\t' && code_point <= U'\r');
  }
  return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string trim(std::string_view input) {
  // The bounds start crossed, so an empty or all-blank text leaves first >= last. For " ab " they
  // end at 1 and 3, which gives "ab"; blanks between words lie inside the bounds and stay.
  std::size_t first = input.size();
  std::size_t last = 0;
  for_each_code_point(input, [&](char32_t code_point, std::size_t begin, std::size_t end) {
    if (!is_space(code_point)) {
      first = std::min(first, begin);
      last = end;
    }
    return true;
  });
  if (first >= last) {
    return {};
  }
  return std::string(input.substr(first, last - first));
}

bool is_blank(std::string_view input) {
  bool blank = true;
  for_each_code_point(input, [&](char32_t code_point, std::size_t, std::size_t) {
    // The walk stops at the first code point that is no space, leaving blank false; empty input
    // never calls the visitor and counts as blank.
    blank = is_space(code_point);
    return blank;
  });
  return blank;
}

std::string collapse_whitespace(std::string_view input) {
  std::string output;
  bool pending_space = false;
  for_each_code_point(input, [&](char32_t code_point, std::size_t begin, std::size_t end) {
    if (is_space(code_point)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing runs leave nothing behind: "  a \t b " becomes "a b".
      pending_space = !output.empty();
    } else {
      if (pending_space) {
        output.push_back(' ');
        pending_space = false;
      }
      output.append(input.substr(begin, end - begin));
    }
    return true;
  });
  return output;
}

std::string to_lower_ascii(std::string_view input) {
  std::string output(input);
  for (char& ch : output) {
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above and never match, so other scripts
    // pass through and the length stays the same.
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return output;
}

std::string to_upper_ascii(std::string_view input) {
  std::string output(input);
  for (char& ch : output) {
    if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return output;
}

std::string to_lower(std::string_view input) {
  const std::string clean = sanitize_utf8(input);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(clean);
  // The root locale keeps the result independent of the system's language. The byte length may
  // change: "İ" takes two bytes, its lower-case form three.
  unicode.toLower(icu::Locale::getRoot());
  std::string output;
  unicode.toUTF8String(output);
  return output;
}

bool is_ascii_digits(std::string_view input) {
  // Without this check the loop would accept an empty text as all digits.
  if (input.empty()) {
    return false;
  }
  for (char ch : input) {
    if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace vosketra::text
