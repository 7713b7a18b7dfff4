/*
 * Reads minisign keys and signatures from text and checks messages against them with OpenSSL. The
 * decode functions strip an outer base64 layer and hand the file text to the parsers, which split
 * it into lines, decode the inner base64 and copy fixed slices into arrays. verify works on those
 * arrays without further length checks, since the parsers have settled the sizes. Nothing is
 * shared between calls, and malformed input or a failed check ends in a MinisignError.
 */
#include "desktop/shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vosketra::shell::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Drops one carriage return per line, so CRLF text reads the same, and removes blank lines at the
// end but keeps those in between: "a\r\nb\n\n" gives "a" and "b". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

int base64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then takes the
  // message in one EVP_DigestVerify call, not in pieces.
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL can return a negative value on error, so the result is compared with 1 instead of
  // being tested for non-zero.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, since those bytes are what a pre-hashed signature
// signs.
std::string blake2b512(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw MinisignError("无法计算 BLAKE2b 摘要");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Does no bounds check: the caller must already know that `bytes` holds offset + N bytes, which
// the parsers ensure by testing the decoded size first.
template <size_t N>
void copy_bytes(std::array<std::uint8_t, N>& target, std::string_view bytes, size_t offset) {
  std::memcpy(target.data(), bytes.data() + offset, N);
}

}  // namespace

// White space is trimmed at both ends but refused inside. Four characters give three bytes, less
// one per "=": "TWE=" has the values 19, 22, 4 and 0, which pack to 0x4D6100 and yield the two
// bytes "Ma".
std::string base64_decode(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0) {
    throw MinisignError("base64 文本长度无效");
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char ch = text[i + j];
      // "=" counts as padding only in the last two places of the final group. Once one is seen, an
      // ordinary character fails the test below, so "TW=E" is refused.
      if (ch == '=' && i + 4 == text.size() && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0 || (values[j] = base64_value(ch)) < 0) {
        throw MinisignError("base64 文本含有无效字符");
      }
    }
    const unsigned triple = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    bytes.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (padding < 2) bytes.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(triple & 0xFF));
  }
  return bytes;
}

PublicKey parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
    lines.erase(lines.begin());
  }
  if (lines.size() != 1) {
    throw MinisignError("公钥格式无效");
  }
  const std::string bytes = base64_decode(lines.front());
  // The 42 bytes are 2 algorithm letters, 8 of key id and 32 of key, hence the offsets 2 and 10
  // below.
  if (bytes.size() != 42 || bytes.compare(0, 2, "Ed") != 0) {
    throw MinisignError("公钥不是 Ed25519 minisign 公钥");
  }
  PublicKey key;
  copy_bytes(key.key_id, bytes, 2);
  copy_bytes(key.key, bytes, 10);
  return key;
}

Signature parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    throw MinisignError("签名格式无效");
  }
  const std::string bytes = base64_decode(lines[1]);
  // 2 algorithm letters, 8 of key id and 64 of signature.
  if (bytes.size() != 74) {
    throw MinisignError("签名长度无效");
  }
  Signature signature;
  // The two markers differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (bytes.compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (bytes.compare(0, 2, "Ed") != 0) {
    throw MinisignError("签名算法不受支持");
  }
  copy_bytes(signature.key_id, bytes, 2);
  copy_bytes(signature.signature, bytes, 10);
  // Kept without trimming, because the global signature covers these exact bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const std::string global = base64_decode(lines[3]);
  if (global.size() != 64) {
    throw MinisignError("全局签名长度无效");
  }
  copy_bytes(signature.global_signature, global, 0);
  return signature;
}

PublicKey decode_public_key(std::string_view base64_text) {
  return parse_public_key(base64_decode(base64_text));
}

Signature decode_signature(std::string_view base64_text) {
  return parse_signature(base64_decode(base64_text));
}

void verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  // The id is only a label that gives a wrong key its own message; the proof lies in the two
  // Ed25519 checks that follow.
  if (key.key_id != signature.key_id) {
    throw MinisignError("签名的密钥编号与公钥不符");
  }
  // `digest` has to be a named local: the conditional in the next statement yields a view into it.
  const std::string digest = signature.prehashed ? blake2b512(message) : std::string();
  if (!ed25519_verify(key.key, signature.signature, signature.prehashed ? digest : message)) {
    throw MinisignError("签名校验失败");
  }
  // The global signature is over the 64 signature bytes followed directly by the comment, so a
  // comment taken from another signature by the same key does not pass.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, global_message)) {
    throw MinisignError("可信注释的签名校验失败");
  }
}

}  // namespace vosketra::shell::minisign
