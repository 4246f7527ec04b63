// The stop times of each trip as the families reach them from trips.txt.
// A trip_id that trips.txt repeats is the scan's finding: the first row with
// that id is the trip, and the rows after it are not judged again, so that a
// family walking a trip's stop times per trips.txt row walks each trip once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan/table.h"
#include "scan/table_access.h"
#include "semantics/grouping.h"

namespace meridel {

class FirstTripRows {
public:
    FirstTripRows(const Table& trips, const RowGroups& stop_times_by_trip) : none_(stop_times_by_trip.size()) {
        constexpr uint32_t kUnclaimed = UINT32_MAX;
        std::vector<uint32_t> claimed(stop_times_by_trip.size(), kUnclaimed);
        group_.assign(trips.size(), static_cast<uint32_t>(none_));
        Column id(trips, "trip_id");
        for (size_t r = 0; r < trips.size(); ++r) {
            const size_t g = stop_times_by_trip.find(id(r));
            if (g >= none_ || claimed[g] != kUnclaimed) continue;
            claimed[g] = static_cast<uint32_t>(r);
            group_[r] = static_cast<uint32_t>(g);
        }
    }

    // The stop-times group of trips.txt row `row`, or none() when the row
    // repeats an earlier row's trip_id or its trip has no stop times.
    size_t group(size_t row) const { return group_[row]; }
    size_t none() const { return none_; }

private:
    size_t none_;
    std::vector<uint32_t> group_;
};

}  // namespace meridel
