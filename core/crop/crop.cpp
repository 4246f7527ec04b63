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
    std::string staging;
    StagingLock staging_lock;
    {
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
        result.source_routes = route_ids_of(scan.tables);
        if (auto message = required_columns(scan.tables)) return *message;
        keep_whitespace(scan.notices, result.source_notices);

        const std::optional<TextSet> inside = inside_stops(scan.tables, request, closed);
        auto active = active_services(scan, limits, request);
        if (auto* error = std::get_if<std::string>(&active)) return *error;
        auto stops = scan.tables.find("stops.txt");
        const uint64_t source_stops = stops == scan.tables.end() ? 0 : stops->second.size();
        const std::optional<TextSet> route_ids = ids(scan.tables, "routes.txt", "route_id");
        const std::optional<TextSet>& active_ids = std::get<std::optional<TextSet>>(active);

        // The selected trips.txt joins the tables; its kept trip ids are returned.
        // Every table's rows before the crop, so that the report tells what each lost.
        std::map<std::string, uint64_t> source_counts;
        for (const auto& [name, table] : scan.tables) source_counts[name] = table.size();
        source_counts["stops.txt"] = source_stops;
        auto adopt = [&](Selection& selection) {
            scan.tables.insert_or_assign("trips.txt", std::move(selection.trips));
            result.source_counts = source_counts;
            result.source_counts["trips.txt"] = selection.source_count;
            return std::move(selection.kept);
        };
        Dropped dropped;
        std::optional<std::variant<StreamedCounts, std::string>> written;
        if (inside) {
            // An area asks which trips touch it: answered in the read that writes
            // stop_times.txt when the feed allows, else by a read of its own. A
            // stale staging file is left alone until the trips are chosen.
            std::error_code ignored;
            const bool stale = std::filesystem::exists(staging_path_for(output), ignored);
            auto candidates = stale ? std::variant<HashedIds, std::string>(std::string())
                                    : candidate_trips(source, limits, request, active_ids, route_ids);
            if (auto* found = std::get_if<HashedIds>(&candidates); found && !prepare_staging(source_path, output, staging, staging_lock)) {
                const Notices notices_before = result.source_notices;
                TextSet kept;
                AreaPass area{&*inside, request.full_trips_only, found, {}, false};
                area.choose = [&](const TextSet& touching, TextSet& kept_trips) {
                    auto selected = select_trips(source, limits, request, touching, active_ids, result.source_notices,
                                                 dropped, route_ids);
                    auto* selection = std::get_if<Selection>(&selected);
                    if (!selection) return false;
                    kept_trips = adopt(*selection);
                    return true;
                };
                written = write_cropped(source, staging, limits, scan, kept, request, result.source_notices, dropped,
                                        &area);
                if (area.fell_back) {
                    written.reset();
                    remove_quietly(staging);
                    result.source_notices = notices_before;
                    dropped = Dropped();
                    scan.tables.erase("trips.txt");
                }
            }
        }
        if (!written) {
            std::optional<TextSet> touching;
            if (inside) {
                auto found = trips_touching(source, limits, *inside, request.full_trips_only);
                if (auto* error = std::get_if<std::string>(&found)) return *error;
                touching = std::move(std::get<TextSet>(found));
            }
            auto selected = select_trips(source, limits, request, touching, active_ids, result.source_notices, dropped,
                                         route_ids);
            if (auto* error = std::get_if<std::string>(&selected)) return *error;
            TextSet kept = adopt(std::get<Selection>(selected));

            if (auto message = prepare_staging(source_path, output, staging, staging_lock)) return *message;
            written = write_cropped(source, staging, limits, scan, kept, request, result.source_notices, dropped);
        }
        if (auto* error = std::get_if<std::string>(&*written)) {
            remove_quietly(staging);
            return *error;
        }
        for (const auto& [name, table] : scan.tables) result.row_counts[name] = table.size();
        const StreamedCounts& streamed = std::get<StreamedCounts>(*written);
        for (const auto& [name, count] : streamed.written) result.row_counts[name] = count;
        for (const auto& [name, count] : streamed.read) result.source_counts[name] = count;
        result.dropped_rows = dropped.records();
    }  // the source tables are released before the rescan

    auto published = publish(staging, output, limits, "cropped feed", [&](ScanResult& copy) {
        run_checks(copy, limits);
        return refusal(copy.notices, copy.incomplete, limits, nullptr, "crop");
    });
    if (auto* error = std::get_if<std::string>(&published)) return *error;
    result.validation = std::move(std::get<ScanResult>(published));
    return result;
}

}  // namespace meridel
