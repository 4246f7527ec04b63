// What the phases after the rules reuse of stop_times.txt instead of reading
// it again: the numbers the field checks parsed and the rows of each trip.
#pragma once
#include "rules/stop_time_values.h"
#include "semantics/grouping.h"

namespace meridel {

struct StopTimesReading {
    StopTimeValues values;  // filled by run_rules
    TripRows by_trip;       // filled by whichever phase first needs it
};

}  // namespace meridel
