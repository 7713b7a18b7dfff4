/*
 * Finds an embedded front-end file for a request path and unpacks it. The lookup returns the
 * table's entry still compressed, and the caller passes that entry on for its bytes.
 */
#include "desktop/context/asset_table.hpp"

#include <brotli/decode.h>

#include <stdexcept>

namespace vosketra::context {
namespace {

std::optional<Asset> exact(std::string_view path) {
  for (const auto& asset : assets()) {
    if (asset.path == path) {
      return asset;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Asset> lookup(std::string_view path) {
  const std::string key(path.empty() || path.front() != '/' ? "/" + std::string(path)
                                                            : std::string(path));
  std::string trimmed = key;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  // The first match wins. "/about/" tries "/about/", "/about.html", "/about/index.html", then
  // "/index.html", so an unknown path gets the main page.
  for (const auto& candidate :
       {key, trimmed + ".html", (trimmed == "/" ? "" : trimmed) + "/index.html",
        std::string("/index.html")}) {
    if (auto asset = exact(candidate)) {
      return asset;
    }
  }
  return std::nullopt;
}

std::string decompress(const Asset& asset) {
  std::string bytes(asset.size, '\0');
  std::size_t decoded = asset.size;
  const auto result = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()), &decoded,
      reinterpret_cast<uint8_t*>(bytes.data()));
  // The recorded size is both the buffer's capacity and a check: longer data fails to decode,
  // shorter data is caught by the second test.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    throw std::runtime_error("damaged embedded asset " + std::string(asset.path));
  }
  return bytes;
}

}  // namespace vosketra::context
