// Whole reads of small files (records, change stamps) without a stream buffer of their own: a
// season's dashboard reads tens of thousands of them, and a buffer allocated and freed per file
// (the heap's top given back and taken again each time) cost more than the reads. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace vosketra::small_file {

// The file's bytes, at most `limit` of them; nullopt when it cannot be opened. A read that
// fails part-way (a folder, an I/O error) ends the bytes there, as a stream's read does.
std::optional<std::string> read(const std::filesystem::path& path,
                                std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace vosketra::small_file
