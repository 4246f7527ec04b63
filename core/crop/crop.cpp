#include "crop/crop.h"

#include <filesystem>
#include <set>

#include "checks/checks.h"
#include "crop/cropped_feed.h"
#include "crop/selection.h"
#include "crop/source.h"
#include "output/staging.h"
#include "scan/archive_scan.h"
#include "scan/refusal.h"

namespace meridel {

namespace {

std::optional<std::vector<std::string>> route_ids_of(const Tables& tables) {
    auto it = tables.find("routes.txt");
    if (it == tables.end()) return std::nullopt;
    std::optional<size_t> column = it->second.column("route_id");
    if (!column) return std::nullopt;
    std::set<std::string, std::less<>> distinct;
    for (size_t r = 0; r < it->second.size(); ++r) {
        std::string_view id = it->second.field(r, *column);
        if (distinct.find(id) == distinct.end()) distinct.emplace(id);
    }
    return std::vector<std::string>(distinct.begin(), distinct.end());
}

std::optional<std::string> required_columns(const Tables& tables) {
    const std::pair<const char*, const char*> required[] = {{"routes.txt", "route_id"}, {"stops.txt", "stop_id"}};
    for (const auto& [file, column] : required) {
        auto it = tables.find(file);
        if (it != tables.end() && !it->second.column(column))
            return std::string(file) + " has no " + column + " column; cannot crop this feed";
    }
    return std::nullopt;
}

bool same_members(const TextSet& a, const TextSet& b) {
    if (a.size() != b.size()) return false;
    for (const std::string& x : a)
        if (b.find(x) == b.end()) return false;
    return true;
}

// Every table but the streamed ones, read whole, and what makes the feed uncroppable.
std::variant<ScanResult, std::string> small_tables(const zip::File& source, const std::string& source_path,
                                                   const std::string& output, const Limits& limits) {
    ScanOutcome scanned;
    {
        auto copy = reopen(source);
        if (auto* error = std::get_if<std::string>(&copy)) return *error;
        scanned = scan_reader_streaming(std::get<zip::File>(copy), limits,
                                        {"stop_times.txt", "trips.txt", "shapes.txt"});
    }
    if (auto* error = std::get_if<std::string>(&scanned)) return *error;
    ScanResult& scan = std::get<ScanResult>(scanned);
    if (auto message = refusal(scan.notices, scan.incomplete, limits, nullptr, "crop")) return *message;
    if (auto message = check_output_path(source_path, output)) return *message;
    if (auto message = required_columns(scan.tables)) return *message;
    return std::move(scan);
}

// What the small tables say of the request, for choosing the trips.
struct Filters {
    std::optional<TextSet> inside;     // the stops of the area
    std::optional<TextSet> active;     // the services running in the date window
    std::optional<TextSet> route_ids;  // those of routes.txt
};

std::variant<Filters, std::string> filters_of(const ScanResult& scan, const Limits& limits,
                                              const CropRequest& request, const std::optional<Polygon>& closed) {
    auto active = active_services(scan, limits, request);
    if (auto* error = std::get_if<std::string>(&active)) return *error;
    return Filters{inside_stops(scan.tables, request, closed),
                   std::move(std::get<std::optional<TextSet>>(active)),
                   ids(scan.tables, "routes.txt", "route_id")};
}

// The staging file beside the output and the lock that keeps it this crop's.
struct Staging {
    const std::string& source_path;
    const std::string& output;
    std::string path;
    StagingLock lock;
    bool made = false;  // the file is there, and this crop's to remove

    std::optional<std::string> prepare() {
        auto message = prepare_staging(source_path, output, path, lock);
        made = !message;
        return message;
    }
    void remove() {
        remove_staging(path, lock);
        made = false;
    }
};

// The archive being written, the trips it keeps and their stop times.
struct Written {
    std::optional<CroppedArchive> archive;
    Selection selection;
    StopTimesWritten stop_times;
};

// The trips of an area chosen in the read that writes their stop times: false
// when the feed does not allow it, and then nothing written stands.
bool choose_while_writing(Written& written, const zip::File& source, const Limits& limits,
                          const CropRequest& request, const Filters& filters, const HashedIds& candidates) {
    auto pass = written.archive->write_stop_times_choosing(*filters.inside, request.full_trips_only, candidates);
    auto* tried = std::get_if<WrittenWhileChoosing>(&pass);
    if (!tried || tried->gave_up) return false;
    auto selected = select_trips(source, limits, request, tried->touching, filters.active, filters.route_ids);
    auto* selection = std::get_if<Selection>(&selected);
    if (!selection || selection->kept.size() != tried->written_trips) return false;
    for (const std::string& trip : selection->kept)
        if (tried->touching.find(trip) == tried->touching.end() || !candidates.contains(trip)) return false;
    written.selection = std::move(*selection);
    written.stop_times = std::move(tried->stop_times);
    return true;
}

// The trips chosen by reads of their own (those touching the area, when
// there is one; then trips.txt), then their stop times written.
std::optional<std::string> choose_then_write(Written& written, const zip::File& source, const Limits& limits,
                                             const CropRequest& request, const Filters& filters,
                                             const Tables& tables, Staging& staging) {
    std::optional<TextSet> touching;
    if (filters.inside) {
        auto found = trips_touching(source, limits, *filters.inside, request.full_trips_only);
        if (auto* error = std::get_if<std::string>(&found)) return *error;
        touching = std::move(std::get<TextSet>(found));
    }
    auto selected = select_trips(source, limits, request, touching, filters.active, filters.route_ids);
    if (auto* error = std::get_if<std::string>(&selected)) return *error;
    written.selection = std::move(std::get<Selection>(selected));
    if (auto message = staging.prepare()) return message;
    auto created = CroppedArchive::create(source, staging.path, limits, tables);
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    written.archive.emplace(std::move(std::get<CroppedArchive>(created)));
    auto pass = written.archive->write_stop_times(written.selection.kept, TextSet());
    if (auto* error = std::get_if<std::string>(&pass)) return *error;
    written.stop_times = std::move(std::get<StopTimesWritten>(pass));
    return std::nullopt;
}

// The trips and stop_times.txt: in one read when an area asks which trips
// touch it and the feed allows, else read by read. A stale staging file is
// left alone until the trips are chosen.
std::optional<std::string> choose_and_write(Written& written, const zip::File& source, const Limits& limits,
                                            const CropRequest& request, const Filters& filters,
                                            const Tables& tables, Staging& staging) {
    std::error_code ignored;
    if (filters.inside && !std::filesystem::exists(staging_path_for(staging.output), ignored)) {
        auto candidates = candidate_trips(source, limits, request, filters.active, filters.route_ids);
        if (auto* found = std::get_if<HashedIds>(&candidates); found && !staging.prepare()) {
            auto created = CroppedArchive::create(source, staging.path, limits, tables);
            if (auto* error = std::get_if<std::string>(&created)) return *error;
            written.archive.emplace(std::move(std::get<CroppedArchive>(created)));
            if (choose_while_writing(written, source, limits, request, filters, *found)) return std::nullopt;
            written.archive.reset();
            staging.remove();
        }
    }
    return choose_then_write(written, source, limits, request, filters, tables, staging);
}

// Trips left with at most one usable stop time are cropped away: stop_times.txt
// is written again without them.
std::optional<std::string> without_unusable_trips(Written& written, Dropped& dropped) {
    const TextSet& unusable = written.stop_times.unusable;
    if (!unusable.empty()) {
        if (auto error = written.archive->restart()) return error;
        auto again = written.archive->write_stop_times(written.selection.kept, unusable);
        if (auto* error = std::get_if<std::string>(&again)) return *error;
        StopTimesWritten& second = std::get<StopTimesWritten>(again);
        if (!second.present || !same_members(second.unusable, unusable))
            return std::string("the source changed while it was cropped");
        written.stop_times = std::move(second);
    }
    for (const std::string& trip : unusable) {
        dropped.count("trips.txt", "trip_id", "unusable_trip", std::nullopt, trip);
        written.selection.kept.erase(trip);
    }
    return std::nullopt;
}

// Everything but stop_times.txt, then the archive is complete; `result`
// gets what the crop kept and dropped.
std::optional<std::string> write_the_rest(Written& written, ScanResult& scan, const CropRequest& request,
                                          CropResult& result) {
    Selection& selection = written.selection;
    Dropped dropped = std::move(selection.dropped);
    if (auto error = without_unusable_trips(written, dropped)) return error;
    const StopTimesWritten& stop_times = written.stop_times;
    dropped.merge(stop_times.dropped);
    Notices& notices = result.source_notices;
    notices.insert(notices.end(), selection.notices.begin(), selection.notices.end());
    notices.insert(notices.end(), stop_times.notices.begin(), stop_times.notices.end());
    result.source_counts["trips.txt"] = selection.source_count;
    result.rows_read["trips.txt"] = selection.source_count;
    scan.tables.insert_or_assign("trips.txt", std::move(selection.trips));

    auto rest = written.archive->write_the_rest(scan.tables, selection.kept, stop_times.served, request,
                                                scan.passthrough_names, notices);
    if (auto* error = std::get_if<std::string>(&rest)) return *error;
    StreamedCounts& streamed = std::get<StreamedCounts>(rest);
    if (stop_times.present) {
        streamed.written["stop_times.txt"] = stop_times.rows;
        streamed.read["stop_times.txt"] = stop_times.read;
    }
    for (const auto& [name, table] : scan.tables) result.row_counts[name] = table.size();
    for (const auto& [name, count] : streamed.written) result.row_counts[name] = count;
    for (const auto& [name, count] : streamed.read) result.rows_read[name] = count;
    result.dropped_rows = dropped.records();
    return std::nullopt;
}

}  // namespace

std::variant<CropResult, std::string> crop(const std::string& source_path, const std::string& output,
                                           const Limits& limits, const CropRequest& request) {
    if (auto message = request_error(request)) return *message;
    std::optional<Polygon> closed;
    if (request.polygon) closed = closed_parts(*request.polygon);
    auto opened = zip::File::open(source_path);
    if (auto* error = std::get_if<std::string>(&opened)) return "cannot open " + source_path + ": " + *error;
    const zip::File& source = std::get<zip::File>(opened);

    CropResult result;
    Staging staging{source_path, output, {}, {}, false};
    {
        auto scanned = small_tables(source, source_path, output, limits);
        if (auto* error = std::get_if<std::string>(&scanned)) return *error;
        ScanResult& scan = std::get<ScanResult>(scanned);
        result.source_routes = route_ids_of(scan.tables);
        keep_whitespace(scan.notices, result.source_notices);
        auto filters = filters_of(scan, limits, request, closed);
        if (auto* error = std::get_if<std::string>(&filters)) return *error;
        for (const auto& [name, table] : scan.tables) result.rows_read[name] = table.size();
        result.rows_read.emplace("stops.txt", 0);
        result.source_counts["stops.txt"] = result.rows_read["stops.txt"];

        Written written;
        auto error = choose_and_write(written, source, limits, request, std::get<Filters>(filters), scan.tables,
                                      staging);
        if (!error) error = write_the_rest(written, scan, request, result);
        if (error) {
            written.archive.reset();
            if (staging.made) staging.remove();
            return *error;
        }
    }  // the source tables are released before the rescan

    auto published = publish(staging.path, output, limits, "cropped feed", staging.lock, [&](ScanResult& copy) {
        run_checks(copy, limits);
        return refusal(copy.notices, copy.incomplete, limits, nullptr, "crop");
    });
    if (auto* error = std::get_if<std::string>(&published)) return *error;
    result.validation = std::move(std::get<ScanResult>(published));
    return result;
}

}  // namespace meridel
