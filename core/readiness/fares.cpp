#include "readiness/fares.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "common/rounding.h"
#include "common/same_text.h"
#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"
#include "fields/value_syntax.h"
#include "semantics/grouping.h"

namespace meridel {

namespace {

using Numbers = std::unordered_map<std::string_view, uint32_t>;
using NumberSet = std::unordered_set<uint32_t>;

constexpr double kCoverageThreshold = 0.2;

bool usable_price(std::string_view text) {
    auto v = parse_decimal(text);
    return v && std::isfinite(*v) && *v >= 0.0;
}

bool usable_currency(std::string_view text) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return text.size() == 3 && std::all_of(text.begin(), text.end(), letter);
}

struct FareProduct {
    std::optional<uint32_t> agency;
    std::string_view fare_id;
    bool priceable = false;
    bool transfer_known = false;
};

struct ZoneRule {
    std::optional<uint32_t> origin, destination, route;
};

struct Grants {
    std::vector<ZoneRule> zone_rules;
    NumberSet routes;
    NumberSet contains;
    bool unrestricted() const { return zone_rules.empty() && routes.empty() && contains.empty(); }
};

uint64_t rows_of(const Table* table) { return table ? table->size() : 0; }

std::optional<uint32_t> find_number(const Numbers& numbers, std::string_view text) {
    auto it = numbers.find(text);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

// Whether a fare with these grants can apply to a route with these zones.
bool applies(const Grants* grants, std::optional<uint32_t> route, const NumberSet& zones) {
    if (!grants || grants->unrestricted()) return true;
    if (route && grants->routes.count(*route)) return true;
    for (const ZoneRule& rule : grants->zone_rules) {
        if (rule.route && rule.route != route) continue;
        if (rule.origin && !zones.count(*rule.origin)) continue;
        if (rule.destination && !zones.count(*rule.destination)) continue;
        return true;
    }
    for (uint32_t zone : grants->contains)
        if (zones.count(zone)) return true;
    return false;
}

}  // namespace

uint32_t intern(Numbers& numbers, std::string_view text) {
    auto [it, fresh] = numbers.try_emplace(text, static_cast<uint32_t>(numbers.size()));
    return it->second;
}

void FareReadiness::write(json::Writer& w) const {
    w.begin_object();
    w.key("transferPricing").string(transfer_pricing ? "present" : "absent");
    w.key("v1").begin_object();
    w.key("agencyAmbiguous").boolean(v1.agency_ambiguous);
    w.key("fares").uint(v1.fares);
    w.key("priceable").uint(v1.priceable);
    w.key("routeCompatibility").number_or_null(v1.route_compatibility);
    w.end_object();
    w.key("v2").begin_object();
    w.key("legRules").boolean(v2.leg_rules);
    w.key("present").boolean(v2.present);
    w.key("priceable").uint(v2.priceable);
    w.key("products").uint(v2.products);
    w.key("transferRules").boolean(v2.transfer_rules);
    w.end_object();
    w.key("verdict").string(verdict);
    w.end_object();
}

std::optional<FareReadiness> fare_readiness(ScanResult& result, uint64_t max_notices_per_file, TripRows* trip_rows,
                                            Notices* into) {
    TripRows own_rows;
    TripRows& by_trip = trip_rows ? *trip_rows : own_rows;
    for (const char* name : {"fare_attributes.txt", "fare_rules.txt", "fare_products.txt", "fare_leg_rules.txt",
                             "fare_transfer_rules.txt", "agency.txt", "routes.txt", "stops.txt", "trips.txt",
                             "stop_times.txt"})
        if (result.incomplete.count(name)) return std::nullopt;
    const Table* agency = find_table(result, "agency.txt");
    const Table* routes = find_table(result, "routes.txt");
    const Table* stops = find_table(result, "stops.txt");
    const Table* trips = find_table(result, "trips.txt");
    const Table* stop_times = find_table(result, "stop_times.txt");
    if (!agency || !routes || !stops || !trips || !stop_times) return std::nullopt;
    const Table* attributes = find_table(result, "fare_attributes.txt");
    const Table* rules = find_table(result, "fare_rules.txt");
    const Table* products = find_table(result, "fare_products.txt");
    const Table* leg_rules = find_table(result, "fare_leg_rules.txt");
    const Table* transfer_rules = find_table(result, "fare_transfer_rules.txt");

    FareReadiness out;
    Samplers samplers(max_notices_per_file);
    Sampler& sampler = samplers.file("fare_attributes.txt");
    Notices& notices = into ? *into : result.notices;
    Numbers agencies, zones, rule_routes;

    // 1. Agencies; the empty id counts as one agency of its own.
    std::unordered_set<std::string_view> agency_ids;
    {
        Column id(*agency, "agency_id");
        for (size_t r = 0; r < agency->size(); ++r) agency_ids.insert(id(r));
    }
    const size_t agency_count = agency_ids.size();
    std::optional<uint32_t> default_agency;
    if (agency_count == 1 && !agency_ids.begin()->empty()) default_agency = intern(agencies, *agency_ids.begin());

    // 2. Route agencies; a later row replaces an earlier one.
    std::unordered_map<std::string_view, std::optional<uint32_t>> route_agency;
    {
        Column id(*routes, "route_id"), agency_id(*routes, "agency_id");
        for (size_t r = 0; r < routes->size(); ++r) {
            if (id(r).empty()) continue;
            std::optional<uint32_t> a;
            if (!agency_id(r).empty()) a = intern(agencies, agency_id(r));
            route_agency[id(r)] = a;
        }
    }

    // 3. Fare attributes.
    std::vector<FareProduct> fares;
    if (attributes) {
        Column fare_id(*attributes, "fare_id"), price(*attributes, "price"), currency(*attributes, "currency_type"),
            agency_id(*attributes, "agency_id"), transfers(*attributes, "transfers"),
            duration(*attributes, "transfer_duration");
        fares.reserve(attributes->size());
        for (size_t r = 0; r < attributes->size(); ++r) {
            FareProduct fare;
            fare.fare_id = fare_id(r);
            fare.priceable = usable_price(price(r)) && usable_currency(currency(r));
            if (!fare.priceable) {
                sampler.push_lazy(notices, "fare_attribute_not_priceable", Severity::WARNING, [&] {
                    return Notice("fare_attribute_not_priceable", Severity::WARNING)
                        .with("fareId", clip(fare.fare_id))
                        .with("csvRowNumber", attributes->csv_row_number(r));
                });
            }
            if (!agency_id(r).empty()) {
                fare.agency = intern(agencies, agency_id(r));
            } else if (agency_count >= 2) {
                sampler.push_lazy(notices, "fare_without_agency_id", Severity::WARNING, [&] {
                    return Notice("fare_without_agency_id", Severity::WARNING)
                        .with("fareId", clip(fare.fare_id))
                        .with("csvRowNumber", attributes->csv_row_number(r));
                });
                out.v1.agency_ambiguous = true;
            }
            std::string_view t = transfers(r);
            fare.transfer_known = t == "0" || t == "1" || t == "2" || parse_uint64(duration(r)).has_value();
            fares.push_back(fare);
        }
    }
    out.v1.fares = fares.size();

    // 4. Fare rules.
    std::unordered_map<std::string_view, Grants> grants;
    if (rules) {
        Column fare_id(*rules, "fare_id"), contains(*rules, "contains_id"), origin(*rules, "origin_id"),
            destination(*rules, "destination_id"), route(*rules, "route_id");
        for (size_t r = 0; r < rules->size(); ++r) {
            if (fare_id(r).empty()) continue;
            Grants& g = grants[fare_id(r)];
            auto number = [&](Numbers& numbers, std::string_view text) -> std::optional<uint32_t> {
                if (text.empty()) return std::nullopt;
                return intern(numbers, text);
            };
            auto c = number(zones, contains(r));
            auto o = number(zones, origin(r));
            auto d = number(zones, destination(r));
            auto rt = number(rule_routes, route(r));
            if (c) g.contains.insert(*c);
            if (!o && !d) {
                // A route given together with a contains zone is not a route grant.
                if (!c && rt) g.routes.insert(*rt);
            } else {
                g.zone_rules.push_back({o, d, rt});
            }
        }
    }

    // 5. Stop zones, looked up once per stop time below: zone number + 1.
    ViewMap<uint32_t> stop_zone(stops->size());
    uint32_t empty_id_zone = 0;  // the stop with the empty id is a stop too
    bool any_zone = false;
    {
        Column id(*stops, "stop_id"), zone(*stops, "zone_id");
        for (size_t r = 0; r < stops->size(); ++r) {
            if (zone(r).empty()) continue;
            (id(r).empty() ? empty_id_zone : stop_zone[id(r)]) = intern(zones, zone(r)) + 1;
            any_zone = true;
        }
    }

    // 6. Trip routes: the route of each trip as a dense local number.
    struct TripGroup {
        uint32_t route;
        uint64_t rows = 0;
    };
    ViewMap<uint32_t> group_of_trip(trips->size());
    std::vector<TripGroup> groups;
    Numbers trip_routes;
    {
        Column id(*trips, "trip_id"), route(*trips, "route_id");
        for (size_t r = 0; r < trips->size(); ++r) {
            if (id(r).empty() || route(r).empty()) continue;
            size_t before = group_of_trip.size();
            uint32_t& group = group_of_trip[id(r)];
            if (group_of_trip.size() != before) {
                group = static_cast<uint32_t>(groups.size());
                groups.push_back({});
            }
            groups[group].route = intern(trip_routes, route(r));
        }
    }

    // 7, 8. Routes with a trip of two or more stop times, and the zones they stop in.
    Column st_stop(*stop_times, "stop_id");
    const RowGroups& rows_of_trip = by_trip.of(*stop_times);
    std::vector<TripGroup*> group_of_rows(rows_of_trip.size(), nullptr);
    for (size_t k = 0; k < rows_of_trip.size(); ++k)
        if (const uint32_t* group = group_of_trip.find(rows_of_trip.keys[k])) {
            group_of_rows[k] = &groups[*group];
            group_of_rows[k]->rows += rows_of_trip.count(k);
        }
    std::vector<bool> considered(trip_routes.size(), false);
    for (const TripGroup& g : groups)
        if (g.rows >= 2) considered[g.route] = true;
    std::vector<NumberSet> route_zones(trip_routes.size());
    if (any_zone) {
        for (size_t k = 0; k < rows_of_trip.size(); ++k) {
            const TripGroup* g = group_of_rows[k];
            if (!g || g->rows < 2) continue;
            uint32_t last = 0;  // consecutive stops mostly share a zone
            for (uint32_t i = 0, n = rows_of_trip.count(k); i < n; ++i) {
                std::string_view stop = st_stop(rows_of_trip.row(k, i));
                const uint32_t* found = stop.empty() ? &empty_id_zone : stop_zone.find(stop);
                if (!found || *found == 0 || *found == last) continue;
                last = *found;
                route_zones[g->route].insert(last - 1);
            }
        }
    }
    std::vector<std::pair<std::string_view, uint32_t>> considered_routes;
    for (const auto& [id, number] : trip_routes)
        if (considered[number]) considered_routes.emplace_back(id, number);
    std::sort(considered_routes.begin(), considered_routes.end());

    // 9. Candidate fares.
    struct Candidate {
        const FareProduct* fare;
        const Grants* grants;
        uint64_t cost;
    };
    std::vector<Candidate> candidates;
    for (const FareProduct& fare : fares) {
        if (!fare.priceable) continue;
        auto it = grants.find(fare.fare_id);
        const Grants* g = fare.fare_id.empty() || it == grants.end() ? nullptr : &it->second;
        uint64_t cost = 2 + (g ? g->zone_rules.size() + g->contains.size() : 0);
        candidates.push_back({&fare, g, cost});
        ++out.v1.priceable;
    }

    // 10. Route compatibility, within the work cap.
    {
        uint64_t compatible = 0, work = 0;
        bool capped = false;
        for (const auto& [route_id, number] : considered_routes) {
            std::optional<uint32_t> route_agency_number = default_agency;
            if (auto it = route_agency.find(route_id); it != route_agency.end() && it->second)
                route_agency_number = it->second;
            std::optional<uint32_t> rule_route = find_number(rule_routes, route_id);
            for (const Candidate& c : candidates) {
                if (__builtin_add_overflow(work, c.cost, &work)) work = std::numeric_limits<uint64_t>::max();
                if (work > kFareWorkCap) {
                    capped = true;
                    break;
                }
                if (c.fare->agency && c.fare->agency != route_agency_number) continue;
                if (applies(c.grants, rule_route, route_zones[number])) {
                    ++compatible;
                    break;
                }
            }
            if (capped) break;
        }
        if (!capped && !considered_routes.empty())
            out.v1.route_compatibility = static_cast<double>(compatible) / static_cast<double>(considered_routes.size());
    }

    // 11. Product model.
    out.v2.products = rows_of(products);
    if (products) {
        Column amount(*products, "amount"), currency(*products, "currency");
        for (size_t r = 0; r < products->size(); ++r)
            if (usable_price(amount(r)) && usable_currency(currency(r))) ++out.v2.priceable;
    }
    out.v2.leg_rules = rows_of(leg_rules) > 0;
    out.v2.transfer_rules = rows_of(transfer_rules) > 0;
    out.v2.present = out.v2.products > 0 || out.v2.leg_rules || out.v2.transfer_rules;

    // 12. Notices on the whole.
    if (out.v1.fares == 0 && out.v2.products == 0)
        sampler.push(notices, Notice("no_fare_information", Severity::INFO));
    if (out.v1.route_compatibility && *out.v1.route_compatibility < kCoverageThreshold && out.v1.fares > 0)
        sampler.push(notices, Notice("partial_fare_coverage", Severity::WARNING)
                                  .with("routeCompatibility", round_half_away(*out.v1.route_compatibility, 4))
                                  .with("threshold", kCoverageThreshold));
    std::move(samplers).finish(notices);

    // 14, 15. Verdicts.
    if (out.v1.agency_ambiguous) out.verdict = "blocked";
    else if (out.v1.priceable > 0) out.verdict = out.v1.route_compatibility == 1.0 ? "computable" : "partial";
    else out.verdict = "absent";
    out.transfer_pricing =
        std::any_of(fares.begin(), fares.end(), [](const FareProduct& f) { return f.priceable && f.transfer_known; });
    return out;
}

}  // namespace meridel
