// The service-semantics phase: its driver, the checks of each trip's stop
// times and the overlap of frequency windows.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/table.h"
#include "semantics/grouping.h"
#include "semantics/stop_times_reading.h"

namespace meridel {

class Samplers;
struct StopTimesReading;

// A trip's first and last stop time. Texts are views into the scan result's
// tables and live as long as they do.
struct TripSpan {
    std::string_view service_id;  // from trips.txt (last row wins); empty when not there
    uint32_t first = 0;           // seconds: first timed stop's arrival, else its departure
    uint32_t last = 0;            // seconds: last timed stop's departure, else its arrival
    uint64_t row = 0;             // csvRowNumber of the first stop time in sequence order
};
// The spans of the trips of stop_times.txt, one per group of its rows by
// trip_id, and the group each trips.txt row names: the later phases look
// spans up by trips.txt row without hashing the id again.
class TripSpans {
public:
    TripSpans() = default;
    TripSpans(std::shared_ptr<const RowGroups> groups, size_t trips_rows)
        : groups_(std::move(groups)),
          spans_(groups_->size()),
          present_(groups_->size(), 0),
          trips_row_groups_(trips_rows, kNoGroup) {}

    void set(size_t group, const TripSpan& span) {
        size_ += !present_[group];
        spans_[group] = span;
        present_[group] = 1;
    }
    void set_trips_row_group(size_t row, size_t group) {
        if (group < spans_.size()) trips_row_groups_[row] = static_cast<uint32_t>(group);
    }

    const TripSpan* find(std::string_view trip) const { return groups_ ? at(groups_->find(trip)) : nullptr; }
    // The span of the trip named in row `row` of trips.txt.
    const TripSpan* of_trips_row(size_t row) const { return at(trips_row_group(row)); }
    // The group of that trip; size() of the groups or more when none.
    size_t trips_row_group(size_t row) const {
        return row < trips_row_groups_.size() ? trips_row_groups_[row] : kNoGroup;
    }
    size_t size() const { return size_; }

private:
    static constexpr uint32_t kNoGroup = UINT32_MAX;
    const TripSpan* at(size_t group) const {
        return group < spans_.size() && present_[group] ? &spans_[group] : nullptr;
    }

    std::shared_ptr<const RowGroups> groups_;
    std::vector<TripSpan> spans_;
    std::vector<char> present_;
    std::vector<uint32_t> trips_row_groups_;
    size_t size_ = 0;
};

// Checks every trip's stop times in ascending trip id order and returns the
// spans of the trips that have any time. `reading` supplies what earlier
// phases kept and takes the rows grouped by trip.
TripSpans trip_summaries(const ScanResult& result, Samplers& samplers, Notices& out, StopTimesReading& reading);
inline TripSpans trip_summaries(const ScanResult& result, Samplers& samplers, Notices& out) {
    StopTimesReading own;
    return trip_summaries(result, samplers, out, own);
}

// Frequency windows of one trip that overlap.
void frequency_overlaps(const ScanResult& result, Samplers& samplers, Notices& out);

// Appends the semantic findings to `into` and sets service_window and
// moment; reads nothing else of `result` that it writes.
void run_semantics(ScanResult& result, const Limits& limits, StopTimesReading& reading, Notices& into);
inline void run_semantics(ScanResult& result, const Limits& limits, StopTimesReading& reading) {
    run_semantics(result, limits, reading, result.notices);
}
inline void run_semantics(ScanResult& result, const Limits& limits) {
    StopTimesReading own;
    run_semantics(result, limits, own);
}

}  // namespace meridel
