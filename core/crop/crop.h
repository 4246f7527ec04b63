// The driver behind crop_feed: select, retain, write beside the destination,
// validate as a scan would, move into place.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crop/dropped.h"
#include "crop/request.h"
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

struct CropResult {
    ScanResult validation;  // the cropped archive, rescanned and fully checked
    Notices source_notices;
    std::vector<DroppedRows> dropped_rows;
    std::optional<std::vector<std::string>> source_routes;
    std::map<std::string, uint64_t> row_counts;
    std::map<std::string, uint64_t> source_counts;  // "stops.txt" and "trips.txt" only
    // Every table's source rows that the crop read, so that the command line
    // can tell what each table lost; reported apart from source_counts.
    std::map<std::string, uint64_t> rows_read;
};

std::variant<CropResult, std::string> crop(const std::string& source, const std::string& output, const Limits& limits,
                                           const CropRequest& request);

}  // namespace meridel
