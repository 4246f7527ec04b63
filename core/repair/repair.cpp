#include "repair/repair.h"

#include <string_view>
#include <vector>

#include "output/staging.h"
#include "output/zip_output.h"
#include "repair/drop_entities.h"
#include "repair/value_fixes.h"
#include "rules/rules.h"
#include "scan/archive_scan.h"
#include "scan/refusal.h"
#include "semantics/stop_times_reading.h"
#include "semantics/trips.h"

namespace meridel {

namespace {

// The codes the passes act on: a file whose cap suppressed one of them would
// be repaired silently short.
const std::vector<std::string_view> kRepairableCodes = {
    "leading_or_trailing_whitespaces",
    "unexpected_enum_value",
    "invalid_integer",
    "number_out_of_range",
    "foreign_key_violation",
    "stop_without_location",
    "departure_before_arrival",
    "stop_time_with_arrival_before_previous_departure_time",
    "duplicate_key",
    "missing_required_field",
    "invalid_date",
    "invalid_time",
};

void check(ScanResult& scan, const Limits& limits) {
    StopTimesReading reading;
    run_rules(scan, limits, &reading.values);
    run_semantics(scan, limits, &reading);
}

}  // namespace

std::variant<RepairResult, std::string> repair(const std::string& input, const std::string& output,
                                               const Limits& limits) {
    RepairResult result;
    std::string staging;
    StagingLock staging_lock;
    {
        ScanOutcome scanned = scan_streaming(input, limits);
        if (auto* error = std::get_if<std::string>(&scanned)) return *error;
        ScanResult& scan = std::get<ScanResult>(scanned);
        check(scan, limits);
        if (auto message = refusal(scan.notices, scan.incomplete, limits, &kRepairableCodes, "repair")) return *message;
        if (auto message = check_output_path(input, output)) return *message;

        log_trimmed_whitespace(scan.notices, result.fixes);
        apply_default_values(scan, result.fixes);
        drop_entities_pass(scan, result.fixes);

        if (auto message = prepare_staging(input, output, staging, staging_lock)) return *message;
        if (auto message = write_zip(scan.tables, std::make_pair(input, scan.passthrough_names), staging))
            return *message;
    }  // the input feed is released before the rescan

    ScanOutcome rescanned = scan_streaming(staging, limits);
    if (auto* error = std::get_if<std::string>(&rescanned)) {
        remove_quietly(staging);
        return *error;
    }
    result.rescan = std::move(std::get<ScanResult>(rescanned));
    check(result.rescan, limits);
    if (auto error = move_into_place(staging, output)) return "cannot move repaired feed into place: " + *error;
    return result;
}

}  // namespace meridel
