// What a feed says about itself and what consumers expect to find filled:
// contacts, dates and version, languages, timepoints, bikes on ferries, and
// route names riders can tell apart.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text_sets.h"
#include "extended/families.h"
#include "extended/text_compare.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

constexpr Severity W = Severity::WARNING;

constexpr CodeInfo kCodes[] = {
    {"missing_feed_contact_email_and_url", W, "feed_info.txt gives neither feed_contact_email nor feed_contact_url."},
    {"missing_recommended_field", W,
     "feed_info.txt leaves feed_start_date, feed_end_date or feed_version empty, or, in a feed of one agency, "
     "agency.txt, routes.txt or fare_attributes.txt leaves agency_id empty; one notice per file and field, counted."},
    {"feed_info_lang_and_agency_lang_mismatch", W,
     "An agency's language differs from feed_lang, or feed_lang is 'mul' while the agencies share one language."},
    {"inconsistent_agency_lang", W, "The agencies of the feed do not share one language."},
    {"missing_timepoint_value", W, "stop_times.txt has a timepoint column but rows leave it empty; one notice, counted."},
    {"missing_bike_allowance", W, "A ferry trip does not say whether bikes are allowed (bikes_allowed empty or 0)."},
    {"duplicate_route_name", W,
     "Two routes of one agency and route_type have the same route_short_name and route_long_name."},
};
// The timepoints are judged row by row, so a stop_times.txt cut short leaves
// the others to run.
constexpr const char* kNeeds[] = {"agency.txt", "routes.txt", "trips.txt", "feed_info.txt"};

void feed_info_fields(const FeedModel& feed, FamilyOutput& out) {
    const char* file = "feed_info.txt";
    const Table* info = find_table(feed.result, file);
    if (!info) return;
    Column email(*info, "feed_contact_email"), url(*info, "feed_contact_url");
    constexpr const char* kRecommended[] = {"feed_start_date", "feed_end_date", "feed_version"};
    const Column recommended[] = {{*info, kRecommended[0]}, {*info, kRecommended[1]}, {*info, kRecommended[2]}};
    for (size_t r = 0; r < info->size(); ++r) {
        if (email(r).empty() && url(r).empty())
            out.push_lazy(file, "missing_feed_contact_email_and_url", W, [&] {
                return Notice("missing_feed_contact_email_and_url", W).with("csvRowNumber", info->csv_row_number(r));
            });
        for (size_t f = 0; f < std::size(kRecommended); ++f) {
            const char* field = kRecommended[f];
            if (!recommended[f](r).empty()) continue;
            out.tally(file, field, "missing_recommended_field", [&] {
                return Notice("missing_recommended_field", W)
                    .with("csvRowNumber", info->csv_row_number(r))
                    .with("fieldName", field);
            });
        }
    }
}

// With several agencies an empty agency_id is the scan's error; with one,
// the agency, its routes and its fares are still known, but consumers
// merging feeds need the id.
void agency_ids(const FeedModel& feed, FamilyOutput& out) {
    const Table* agencies = find_table(feed.result, "agency.txt");
    if (!agencies || agencies->size() != 1 || !out.wants("missing_recommended_field")) return;
    for (const char* file : {"agency.txt", "routes.txt", "fare_attributes.txt"}) {
        const Table* table = find_table(feed.result, file);
        if (!table) continue;
        Column agency(*table, "agency_id");
        for (size_t r = 0; r < table->size(); ++r) {
            if (!agency(r).empty()) continue;
            out.tally(file, "agency_id", "missing_recommended_field", [&] {
                return Notice("missing_recommended_field", W)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("fieldName", "agency_id");
            });
        }
    }
}

// Tags of one language: equal but for case, or one a regional form of the
// other ("en" and "en-US").
bool same_language(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (!equal_ignoring_case(a, b.substr(0, a.size()))) return false;
    return a.size() == b.size() || b[a.size()] == '-';
}

void languages(const FeedModel& feed, FamilyOutput& out) {
    const char* file = "agency.txt";
    const Table* agencies = find_table(feed.result, file);
    if (!agencies) return;
    Column lang(*agencies, "agency_lang"), id(*agencies, "agency_id"), name(*agencies, "agency_name");

    // Each differing agency is reported against the first that gives a language.
    std::optional<size_t> first;
    bool several = false;
    for (size_t r = 0; r < agencies->size(); ++r) {
        const std::string_view actual = lang(r);
        if (actual.empty()) continue;
        if (!first) {
            first = r;
            continue;
        }
        if (same_language(actual, lang(*first))) continue;
        several = true;
        out.push_lazy(file, "inconsistent_agency_lang", W, [&] {
            return Notice("inconsistent_agency_lang", W)
                .with("csvRowNumber", agencies->csv_row_number(r))
                .with("expected", clip(lang(*first)))
                .with("actual", clip(actual));
        });
    }

    const Table* info = find_table(feed.result, "feed_info.txt");
    if (!first || !info || info->empty()) return;
    const std::string_view feed_lang = Column(*info, "feed_lang")(0);
    if (feed_lang.empty()) return;
    auto mismatch = [&](size_t r) {
        out.push_lazy(file, "feed_info_lang_and_agency_lang_mismatch", W, [&] {
            return Notice("feed_info_lang_and_agency_lang_mismatch", W)
                .with("csvRowNumber", agencies->csv_row_number(r))
                .with("agencyId", clip(id(r)))
                .with("agencyName", clip(name(r)))
                .with("agencyLang", clip(lang(r)))
                .with("feedLang", clip(feed_lang));
        });
    };
    // 'mul' is for feeds written in several languages.
    if (equal_ignoring_case(feed_lang, "mul")) {
        if (!several) mismatch(*first);
        return;
    }
    for (size_t r = 0; r < agencies->size(); ++r)
        if (!lang(r).empty() && !same_language(lang(r), feed_lang)) mismatch(r);
}

void timepoints(const FeedModel& feed, FamilyOutput& out) {
    const char* file = "stop_times.txt";
    const Table* stop_times = find_table(feed.result, file);
    if (!stop_times || !out.wants("missing_timepoint_value")) return;
    const auto timepoint = stop_times->column("timepoint");
    if (!timepoint) return;
    Column trip(*stop_times, "trip_id"), sequence(*stop_times, "stop_sequence");
    for (size_t r = 0; r < stop_times->size(); ++r) {
        if (!stop_times->field(r, *timepoint).empty()) continue;
        out.tally(file, "missing_timepoint_value", [&] {
            return Notice("missing_timepoint_value", W)
                .with("csvRowNumber", stop_times->csv_row_number(r))
                .with("tripId", clip(trip(r)))
                .with("stopSequence", clip(sequence(r)));
        });
    }
}

// Ferries: the basic type and the extended ferry services.
bool is_ferry(std::string_view route_type) {
    const auto type = parse_int64(route_type);
    return type && (*type == 4 || (*type >= 1200 && *type <= 1299));
}

void bike_allowance(const FeedModel& feed, FamilyOutput& out) {
    const Table* routes = find_table(feed.result, "routes.txt");
    const Table* trips = find_table(feed.result, "trips.txt");
    if (!routes || !trips || !out.wants("missing_bike_allowance")) return;
    KeySet ferries;
    Column route_id(*routes, "route_id"), type(*routes, "route_type");
    for (size_t r = 0; r < routes->size(); ++r)
        if (is_ferry(type(r))) ferries.insert(route_id(r));
    if (ferries.size() == 0) return;
    Column trip(*trips, "trip_id"), route(*trips, "route_id"), bikes(*trips, "bikes_allowed");
    for (size_t r = 0; r < trips->size(); ++r) {
        // 0 says no more than an empty value: nothing is known.
        const std::string_view allowed = bikes(r);
        if ((!allowed.empty() && allowed != "0") || !ferries.contains(route(r))) continue;
        out.push_lazy("trips.txt", "missing_bike_allowance", W, [&] {
            return Notice("missing_bike_allowance", W)
                .with("csvRowNumber", trips->csv_row_number(r))
                .with("tripId", clip(trip(r)))
                .with("routeId", clip(route(r)));
        });
    }
}

void duplicate_route_names(const FeedModel& feed, FamilyOutput& out) {
    const char* file = "routes.txt";
    const Table* routes = find_table(feed.result, file);
    if (!routes || !out.wants("duplicate_route_name")) return;
    const Table* agencies = find_table(feed.result, "agency.txt");
    // With one agency, a route that leaves agency_id empty is still its route.
    const bool one_agency = !agencies || agencies->size() <= 1;
    Column id(*routes, "route_id"), agency(*routes, "agency_id"), type(*routes, "route_type"),
        short_name(*routes, "route_short_name"), long_name(*routes, "route_long_name");
    struct Key {
        std::string_view agency, short_name, long_name;
        int64_t type;
        uint32_t row;
        auto tie() const { return std::tie(agency, type, short_name, long_name); }
    };
    std::vector<Key> keys;
    keys.reserve(routes->size());
    for (size_t r = 0; r < routes->size(); ++r) {
        // Routes without names are the scan's finding.
        if (short_name(r).empty() && long_name(r).empty()) continue;
        const auto t = parse_int64(type(r));
        if (!t) continue;
        keys.push_back({one_agency ? std::string_view() : agency(r), short_name(r), long_name(r), *t,
                        static_cast<uint32_t>(r)});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.tie() < b.tie(); });
    // Each later route against the first of its name, in file order.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t i = 1, first = 0; i < keys.size(); ++i) {
        if (keys[i].tie() != keys[first].tie()) first = i;
        else pairs.emplace_back(keys[i].row, keys[first].row);
    }
    std::sort(pairs.begin(), pairs.end());
    for (const auto& pair : pairs) {
        const uint32_t later = pair.first, earlier = pair.second;
        out.push_lazy(file, "duplicate_route_name", W, [&] {
            return Notice("duplicate_route_name", W)
                .with("csvRowNumber1", routes->csv_row_number(earlier))
                .with("routeId1", clip(id(earlier)))
                .with("csvRowNumber2", routes->csv_row_number(later))
                .with("routeId2", clip(id(later)))
                .with("routeShortName", clip(short_name(later)))
                .with("routeLongName", clip(long_name(later)))
                .with("routeType", clip(type(later)))
                .with("agencyId", clip(agency(later)));
        });
    }
}

void run(const FeedModel& feed, FamilyOutput& out) {
    feed_info_fields(feed, out);
    agency_ids(feed, out);
    languages(feed, out);
    timepoints(feed, out);
    bike_allowance(feed, out);
    duplicate_route_names(feed, out);
}

}  // namespace

const Family& metadata_family() {
    static const Family family{"metadata", "What the feed says about itself and the fields consumers expect filled.",
                               kCodes, kNeeds, run};
    return family;
}

}  // namespace meridel
