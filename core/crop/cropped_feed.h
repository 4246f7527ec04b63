// Writing the cropped archive: stop_times.txt streamed and filtered first
// (it decides what else survives), then the retained tables, then the kept
// shapes, then the members copied unchanged.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "common/text_sets.h"
#include "crop/dropped.h"
#include "crop/request.h"
#include "crop/retention.h"
#include "scan/limits.h"
#include "scan/table.h"
#include "zip/file.h"

namespace meridel {

// Rows per streamed member ("stop_times.txt", "shapes.txt"): written, and read from the source.
struct StreamedCounts {
    std::map<std::string, uint64_t> written, read;
};

// A crop by area can choose its trips in the same read of stop_times.txt
// that writes them, when each trip's rows come together: a trip's rows are
// held until its last one, then written when it touches the area (with
// `full_trips_only`: lies inside it) and is among the candidates. `choose`
// then gets every touching trip and fills the kept trips (false when it
// cannot). When the rows of a trip come apart, a trip holds too many rows,
// the read fails, `choose` fails or keeps other trips than were written,
// nothing is kept of the attempt: `fell_back` is set and the steps are to be
// taken one by one instead.
struct AreaPass {
    const TextSet* inside = nullptr;
    bool full_trips_only = false;
    const HashedIds* candidates = nullptr;
    std::function<bool(const TextSet& touching, TextSet& kept_trips)> choose;
    bool fell_back = false;
};

// Without `area`, `kept_trips` are the trips to keep.
std::variant<StreamedCounts, std::string> write_cropped(const zip::File& source, const std::string& staging,
                                                        const Limits& limits, ScanResult& scan, TextSet& kept_trips,
                                                        const CropRequest& request, Notices& source_notices,
                                                        Dropped& dropped, AreaPass* area = nullptr);

}  // namespace meridel
