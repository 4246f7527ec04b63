#include "driver/report.h"

#include <charconv>
#include <cmath>

#include "csv/text.h"
#include "json/value.h"
#include "json/writer.h"
#include "notice/notice_json.h"
#include "crop/dropped.h"
#include "repair/fix.h"

namespace meridel {

namespace {

// A float in standard decimal syntax with optional sign and exponent.
std::optional<double> parse_float(std::string_view text) {
    text = csv::trim_white_space(text);
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

void write_stop_bounds(json::Writer& w, const ScanResult& result) {
    auto it = result.tables.find("stops.txt");
    if (result.incomplete.count("stops.txt") || it == result.tables.end()) {
        w.null();
        return;
    }
    const Table& stops = it->second;
    auto lat = stops.column("stop_lat"), lon = stops.column("stop_lon");
    if (!lat || !lon) {
        w.null();
        return;
    }
    bool any = false;
    double min_lon = 0, min_lat = 0, max_lon = 0, max_lat = 0;
    for (size_t r = 0; r < stops.size(); ++r) {
        auto y = parse_float(stops.field(r, *lat)), x = parse_float(stops.field(r, *lon));
        if (!y || !x || !std::isfinite(*y) || !std::isfinite(*x)) continue;
        if (!any) {
            min_lon = max_lon = *x;
            min_lat = max_lat = *y;
            any = true;
        }
        min_lon = std::min(min_lon, *x);
        max_lon = std::max(max_lon, *x);
        min_lat = std::min(min_lat, *y);
        max_lat = std::max(max_lat, *y);
    }
    if (!any) {
        w.null();
        return;
    }
    w.begin_array().number(min_lon).number(min_lat).number(max_lon).number(max_lat).end_array();
}

void write_service_window(json::Writer& w, const ScanResult& result) {
    if (result.service_window)
        w.begin_array().string(result.service_window->first).string(result.service_window->second).end_array();
    else
        w.null();
}

}  // namespace

std::string validation_report(const ScanResult& result) {
    json::Writer w;
    write_validation(w, result);
    return w.take();
}

std::string repair_report(const RepairResult& result) {
    json::Writer w;
    w.begin_object();
    w.key("fixes");
    write_fixes(w, result.fixes);
    w.key("remaining_notices");
    write_notices(w, result.rescan.notices);
    w.key("service_window");
    write_service_window(w, result.rescan);
    w.end_object();
    return w.take();
}

std::string crop_report(const CropResult& result) {
    json::Writer w;
    w.begin_object();
    w.key("dropped_rows");
    write_dropped_rows(w, result.dropped_rows);
    w.key("remaining_notices");
    write_notices(w, result.validation.notices);
    w.key("row_counts").begin_object();
    for (const auto& [name, count] : result.row_counts) w.key(name).uint(count);
    w.end_object();
    w.key("service_window");
    write_service_window(w, result.validation);
    w.key("source_counts").begin_object();
    for (const auto& [name, count] : result.source_counts) w.key(name).uint(count);
    w.end_object();
    w.key("source_notices");
    write_notices(w, result.source_notices);
    w.key("source_routes");
    if (result.source_routes) w.strings(*result.source_routes);
    else w.null();
    w.key("source_rows_read").begin_object();
    for (const auto& [name, count] : result.rows_read) w.key(name).uint(count);
    w.end_object();
    w.key("validation");
    write_validation(w, result.validation);
    w.end_object();
    return w.take();
}

void write_validation(json::Writer& w, const ScanResult& result) { write_validation(w, result, nullptr); }

void write_validation(json::Writer& w, const ScanResult& result,
                      const std::function<void(json::Writer&)>& extended) {
    w.begin_object();
    if (extended) {
        w.key("extended");
        extended(w);
    }
    w.key("incomplete").begin_array();
    for (const auto& name : result.incomplete) w.string(name);
    w.end_array();
    w.key("moment");
    json::write_or_null(w, result.moment);
    w.key("notices");
    write_notices(w, result.notices);
    w.key("readiness");
    json::write_or_null(w, result.readiness);
    w.key("row_counts").begin_object();
    for (const auto& [name, table] : result.tables) w.key(name).uint(table.size());
    w.end_object();
    w.key("service_window");
    write_service_window(w, result);
    w.key("stop_bounds");
    write_stop_bounds(w, result);
    w.end_object();
}

}  // namespace meridel
