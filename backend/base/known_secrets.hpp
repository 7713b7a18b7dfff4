// The secrets this process knows by value (configured keys, the local API token, the signed-in
// session's tokens), hidden wherever a text leaves the process: every log line as it is written,
// every answer to the page, every support bundle. Thread-safe: the set is replaced whole and
// readers keep the set they started with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::known_secrets {

// Remembers `values` as the secrets `source` knows ("config", "installation"), replacing what
// that source remembered before; the other sources' values stay. Each value is remembered in
// every form a text can carry it in (sensitive_text::encoded_forms); values shorter than 8
// characters are left out, as they would hide ordinary words.
void remember(std::string_view source, const std::vector<std::string>& values);

// `text` with every occurrence of a remembered value, in any of its forms, replaced by
// "[已隐藏]". Linear in the text; the text itself when nothing is remembered. Never throws.
std::string hide(std::string_view text);

// Changes whenever the remembered set changes: a cache of hidden texts is good only for the
// generation it was made with.
std::uint64_t generation();

}  // namespace vosketra::known_secrets
