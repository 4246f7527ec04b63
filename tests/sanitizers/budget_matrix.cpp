// Scans, repairs and crops one feed under each budget at 0, 1, and just
// below, at and above what the feed needs, and prints a digest of every
// result. Built under the sanitizers, and run with MERIDEL_THREADS=1 and
// without, whose outputs must be the same: every read path (whole, streamed,
// overlapped) is stopped part-way by some budget here.
//
//   budget_matrix FEED SCRATCH_DIR [BUDGET...]
//
// BUDGET is any of rows, entry, total, columns, notices (default: all).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crop/crop.h"
#include "driver/report.h"
#include "driver/validate.h"
#include "repair/repair.h"
#include "scan/limits.h"
#include "zip/archive.h"
#include "zip/file.h"
#include "zip/open_archive.h"

namespace {

using namespace meridel;

// Hashes the text one byte at a time, xoring each byte in and then multiplying with 64-bit
// wraparound, so equal reports give equal digests on the printed line.
uint64_t fnv1a(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The largest single entry, row count and column count the feed reaches, and the sum of all entry
// sizes.
struct Needs {
    uint64_t rows = 0, entry = 0, total = 0, columns = 0;
};

// What a whole read of the feed takes, from its directory and a default scan.
bool needs_of(const std::string& feed, const ScanResult& scan, Needs& needs) {
    // Reopens the feed to read its directory; if it cannot be opened or parsed, the caller exits
    // with status 1.
    auto file = zip::File::open(feed);
    if (!std::holds_alternative<zip::File>(file)) return false;
    auto archive = zip::open_archive(std::get<zip::File>(file));
    if (!std::holds_alternative<zip::Archive>(archive)) return false;
    const zip::Archive& a = std::get<zip::Archive>(archive);
    for (size_t i = 0; i < a.size(); ++i) {
        needs.entry = std::max(needs.entry, a.entry(i).uncompressed_size);
        needs.total += a.entry(i).uncompressed_size;
    }
    // Rows and columns come from the scan under default limits, taking the largest table for each.
    for (const auto& [name, table] : scan.tables) {
        needs.rows = std::max<uint64_t>(needs.rows, table.size());
        needs.columns = std::max<uint64_t>(needs.columns, table.header.size());
    }
    return true;
}

// The middle quarter of the stops' extent: a crop by area that keeps some and drops some.
CropRequest area_of(const ScanResult& scan) {
    CropRequest request;
    auto stops = scan.tables.find("stops.txt");
    if (stops == scan.tables.end()) return request;
    auto lat = stops->second.column("stop_lat"), lon = stops->second.column("stop_lon");
    if (!lat || !lon) return request;
    // Starts inverted, with each min at the upper bound and each max at the lower, so the first
    // valid stop sets every side; if no stop is valid, box[0] stays above box[2] and the request
    // goes back without a bbox.
    double box[4] = {180, 90, -180, -90};
    for (size_t r = 0; r < stops->second.size(); ++r) {
        const std::string y(stops->second.field(r, *lat)), x(stops->second.field(r, *lon));
        char *ey = nullptr, *ex = nullptr;
        const double fy = std::strtod(y.c_str(), &ey), fx = std::strtod(x.c_str(), &ex);
        // Skips a stop whose coordinate is empty, has text after the number, or lies outside the
        // latitude or longitude range.
        if (y.empty() || x.empty() || *ey || *ex || fy < -90 || fy > 90 || fx < -180 || fx > 180) continue;
        box[0] = std::min(box[0], fx), box[1] = std::min(box[1], fy);
        box[2] = std::max(box[2], fx), box[3] = std::max(box[3], fy);
    }
    if (box[0] > box[2]) return request;
    // Shrinks each side by a quarter of the span: longitudes -10 to 10 give w = 5 and a box from
    // -5 to 5, which is half of each axis.
    const double w = (box[2] - box[0]) / 4, h = (box[3] - box[1]) / 4;
    request.bbox = {box[0] + w, box[1] + h, box[2] - w, box[3] - h};
    return request;
}

void print(const char* call, const char* budget, uint64_t value, const std::string& text, bool failed) {
    std::printf("%-6s %-8s %20llu %s %016llx\n", call, budget, static_cast<unsigned long long>(value),
                failed ? "error " : "result", static_cast<unsigned long long>(fnv1a(text)));
    // An error's text follows its digest line; flushing after every result keeps what was already
    // printed even if a later call aborts the process.
    if (failed) std::printf("  %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: budget_matrix FEED SCRATCH_DIR [rows|entry|total|columns|notices ...]\n");
        return 2;
    }
    const std::string feed = argv[1], output = std::string(argv[2]) + "/out.zip";
    // An empty set means every budget runs.
    std::set<std::string> chosen(argv + 3, argv + argc);

    auto base = validate(feed, Limits());
    if (auto* error = std::get_if<std::string>(&base)) {
        std::printf("unreadable: %s\n", error->c_str());
        // An unreadable feed is reported on stdout and exits 0, not as a failure.
        return 0;
    }
    Needs needs;
    if (!needs_of(feed, std::get<ScanResult>(base), needs)) return 1;
    const CropRequest area = area_of(std::get<ScanResult>(base));

    struct Budget {
        const char* name;
        // Pointer to the one Limits member this budget sets; every other member keeps its default.
        uint64_t Limits::*field;
        uint64_t need;
    };
    // Notices has no measured need, so 100 is fixed, giving the values 0, 1, 99, 100 and 101.
    const Budget budgets[] = {{"rows", &Limits::max_rows, needs.rows},
                              {"entry", &Limits::max_entry_bytes, needs.entry},
                              {"total", &Limits::max_total_bytes, needs.total},
                              {"columns", &Limits::max_columns, needs.columns},
                              {"notices", &Limits::max_notices_per_file, 100}};
    for (const Budget& b : budgets) {
        if (!chosen.empty() && !chosen.count(b.name)) continue;
        // The set drops duplicates and sorts: need 5 gives 0, 1, 4, 5, 6; need 1 gives 0, 1, 2;
        // need 0 gives 0, 1.
        std::set<uint64_t> values = {0, 1, b.need + 1, b.need};
        // Only when need exceeds 1, since need 1 minus one is 0, already present, and need 0 would
        // wrap to the largest value.
        if (b.need > 1) values.insert(b.need - 1);
        for (uint64_t v : values) {
            Limits limits;
            limits.*b.field = v;
            auto scanned = validate(feed, limits);
            if (auto* r = std::get_if<ScanResult>(&scanned))
                print("scan", b.name, v, validation_report(*r), false);
            else
                print("scan", b.name, v, std::get<std::string>(scanned), true);
            // Repair and crop write the same scratch file, each overwriting the last; it is
            // removed once all budgets have run.
            auto repaired = repair(feed, output, limits);
            if (auto* r = std::get_if<RepairResult>(&repaired))
                print("repair", b.name, v, repair_report(*r), false);
            else
                print("repair", b.name, v, std::get<std::string>(repaired), true);
            // Crop runs only when the stops gave a box.
            if (area.bbox) {
                auto cropped = crop(feed, output, limits, area);
                if (auto* r = std::get_if<CropResult>(&cropped))
                    print("crop", b.name, v, crop_report(*r), false);
                else
                    print("crop", b.name, v, std::get<std::string>(cropped), true);
            }
        }
    }
    std::remove(output.c_str());
    return 0;
}
