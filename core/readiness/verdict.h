// The readiness phase: whether distances and fares can be computed downstream.
#pragma once
#include <optional>

#include "json/value.h"
#include "readiness/distances.h"
#include "readiness/fares.h"
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

struct StopTimesReading;

struct Readiness : json::Value {
    std::optional<DistanceReadiness> distances;  // nothing when its inputs were missing or incomplete
    std::optional<FareReadiness> fares;

    void write(json::Writer& w) const override;
};

// Fills result.readiness and appends to `into` the notices of the distance
// half, then those of the fare half, each followed by its own limit
// summaries. `reading`: what earlier phases kept of stop_times.txt.
void run_readiness(ScanResult& result, const Limits& limits, StopTimesReading& reading, Notices& into);
inline void run_readiness(ScanResult& result, const Limits& limits, StopTimesReading& reading) {
    run_readiness(result, limits, reading, result.notices);
}

}  // namespace meridel
