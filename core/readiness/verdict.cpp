/*
 * Runs the readiness phase: the distance half and then the fare half each fill one optional field
 * of a shared Readiness, whose write emits both under fixed keys, null when absent.
 */
#include "readiness/verdict.h"

#include <memory>

#include "semantics/stop_times_reading.h"

namespace meridel {

void Readiness::write(json::Writer& w) const {
    w.begin_object();
    w.key("distances");
    json::write_or_null(w, distances);
    w.key("fares");
    json::write_or_null(w, fares);
    w.end_object();
}

void run_readiness(ScanResult& result, const Limits& limits, StopTimesReading& reading, Notices& into) {
    auto readiness = std::make_shared<Readiness>();
    DistanceWork work;
    // Distances run first so that their notices land in `into` before the fare notices.
    readiness->distances = distance_readiness(result, limits.max_notices_per_file, work, reading, into);
    readiness->fares = fare_readiness(result, limits.max_notices_per_file, reading.by_trip, into);
    result.readiness = std::move(readiness);
}

}  // namespace meridel
