// Finds the bodies of private key blocks in free text, one pass over it: PEM blocks of every
// kind ("-----BEGIN … PRIVATE KEY-----", PGP's "PRIVATE KEY BLOCK"), SSH2's "---- BEGIN SSH2 …
// PRIVATE KEY ----", the private lines of a PuTTY key and an OpenVPN static key. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vosketra::key_blocks {

// `text` with the body of every key block replaced by "[已隐藏]": the BEGIN line (or PuTTY's
// "Private-Lines: n") and the END line stay, the base64 lines and header lines between them go,
// over real line breaks or ones escaped in a string (at any depth). A block without its END
// line ends with its last line that is all base64; a BEGIN line with no body after it stays as
// it is. Linear in the text's length.
std::string hide_key_block_bodies(std::string_view text);

}  // namespace vosketra::key_blocks
