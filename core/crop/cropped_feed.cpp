#include "crop/cropped_feed.h"

#include <unordered_map>
#include <vector>

#include "crop/selection.h"
#include "crop/source.h"
#include "common/text_sets.h"
#include "output/zip_output.h"
#include "scan/schema.h"

namespace meridel {

namespace {

struct StopTimesPass {
    bool present = false;
    uint64_t rows = 0;
    uint64_t read = 0;  // rows of the source
    TextSet unusable;
    // With an area: the trips touching it, how many of them were written,
    // and whether the pass gave up.
    TextSet touching;
    uint64_t written_trips = 0;
    bool gave_up = false;
};

// A trip's rows held until its last one is read. Past this many bytes the
// trip is not held: the crop takes its steps one by one instead.
constexpr size_t kMaxHeldBytes = size_t{16} << 20;

class HeldRows {
public:
    explicit HeldRows(size_t columns) : columns_(columns) {}
    void add(StreamedTable& reader) {
        // The row's fields end to end, in one piece.
        const size_t base = text_.size();
        text_.append(reader.row_text());
        const uint64_t* ends = reader.row_ends();
        for (size_t i = 0; i < columns_; ++i) ends_.push_back(base + ends[i]);
        ++rows_;
    }
    std::string_view field(size_t row, size_t i) const {
        const size_t k = row * columns_ + i;
        const size_t b = k ? ends_[k - 1] : 0;
        return {text_.data() + b, ends_[k] - b};
    }
    size_t rows() const { return rows_; }
    size_t bytes() const { return text_.size(); }
    void clear() {
        text_.clear();
        ends_.clear();
        rows_ = 0;
    }

private:
    size_t columns_;
    std::string text_;
    std::vector<size_t> ends_;
    size_t rows_ = 0;
};

// What a pass over stop_times.txt reads: the source, and the trips, stops and
// location groups the crop keeps so far.
struct StopTimesSource {
    const zip::File& source;
    const Limits& limits;
    const TextSet& kept_trips;
    const std::optional<TextSet>& stop_ids;
    const std::optional<TextSet>& group_ids;
};

// Where a pass records what it serves, drops and notices.
struct PassRecords {
    Served& served;
    Dropped& dropped;
    Notices& source_notices;
};

// One pass over the source stop_times.txt into `out`, skipping the trips of
// `excluded`; with `area`, choosing the trips as it goes (see AreaPass).
std::variant<StopTimesPass, std::string> write_stop_times(const StopTimesSource& in, ZipOutput& out,
                                                          const TextSet& excluded, PassRecords records,
                                                          const AreaPass* area = nullptr) {
    const zip::File& source = in.source;
    const Limits& limits = in.limits;
    const TextSet& kept_trips = in.kept_trips;
    const std::optional<TextSet>& stop_ids = in.stop_ids;
    const std::optional<TextSet>& group_ids = in.group_ids;
    Served& served = records.served;
    Dropped& dropped = records.dropped;
    Notices& source_notices = records.source_notices;
    StopTimesPass pass;
    auto archive = open_archive(source);
    if (auto* error = std::get_if<std::string>(&archive)) return *error;
    auto streamed = stream_table(*std::get<std::unique_ptr<SourceArchive>>(archive), "stop_times.txt", limits);
    if (auto* error = std::get_if<std::string>(&streamed)) return *error;
    Stream& stream = std::get<Stream>(streamed);
    if (!stream.reader) return pass;
    pass.present = true;
    StreamedTable& reader = *stream.reader;
    const auto& header = reader.header();
    auto trip_col = column_of(header, "trip_id"), stop_col = column_of(header, "stop_id"),
         group_col = column_of(header, "location_group_id");
    if (area && (!trip_col || !stop_col)) {
        pass.gave_up = true;
        return pass;
    }

    struct Tally {
        uint64_t rows = 0, broken = 0;
    };
    std::unordered_map<std::string_view, Tally, TextHash> tally(area ? 0 : kept_trips.size());
    if (!area)
        for (const std::string& trip : kept_trips) tally.emplace(trip, Tally());
    // Rows come trip by trip: the previous row's lookup usually serves.
    std::string last_trip;
    Tally* last_tally = nullptr;
    bool looked_up = false;
    // Each stop of stops.txt (all non-empty): 1 until a written row serves it, then 2.
    ViewMap<uint8_t> stop_state(stop_ids ? stop_ids->size() : 0);
    if (stop_ids)
        for (const std::string& stop : *stop_ids) stop_state[stop] = 1;

    // One row, read or held: `field` gives its values.
    auto take = [&](auto&& field) -> std::optional<std::string> {
        ++pass.read;
        std::string_view group;
        if (group_col && group_ids) {
            std::string_view g = field(*group_col);
            if (!g.empty() && group_ids->find(g) != group_ids->end()) {
                group = g;
                if (served.source_location_groups.find(g) == served.source_location_groups.end())
                    served.source_location_groups.emplace(g);
            }
        }
        if (!trip_col) return std::nullopt;
        std::string_view trip = field(*trip_col);
        if (!looked_up || trip != last_trip) {
            auto counted = tally.find(trip);
            last_tally = counted == tally.end() ? nullptr : &counted->second;
            last_trip.assign(trip);
            looked_up = true;
        }
        if (!last_tally) return std::nullopt;
        ++last_tally->rows;
        std::string_view stop = stop_col ? field(*stop_col) : std::string_view();
        const uint8_t* known = stop_col && !stop.empty() && stop_ids ? stop_state.find(stop) : nullptr;
        if (stop_col && !stop.empty() && stop_ids && !known) {
            dropped.count("stop_times.txt", "stop_id", "foreign_key_violation", "stops.txt", stop);
            ++last_tally->broken;
            return std::nullopt;
        }
        if (!excluded.empty() && excluded.find(trip) != excluded.end()) return std::nullopt;
        if (known) {
            if (*known == 1) {
                stop_state[stop] = 2;
                served.stops.emplace(stop);
            }
        } else if (stop_col && served.stops.find(stop) == served.stops.end()) {
            served.stops.emplace(stop);
        }
        if (!group.empty() && served.location_groups.find(group) == served.location_groups.end())
            served.location_groups.emplace(group);
        return out.row(header.size(), [&](size_t i) { return field(i); });
    };

    if (auto error = out.begin_rows("stop_times.txt", header)) return *error;
    if (!area) {
        while (reader.next(stream.notices))
            if (auto error = take([&](size_t i) { return reader.field(i); })) return *error;
    } else {
        HeldRows held(header.size());
        std::string trip;
        bool any_inside = false, all_inside = true;
        HashedIds finished;
        KeySet inside(area->inside->size());
        for (const std::string& stop : *area->inside) inside.insert(stop);
        const bool empty_inside = area->inside->count("") > 0;
        auto decide = [&]() -> std::optional<std::string> {
            if (held.rows() == 0) return std::nullopt;
            if (any_inside && (!area->full_trips_only || all_inside)) {
                const std::string& touching = *pass.touching.emplace(trip).first;
                if (area->candidates->contains(trip)) {
                    tally.emplace(touching, Tally());
                    ++pass.written_trips;
                }
            }
            finished.insert(trip);
            for (size_t r = 0; r < held.rows(); ++r)
                if (auto error = take([&](size_t i) { return held.field(r, i); })) return error;
            held.clear();
            return std::nullopt;
        };
        while (reader.next(stream.notices)) {
            std::string_view row_trip = reader.field(*trip_col);
            if (held.rows() == 0 || row_trip != trip) {
                if (auto error = decide()) return *error;
                if (finished.contains(row_trip)) {
                    pass.gave_up = true;
                    return pass;
                }
                trip.assign(row_trip);
                any_inside = false;
                all_inside = true;
            }
            const std::string_view stop = reader.field(*stop_col);
            const bool in = stop.empty() ? empty_inside : inside.contains(stop);
            any_inside |= in;
            all_inside &= in;
            held.add(reader);
            if (held.bytes() > kMaxHeldBytes) {
                pass.gave_up = true;
                return pass;
            }
        }
        if (auto error = decide()) return *error;
    }
    reader.finish(stream.notices);
    if (auto message = whole(reader.tripped(), stream.notices, "stop_times.txt", limits)) return *message;
    auto written = out.end_rows();
    if (auto* error = std::get_if<std::string>(&written)) return *error;
    pass.rows = std::get<uint64_t>(written);
    keep_whitespace(stream.notices, source_notices);
    for (const auto& [trip, t] : tally)
        if (t.rows >= 2 && t.rows - t.broken <= 1) pass.unusable.emplace(trip);
    return pass;
}

bool same_members(const TextSet& a, const TextSet& b) {
    if (a.size() != b.size()) return false;
    for (const std::string& x : a)
        if (b.find(x) == b.end()) return false;
    return true;
}

}  // namespace

std::variant<StreamedCounts, std::string> write_cropped(const zip::File& source, const std::string& staging,
                                                        const Limits& limits, ScanResult& scan, TextSet& kept_trips,
                                                        const CropRequest& request, Notices& source_notices,
                                                        Dropped& dropped, AreaPass* area) {
    auto created = ZipOutput::create(staging);
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    ZipOutput& out = std::get<ZipOutput>(created);
    Tables& tables = scan.tables;
    const std::optional<TextSet> stop_ids = ids(tables, "stops.txt", "stop_id");
    const std::optional<TextSet> group_ids = ids(tables, "location_groups.txt", "location_group_id");
    Dropped dropped_before = dropped;
    size_t notices_before = source_notices.size();

    Served served;
    TextSet excluded;
    // With an area, this read's counts and notice follow those of choosing the trips.
    Dropped pass_dropped;
    Notices pass_notices;
    const StopTimesSource in{source, limits, kept_trips, stop_ids, group_ids};
    auto first = write_stop_times(in, out, excluded,
                                  {served, area ? pass_dropped : dropped, area ? pass_notices : source_notices}, area);
    if (area) {
        auto* tried = std::get_if<StopTimesPass>(&first);
        auto chosen_as_written = [&] {
            if (kept_trips.size() != tried->written_trips) return false;
            for (const std::string& trip : kept_trips)
                if (tried->touching.find(trip) == tried->touching.end() || !area->candidates->contains(trip)) return false;
            return true;
        };
        if (!tried || tried->gave_up || !area->choose(tried->touching, kept_trips) || !chosen_as_written()) {
            area->fell_back = true;
            return StreamedCounts();
        }
        tried->touching = TextSet();
        dropped_before = dropped;
        notices_before = source_notices.size();
        dropped.merge(pass_dropped);
        source_notices.insert(source_notices.end(), pass_notices.begin(), pass_notices.end());
    }
    if (auto* error = std::get_if<std::string>(&first)) return *error;
    StopTimesPass pass = std::move(std::get<StopTimesPass>(first));
    if (!pass.unusable.empty()) {
        // Trips left with one usable stop time: write stop_times.txt again without them.
        excluded = std::move(pass.unusable);
        dropped = dropped_before;
        source_notices.erase(source_notices.begin() + static_cast<std::ptrdiff_t>(notices_before), source_notices.end());
        served = Served();
        if (auto error = out.restart()) return *error;
        auto second = write_stop_times(in, out, excluded, {served, dropped, source_notices});
        if (auto* error = std::get_if<std::string>(&second)) return *error;
        pass = std::move(std::get<StopTimesPass>(second));
        if (!pass.present || !same_members(pass.unusable, excluded))
            return std::string("the source changed while it was cropped");
    }
    StreamedCounts counts;
    for (const std::string& trip : excluded) {
        dropped.count("trips.txt", "trip_id", "unusable_trip", std::nullopt, trip);
        kept_trips.erase(trip);
    }
    if (pass.present) {
        counts.written["stop_times.txt"] = pass.rows;
        counts.read["stop_times.txt"] = pass.read;
    }

    DefinitionReferences before = named_definitions(tables);
    for (const std::string& group : served.source_location_groups) before["location_groups.txt"].insert(group);
    retain(tables, kept_trips, served, request, before);

    for (auto it = tables.begin(); it != tables.end();) {
        const FileSpec* spec = spec_for(it->first);
        if (it->second.empty() && spec && !spec->required) it = tables.erase(it);
        else ++it;
    }
    for (const auto& [name, table] : tables) {
        auto written = out.table(name, table);
        if (auto* error = std::get_if<std::string>(&written)) return *error;
    }

    const TextSet shapes = referenced(tables, "trips.txt", "shape_id");
    if (!shapes.empty()) {
        auto archive = open_archive(source);
        if (auto* error = std::get_if<std::string>(&archive)) return *error;
        auto streamed = stream_table(*std::get<std::unique_ptr<SourceArchive>>(archive), "shapes.txt", limits);
        if (auto* error = std::get_if<std::string>(&streamed)) return *error;
        Stream& stream = std::get<Stream>(streamed);
        if (stream.reader) {
            StreamedTable& reader = *stream.reader;
            const auto& header = reader.header();
            auto shape_col = column_of(header, "shape_id");
            if (auto error = out.begin_rows("shapes.txt", header)) return *error;
            uint64_t read = 0;
            while (reader.next(stream.notices)) {
                ++read;
                if (!shape_col || shapes.find(reader.field(*shape_col)) == shapes.end()) continue;
                if (auto error = out.row(header.size(), [&](size_t i) { return reader.field(i); })) return *error;
            }
            reader.finish(stream.notices);
            if (auto message = whole(reader.tripped(), stream.notices, "shapes.txt", limits)) return *message;
            auto written = out.end_rows();
            if (auto* error = std::get_if<std::string>(&written)) return *error;
            keep_whitespace(stream.notices, source_notices);
            counts.written["shapes.txt"] = std::get<uint64_t>(written);
            counts.read["shapes.txt"] = read;
        }
    }

    auto archive = open_archive(source);
    if (auto* error = std::get_if<std::string>(&archive)) return *error;
    if (auto error = out.passthrough(*std::get<std::unique_ptr<SourceArchive>>(archive)->archive, scan.passthrough_names))
        return *error;
    if (auto error = out.finish()) return *error;
    return counts;
}

}  // namespace meridel
