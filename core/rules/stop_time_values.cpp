/*
 * Keeps the numbers of stop_times.txt packed per row while the field checks read them, and serves
 * them back per row to later phases. start binds one table and drops any earlier arrays, then keep
 * chooses and sizes the kept columns. StopTimeNumbers uses those arrays only for that same table
 * and parses the text otherwise.
 */
#include "rules/stop_time_values.h"

#include <cmath>

#include "fields/value_syntax.h"

namespace meridel {

void StopTimeValues::start(const Table& stop_times) {
    *this = StopTimeValues();
    table_ = &stop_times;
}

StopTimeValues::Column StopTimeValues::keep(size_t table_column, const FieldKind& kind) {
    if (!table_ || table_column >= table_->header.size()) return Column::kNone;
    const std::string& name = table_->header[table_column];
    // With a repeated header name, only the column the table resolves the name to is kept. Without
    // start, or with an index past the header, nothing is kept.
    if (table_->column(name) != table_column) return Column::kNone;
    // Room for every row; the field checks write each one before anyone reads it.
    auto kept = [&](auto& values, Column column) {
        values.resize(table_->size());
        return column;
    };
    if (name == "stop_sequence" && std::holds_alternative<kinds::Integer>(kind)) return kept(sequence_, Column::kSequence);
    if (name == "arrival_time" && std::holds_alternative<kinds::Time>(kind)) return kept(arrival_, Column::kArrival);
    if (name == "departure_time" && std::holds_alternative<kinds::Time>(kind))
        return arrival_.empty() ? kept(departure_, Column::kDeparture) : kept(dwell_, Column::kDeparture);
    if (name == "shape_dist_traveled" && std::holds_alternative<kinds::Float>(kind))
        return kept(distance_, Column::kDistance);
    return Column::kNone;
}

uint32_t StopTimeValues::encode(double v) {
    // NaN, negatives and −0.0 are all read again.
    if (!(v >= 0.0) || std::signbit(v)) return kRereadDistance;
    // For 12.5, k=0 gives 12.5, which is not whole, and k=1 gives 125, kept as 125<<3|1 = 1001,
    // which decodes back to 12.5. m stays below 2^29 so the shift fits 32 bits, and the decode
    // test rejects scalings that round.
    for (uint32_t k = 0; k < 7; ++k) {
        const double m = v * kTens[k];
        if (m >= double{1 << 29}) break;
        if (m != std::floor(m)) continue;
        const uint32_t kept = static_cast<uint32_t>(m) << 3 | k;
        if (decode(kept) == v) return kept;
    }
    return kRereadDistance;
}

StopTimeNumbers::StopTimeNumbers(const Table& stop_times, const StopTimeValues* kept)
    : table_(stop_times),
      sequence_column_(stop_times.column("stop_sequence")),
      arrival_column_(stop_times.column("arrival_time")),
      departure_column_(stop_times.column("departure_time")),
      distance_column_(stop_times.column("shape_dist_traveled")) {
    if (kept && kept->table_ == &stop_times) {
        sequence_ = kept->sequence_.data();
        arrival_ = kept->arrival_.data();
        departure_ = kept->departure_.data();
        dwell_ = kept->dwell_.data();
        distance_ = kept->distance_.data();
    }
}

std::optional<int64_t> StopTimeNumbers::read_sequence(size_t row) const {
    if (!sequence_column_) return std::nullopt;
    return parse_int64(table_.field(row, *sequence_column_));
}

uint32_t StopTimeNumbers::read_time(std::optional<size_t> column, size_t row) const {
    if (!column) return StopTimeValues::kEmptyTime;
    std::string_view text = table_.field(row, *column);
    if (text.empty()) return StopTimeValues::kEmptyTime;
    // Unreadable text gives kInvalidTime, which is the same value put_time stores for it.
    return parse_gtfs_time(text).value_or(StopTimeValues::kInvalidTime);
}

std::optional<double> StopTimeNumbers::read_distance(size_t row) const {
    if (!distance_column_) return std::nullopt;
    return parse_decimal(table_.field(row, *distance_column_));
}

}  // namespace meridel
