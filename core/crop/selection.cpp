#include "crop/selection.h"

#include <unordered_map>
#include <vector>

#include "common/text_forms.h"
#include "crop/source.h"
#include "semantics/calendars.h"

namespace meridel {

namespace {

std::optional<Date> window_date(const std::optional<std::string>& text, const char* otherwise) {
    auto ymd = parse_date(text ? std::string_view(*text) : std::string_view(otherwise));
    if (!ymd) return std::nullopt;
    return Date(*ymd);
}

// trips.txt streamed from the source, with its id columns.
struct TripsRead {
    StreamedPass pass;
    size_t trip;
    std::optional<size_t> service, route;

    std::string_view field(std::optional<size_t> column) const {
        return column ? pass.field(*column) : std::string_view();
    }
};

std::variant<TripsRead, std::string> read_trips(const zip::File& source, const Limits& limits) {
    auto opened = StreamedPass::open(source, "trips.txt", limits);
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    StreamedPass& pass = std::get<StreamedPass>(opened);
    if (!pass.present()) return std::string("feed has no usable trips.txt");
    auto trip = column_of(pass.header(), "trip_id");
    if (!trip) return std::string("trips.txt has no trip_id column");
    auto service = column_of(pass.header(), "service_id"), route = column_of(pass.header(), "route_id");
    return TripsRead{std::move(pass), *trip, service, route};
}

// The request's route, trip and date filters.
bool wanted(const CropRequest& request, const std::optional<TextSet>& active, std::string_view trip,
            std::string_view route, std::string_view service) {
    if (request.routes && request.routes->find(route) == request.routes->end()) return false;
    if (request.exclude_trips && request.exclude_trips->find(trip) != request.exclude_trips->end()) return false;
    return !active || active->find(service) != active->end();
}

}  // namespace

std::optional<TextSet> ids(const Tables& tables, const char* file, const char* column) {
    auto it = tables.find(file);
    if (it == tables.end()) return std::nullopt;
    std::optional<size_t> col = it->second.column(column);
    if (!col) return std::nullopt;
    TextSet out;
    for (size_t r = 0; r < it->second.size(); ++r) {
        std::string_view v = it->second.field(r, *col);
        if (!v.empty() && out.find(v) == out.end()) out.emplace(v);
    }
    return out;
}

TextSet referenced(const Tables& tables, const char* file, const char* column) {
    std::optional<TextSet> found = ids(tables, file, column);
    return found ? std::move(*found) : TextSet();
}

std::variant<std::optional<TextSet>, std::string> active_services(const ScanResult& scan, const Limits& limits,
                                                                  const CropRequest& request) {
    if (!request.start_date && !request.end_date) return std::optional<TextSet>();
    std::optional<Date> start = window_date(request.start_date, "00010101");
    std::optional<Date> end = window_date(request.end_date, "99991231");
    if (!start || !end) return std::string("invalid crop date; expected YYYYMMDD");
    return std::optional<TextSet>(active_services_between(scan.tables, limits, *start, *end));
}

std::variant<TextSet, std::string> trips_touching(const zip::File& source, const Limits& limits,
                                                  const TextSet& inside, bool full_trips_only) {
    TextSet touching;
    // One pass over stop_times.txt; `visit` sees the trip and stop of each row.
    auto pass = [&](auto&& visit) -> std::optional<std::string> {
        auto opened = StreamedPass::open(source, "stop_times.txt", limits);
        if (auto* error = std::get_if<std::string>(&opened)) return *error;
        StreamedPass& rows = std::get<StreamedPass>(opened);
        if (!rows.present()) return std::nullopt;
        auto trip = column_of(rows.header(), "trip_id");
        auto stop = column_of(rows.header(), "stop_id");
        if (!trip || !stop) return std::nullopt;
        while (rows.next()) visit(rows.field(*trip), rows.field(*stop));
        return rows.finish();
    };
    if (auto error = pass([&](std::string_view trip, std::string_view stop) {
            if (!inside.empty() && inside.find(stop) != inside.end() && touching.find(trip) == touching.end())
                touching.emplace(trip);
        }))
        return *error;
    if (full_trips_only && !touching.empty()) {
        TextSet partial;
        if (auto error = pass([&](std::string_view trip, std::string_view stop) {
                if (inside.find(stop) == inside.end() && touching.find(trip) != touching.end() &&
                    partial.find(trip) == partial.end())
                    partial.emplace(trip);
            }))
            return *error;
        for (const std::string& trip : partial) touching.erase(trip);
    }
    return touching;
}

std::variant<HashedIds, std::string> candidate_trips(const zip::File& source, const Limits& limits,
                                                     const CropRequest& request, const std::optional<TextSet>& active,
                                                     const std::optional<TextSet>& route_ids) {
    auto opened = read_trips(source, limits);
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    TripsRead& trips = std::get<TripsRead>(opened);
    HashedIds candidates;
    while (trips.pass.next()) {
        std::string_view trip = trips.pass.field(trips.trip), route = trips.field(trips.route);
        if (!wanted(request, active, trip, route, trips.field(trips.service))) continue;
        if (trips.route && route_ids && !route.empty() && route_ids->find(route) == route_ids->end()) continue;
        candidates.insert(trip);
    }
    if (auto message = trips.pass.finish()) return *message;
    return candidates;
}

std::variant<Selection, std::string> select_trips(const zip::File& source, const Limits& limits,
                                                  const CropRequest& request, const std::optional<TextSet>& touching,
                                                  const std::optional<TextSet>& active,
                                                  const std::optional<TextSet>& route_ids) {
    auto opened = read_trips(source, limits);
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    TripsRead& trips = std::get<TripsRead>(opened);
    StreamedPass& pass = trips.pass;
    const auto& header = pass.header();

    Selection selection;
    selection.trips.header = header;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index;
    while (pass.next()) {
        ++selection.source_count;
        std::string_view trip = pass.field(trips.trip), route = trips.field(trips.route);
        if (!wanted(request, active, trip, route, trips.field(trips.service))) continue;
        if (touching && touching->find(trip) == touching->end()) continue;
        if (trips.route && route_ids && !route.empty() && route_ids->find(route) == route_ids->end()) {
            selection.dropped.count("trips.txt", "route_id", "foreign_key_violation", "routes.txt", route);
            continue;
        }
        if (auto seen = index.find(trip); seen != index.end()) {
            bool same = true;
            for (size_t i = 0; i < header.size() && same; ++i)
                same = pass.field(i) == selection.trips.field(seen->second, i);
            if (!same)
                return "trips.txt repeats trip_id " + quoted(trip) + "; an ambiguous feed cannot be cropped";
            selection.dropped.count("trips.txt", "trip_id", "duplicate_key", std::nullopt, trip);
            continue;
        }
        index.emplace(trip, selection.trips.size());
        StreamedTable& reader = pass.reader();
        std::string_view text = reader.row_text();
        selection.trips.add_row_copy(text, reader.row_ends(), reader.csv_row_number());
    }
    if (auto message = pass.finish()) return *message;
    keep_whitespace(pass.notices(), selection.notices);
    selection.trips.finish_building();
    for (auto& [trip, row] : index) selection.kept.insert(trip);
    return selection;
}

}  // namespace meridel
