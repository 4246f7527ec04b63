/*
 * Value-level repairs driven by the scan's notices: logging trimmed whitespace, resetting flagged
 * enum or integer fields to defaults, clearing optional foreign keys, and, for conditional ones,
 * choosing between clearing the value and scheduling the row's drop. Each change goes through
 * Table::set, whose returned previous text becomes the Fix's old_value.
 */
#include "repair/value_fixes.h"

#include <unordered_map>
#include <vector>

namespace meridel {

namespace {

// One file and field, and the text written over a flagged value there.
struct Default {
    const char* file;
    const char* field;
    const char* value;
};

// Only these pairs are reset; notices naming any other field are gathered but never acted on.
constexpr Default kDefaults[] = {
    {"stops.txt", "location_type", "0"},        {"stops.txt", "wheelchair_boarding", "0"},
    {"routes.txt", "continuous_pickup", "1"},   {"routes.txt", "continuous_drop_off", "1"},
    {"trips.txt", "wheelchair_accessible", "0"}, {"trips.txt", "bikes_allowed", "0"},
    {"trips.txt", "cars_allowed", "0"},          {"stop_times.txt", "pickup_type", "0"},
    {"stop_times.txt", "drop_off_type", "0"},    {"stop_times.txt", "timepoint", "1"},
    {"frequencies.txt", "exact_times", "0"},
};

// References whose broken value is cleared while the row itself stays.
constexpr std::pair<const char*, const char*> kOptionalReferences[] = {
    {"trips.txt", "shape_id"},
    {"stops.txt", "level_id"},
    {"stop_times.txt", "pickup_booking_rule_id"},
    {"stop_times.txt", "drop_off_booking_rule_id"},
    {"attributions.txt", "agency_id"},
    {"attributions.txt", "route_id"},
    {"attributions.txt", "trip_id"},
    {"fare_attributes.txt", "agency_id"},
};

// A cleared reference logs the old value and an empty new value, always triggered by
// foreign_key_violation.
Fix clear_fix(const std::string& file, uint64_t row, const std::string& field, std::string old_value) {
    return Fix{"clear_reference", file, row, field, std::move(old_value), std::string(), "foreign_key_violation"};
}

}  // namespace

// Records one fix per notice without changing any table; a notice lacking a file, a field or an
// unsigned row is skipped.
void log_trimmed_whitespace(const Notices& notices, FixLog& log) {
    for (const Notice& n : notices) {
        if (std::string_view(n.code()) != "leading_or_trailing_whitespaces") continue;
        const std::string* file = n.text("filename");
        const std::string* field = n.text("fieldName");
        std::optional<uint64_t> row = context_row(n);
        if (!file || !field || !row) continue;
        log.push_back(Fix{"trim_whitespace", *file, *row, *field, std::nullopt, std::nullopt,
                          "leading_or_trailing_whitespaces"});
    }
}

void apply_default_values(ScanResult& scan, FixLog& log) {
    // (file, field) -> row -> code of the last notice naming it.
    std::map<std::pair<std::string, std::string>, std::map<uint64_t, const char*>> triggers;
    for (const Notice& n : scan.notices) {
        std::string_view code = n.code();
        if (code != "invalid_integer" && code != "number_out_of_range" && code != "unexpected_enum_value") continue;
        const std::string* file = n.text("filename");
        const std::string* field = n.text("fieldName");
        std::optional<uint64_t> row = context_row(n);
        if (!file || !field || !row) continue;
        // A later notice for the same row and field replaces the earlier code, so each cell is
        // reset and logged once.
        triggers[{*file, *field}][*row] = n.code();
    }
    if (triggers.empty() || scan.tables.empty()) return;
    for (const Default& d : kDefaults) {
        auto trigger = triggers.find({d.file, d.field});
        if (trigger == triggers.end()) continue;
        auto table = scan.tables.find(d.file);
        if (table == scan.tables.end()) continue;
        std::optional<size_t> column = table->second.column(d.field);
        if (!column) continue;
        for (const auto& [number, code] : trigger->second) {
            // CSV row numbers are mapped to table indices; a number with no row in the table is
            // skipped.
            std::optional<size_t> row = table->second.find_row(number);
            if (!row) continue;
            std::string old = table->second.set(*row, *column, d.value);
            log.push_back(Fix{"default_value", d.file, number, std::string(d.field), std::move(old),
                              std::string(d.value), code});
        }
    }
}

bool optional_reference(std::string_view file, std::string_view field) {
    // Both the file and the field must match one pair of the list.
    for (const auto& [f, c] : kOptionalReferences)
        if (file == f && field == c) return true;
    return false;
}

bool conditional_reference(std::string_view file, std::string_view field) {
    // These two are settled case by case in resolve_conditional_references rather than cleared or
    // dropped outright.
    return (file == "stops.txt" && field == "parent_station") || (file == "routes.txt" && field == "agency_id");
}

void clear_optional_references(ScanResult& scan, const ReferenceRows& rows, FixLog& log) {
    for (const auto& [key, numbers] : rows) {
        const auto& [file, field] = key;
        auto table = scan.tables.find(file);
        if (table == scan.tables.end()) continue;
        std::optional<size_t> column = table->second.column(field);
        if (!column) continue;
        for (uint64_t number : numbers) {
            std::optional<size_t> row = table->second.find_row(number);
            if (!row) continue;
            log.push_back(clear_fix(file, number, field, table->second.set(*row, *column, "")));
        }
    }
}

void resolve_conditional_references(ScanResult& scan, const Notices& notices, DropSet& drops, FixLog& log) {
    // Qualifying notices are gathered first, so agency.txt is looked up only when there is at
    // least one.
    std::vector<const Notice*> collected;
    for (const Notice& n : notices) {
        if (std::string_view(n.code()) != "foreign_key_violation") continue;
        const std::string* file = n.text("childFilename");
        const std::string* field = n.text("childFieldName");
        if (!file || !field || !context_row(n) || !conditional_reference(*file, *field)) continue;
        collected.push_back(&n);
    }
    if (collected.empty()) return;
    auto agencies = scan.tables.find("agency.txt");
    // A feed with no agency.txt, or fewer than two agency rows, counts as having one agency: there
    // a route's broken agency_id is cleared, while with two or more agencies the route is dropped.
    const bool one_agency = agencies == scan.tables.end() || agencies->second.size() < 2;
    for (const Notice* n : collected) {
        const std::string& file = *n->text("childFilename");
        const std::string& field = *n->text("childFieldName");
        const uint64_t number = *context_row(*n);
        auto table = scan.tables.find(file);
        if (table == scan.tables.end()) continue;
        Table& t = table->second;
        std::optional<size_t> column = t.column(field);
        if (!column) continue;
        std::optional<size_t> row = t.find_row(number);
        if (!row) continue;
        bool drop;
        // A stop keeps its row, with parent_station cleared, when location_type is absent, empty,
        // 0 or 1; any other value, for example 2, schedules the row's drop.
        if (file == "stops.txt") {
            std::optional<size_t> type = t.column("location_type");
            std::string_view value = type ? t.field(*row, *type) : std::string_view();
            drop = type && !value.empty() && value != "0" && value != "1";
        } else {
            drop = !one_agency;
        }
        // Dropped rows are only recorded here; act_on removes them afterwards and, having no
        // reason stored for them, logs them under its unnamed trigger.
        if (drop) drops[file].insert(number);
        else log.push_back(clear_fix(file, number, field, t.set(*row, *column, "")));
    }
}

}  // namespace meridel
