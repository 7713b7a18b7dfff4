// Reading a ZIP back in tests (also one sent as base64): every entry's name and content, in
// archive order.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vosketra::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  int compression = 0;  // libzip's method code (8 = deflate)
};

// Throws std::runtime_error when the file is no readable ZIP.
std::vector<ZipEntry> read_zip_entries(const std::filesystem::path& path);
std::vector<ZipEntry> read_zip_entries_from_bytes(const std::string& bytes);

// Standard base64 (with padding) back to bytes; characters outside the alphabet are skipped.
std::string decode_base64(const std::string& text);

}  // namespace vosketra::testing
