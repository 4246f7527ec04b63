#include "crop/retention.h"

#include <map>
#include <vector>

#include "csv/text.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

struct Definition {
    const char* file;
    const char* id;
    std::vector<std::pair<const char*, const char*>> referenced_by;
};

const std::vector<Definition>& definitions() {
    static const std::vector<Definition> table = {
        {"areas.txt", "area_id",
         {{"stop_areas.txt", "area_id"}, {"fare_leg_rules.txt", "from_area_id"}, {"fare_leg_rules.txt", "to_area_id"}}},
        {"location_groups.txt", "location_group_id", {{"location_group_stops.txt", "location_group_id"}}},
        {"networks.txt", "network_id",
         {{"route_networks.txt", "network_id"},
          {"routes.txt", "network_id"},
          {"fare_leg_rules.txt", "network_id"},
          {"fare_leg_join_rules.txt", "from_network_id"},
          {"fare_leg_join_rules.txt", "to_network_id"}}},
    };
    return table;
}

bool contains(const TextSet& set, std::string_view value) { return set.find(value) != set.end(); }

// Keeps the rows for which `keep(row view)` holds.
template <class Keep>
void keep_rows(Table& table, Keep&& keep) {
    std::vector<char> flags(table.size());
    for (size_t r = 0; r < table.size(); ++r) flags[r] = keep(table.view(r));
    table.retain(flags);
}

// The row stays when its value is in the set.
void strict(Tables& tables, const char* file, const char* column, const TextSet& set) {
    Table* t = find_table(tables, file);
    std::optional<size_t> c = t ? t->column(column) : std::nullopt;
    if (c) keep_rows(*t, [&](const RowView& v) { return contains(set, v.field(*c)); });
}

// The row stays when its value is empty or in the set.
void lenient(Tables& tables, const char* file, const char* column, const TextSet& set) {
    Table* t = find_table(tables, file);
    std::optional<size_t> c = t ? t->column(column) : std::nullopt;
    if (c)
        keep_rows(*t, [&](const RowView& v) {
            std::string_view value = v.field(*c);
            return value.empty() || contains(set, value);
        });
}

// Each of two columns, where present and not empty, must name a member of its set.
void pair(Tables& tables, const char* file, const char* first, const TextSet& first_set, const char* second,
          const TextSet& second_set) {
    Table* t = find_table(tables, file);
    if (!t) return;
    std::optional<size_t> a = t->column(first), b = t->column(second);
    keep_rows(*t, [&](const RowView& v) {
        std::string_view x = a ? v.field(*a) : std::string_view(), y = b ? v.field(*b) : std::string_view();
        return (x.empty() || contains(first_set, x)) && (y.empty() || contains(second_set, y));
    });
}

void clip_to_window(Tables& tables, const CropRequest& request) {
    if (!request.start_date && !request.end_date) return;
    const std::string start = request.start_date.value_or("00010101");
    const std::string end = request.end_date.value_or("99991231");
    if (Table* t = find_table(tables, "calendar.txt")) {
        std::optional<size_t> s = t->column("start_date"), e = t->column("end_date");
        for (size_t r = 0; r < t->size(); ++r) {
            if (s && t->field(r, *s) < start) t->set(r, *s, start);
            if (e && t->field(r, *e) > end) t->set(r, *e, end);
        }
        if (s && e) keep_rows(*t, [&](const RowView& v) { return !(v.field(*s) > v.field(*e)); });
    }
    if (Table* t = find_table(tables, "calendar_dates.txt")) {
        std::optional<size_t> d = t->column("date");
        if (d)
            keep_rows(*t, [&](const RowView& v) {
                std::string_view date = csv::trim_white_space(v.field(*d));
                return !(date < std::string_view(start)) && !(date > std::string_view(end));
            });
    }
}

// The served stops with what keeps their stations whole: every parent up to
// the root, a kept station's entrances and generic nodes and a kept
// platform's boarding areas, which no stop time names but riders walk
// through (the pathways between kept stops stay with them).
TextSet whole_stations(Tables& tables, const TextSet& served) {
    TextSet kept = served;
    Table* stops = find_table(tables, "stops.txt");
    std::optional<size_t> id = stops ? stops->column("stop_id") : std::nullopt;
    std::optional<size_t> parent = stops ? stops->column("parent_station") : std::nullopt;
    if (!id || !parent) return kept;
    // Each round adds one level of parents; a cycle in a broken feed ends
    // the rounds once all of it is in.
    for (bool added = true; added;) {
        added = false;
        for (size_t r = 0; r < stops->size(); ++r) {
            RowView v = stops->view(r);
            std::string_view p = v.field(*parent);
            if (!p.empty() && contains(kept, v.field(*id)) && !contains(kept, p)) {
                kept.emplace(p);
                added = true;
            }
        }
    }
    std::optional<size_t> type = stops->column("location_type");
    if (!type) return kept;
    // Entrances (2) and nodes (3) hang off stations, boarding areas (4) off platforms.
    for (size_t r = 0; r < stops->size(); ++r) {
        RowView v = stops->view(r);
        std::string_view t = v.field(*type), p = v.field(*parent);
        if ((t == "2" || t == "3" || t == "4") && !p.empty() && contains(kept, p)) kept.emplace(v.field(*id));
    }
    return kept;
}

}  // namespace

DefinitionReferences named_definitions(const Tables& tables) {
    DefinitionReferences out;
    for (const Definition& d : definitions()) {
        TextSet& names = out[d.file];
        for (const auto& [file, column] : d.referenced_by)
            for (const std::string& id : referenced(tables, file, column)) names.insert(id);
    }
    return out;
}

void prune_definitions(Tables& tables, const DefinitionReferences& before, const DefinitionReferences& after) {
    static const TextSet none;
    for (const Definition& d : definitions()) {
        Table* t = find_table(tables, d.file);
        std::optional<size_t> c = t ? t->column(d.id) : std::nullopt;
        if (!c) continue;
        auto b = before.find(d.file), a = after.find(d.file);
        const TextSet& was = b == before.end() ? none : b->second;
        const TextSet& is = a == after.end() ? none : a->second;
        keep_rows(*t, [&](const RowView& v) {
            std::string_view id = v.field(*c);
            return !contains(was, id) || contains(is, id);
        });
    }
}

void retain_fares(Tables& tables, const TextSet& routes, const TextSet& zones, const TextSet& agencies) {
    TextSet dropped_fares;
    Table* attributes = find_table(tables, "fare_attributes.txt");
    const size_t no_column = SIZE_MAX;
    const size_t attribute_fare = attributes ? attributes->column("fare_id").value_or(no_column) : no_column;
    if (!agencies.empty() && attribute_fare != no_column) {
        std::optional<size_t> agency = attributes->column("agency_id");
        if (agency)
            for (size_t r = 0; r < attributes->size(); ++r) {
                std::string_view a = attributes->field(r, *agency);
                if (!a.empty() && !contains(agencies, a)) dropped_fares.emplace(attributes->field(r, attribute_fare));
            }
    }

    if (Table* rules = find_table(tables, "fare_rules.txt")) {
        std::optional<size_t> fare = rules->column("fare_id"), route = rules->column("route_id"),
                              origin = rules->column("origin_id"), destination = rules->column("destination_id"),
                              contains_id = rules->column("contains_id");
        struct Selectors {
            TextSet contains_all, contains_kept;
            bool has_route = false, route_ok = false, has_od = false, od_ok = false;
        };
        std::map<std::string, Selectors, std::less<>> selectors;
        auto value = [&](const RowView& v, const std::optional<size_t>& c) {
            return c ? v.field(*c) : std::string_view();
        };
        auto broken = [&](const RowView& v) {
            std::string_view r = value(v, route), o = value(v, origin), d = value(v, destination),
                             z = value(v, contains_id);
            return (!r.empty() && !contains(routes, r)) || (!o.empty() && !contains(zones, o)) ||
                   (!d.empty() && !contains(zones, d)) || (!z.empty() && !contains(zones, z));
        };
        for (size_t r = 0; r < rules->size(); ++r) {
            RowView v = rules->view(r);
            std::string_view key = value(v, fare);
            auto it = selectors.find(key);
            if (it == selectors.end()) it = selectors.emplace(std::string(key), Selectors()).first;
            Selectors& s = it->second;
            const bool bad = broken(v);
            if (!value(v, route).empty()) {
                s.has_route = true;
                s.route_ok |= !bad;
            }
            if (!value(v, origin).empty() || !value(v, destination).empty()) {
                s.has_od = true;
                s.od_ok |= !bad;
            }
            if (std::string_view z = value(v, contains_id); !z.empty()) {
                s.contains_all.emplace(z);
                if (!bad) s.contains_kept.emplace(z);
            }
        }
        for (const auto& [key, s] : selectors)
            if ((s.has_route && !s.route_ok) || (s.has_od && !s.od_ok) || s.contains_kept.size() < s.contains_all.size())
                dropped_fares.insert(key);
        keep_rows(*rules, [&](const RowView& v) { return !broken(v) && !contains(dropped_fares, value(v, fare)); });
    }

    if (!dropped_fares.empty() && attribute_fare != no_column)
        keep_rows(*attributes, [&](const RowView& v) { return !contains(dropped_fares, v.field(attribute_fare)); });
}

void retain(Tables& tables, const TextSet& kept_trips, const Served& served, const CropRequest& request,
            const DefinitionReferences& before) {
    strict(tables, "trips.txt", "trip_id", kept_trips);
    strict(tables, "stop_times.txt", "trip_id", kept_trips);
    strict(tables, "frequencies.txt", "trip_id", kept_trips);

    const TextSet kept_stops = whole_stations(tables, served.stops);
    strict(tables, "stops.txt", "stop_id", kept_stops);
    strict(tables, "stop_areas.txt", "stop_id", kept_stops);
    strict(tables, "location_group_stops.txt", "stop_id", kept_stops);

    const TextSet routes = referenced(tables, "trips.txt", "route_id");
    strict(tables, "routes.txt", "route_id", routes);
    const TextSet shapes = referenced(tables, "trips.txt", "shape_id");
    strict(tables, "shapes.txt", "shape_id", shapes);
    const TextSet services = referenced(tables, "trips.txt", "service_id");
    strict(tables, "calendar.txt", "service_id", services);
    strict(tables, "calendar_dates.txt", "service_id", services);
    clip_to_window(tables, request);

    pair(tables, "transfers.txt", "from_stop_id", kept_stops, "to_stop_id", kept_stops);
    pair(tables, "pathways.txt", "from_stop_id", kept_stops, "to_stop_id", kept_stops);
    lenient(tables, "transfers.txt", "from_route_id", routes);
    lenient(tables, "transfers.txt", "to_route_id", routes);
    lenient(tables, "transfers.txt", "from_trip_id", kept_trips);
    lenient(tables, "transfers.txt", "to_trip_id", kept_trips);
    pair(tables, "attributions.txt", "route_id", routes, "trip_id", kept_trips);
    strict(tables, "route_networks.txt", "route_id", routes);

    DefinitionReferences after = named_definitions(tables);
    for (const std::string& group : served.location_groups) after["location_groups.txt"].insert(group);
    prune_definitions(tables, before, after);

    const TextSet agencies = referenced(tables, "routes.txt", "agency_id");
    if (!agencies.empty()) {
        strict(tables, "agency.txt", "agency_id", agencies);
        lenient(tables, "attributions.txt", "agency_id", agencies);
    }
    const TextSet zones = referenced(tables, "stops.txt", "zone_id");
    retain_fares(tables, routes, zones, agencies);
}

}  // namespace meridel
