#include "repair/repair.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "output/staging.h"
#include "output/zip_output.h"
#include "repair/drop_entities.h"
#include "repair/value_fixes.h"
#include "rules/rules.h"
#include "scan/archive_scan.h"
#include "scan/refusal.h"
#include "scan/schema.h"
#include "zip/end_record.h"
#include "zip/file.h"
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
    // Rows the reader left out: each is logged, so none may go unseen.
    "invalid_row_length",
    "empty_row",
};

// The required tables the repaired feed would lack: a repair that leaves no
// stop, route or trip is none worth writing. `source_rows` are the row
// counts before the passes.
std::optional<std::string> unusable_required_tables(const ScanResult& scan, const std::set<std::string>& present,
                                                    const std::map<std::string, size_t>& source_rows) {
    std::string reasons;
    for (const FileSpec& spec : file_specs()) {
        if (!spec.required) continue;
        auto it = scan.tables.find(spec.name);
        if (it != scan.tables.end() && it->second.size() > 0) continue;
        auto before = source_rows.find(spec.name);
        if (!reasons.empty()) reasons += ", ";
        reasons += spec.name;
        if (before != source_rows.end() && before->second > 0)
            reasons += " would lose every row";
        else
            reasons += present.count(spec.name) ? " has no usable row" : " is missing";
    }
    if (reasons.empty()) return std::nullopt;
    return reasons + "; cannot repair this feed";
}

// The root members of the source archive.
std::set<std::string> member_names(const std::string& input) {
    std::set<std::string> names;
    auto file = zip::File::open(input);
    if (!std::holds_alternative<zip::File>(file)) return names;
    auto end = zip::find_end_record(std::get<zip::File>(file));
    if (!std::holds_alternative<zip::EndRecord>(end)) return names;
    auto listed = zip::central_directory_names(std::get<zip::File>(file), std::get<zip::EndRecord>(end));
    if (auto* all = std::get_if<std::vector<std::string>>(&listed)) names.insert(all->begin(), all->end());
    return names;
}

void check(ScanResult& scan, const Limits& limits) {
    StopTimesReading reading;
    run_rules(scan, limits, &reading.values);
    run_semantics(scan, limits, reading);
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

        std::map<std::string, size_t> source_rows;
        for (const auto& [name, table] : scan.tables) source_rows[name] = table.size();
        log_trimmed_whitespace(scan.notices, result.fixes);
        apply_default_values(scan, result.fixes);
        drop_entities_pass(scan, result.fixes);

        const std::set<std::string> present = member_names(input);
        if (auto message = unusable_required_tables(scan, present, source_rows)) return *message;
        // A known member that gave no table (a header the reader could not
        // use, no rows) is copied as it is: the repair changes nothing it does
        // not log. A table the repair emptied is left out, every row of it logged.
        for (const std::string& name : present)
            if (spec_for(name) && !scan.tables.count(name) && !scan.incomplete.count(name))
                scan.passthrough_names.push_back(name);
        std::erase_if(scan.tables, [](const auto& entry) { return entry.second.size() == 0; });

        if (auto message = prepare_staging(input, output, staging, staging_lock)) return *message;
        if (auto message = write_zip(scan.tables, std::make_pair(input, scan.passthrough_names), staging))
            return *message;
    }  // the input feed is released before the rescan

    auto published = publish(staging, output, limits, "repaired feed", staging_lock, [&](ScanResult& copy) {
        check(copy, limits);
        return std::optional<std::string>();
    });
    if (auto* error = std::get_if<std::string>(&published)) return *error;
    result.rescan = std::move(std::get<ScanResult>(published));
    return result;
}

}  // namespace meridel
