// Times each phase of a validation in one process and compares it with the
// floor any reader pays: zlib inflating every member of the same archive
// (with its CRC-32). Usage: phase_times FEED.zip [YYYYMMDD [HH:MM]]
// An archive that cannot be read is reported as such (exit status 0).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/workers.h"
#include "driver/reference.h"
#include "driver/validate.h"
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
// Members the scan would refuse (over the entry budget, or declaring more
// than their bytes could hold) are left out. Error text when the archive
// cannot be read at all.
std::variant<double, std::string> zlib_floor(const std::string& path, const meridel::Limits& limits) {
    auto file = meridel::zip::File::open(path);
    if (auto* error = std::get_if<std::string>(&file)) return "cannot open: " + *error;
    auto end = meridel::zip::find_end_record(std::get<meridel::zip::File>(file));
    if (auto* error = std::get_if<std::string>(&end)) return *error;
    auto opened = meridel::zip::Archive::open(
        meridel::zip::Bounded(std::get<meridel::zip::File>(file), std::get<meridel::zip::EndRecord>(end).archive_end));
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    auto& archive = std::get<meridel::zip::Archive>(opened);
    double total = 0;
    for (size_t i = 0; i < archive.size(); ++i) {
        const auto& e = archive.entry(i);
        if (e.uncompressed_size > limits.max_entry_bytes || e.uncompressed_size / 1100 > e.compressed_size) continue;
        if (e.compressed_size > UINT32_MAX || archive.locate(i)) continue;
        auto raw = archive.read_raw(i);
        auto* bytes = std::get_if<meridel::Bytes>(&raw);
        if (!bytes) continue;
        // Allocated untouched inside the timed region, as a one-call inflate pays for it.
        auto t = std::chrono::steady_clock::now();
        const uInt room = static_cast<uInt>(std::min<uint64_t>(e.uncompressed_size + 1, UINT32_MAX));
        std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
        if (e.method == 8) {
            z_stream z{};
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef*>(bytes->data());
            z.avail_in = static_cast<uInt>(bytes->size());
            z.next_out = out.get();
            z.avail_out = room;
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

int run(int argc, char** argv) {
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
    // A malformed archive is reported and the scan still runs: it is the
    // scan's handling of such input that is being timed.
    auto measured = zlib_floor(argv[1], limits);
    if (auto* error = std::get_if<std::string>(&measured)) std::printf("zlib inflate+crc floor: unreadable archive: %s\n", error->c_str());
    const double floor = std::holds_alternative<double>(measured) ? std::get<double>(measured) : 0;
    auto t = std::chrono::steady_clock::now();
    auto outcome = meridel::scan_streaming(argv[1], limits);
    double scan = seconds_since(t);
    auto* result = std::get_if<meridel::ScanResult>(&outcome);
    if (!result) {
        std::printf("scan:      %.3f s  unreadable archive: %s\n", scan, std::get<std::string>(outcome).c_str());
        return 0;
    }
    t = std::chrono::steady_clock::now();
    meridel::StopTimesReading reading;
    meridel::run_rules(*result, limits, &reading.values);
    double rules = seconds_since(t);
    t = std::chrono::steady_clock::now();
    meridel::run_semantics(*result, limits, reading);
    double semantics = seconds_since(t);
    t = std::chrono::steady_clock::now();
    meridel::run_readiness(*result, limits, reading);
    double readiness = seconds_since(t);
    // Ratios only against a floor that was measured.
    auto ratio = [&](double seconds) { return floor > 0 ? seconds / floor : 0.0; };
    if (floor > 0) std::printf("zlib inflate+crc floor: %.3f s\n", floor);
    std::printf("scan:      %.3f s  ratio %.2f\n", scan, ratio(scan));
    std::printf("rules:     %.3f s  scan+rules ratio %.2f\n", rules, ratio(scan + rules));
    std::printf("semantics: %.3f s  scan+rules+semantics ratio %.2f\n", semantics, ratio(scan + rules + semantics));
    std::printf("readiness: %.3f s  all phases ratio %.2f\n", readiness, ratio(scan + rules + semantics + readiness));
    // The whole validation as callers run it, on the threads it may use,
    // once the phases' result is given back.
    outcome = std::string();
    t = std::chrono::steady_clock::now();
    meridel::validate(argv[1], limits);
    double whole = seconds_since(t);
    std::printf("whole on %zu thread(s): %.3f s  ratio %.2f\n", meridel::worker_count(), whole, ratio(whole));
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
