// The entries of a zip archive held in memory, through its central
// directory (zip64 records and extra fields understood). Only the names and
// the data ranges of stored entries are given out; compressed entries are
// listed with `stored` false so a caller can refuse the ones it needs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::ml {

struct ZipEntry {
    std::string name;
    bool stored = false;                 // compression method 0
    std::span<const std::uint8_t> data;  // the entry's bytes (stored entries only)
};

// Fails on an archive with no end record, a directory or entry that runs
// past the bytes, or a malformed record.
Result<std::vector<ZipEntry>> read_zip_entries(std::span<const std::uint8_t> bytes);

}  // namespace quill::ml
