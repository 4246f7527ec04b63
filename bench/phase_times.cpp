// Times each phase of a validation in one process and compares it with the
// floor any reader pays: zlib inflating every member of the same archive
// (with its CRC-32). Usage: phase_times FEED.zip [YYYYMMDD [HH:MM]]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/reference.h"
#include "rules/rules.h"
#include "scan/archive_scan.h"
#include "readiness/verdict.h"
#include "semantics/stop_times_reading.h"
#include "semantics/trips.h"
#include "zip/archive.h"
#include "zip/end_record.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Inflates every deflate member with zlib in one call each, plus CRC-32.
double zlib_floor(const std::string& path) {
    auto file = std::get<meridel::zip::File>(meridel::zip::File::open(path));
    auto end = std::get<meridel::zip::EndRecord>(meridel::zip::find_end_record(file));
    auto archive = std::get<meridel::zip::Archive>(meridel::zip::Archive::open(meridel::zip::Bounded(file, end.archive_end)));
    double total = 0;
    for (size_t i = 0; i < archive.size(); ++i) {
        const auto& e = archive.entry(i);
        if (archive.locate(i)) continue;
        auto raw = archive.read_raw(i);
        auto* bytes = std::get_if<meridel::Bytes>(&raw);
        if (!bytes) continue;
        // Allocated untouched inside the timed region, as a one-call inflate pays for it.
        auto t = std::chrono::steady_clock::now();
        std::unique_ptr<unsigned char[]> out(new unsigned char[e.uncompressed_size + 1]);
        if (e.method == 8) {
            z_stream z{};
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef*>(bytes->data());
            z.avail_in = static_cast<uInt>(bytes->size());
            z.next_out = out.get();
            z.avail_out = static_cast<uInt>(e.uncompressed_size + 1);
            inflate(&z, Z_FINISH);
            crc32(0, out.get(), static_cast<uInt>(z.total_out));
            inflateEnd(&z);
        } else {
            crc32(0, reinterpret_cast<Bytef*>(bytes->data()), static_cast<uInt>(bytes->size()));
        }
        total += seconds_since(t);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: phase_times FEED.zip [YYYYMMDD [HH:MM]]\n");
        return 2;
    }
    meridel::Limits limits;
    if (auto failure = meridel::apply_reference(limits, argc > 2 ? std::optional<std::string_view>(argv[2]) : std::nullopt,
                                                argc > 3 ? std::optional<std::string_view>(argv[3]) : std::nullopt)) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 2;
    }
    double floor = zlib_floor(argv[1]);
    auto t = std::chrono::steady_clock::now();
    auto outcome = meridel::scan_streaming(argv[1], limits);
    double scan = seconds_since(t);
    auto* result = std::get_if<meridel::ScanResult>(&outcome);
    if (!result) {
        std::fprintf(stderr, "%s\n", std::get<std::string>(outcome).c_str());
        return 1;
    }
    t = std::chrono::steady_clock::now();
    meridel::StopTimesReading reading;
    meridel::run_rules(*result, limits, &reading.values);
    double rules = seconds_since(t);
    t = std::chrono::steady_clock::now();
    meridel::run_semantics(*result, limits, &reading);
    double semantics = seconds_since(t);
    t = std::chrono::steady_clock::now();
    meridel::run_readiness(*result, limits, &reading);
    double readiness = seconds_since(t);
    std::printf("zlib inflate+crc floor: %.3f s\n", floor);
    std::printf("scan:      %.3f s  ratio %.2f\n", scan, scan / floor);
    std::printf("rules:     %.3f s  scan+rules ratio %.2f\n", rules, (scan + rules) / floor);
    std::printf("semantics: %.3f s  scan+rules+semantics ratio %.2f\n", semantics, (scan + rules + semantics) / floor);
    std::printf("readiness: %.3f s  all phases ratio %.2f\n", readiness, (scan + rules + semantics + readiness) / floor);
    return 0;
}
