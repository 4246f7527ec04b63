// What runs at the caller's reference moment, compared with an ordinary day
// of the feed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"
#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/table.h"
#include "semantics/calendars.h"
#include "semantics/trips.h"

namespace meridel {

class Samplers;

// The report member "moment".
struct MomentSummary : json::Value {
    std::string reference_date;                 // YYYYMMDD
    std::optional<std::string> reference_time;  // HH:MM:SS
    uint64_t active_trips = 0;
    uint64_t active_routes = 0;
    uint64_t stops_served = 0;
    std::optional<double> baseline_trips;  // absent when the calendar expansion was cut
    uint64_t window_days = 0;

    void write(json::Writer& w) const override;
};

// Nothing when the feed has no trips.txt or lacks the columns the summary needs.
std::optional<MomentSummary> moment_checks(const ScanResult& result, const TripSpans& spans,
                                           const Services& services, const ReferenceMoment& moment,
                                           TripRows& by_trip, Samplers& samplers, Notices& out);

}  // namespace meridel
