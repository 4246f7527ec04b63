/*
 * Finds what the repair's drops broke. broken_references reruns the reference rules with an
 * effectively unlimited sampler cap. trips_with_untimed_ends scans stop_times twice: first it
 * records, per trip, the lowest and highest stop_sequence and whether each is timed, then it
 * collects, in row order, the trips with an untimed end.
 */
#include "repair/consequences.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "common/text_sets.h"
#include "rules/references.h"
#include "notice/sampler.h"
#include "fields/value_syntax.h"

namespace meridel {

Notices broken_references(const ScanResult& scan) {
    Notices found;
    // The largest uint64 cap keeps every reference notice rather than a sample; finish then moves
    // them into `found`.
    Samplers samplers(std::numeric_limits<uint64_t>::max());
    reference_rules(scan, samplers, found);
    std::move(samplers).finish(found);
    return found;
}

TextSet trips_with_untimed_ends(const ScanResult& scan) {
    TextSet untimed;
    auto it = scan.tables.find("stop_times.txt");
    if (it == scan.tables.end()) return untimed;
    const Table& t = it->second;
    std::optional<size_t> trip = t.column("trip_id"), sequence = t.column("stop_sequence");
    std::optional<size_t> arrival = t.column("arrival_time"), departure = t.column("departure_time");
    if (!trip || !sequence) return untimed;
    struct Ends {
        int64_t first = std::numeric_limits<int64_t>::max(), last = std::numeric_limits<int64_t>::min();
        bool first_timed = false, last_timed = false;
    };
    ViewMap<Ends> ends(t.size() / 8);
    for (size_t r = 0; r < t.size(); ++r) {
        RowView v = t.view(r);
        std::string_view id = v.field(*trip);
        std::optional<int64_t> at = parse_int64_general(v.field(*sequence));
        // Rows with no trip id, or with a stop_sequence that does not parse, take no part in
        // either end.
        if (id.empty() || !at) continue;
        const bool timed = (arrival && !v.field(*arrival).empty()) || (departure && !v.field(*departure).empty());
        Ends& e = ends[id];
        // Strict comparisons keep the first row seen on a tie; a trip with a single row has that
        // row as both ends.
        if (*at < e.first) e.first = *at, e.first_timed = timed;
        if (*at > e.last) e.last = *at, e.last_timed = timed;
    }
    std::string_view last_id;
    for (size_t r = 0; r < t.size(); ++r) {
        std::string_view id = t.field(r, *trip);
        // Consecutive rows of one trip share an id, so only the first of each run probes the map.
        if (id.empty() || id == last_id) continue;
        last_id = id;
        const Ends* e = ends.find(id);
        if (e && (!e->first_timed || !e->last_timed)) untimed.emplace(id);
    }
    return untimed;
}

}  // namespace meridel
