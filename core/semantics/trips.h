// The service-semantics phase: its driver, the checks of each trip's stop
// times and the overlap of frequency windows.
#pragma once
#include <cstdint>
#include <string_view>

#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/table.h"
#include "semantics/grouping.h"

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
// Trip id -> span; a later span for an id replaces the earlier one.
class TripSpans {
public:
    explicit TripSpans(size_t expected = 0) : index_(expected) {}
    void set(std::string_view trip, const TripSpan& span) {
        Slot& slot = index_[trip];
        if (!slot.present) ++size_;
        slot = {span, true};
    }
    const TripSpan* find(std::string_view trip) const {
        const Slot* slot = index_.find(trip);
        return slot && slot->present ? &slot->span : nullptr;
    }
    size_t size() const { return size_; }

private:
    struct Slot {
        TripSpan span;
        bool present = false;
    };
    TextIndex<Slot> index_;
    size_t size_ = 0;
};

// Checks every trip's stop times in ascending trip id order and returns the
// spans of the trips that have any time. `reading` supplies what earlier
// phases kept and takes the rows grouped by trip.
TripSpans trip_summaries(const ScanResult& result, Samplers& samplers, Notices& out,
                         StopTimesReading* reading = nullptr);

// Frequency windows of one trip that overlap.
void frequency_overlaps(const ScanResult& result, Samplers& samplers, Notices& out);

// Appends the semantic findings to result.notices and sets service_window
// and moment.
void run_semantics(ScanResult& result, const Limits& limits, StopTimesReading* reading = nullptr);

}  // namespace meridel
