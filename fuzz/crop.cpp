// crop_feed from archive bytes, with a request picked by the input's length:
// either a failure leaving no output, or an archive that rescans.

#include <cstdint>
#include <cstdlib>

#include "crop/crop.h"
#include "driver/report.h"
#include "support.h"

namespace {

// Picks one of five requests from the input length modulo 5, so the same bytes always meet the
// same request; e.g. a 12-byte input gives 12 % 5 = 2, the polygon case.
meridel::CropRequest request_for(size_t size) {
    meridel::CropRequest r;
    switch (size % 5) {
        case 0: r.bbox = std::array<double, 4>{-180, -90, 180, 90}; break;
        case 1: r.bbox = std::array<double, 4>{0, 0, 1, 1}; r.full_trips_only = true; break;
        case 2: r.polygon = meridel::Polygon{{{{-180, -90}, {180, -90}, {180, 90}}, {{0, 0}, {1, 0}, {0, 1}}}}; break;
        case 3: r.start_date = "20240101"; r.end_date = "20240301"; break;
        // Remainder 4 lands here: a route set that includes an empty text, with trip T1 excluded.
        default: r.routes = meridel::TextSet{"R1", "1", ""}; r.exclude_trips = meridel::TextSet{"T1"}; break;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const meridel::Limits limits = meridel::fuzz::fuzz_limits();
    const std::string input = meridel::fuzz::input_file(data, size);
    const std::string output = meridel::fuzz::fresh_output();
    auto outcome = meridel::crop(input, output, limits, request_for(size));
    auto* result = std::get_if<meridel::CropResult>(&outcome);
    // The report exists only when crop returned a CropResult; on failure check_written gets a null
    // report instead.
    const std::string report = result ? meridel::crop_report(*result) : std::string();
    meridel::fuzz::check_written(result ? &report : nullptr, output, limits, true);
    return 0;
}
