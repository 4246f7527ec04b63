// Distance readiness: per trip, which way a downstream consumer would get
// travelled distances (the feed's own shape_dist_traveled, linear
// referencing along the shape, or straight lines between stops).
#pragma once
#include <cstdint>
#include <optional>

#include "json/writer.h"
#include "scan/table.h"

namespace meridel {

struct StopTimesReading;

// Units of linear-referencing work (zones x stops x segments) per run.
inline constexpr uint64_t kDistanceWorkBudget = 20000000;

struct DistanceReadiness {
    uint64_t trips = 0;
    uint64_t skipped = 0;
    uint64_t unprocessed = 0;
    uint64_t shape_dist = 0;
    uint64_t shape_linref = 0;
    uint64_t crow_fly = 0;

    // "full", "straight_line", "partial", or nullptr when no trip was placed in a tier.
    const char* verdict() const;
    void write(json::Writer& w) const;
};

// The work budget of a run and what the run spent of it.
struct DistanceWork {
    uint64_t budget = kDistanceWorkBudget;
    uint64_t patterns = 0;  // (shape, stop sequence) patterns computed
    uint64_t used = 0;      // budget units charged for them
};

// Nothing when a needed table is missing or not read whole. Appends its
// notices, capped per file at `max_notices_per_file`, to `into`. `reading`:
// what earlier phases kept of stop_times.txt.
std::optional<DistanceReadiness> distance_readiness(ScanResult& result, uint64_t max_notices_per_file,
                                                    DistanceWork& work, StopTimesReading& reading, Notices& into);
std::optional<DistanceReadiness> distance_readiness(ScanResult& result, uint64_t max_notices_per_file,
                                                    DistanceWork& work);

}  // namespace meridel
