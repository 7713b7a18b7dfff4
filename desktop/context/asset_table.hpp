// The packaged front end: each file of its build stored brotli-compressed in the program and
// served decompressed, plus the script hash the policy carries. Constant; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::context {

struct Asset {
  std::string_view path;        // below the page root, with a leading "/"
  std::string_view mime_type;   // e.g. "text/html"
  std::string_view compressed;  // brotli bytes as embedded
  std::size_t size = 0;         // bytes once decompressed
};

// The assets in path order.
const std::vector<Asset>& assets();

// "'sha256-<base64>'" of the application script, computed when the program was built.
std::string_view script_hash();

// The asset for `path`, else `path` + ".html", else `path` + "/index.html", else "/index.html";
// nullopt only when the table has no page at all.
std::optional<Asset> lookup(std::string_view path);

// The served bytes of `asset`. Throws std::runtime_error when the embedded bytes are damaged.
std::string decompress(const Asset& asset);

}  // namespace vosketra::context
