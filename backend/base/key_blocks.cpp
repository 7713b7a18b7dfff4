#include "base/key_blocks.hpp"

#include <re2/re2.h>

#include <array>

#include "base/text_rules.hpp"

namespace vosketra::key_blocks {
namespace {

using text_rules::line_break_at;

// A marker's words: "RSA", "OPENSSH", "SSH2 ENCRYPTED", then "PRIVATE KEY" (PGP's " BLOCK");
// or an OpenVPN static key, whose hexadecimal lines are the shared secret itself.
constexpr std::string_view kBegin =
    R"(-{4,5} ?BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)? ?-{4,5}|Private-Lines: *[0-9]+)"
    R"(|-----BEGIN OpenVPN Static key V[0-9]+-----)";
constexpr std::string_view kEnd =
    R"((?:\r\n|\r|\n|\\+r\\+n|\\+n)?[ \t]*(?:-{4,5} ?END (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)? ?-{4,5})"
    R"(|-----END OpenVPN Static key V[0-9]+-----))";

// Header lines inside a block: PEM's, PGP's, SSH2's, and the MAC after PuTTY's private lines.
constexpr std::array<std::string_view, 10> kHeaders = {
    "Proc-Type:", "DEK-Info:", "Version:",     "Comment:",      "Subject:",
    "Hash:",      "Charset:",  "Private-MAC:", "Private-Hash:", "x-"};

bool starts_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return at <= text.size() && text.substr(at).starts_with(prefix);
}

bool is_base64(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/' || ch == '=';
}

std::size_t blanks_end(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
    ++at;
  }
  return at;
}

bool end_marker_at(std::string_view text, std::size_t at) {
  const std::size_t start = blanks_end(text, at);
  return starts_at(text, start, "-----END") || starts_at(text, start, "---- END");
}

// Where a line of the body may end; inside a string (`escaped` line breaks) its closing quote
// ends the last line too.
bool line_ends_at(std::string_view text, std::size_t at, bool escaped) {
  return at >= text.size() || line_break_at(text, at) > 0 || end_marker_at(text, at) ||
         (escaped && text[at] == '"');
}

// The end of base64 runs (slashes may be escaped as "\/"), single blanks between them.
std::size_t base64_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  std::size_t i = at;
  while (i < text.size()) {
    if (is_base64(text[i])) {
      end = ++i;
    } else if (starts_at(text, i, "\\/")) {
      end = i += 2;
    } else if ((text[i] == ' ' || text[i] == '\t') && end == i && end > at) {
      ++i;
    } else {
      break;
    }
  }
  return end;
}

// The end of a header line's text: up to a line break, real or escaped; inside a string also
// up to its closing quote.
std::size_t header_end(std::string_view text, std::size_t at, bool escaped) {
  for (const std::string_view header : kHeaders) {
    if (starts_at(text, at, header)) {
      std::size_t end = at + header.size();
      while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\\' &&
             !(escaped && text[end] == '"')) {
        ++end;
      }
      return end;
    }
  }
  return at;
}

// The end of a block's body after its marker, `at` when it has none.
std::size_t body_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  // The rest of the marker's line.
  const std::size_t run = base64_end(text, blanks_end(text, at));
  if (run > blanks_end(text, at) && line_ends_at(text, blanks_end(text, run), false)) {
    end = blanks_end(text, run);
  }
  for (;;) {
    const std::size_t line_break = line_break_at(text, end);
    if (line_break == 0) {
      return end;
    }
    const bool escaped = text[end] == '\\';
    const std::size_t line = end + line_break;
    if (line_break_at(text, line) > 0) {
      end = line;  // a blank line between lines of the body
      continue;
    }
    const std::size_t start = blanks_end(text, line);
    std::size_t content = header_end(text, start, escaped);
    if (content == start) {
      content = base64_end(text, start);
    }
    const std::size_t after = blanks_end(text, content);
    if (content == start || !line_ends_at(text, after, escaped) || end_marker_at(text, line)) {
      return end;
    }
    end = after;
  }
}

}  // namespace

std::string hide_key_block_bodies(std::string_view text) {
  static const RE2 begin{std::string(kBegin)};
  static const RE2 end_marker{std::string(kEnd)};
  std::string output;
  std::size_t emitted = 0;
  std::size_t search = 0;
  re2::StringPiece found;
  while (search < text.size() &&
         begin.Match(text, search, text.size(), RE2::UNANCHORED, &found, 1)) {
    const std::size_t marker_end =
        static_cast<std::size_t>(found.data() - text.data()) + found.size();
    const std::size_t body = body_end(text, marker_end);
    if (body == marker_end) {
      search = marker_end;
      continue;
    }
    output.append(text.substr(emitted, marker_end - emitted));
    output += "[已隐藏]";
    emitted = body;
    re2::StringPiece end_found;
    if (end_marker.Match(text, body, text.size(), RE2::ANCHOR_START, &end_found, 1)) {
      output.append(end_found.data(), end_found.size());
      emitted = body + end_found.size();
    }
    search = emitted;
  }
  output.append(text.substr(emitted));
  return output;
}

}  // namespace vosketra::key_blocks
