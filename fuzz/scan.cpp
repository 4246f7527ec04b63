// The whole validation from archive bytes: scan, rules, semantics, readiness
// and the JSON report, as scan_feed runs them.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "driver/reference.h"
#include "driver/report.h"
#include "readiness/verdict.h"
#include "rules/rules.h"
#include "scan/archive_scan.h"
#include "scan/limits.h"
#include "semantics/stop_times_reading.h"
#include "semantics/trips.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    meridel::Limits limits = meridel::fuzz::fuzz_limits();
    // Half the inputs also look at a reference moment, which opens the
    // phases that only run with one.
    if (size % 2 && meridel::apply_reference(limits, std::string_view("20240304"), std::string_view("08:00")))
        std::abort();
    meridel::zip::File file = meridel::fuzz::memory_file(data, size);
    meridel::ScanOutcome outcome = meridel::scan_reader_streaming(file, limits);
    auto* result = std::get_if<meridel::ScanResult>(&outcome);
    if (!result) return 0;
    meridel::StopTimesReading reading;
    meridel::run_rules(*result, limits, &reading.values);
    meridel::run_semantics(*result, limits, reading);
    meridel::run_readiness(*result, limits, reading);
    std::string report = meridel::validation_report(*result);
    if (report.empty() || report.front() != '{' || report.back() != '}') std::abort();
    return 0;
}
