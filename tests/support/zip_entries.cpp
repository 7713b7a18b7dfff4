/*
 * Unpacks ZIP archives completely into memory with libzip and decodes base64 text. Both readers
 * differ only in how they open the archive; entries_of() then reads and closes it. The entries own
 * copies of their names and contents, so they outlive the archive.
 */
#include "support/zip_entries.hpp"

#include <zip.h>

#include <stdexcept>
#include <string_view>

namespace vosketra::testing {
namespace {

std::vector<ZipEntry> entries_of(zip_t* archive) {
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      throw std::runtime_error("unreadable ZIP entry");
    }
    // stat.size is the uncompressed size, so the buffer is made at full length and zip_fread()
    // must fill it exactly; a short read counts as unreadable.
    ZipEntry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr ||
        zip_fread(file, entry.content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      throw std::runtime_error("unreadable ZIP entry " + entry.name);
    }
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

}  // namespace

std::vector<ZipEntry> read_zip_entries(const std::filesystem::path& path) {
  int error = 0;
  // ZIP_CHECKCONS adds stricter consistency checks, and an archive that fails them does not open.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    throw std::runtime_error("not a ZIP: " + path.string());
  }
  return entries_of(archive);
}

std::vector<ZipEntry> read_zip_entries_from_bytes(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which must stay
  // alive until entries_of() closes the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    if (source != nullptr) {
      // An opened archive takes over the source; after a failed open it still belongs to this
      // function.
      zip_source_free(source);
    }
    throw std::runtime_error("not a ZIP");
  }
  return entries_of(archive);
}

std::string decode_base64(const std::string& text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (const char ch : text) {
    const auto value = alphabet.find(ch);
    if (value == std::string_view::npos) {
      continue;
    }
    // Each character adds 6 bits, and a byte is taken from the top once 8 are waiting. "TQ=="
    // gives 19 and 16, so 12 bits holding 1232; shifted right by 4 that is 77, "M". The 4 bits
    // left over are dropped, and older bits shifted out of buffer have already been used.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace vosketra::testing
