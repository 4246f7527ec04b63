/*
 * Decides whether a fare engine could price trips from the feed. fare_readiness gives up when any
 * listed table was not read whole, or when agency, routes, stops, trips or stop_times is absent;
 * otherwise it hands the tables to FareModel. run calls its steps in a fixed order because each
 * step fills members that later steps read. Ids are interned into dense numbers, fare rules become
 * Grants, and stop zones and trip routes give each considered route a set of zones. Every
 * priceable fare is then tried against every considered route under a work cap, the product model
 * is only counted, and notices pass through per-file samplers before the verdict is set.
 */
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

using NumberSet = std::unordered_set<uint32_t>;

// A route compatibility below this share (one considered route in five) raises
// partial_fare_coverage, but only when at least one fare row exists.
constexpr double kCoverageThreshold = 0.2;

// A price must parse as a finite, non-negative decimal, so a negative, infinite or unparsable text
// makes the fare unpriceable.
bool usable_price(std::string_view text) {
    auto v = parse_decimal(text);
    return v && std::isfinite(*v) && *v >= 0.0;
}

// Only the shape of the code is checked: exactly three ASCII letters in either case, so "usd"
// passes and "US$" fails, with no check against any list of codes.
bool usable_currency(std::string_view text) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return text.size() == 3 && std::all_of(text.begin(), text.end(), letter);
}

// One fare_attributes row. transfer_known is set when transfers is "0", "1" or "2", or when
// transfer_duration parses as an unsigned number.
struct FareProduct {
    std::optional<uint32_t> agency;
    std::string_view fare_id;
    bool priceable = false;
    bool transfer_known = false;
};

// One fare_rules row that names an origin or a destination zone. A field left unset matches any
// route or zone.
struct ZoneRule {
    std::optional<uint32_t> origin, destination, route;
};

// Everything fare_rules grants to one fare_id. A fare whose rows add nothing here stays
// unrestricted and applies to every route.
struct Grants {
    std::vector<ZoneRule> zone_rules;
    NumberSet routes;
    NumberSet contains;
    bool unrestricted() const { return zone_rules.empty() && routes.empty() && contains.empty(); }
};

// A missing optional table counts as zero rows.
uint64_t rows_of(const Table* table) { return table ? table->size() : 0; }

// Looks a number up without interning it, so route ids from routes.txt never add numbers to
// rule_routes_.
std::optional<uint32_t> find_number(const IdNumbers& numbers, std::string_view text) {
    auto it = numbers.find(text);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

// Whether a fare with these grants can apply to a route with these zones.
bool applies(const Grants* grants, std::optional<uint32_t> route, const NumberSet& zones) {
    // A null grants pointer means the fare has no rules at all, so it fits anywhere.
    if (!grants || grants->unrestricted()) return true;
    // A route that fare_rules never names has no rule number, so it can never match a route grant.
    if (route && grants->routes.count(*route)) return true;
    // A zone rule matches when each field it sets fits: its route equals this route, and its
    // origin and destination are among the route's zones. The order of stops is not checked, so a
    // rule {origin 3, destination 5} applies to a route with zones {3, 5, 7}.
    for (const ZoneRule& rule : grants->zone_rules) {
        if (rule.route && rule.route != route) continue;
        if (rule.origin && !zones.count(*rule.origin)) continue;
        if (rule.destination && !zones.count(*rule.destination)) continue;
        return true;
    }
    // A single contains zone shared with the route is enough on its own.
    for (uint32_t zone : grants->contains)
        if (zones.count(zone)) return true;
    return false;
}

}  // namespace

// try_emplace inserts only a new text, numbering it with the current size, so numbers stay dense
// from 0 and a repeated text keeps its first number. The map holds views, so each text must
// outlive the map.
uint32_t intern(IdNumbers& numbers, std::string_view text) {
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

namespace {

// The tables fare readiness reads; the first five must be there.
struct FareTables {
    // These first five pointers are never null once a model is built. The five fare tables after
    // them are null when the feed lacks that file.
    const Table* agency;
    const Table* routes;
    const Table* stops;
    const Table* trips;
    const Table* stop_times;
    const Table* attributes;
    const Table* rules;
    const Table* products;
    const Table* leg_rules;
    const Table* transfer_rules;
};

// Whether the fares can be priced, step by step: who sells what (agencies,
// fares and their rules), where the trips go (zones of the routes), which
// fare fits which route, then the product model and the verdicts.
class FareModel {
public:
    // sampler_ is the fare_attributes.txt sampler, and it carries every notice of this model,
    // including the whole-feed ones. The model keeps references, so the tables, trip rows and
    // samplers must outlive it.
    FareModel(const FareTables& t, TripRows& by_trip, Samplers& samplers, Notices& notices)
        : t_(t), by_trip_(by_trip), samplers_(samplers), sampler_(samplers.file("fare_attributes.txt")),
          notices_(notices), stop_zone_(t.stops->size()), group_of_trip_(t.trips->size()) {}

    // agencies must run before fare_attributes, which reads agency_count_. fare_rules and
    // stop_zones share zone_numbers_. trip_routes, route_zones, candidates and route_compatibility
    // each build on the one before, and verdicts reads the final ratio.
    FareReadiness run() {
        agencies();
        route_agencies();
        fare_attributes();
        fare_rules();
        stop_zones();
        trip_routes();
        route_zones();
        candidates();
        route_compatibility();
        product_model();
        whole_feed_notices();
        verdicts();
        return out_;
    }

private:
    // The route number of one trip and the count of its stop-time rows.
    struct TripGroup {
        uint32_t route;
        uint64_t rows = 0;
    };
    // A priceable fare, its Grants (null when it has no rules), and the work units that one try
    // costs.
    struct Candidate {
        const FareProduct* fare;
        const Grants* grants;
        uint64_t cost;
    };

    // Agencies; the empty id counts as one agency of its own.
    void agencies() {
        std::unordered_set<std::string_view, TextHash, std::equal_to<>> ids;
        Column id(*t_.agency, "agency_id");
        for (size_t r = 0; r < t_.agency->size(); ++r) ids.insert(id(r));
        agency_count_ = ids.size();
        // Only a feed with exactly one distinct agency_id, and a non-empty one, gets a default
        // agency for routes that name none.
        if (agency_count_ == 1 && !ids.begin()->empty()) default_agency_ = intern(agency_numbers_, *ids.begin());
    }

    // Route agencies; a later row replaces an earlier one.
    void route_agencies() {
        Column id(*t_.routes, "route_id"), agency_id(*t_.routes, "agency_id");
        for (size_t r = 0; r < t_.routes->size(); ++r) {
            if (id(r).empty()) continue;
            std::optional<uint32_t> a;
            // An empty agency_id stores nullopt, which route_compatibility then replaces with
            // default_agency_.
            if (!agency_id(r).empty()) a = intern(agency_numbers_, agency_id(r));
            route_agency_[id(r)] = a;
        }
    }

    void fare_attributes() {
        if (const Table* attributes = t_.attributes) {
            Column fare_id(*attributes, "fare_id"), price(*attributes, "price"),
                currency(*attributes, "currency_type"), agency_id(*attributes, "agency_id"),
                transfers(*attributes, "transfers"), duration(*attributes, "transfer_duration");
            // Reserved once and never appended to after this step, so the pointers that
            // candidates_ keeps into fares_ stay valid.
            fares_.reserve(attributes->size());
            for (size_t r = 0; r < attributes->size(); ++r) {
                FareProduct fare;
                fare.fare_id = fare_id(r);
                fare.priceable = usable_price(price(r)) && usable_currency(currency(r));
                if (!fare.priceable) {
                    sampler_.push_lazy(notices_, "fare_attribute_not_priceable", Severity::WARNING, [&] {
                        return Notice("fare_attribute_not_priceable", Severity::WARNING)
                            .with("fareId", clip(fare.fare_id))
                            .with("csvRowNumber", attributes->csv_row_number(r));
                    });
                }
                if (!agency_id(r).empty()) {
                    fare.agency = intern(agency_numbers_, agency_id(r));
                } else if (agency_count_ >= 2) {
                    sampler_.push_lazy(notices_, "fare_without_agency_id", Severity::WARNING, [&] {
                        return Notice("fare_without_agency_id", Severity::WARNING)
                            .with("fareId", clip(fare.fare_id))
                            .with("csvRowNumber", attributes->csv_row_number(r));
                    });
                    out_.v1.agency_ambiguous = true;
                }
                // An empty transfers field with no parseable duration leaves transfer_known false.
                std::string_view transfer = transfers(r);
                fare.transfer_known = transfer == "0" || transfer == "1" || transfer == "2" ||
                                      parse_uint64(duration(r)).has_value();
                fares_.push_back(fare);
            }
        }
        // Every row counts here, priceable or not; without the table the count stays 0.
        out_.v1.fares = fares_.size();
    }

    void fare_rules() {
        const Table* rules = t_.rules;
        if (!rules) return;
        Column fare_id(*rules, "fare_id"), contains(*rules, "contains_id"), origin(*rules, "origin_id"),
            destination(*rules, "destination_id"), route(*rules, "route_id");
        // Empty fields become nullopt. Zones share zone_numbers_ with stops.txt, so the same zone
        // text gets the same number in both, while rule routes get their own numbering.
        auto number = [&](IdNumbers& numbers, std::string_view text) -> std::optional<uint32_t> {
            if (text.empty()) return std::nullopt;
            return intern(numbers, text);
        };
        for (size_t r = 0; r < rules->size(); ++r) {
            if (fare_id(r).empty()) continue;
            // Grants are keyed by the fare_id text, so several rows of one fare merge into one
            // Grants.
            Grants& g = grants_[fare_id(r)];
            auto c = number(zone_numbers_, contains(r));
            auto o = number(zone_numbers_, origin(r));
            auto d = number(zone_numbers_, destination(r));
            auto rt = number(rule_routes_, route(r));
            if (c) g.contains.insert(*c);
            // A row with neither origin nor destination gives at most a route grant. For example,
            // {route R1, contains Z} adds only Z. A row with either zone becomes a zone rule that
            // keeps its route.
            if (!o && !d) {
                // A route given together with a contains zone is not a route grant.
                if (!c && rt) g.routes.insert(*rt);
            } else {
                g.zone_rules.push_back({o, d, rt});
            }
        }
    }

    // Stop zones, looked up once per stop time below: zone number + 1.
    void stop_zones() {
        Column id(*t_.stops, "stop_id"), zone(*t_.stops, "zone_id");
        for (size_t r = 0; r < t_.stops->size(); ++r) {
            if (zone(r).empty()) continue;
            (id(r).empty() ? empty_id_zone_ : stop_zone_[id(r)]) = intern(zone_numbers_, zone(r)) + 1;
            any_zone_ = true;
        }
    }

    // Trip routes: the route of each trip as a dense local number.
    void trip_routes() {
        Column id(*t_.trips, "trip_id"), route(*t_.trips, "route_id");
        for (size_t r = 0; r < t_.trips->size(); ++r) {
            if (id(r).empty() || route(r).empty()) continue;
            // operator[] adds an entry only for a new trip_id, which the size comparison detects;
            // the new trip then gets the next group index. A repeated trip_id keeps its group, but
            // the later row overwrites its route.
            size_t before = group_of_trip_.size();
            uint32_t& group = group_of_trip_[id(r)];
            if (group_of_trip_.size() != before) {
                group = static_cast<uint32_t>(groups_.size());
                groups_.push_back({});
            }
            groups_[group].route = intern(trip_routes_, route(r));
        }
    }

    // Routes with a trip of two or more stop times, and the zones they stop in.
    void route_zones() {
        Column st_stop(*t_.stop_times, "stop_id");
        // Each stop-time group whose trip appears in trips.txt is linked to that TripGroup, and
        // its row count is added to the trip.
        const RowGroups& rows_of_trip = by_trip_.of(*t_.stop_times);
        std::vector<TripGroup*> group_of_rows(rows_of_trip.size(), nullptr);
        for (size_t k = 0; k < rows_of_trip.size(); ++k)
            if (const uint32_t* group = group_of_trip_.find(rows_of_trip.keys[k])) {
                group_of_rows[k] = &groups_[*group];
                group_of_rows[k]->rows += rows_of_trip.count(k);
            }
        std::vector<bool> considered(trip_routes_.size(), false);
        // A route is considered only when some trip of it has two or more stop times.
        for (const TripGroup& g : groups_)
            if (g.rows >= 2) considered[g.route] = true;
        route_zones_.assign(trip_routes_.size(), NumberSet());
        // With no zoned stop anywhere, every zone set stays empty, so only rules that need no zone
        // can match.
        if (any_zone_) {
            for (size_t k = 0; k < rows_of_trip.size(); ++k) {
                const TripGroup* g = group_of_rows[k];
                if (!g || g->rows < 2) continue;
                uint32_t last = 0;  // consecutive stops mostly share a zone
                for (uint32_t i = 0, n = rows_of_trip.count(k); i < n; ++i) {
                    std::string_view stop = st_stop(rows_of_trip.row(k, i));
                    const uint32_t* found = stop.empty() ? &empty_id_zone_ : stop_zone_.find(stop);
                    // Stops unknown to stops.txt, or stored with 0 (no zone), add nothing.
                    // Starting last at 0 makes the first zoned stop always count.
                    if (!found || *found == 0 || *found == last) continue;
                    last = *found;
                    // Subtracting 1 undoes the offset that stop_zones added.
                    route_zones_[g->route].insert(last - 1);
                }
            }
        }
        for (const auto& [id, number] : trip_routes_)
            if (considered[number]) considered_routes_.emplace_back(id, number);
        // Sorting by route_id text fixes the order of routes, so the work cap always stops at the
        // same route.
        std::sort(considered_routes_.begin(), considered_routes_.end());
    }

    // The priceable fares, each with its rules and the work of trying it.
    void candidates() {
        for (const FareProduct& fare : fares_) {
            if (!fare.priceable) continue;
            auto it = grants_.find(fare.fare_id);
            // An empty fare_id never gets grants, so such a fare is treated as unrestricted.
            const Grants* g = fare.fare_id.empty() || it == grants_.end() ? nullptr : &it->second;
            // A fare with 3 zone rules and 1 contains zone costs 2 + 3 + 1 = 6 per route tried. A
            // fare with no rules costs 2, and route grants add nothing to the cost.
            uint64_t cost = 2 + (g ? g->zone_rules.size() + g->contains.size() : 0);
            candidates_.push_back({&fare, g, cost});
            ++out_.v1.priceable;
        }
    }

    // The share of considered routes some fare applies to, within the work cap.
    void route_compatibility() {
        // For each route, fares are tried in file order until one applies. Work adds up across all
        // routes.
        uint64_t compatible = 0, work = 0;
        bool capped = false;
        for (const auto& [route_id, number] : considered_routes_) {
            // A route without its own agency falls back to the feed's single agency, when there is
            // one.
            std::optional<uint32_t> route_agency_number = default_agency_;
            if (auto it = route_agency_.find(route_id); it != route_agency_.end() && it->second)
                route_agency_number = it->second;
            std::optional<uint32_t> rule_route = find_number(rule_routes_, route_id);
            for (const Candidate& c : candidates_) {
                // Work saturates at the maximum instead of wrapping, and it is charged before the
                // check, so the fare that crosses the cap is never tried.
                if (__builtin_add_overflow(work, c.cost, &work)) work = std::numeric_limits<uint64_t>::max();
                if (work > kFareWorkCap) {
                    capped = true;
                    break;
                }
                // A fare with an agency fits only routes of that agency; a fare without one fits
                // every agency.
                if (c.fare->agency && c.fare->agency != route_agency_number) continue;
                if (applies(c.grants, rule_route, route_zones_[number])) {
                    ++compatible;
                    break;
                }
            }
            if (capped) break;
        }
        // Once the cap is hit, the ratio stays unset rather than holding a partial count. For
        // example, 3 compatible routes out of 4 considered gives 0.75, and no considered routes
        // also leaves it unset.
        if (!capped && !considered_routes_.empty())
            out_.v1.route_compatibility =
                static_cast<double>(compatible) / static_cast<double>(considered_routes_.size());
    }

    void product_model() {
        // All fare_products rows count as products, but priceable ones must pass the same price
        // and currency checks as v1 fares. present holds when any of the three v2 tables has rows.
        out_.v2.products = rows_of(t_.products);
        if (const Table* products = t_.products) {
            Column amount(*products, "amount"), currency(*products, "currency");
            for (size_t r = 0; r < products->size(); ++r)
                if (usable_price(amount(r)) && usable_currency(currency(r))) ++out_.v2.priceable;
        }
        out_.v2.leg_rules = rows_of(t_.leg_rules) > 0;
        out_.v2.transfer_rules = rows_of(t_.transfer_rules) > 0;
        out_.v2.present = out_.v2.products > 0 || out_.v2.leg_rules || out_.v2.transfer_rules;
    }

    void whole_feed_notices() {
        // Leg or transfer rules alone do not prevent no_fare_information; only fare rows or
        // product rows do.
        if (out_.v1.fares == 0 && out_.v2.products == 0)
            sampler_.push(notices_, Notice("no_fare_information", Severity::INFO));
        // The ratio in the notice is rounded to 4 decimals, so 0.123456 appears as 0.1235.
        if (out_.v1.route_compatibility && *out_.v1.route_compatibility < kCoverageThreshold && out_.v1.fares > 0)
            sampler_.push(notices_, Notice("partial_fare_coverage", Severity::WARNING)
                                        .with("routeCompatibility", round_half_away(*out_.v1.route_compatibility, 4))
                                        .with("threshold", kCoverageThreshold));
        // The samplers are finished here, after the last notice, so verdicts must not push any.
        std::move(samplers_).finish(notices_);
    }

    void verdicts() {
        // Ambiguity outranks everything else. "computable" needs a ratio of exactly 1.0, so an
        // unset ratio gives "partial" even when priceable fares exist.
        if (out_.v1.agency_ambiguous) out_.verdict = "blocked";
        else if (out_.v1.priceable > 0) out_.verdict = out_.v1.route_compatibility == 1.0 ? "computable" : "partial";
        else out_.verdict = "absent";
        out_.transfer_pricing = std::any_of(fares_.begin(), fares_.end(),
                                            [](const FareProduct& f) { return f.priceable && f.transfer_known; });
    }

    const FareTables& t_;
    TripRows& by_trip_;
    Samplers& samplers_;
    Sampler& sampler_;
    Notices& notices_;
    FareReadiness out_;

    // Rule route numbers and trip route numbers are separate numberings, linked only through the
    // route_id text.
    IdNumbers agency_numbers_, zone_numbers_, rule_routes_, trip_routes_;
    size_t agency_count_ = 0;
    std::optional<uint32_t> default_agency_;
    std::unordered_map<std::string_view, std::optional<uint32_t>, TextHash, std::equal_to<>> route_agency_;
    std::vector<FareProduct> fares_;
    std::unordered_map<std::string_view, Grants, TextHash, std::equal_to<>> grants_;
    // Maps each stop_id to its zone number + 1; a stop without a zone gets no stored value.
    ViewMap<uint32_t> stop_zone_;
    uint32_t empty_id_zone_ = 0;  // the stop with the empty id is a stop too
    bool any_zone_ = false;
    ViewMap<uint32_t> group_of_trip_;
    std::vector<TripGroup> groups_;
    std::vector<NumberSet> route_zones_;
    std::vector<std::pair<std::string_view, uint32_t>> considered_routes_;
    std::vector<Candidate> candidates_;
};

}  // namespace

std::optional<FareReadiness> fare_readiness(ScanResult& result, uint64_t max_notices_per_file, TripRows& trip_rows,
                                            Notices& into) {
    // Any incomplete table among these, optional fare files included, yields no result.
    for (const char* name : {"fare_attributes.txt", "fare_rules.txt", "fare_products.txt", "fare_leg_rules.txt",
                             "fare_transfer_rules.txt", "agency.txt", "routes.txt", "stops.txt", "trips.txt",
                             "stop_times.txt"})
        if (result.incomplete.count(name)) return std::nullopt;
    const FareTables tables{find_table(result, "agency.txt"),          find_table(result, "routes.txt"),
                            find_table(result, "stops.txt"),           find_table(result, "trips.txt"),
                            find_table(result, "stop_times.txt"),      find_table(result, "fare_attributes.txt"),
                            find_table(result, "fare_rules.txt"),      find_table(result, "fare_products.txt"),
                            find_table(result, "fare_leg_rules.txt"), find_table(result, "fare_transfer_rules.txt")};
    if (!tables.agency || !tables.routes || !tables.stops || !tables.trips || !tables.stop_times) return std::nullopt;
    Samplers samplers(max_notices_per_file);
    // The model holds references to the local tables and samplers, so run must finish before this
    // function returns.
    return FareModel(tables, trip_rows, samplers, into).run();
}

}  // namespace meridel
