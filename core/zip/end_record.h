// Locating the archive's end records and walking the raw central directory,
// done before the archive reader sees the file.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zip/file.h"

namespace meridel::zip {

struct EndRecord {
    uint64_t entries = 0;       // entry count (from the ZIP64 record when that applies)
    uint64_t cd_size = 0;       // central-directory size in bytes
    uint64_t cd_offset = 0;     // central-directory offset
    uint64_t archive_end = 0;   // end of the accepted end record plus its comment
};

inline constexpr uint64_t kMaxCentralDirectoryBytes = 268435456;
inline constexpr uint64_t kMaxEntries = 4096;

// Finds the accepted end-of-central-directory record and checks the directory
// limits. Error texts are the bare step messages ("no end-of-central-directory
// record found", "cannot read archive tail: ...", "central directory of N bytes
// exceeds the 268435456-byte limit", ...), without any prefix.
std::variant<EndRecord, std::string> find_end_record(const File& file);

// The end-record search alone, without the directory limits, over a view; the
// archive reader uses it so that it lands on the record the scan accepted.
std::variant<EndRecord, std::string> search_end_record(const Bounded& view);

// Reads the whole central directory and returns the name of each of its
// `entries` records, decoded as UTF-8 with invalid sequences replaced by U+FFFD.
// Error texts are bare ("truncated central-directory record", ...).
std::variant<std::vector<std::string>, std::string> central_directory_names(const File& file, const EndRecord& end);

}  // namespace meridel::zip
