// Opening a feed archive under the budgets and reading its known tables.
#pragma once
#include <string>
#include <unordered_set>
#include <variant>

#include "scan/limits.h"
#include "scan/table.h"
#include "zip/file.h"

namespace meridel {

using ScanOutcome = std::variant<ScanResult, std::string>;

// Opens `path` read-only and scans it; known files in `skip_files` are noted
// as present but not read.
ScanOutcome scan_streaming(const std::string& path, const Limits& limits,
                           const std::unordered_set<std::string>& skip_files = {});
ScanOutcome scan_reader_streaming(const zip::File& file, const Limits& limits,
                                  const std::unordered_set<std::string>& skip_files = {});

}  // namespace meridel
