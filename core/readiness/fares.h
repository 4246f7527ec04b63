// Fare readiness: whether a fare engine could price trips from this feed.
// The attribute model is examined route by route; the product model is only
// counted.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/same_text.h"
#include "json/writer.h"
#include "scan/table.h"

namespace meridel {

class TripRows;

// Cost units (2 per fare tried, plus its zone rules and contains zones)
// that route compatibility may spend per run.
inline constexpr uint64_t kFareWorkCap = 1000000;

struct V1Fares {
    uint64_t fares = 0;
    uint64_t priceable = 0;
    std::optional<double> route_compatibility;
    bool agency_ambiguous = false;
};

struct V2Fares {
    bool present = false;
    uint64_t products = 0;
    uint64_t priceable = 0;
    bool leg_rules = false;
    bool transfer_rules = false;
};

struct FareReadiness {
    V1Fares v1;
    V2Fares v2;
    bool transfer_pricing = false;
    const char* verdict = "absent";  // "blocked", "computable", "partial" or "absent"

    void write(json::Writer& w) const;
};

// Ids numbered 0, 1, 2, ... by first appearance.
using IdNumbers = std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>>;

// The number of `text` in `numbers`, given the next one when new.
uint32_t intern(IdNumbers& numbers, std::string_view text);

// Nothing when a needed table is missing or not read whole. Appends its
// notices, capped at `max_notices_per_file`, to `into`. `trip_rows`: the
// stop-time rows grouped by trip, shared with the other phases.
std::optional<FareReadiness> fare_readiness(ScanResult& result, uint64_t max_notices_per_file, TripRows& trip_rows,
                                            Notices& into);

}  // namespace meridel
