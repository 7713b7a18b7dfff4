#include "vosketra/platform/thread_name.hpp"

#include <pthread.h>

namespace vosketra::platform {
namespace {

thread_local std::string full_thread_name;

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `bytes` bytes that does not split a character.
std::string_view utf8_head(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return text;
  }
  std::size_t end = bytes;
  while (end > 0 && is_continuation_byte(text[end])) {
    --end;
  }
  return text.substr(0, end);
}

// The longest suffix of `text` of at most `bytes` bytes that does not split a character.
std::string_view utf8_tail(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return text;
  }
  std::size_t start = text.size() - bytes;
  while (start < text.size() && is_continuation_byte(text[start])) {
    ++start;
  }
  return text.substr(start);
}

}  // namespace

std::string kernel_thread_name(std::string_view name) {
  if (name.size() <= kKernelThreadNameBytes) {
    return std::string(name);
  }
  // Our names share long prefixes ("vosket-heartbeat-..."); a plain cut would make every
  // heartbeat thread look the same in top or a core dump, so the distinguishing tail stays.
  constexpr std::size_t kHeadBytes = 7;
  constexpr std::size_t kTailBytes = kKernelThreadNameBytes - kHeadBytes - 1;
  std::string shortened(utf8_head(name, kHeadBytes));
  shortened += '~';
  shortened += utf8_tail(name, kTailBytes);
  return shortened;
}

void set_current_thread_name(std::string_view name) {
  full_thread_name = std::string(name);
  const std::string kernel_name = kernel_thread_name(name);
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
}

const std::string& current_thread_name() { return full_thread_name; }

}  // namespace vosketra::platform
