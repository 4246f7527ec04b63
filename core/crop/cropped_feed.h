// Writing the cropped archive: stop_times.txt streamed and filtered first
// (it decides what else survives), then the retained tables, then the kept
// shapes, then the members copied unchanged.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "crop/dropped.h"
#include "crop/request.h"
#include "crop/retention.h"
#include "scan/limits.h"
#include "scan/table.h"
#include "zip/file.h"

namespace meridel {

// Rows written per streamed member ("stop_times.txt", "shapes.txt").
using StreamedCounts = std::map<std::string, uint64_t>;

std::variant<StreamedCounts, std::string> write_cropped(const zip::File& source, const std::string& staging,
                                                        const Limits& limits, ScanResult& scan, TextSet& kept_trips,
                                                        const CropRequest& request, Notices& source_notices,
                                                        Dropped& dropped);

}  // namespace meridel
