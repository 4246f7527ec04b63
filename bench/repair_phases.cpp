// Times the steps of a repair in one process: the input scan with its checks,
// the fix passes, writing the archive, and the rescan with its checks.
// Usage: repair_phases FEED.zip OUT.zip
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "output/zip_output.h"
#include "repair/drop_entities.h"
#include "repair/value_fixes.h"
#include "rules/rules.h"
#include "scan/archive_scan.h"
#include "semantics/stop_times_reading.h"
#include "semantics/trips.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool scan_and_check(const std::string& path, const meridel::Limits& limits, meridel::ScanResult& out, double& scan,
                    double& checks) {
    auto t = Clock::now();
    meridel::ScanOutcome outcome = meridel::scan_streaming(path, limits);
    scan = since(t);
    if (auto* error = std::get_if<std::string>(&outcome)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return false;
    }
    out = std::move(std::get<meridel::ScanResult>(outcome));
    t = Clock::now();
    meridel::StopTimesReading reading;
    meridel::run_rules(out, limits, &reading.values);
    meridel::run_semantics(out, limits, reading);
    checks = since(t);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FEED.zip OUT.zip\n", argv[0]);
        return 2;
    }
    const std::string input = argv[1], output = argv[2];
    meridel::Limits limits;
    meridel::ScanResult scan;
    double scan_s, checks_s;
    if (!scan_and_check(input, limits, scan, scan_s, checks_s)) return 1;
    auto t = Clock::now();
    meridel::FixLog log;
    meridel::log_trimmed_whitespace(scan.notices, log);
    meridel::apply_default_values(scan, log);
    meridel::drop_entities_pass(scan, log);
    double fixes_s = since(t);
    t = Clock::now();
    if (auto error = meridel::write_zip(scan.tables, std::make_pair(input, scan.passthrough_names), output)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    double write_s = since(t);
    scan = meridel::ScanResult();
    double rescan_s, rechecks_s;
    if (!scan_and_check(output, limits, scan, rescan_s, rechecks_s)) return 1;
    std::printf("scan %.3f s, rules+semantics %.3f s, fixes %.3f s (%zu), write %.3f s, rescan %.3f s, "
                "rules+semantics %.3f s\n",
                scan_s, checks_s, fixes_s, log.size(), write_s, rescan_s, rechecks_s);
    return 0;
}
