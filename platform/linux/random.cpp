/*
 * Draws bytes from the kernel through getrandom and turns them into text. The hex, UUID and
 * URL-safe token functions each take their bytes from random_bytes and differ just in how they
 * encode them. No state is kept between calls, and a getrandom failure other than an interruption
 * goes through throw_system_error.
 */
#include "vosketra/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "vosketra/platform/error.hpp"

namespace vosketra::platform {

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each round continues behind what is
  // already filled. A count of 0 skips the loop.
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_system_error("getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string random_hex(std::size_t byte_count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(byte_count * 2);
  for (unsigned char byte : random_bytes(byte_count)) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string random_uuid4() {
  auto bytes = random_bytes(16);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string random_token_urlsafe(std::size_t byte_count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto bytes = random_bytes(byte_count);
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: 0x4d 0x61 0x6e gives 19, 22, 5, 46, so "TWFu".
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text.push_back(kAlphabet[(value >> 18) & 63]);
    text.push_back(kAlphabet[(value >> 12) & 63]);
    text.push_back(kAlphabet[(value >> 6) & 63]);
    text.push_back(kAlphabet[value & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // Leftover bytes are encoded without "=" padding: 0x4d alone gives "TQ", and 16 bytes give 22
  // characters.
  if (rest == 1) {
    const unsigned value = bytes[i] << 16;
    text.push_back(kAlphabet[(value >> 18) & 63]);
    text.push_back(kAlphabet[(value >> 12) & 63]);
  } else if (rest == 2) {
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text.push_back(kAlphabet[(value >> 18) & 63]);
    text.push_back(kAlphabet[(value >> 12) & 63]);
    text.push_back(kAlphabet[(value >> 6) & 63]);
  }
  return text;
}

}  // namespace vosketra::platform
