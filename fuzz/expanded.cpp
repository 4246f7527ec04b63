// The reads that work on a second thread, from a small input: its bytes after
// the first six become stop_times.txt rows repeated past the size from which a
// member is parsed while it inflates (and read ahead when streamed), in a feed
// of small fixed tables. The first bytes draw the budgets, near what the feed
// needs, so that members are stopped part-way; then scan, and repair or crop.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crop/crop.h"
#include "driver/report.h"
#include "driver/validate.h"
#include "repair/repair.h"
#include "support.h"
#include "zip/writer.h"

namespace {

using namespace meridel;

// Past the 16 MiB from which a Deflate member is inflated on a second thread.
constexpr size_t kExpandTo = size_t{17} << 20;
constexpr std::string_view kHeader = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n";

const std::pair<const char*, const char*> kTables[] = {
    {"agency.txt", "agency_name,agency_url,agency_timezone\nA,https://a.example,Europe/Rome\n"},
    {"calendar.txt",
     "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
     "WK,1,1,1,1,1,0,0,20240101,20241231\n"},
    {"routes.txt", "route_id,route_short_name,route_type\nR1,1,3\n"},
    {"stops.txt", "stop_id,stop_name,stop_lat,stop_lon\nS1,a,45.0,7.0\nS2,b,45.1,7.1\nS3,c,45.2,7.2\n"},
    {"trips.txt", "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\n"},
};

uint64_t pick(uint8_t byte, std::initializer_list<uint64_t> values) {
    return values.begin()[byte % values.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    std::string_view pattern(reinterpret_cast<const char*>(data) + 6, std::min<size_t>(size - 6, 4096));
    if (pattern.empty()) pattern = "T1,08:00:00,08:00:00,S1,1\n";

    std::string stop_times(kHeader);
    stop_times.reserve(kExpandTo + pattern.size());
    uint64_t copies = 0;
    while (stop_times.size() < kExpandTo) stop_times += pattern, ++copies;
    uint64_t total = stop_times.size();
    for (const auto& [name, text] : kTables) total += std::string_view(text).size();

    const std::string input = fuzz::scratch_dir() + "/expanded.zip";
    {
        auto created = zip::Writer::create(input);
        if (!std::holds_alternative<zip::Writer>(created)) std::abort();
        zip::Writer& writer = std::get<zip::Writer>(created);
        auto add = [&](std::string_view name, std::string_view text) {
            if (writer.begin_member(name, zip::DosTime()) || writer.write(text.data(), text.size())) std::abort();
        };
        for (const auto& [name, text] : kTables) add(name, text);
        add("stop_times.txt", stop_times);
        if (writer.finish()) std::abort();
    }
    const uint64_t max = UINT64_MAX;
    Limits limits;
    const uint64_t lines = copies * std::max<uint64_t>(1, std::count(pattern.begin(), pattern.end(), '\n'));
    limits.max_rows = pick(data[1], {0, 1, 7, lines / 2, lines - 1, lines, max});
    limits.max_entry_bytes = pick(data[2], {0, 1, 4096, stop_times.size() / 2, stop_times.size() - 1, max});
    limits.max_total_bytes = pick(data[3], {0, 4096, total / 2, total - 1, total, max});
    limits.max_columns = pick(data[4], {0, 1, 2, 4, 5, max});
    limits.max_notices_per_file = pick(data[5], {0, 1, 3, 10000});

    auto scanned = validate(input, limits);
    if (auto* result = std::get_if<ScanResult>(&scanned)) {
        const std::string report = validation_report(*result);
        if (report.empty() || report.front() != '{') std::abort();
    }
    const std::string output = fuzz::fresh_output();
    if (data[0] & 1) {
        auto repaired = repair(input, output, limits);
        auto* result = std::get_if<RepairResult>(&repaired);
        const std::string report = result ? repair_report(*result) : std::string();
        fuzz::check_written(result ? &report : nullptr, output, limits, false);
    } else {
        CropRequest request;
        request.bbox = {6.95, 44.95, 7.05, 45.05};
        request.full_trips_only = data[0] & 2;
        auto cropped = crop(input, output, limits, request);
        auto* result = std::get_if<CropResult>(&cropped);
        const std::string report = result ? crop_report(*result) : std::string();
        fuzz::check_written(result ? &report : nullptr, output, limits, true);
    }
    return 0;
}
