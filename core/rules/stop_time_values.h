// The numbers of stop_times.txt as the field checks read them, kept for the
// later phases that walk every trip (12 bytes a row) so that they do not
// parse the same text again, and the one reader those phases use.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/pod_array.h"
#include "fields/fields.h"
#include "scan/table.h"

namespace meridel {

class StopTimeValues {
public:
    // A time that could not be kept: its text is empty, or is not a time.
    static constexpr uint32_t kEmptyTime = UINT32_MAX;
    static constexpr uint32_t kInvalidTime = UINT32_MAX - 1;

    // The field checks of `stop_times` start here, then ask for each column
    // they check whether it is kept (the first column of a kept name is, when
    // its kind reads the number kept; room for every row is made then), and
    // hand every value of a kept column over once, as they read it.
    void start(const Table& stop_times);
    enum class Column : uint8_t { kNone, kSequence, kArrival, kDeparture, kDistance };
    Column keep(size_t table_column, const FieldKind& kind);
    void put_sequence(size_t row, std::optional<int64_t> v) {
        sequence_[row] = v && *v >= 0 && *v < kReread ? static_cast<uint16_t>(*v) : kReread;
    }
    void put_time(Column column, size_t row, std::optional<uint32_t> seconds) {
        if (column == Column::kArrival) arrival_[row] = seconds ? *seconds : kInvalidTime;
        else if (dwell_.empty()) departure_[row] = seconds ? *seconds : kInvalidTime;
        else dwell_[row] = dwell(arrival_[row], seconds);
    }
    void put_distance(size_t row, std::optional<double> v) { distance_[row] = v ? encode(*v) : kNoDistance; }
    void put_empty(Column column, size_t row) {
        switch (column) {
            case Column::kSequence: sequence_[row] = kReread; break;
            case Column::kArrival: arrival_[row] = kEmptyTime; break;
            case Column::kDeparture:
                if (dwell_.empty()) departure_[row] = kEmptyTime;
                else dwell_[row] = kEmptyDwell;
                break;
            case Column::kDistance: distance_[row] = kNoDistance; break;
            case Column::kNone: break;
        }
    }

private:
    friend class StopTimeNumbers;
    // A sequence outside 0 .. 65534, or no number: read again from the text.
    static constexpr uint16_t kReread = UINT16_MAX;
    // A departure is kept as its wait after the arrival, when the arrival
    // column comes first (it is then put first in every row); waits too long
    // to keep, or before the arrival, are read again.
    static constexpr uint16_t kEmptyDwell = UINT16_MAX, kInvalidDwell = UINT16_MAX - 1, kRereadDwell = UINT16_MAX - 2;
    static uint16_t dwell(uint32_t arrival, std::optional<uint32_t> departure) {
        if (!departure) return kInvalidDwell;
        if (arrival >= kInvalidTime || *departure < arrival || *departure - arrival >= kRereadDwell) return kRereadDwell;
        return static_cast<uint16_t>(*departure - arrival);
    }
    // A distance is kept in four bytes as (m << 3 | k) for m / 10^k, k < 7,
    // when that quotient is exactly the parsed double (distances are short
    // decimals); k = 7 marks a distance not there, or one to read again.
    static constexpr uint32_t kNoDistance = UINT32_MAX;
    static constexpr uint32_t kRereadDistance = UINT32_MAX - 8;
    static constexpr double kTens[7] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    static double decode(uint32_t kept) { return static_cast<double>(kept >> 3) / kTens[kept & 7]; }
    static uint32_t encode(double v);

    const Table* table_ = nullptr;
    PodArray<uint16_t> sequence_;
    PodArray<uint32_t> arrival_, departure_;  // departure_ only when dwell_ is not kept
    PodArray<uint16_t> dwell_;
    PodArray<uint32_t> distance_;
};

// The numbers of one stop_times row: from the values the field checks kept
// when there are any for this table, else parsed from the text.
class StopTimeNumbers {
public:
    StopTimeNumbers(const Table& stop_times, const StopTimeValues* kept);

    std::optional<int64_t> sequence(size_t row) const {
        if (sequence_ && sequence_[row] != StopTimeValues::kReread) return sequence_[row];
        return read_sequence(row);
    }
    // Seconds, or kEmptyTime / kInvalidTime.
    uint32_t arrival(size_t row) const { return arrival_ ? arrival_[row] : read_time(arrival_column_, row); }
    uint32_t departure(size_t row) const {
        if (dwell_) {
            const uint16_t d = dwell_[row];
            if (d < StopTimeValues::kRereadDwell) return arrival_[row] + d;
            if (d == StopTimeValues::kEmptyDwell) return StopTimeValues::kEmptyTime;
            if (d == StopTimeValues::kInvalidDwell) return StopTimeValues::kInvalidTime;
        }
        return departure_ ? departure_[row] : read_time(departure_column_, row);
    }
    // Nothing when the text is empty or not a decimal number.
    std::optional<double> distance(size_t row) const {
        if (!distance_) return read_distance(row);
        const uint32_t kept = distance_[row];
        if ((kept & 7) != 7) return StopTimeValues::decode(kept);
        if (kept == StopTimeValues::kNoDistance) return std::nullopt;
        return read_distance(row);
    }

private:
    std::optional<int64_t> read_sequence(size_t row) const;
    uint32_t read_time(std::optional<size_t> column, size_t row) const;
    std::optional<double> read_distance(size_t row) const;

    const Table& table_;
    std::optional<size_t> sequence_column_, arrival_column_, departure_column_, distance_column_;
    const uint16_t* sequence_ = nullptr;
    const uint32_t* arrival_ = nullptr;
    const uint32_t* departure_ = nullptr;
    const uint16_t* dwell_ = nullptr;
    const uint32_t* distance_ = nullptr;
};

}  // namespace meridel
