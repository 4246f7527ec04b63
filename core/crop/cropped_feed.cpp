#include "crop/cropped_feed.h"

#include <unordered_map>

#include "crop/selection.h"
#include "crop/source.h"
#include "output/zip_output.h"
#include "scan/schema.h"

namespace meridel {

namespace {

struct StopTimesPass {
    bool present = false;
    uint64_t rows = 0;
    TextSet unusable;
};

// One pass over the source stop_times.txt into `out`, skipping the trips of `excluded`.
std::variant<StopTimesPass, std::string> write_stop_times(const zip::File& source, const Limits& limits,
                                                          ZipOutput& out, const TextSet& kept_trips,
                                                          const TextSet& excluded, const std::optional<TextSet>& stop_ids,
                                                          const std::optional<TextSet>& group_ids, Served& served,
                                                          Dropped& dropped, Notices& source_notices) {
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

    struct Tally {
        uint64_t rows = 0, broken = 0;
    };
    std::unordered_map<std::string_view, Tally, TextHash> tally(kept_trips.size());
    for (const std::string& trip : kept_trips) tally.emplace(trip, Tally());

    if (auto error = out.begin_rows("stop_times.txt", header)) return *error;
    while (reader.next(stream.notices)) {
        std::string_view group;
        if (group_col && group_ids) {
            std::string_view g = reader.field(*group_col);
            if (!g.empty() && group_ids->find(g) != group_ids->end()) {
                group = g;
                if (served.source_location_groups.find(g) == served.source_location_groups.end())
                    served.source_location_groups.emplace(g);
            }
        }
        if (!trip_col) continue;
        std::string_view trip = reader.field(*trip_col);
        auto counted = tally.find(trip);
        if (counted == tally.end()) continue;
        ++counted->second.rows;
        std::string_view stop = stop_col ? reader.field(*stop_col) : std::string_view();
        if (stop_col && !stop.empty() && stop_ids && stop_ids->find(stop) == stop_ids->end()) {
            dropped.count("stop_times.txt", "stop_id", "foreign_key_violation", "stops.txt", stop);
            ++counted->second.broken;
            continue;
        }
        if (excluded.find(trip) != excluded.end()) continue;
        if (stop_col && served.stops.find(stop) == served.stops.end()) served.stops.emplace(stop);
        if (!group.empty() && served.location_groups.find(group) == served.location_groups.end())
            served.location_groups.emplace(group);
        if (auto error = out.row(header.size(), [&](size_t i) { return reader.field(i); })) return *error;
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
                                                        Dropped& dropped) {
    auto created = ZipOutput::create(staging);
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    ZipOutput& out = std::get<ZipOutput>(created);
    Tables& tables = scan.tables;
    const std::optional<TextSet> stop_ids = ids(tables, "stops.txt", "stop_id");
    const std::optional<TextSet> group_ids = ids(tables, "location_groups.txt", "location_group_id");
    const Dropped dropped_before = dropped;
    const size_t notices_before = source_notices.size();

    Served served;
    TextSet excluded;
    auto first = write_stop_times(source, limits, out, kept_trips, excluded, stop_ids, group_ids, served, dropped,
                                  source_notices);
    if (auto* error = std::get_if<std::string>(&first)) return *error;
    StopTimesPass pass = std::move(std::get<StopTimesPass>(first));
    if (!pass.unusable.empty()) {
        // Trips left with one usable stop time: write stop_times.txt again without them.
        excluded = std::move(pass.unusable);
        dropped = dropped_before;
        source_notices.erase(source_notices.begin() + static_cast<std::ptrdiff_t>(notices_before), source_notices.end());
        served = Served();
        if (auto error = out.restart()) return *error;
        auto second = write_stop_times(source, limits, out, kept_trips, excluded, stop_ids, group_ids, served,
                                       dropped, source_notices);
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
    if (pass.present) counts["stop_times.txt"] = pass.rows;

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
            while (reader.next(stream.notices)) {
                if (!shape_col || shapes.find(reader.field(*shape_col)) == shapes.end()) continue;
                if (auto error = out.row(header.size(), [&](size_t i) { return reader.field(i); })) return *error;
            }
            reader.finish(stream.notices);
            if (auto message = whole(reader.tripped(), stream.notices, "shapes.txt", limits)) return *message;
            auto written = out.end_rows();
            if (auto* error = std::get_if<std::string>(&written)) return *error;
            keep_whitespace(stream.notices, source_notices);
            counts["shapes.txt"] = std::get<uint64_t>(written);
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
