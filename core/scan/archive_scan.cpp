/*
 * Reads a feed's zip archive member by member under total and per-entry byte budgets. Each known
 * top-level file becomes a Table, and every other entry becomes a notice or a passthrough name.
 * scan_reader_streaming returns an error string for a bad end record, directory or entry location.
 * It marks names duplicated in the raw central directory as present and incomplete. Intake carries
 * the running byte count across members, so each member's budget is what the earlier ones left.
 * Once all members are handled, feed-level and duplicate-key checks run over the tables read.
 */
#include "scan/archive_scan.h"

#include <algorithm>
#include <set>

#include "scan/duplicate_keys.h"
#include "scan/feed_checks.h"
#include "scan/overlapped_read.h"
#include "scan/schema.h"
#include "scan/table_reader.h"
#include "zip/archive.h"
#include "zip/end_record.h"

namespace meridel {

namespace {

// Clamps instead of wrapping: with a = UINT64_MAX - 5 and b = 10 the result stays UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The names of known files that the raw directory holds more than once.
std::set<std::string> duplicated_entries(const std::vector<std::string>& names) {
    std::set<std::string> seen, duplicated;
    for (const auto& name : names) {
        // Subfolder names and unknown names are ignored here; a known name seen again is recorded
        // once, however many copies follow.
        if (name.find('/') != std::string::npos || !spec_for(name)) continue;
        if (!seen.insert(name).second) duplicated.insert(name);
    }
    return duplicated;
}

// Members read in directory order share consumed, the bytes produced so far, including bytes from
// reads that failed.
struct Intake {
    ScanResult& result;
    std::unordered_set<std::string>& present;
    const Limits& limits;
    uint64_t consumed = 0;

    // The file is marked both present and incomplete, and its notice is added.
    void unreadable(const std::string& name, Notice notice) {
        result.notices.push_back(std::move(notice));
        present.insert(name);
        result.incomplete.insert(name);
    }

    void read_member(zip::Archive& archive, size_t index, const FileSpec& spec) {
        const zip::Entry& entry = archive.entry(index);
        const std::string& name = entry.name;
        if (auto error = archive.open_error(index)) {
            unreadable(name, read_failure(name, *error));
            return;
        }
        // For example, a total budget of 100 with 70 consumed and an entry cap of 50 gives
        // remaining 30 and allowed 30. A member declaring 40 bytes then fails here without being
        // decompressed.
        uint64_t remaining = limits.max_total_bytes > consumed ? limits.max_total_bytes - consumed : 0;
        uint64_t allowed = std::min(limits.max_entry_bytes, remaining);
        if (entry.uncompressed_size > allowed) {
            unreadable(name, budget_failure(name,
                                            "declares " + std::to_string(entry.uncompressed_size) +
                                                " uncompressed bytes, over the " + std::to_string(allowed) + "-byte budget",
                                            entry.uncompressed_size, limits, remaining));
            return;
        }
        // When read_overlapped yields nothing, the member falls through to the plain read below.
        if (worth_overlapping(entry)) {
            if (auto overlapped = read_overlapped(archive, index, spec, limits)) {
                consumed = saturating_add(consumed, overlapped->produced);
                present.insert(name);
                result.notices.insert(result.notices.end(), std::make_move_iterator(overlapped->notices.begin()),
                                      std::make_move_iterator(overlapped->notices.end()));
                keep(name, std::move(overlapped->read));
                return;
            }
        }
        // The read is capped at allowed, and its produced bytes count toward consumed even when it
        // fails.
        zip::ReadResult read = archive.read(index, allowed);
        consumed = saturating_add(consumed, read.produced);
        if (read.error) {
            // An error with memory set is reported as a budget failure, and any other as a read
            // failure.
            unreadable(name, read.memory ? budget_failure(name, *read.error, read.memory, limits, remaining)
                                         : read_failure(name, *read.error));
            return;
        }
        if (read.over) {
            unreadable(name, budget_failure(name, "exceeds the " + std::to_string(allowed) + "-byte budget",
                                            read.produced, limits, remaining));
            return;
        }
        present.insert(name);
        keep(name, read_table(spec, std::move(read.data), limits, result.notices));
    }

    void keep(const std::string& name, ReadTable table) {
        if (table.incomplete) result.incomplete.insert(name);
        if (table.table) result.tables.emplace(name, std::move(*table.table));
    }
};

}  // namespace

ScanOutcome scan_streaming(const std::string& path, const Limits& limits,
                           const std::unordered_set<std::string>& skip_files) {
    auto file = zip::File::open(path);
    if (auto* error = std::get_if<std::string>(&file)) return "cannot open " + path + ": " + *error;
    return scan_reader_streaming(std::get<zip::File>(file), limits, skip_files);
}

ScanOutcome scan_reader_streaming(const zip::File& file, const Limits& limits,
                                  const std::unordered_set<std::string>& skip_files) {
    const std::string prefix = "not a readable zip: ";
    auto end = zip::find_end_record(file);
    if (auto* error = std::get_if<std::string>(&end)) return prefix + *error;
    const zip::EndRecord& record = std::get<zip::EndRecord>(end);
    auto names = zip::central_directory_names(file, record);
    if (auto* error = std::get_if<std::string>(&names)) return prefix + *error;
    // Duplicates come from the central directory names, before the archive is opened.
    std::set<std::string> duplicated = duplicated_entries(std::get<std::vector<std::string>>(names));

    auto opened = zip::Archive::open(zip::Bounded(file, record.archive_end));
    if (auto* error = std::get_if<std::string>(&opened)) return prefix + *error;
    zip::Archive& archive = std::get<zip::Archive>(opened);

    ScanResult result;
    std::unordered_set<std::string> present;
    // Each duplicated name gets one notice and is never read, because the main loop skips it.
    for (const auto& name : duplicated) {
        result.notices.push_back(Notice("duplicate_zip_entry", Severity::ERROR).with("filename", name));
        present.insert(name);
        result.incomplete.insert(name);
    }
    // Every entry is located before any is read, so one bad entry fails the whole scan with no
    // partial result.
    for (size_t i = 0; i < archive.size(); ++i)
        if (auto error = archive.locate(i)) return "cannot read zip entry " + std::to_string(i) + ": " + *error;

    Intake intake{result, present, limits};
    // Keeps the first-seen order and drops repeats with a linear search.
    auto passthrough = [&](const std::string& name) {
        if (std::find(result.passthrough_names.begin(), result.passthrough_names.end(), name) ==
            result.passthrough_names.end())
            result.passthrough_names.push_back(name);
    };
    for (size_t i = 0; i < archive.size(); ++i) {
        const std::string& name = archive.entry(i).name;
        // Directory entries are skipped without a notice.
        if (!name.empty() && name.back() == '/') continue;
        // A known name in a subfolder, such as "gtfs/stops.txt", is an error, yet it still passes
        // through unread like any other subfolder entry.
        if (size_t slash = name.rfind('/'); slash != std::string::npos) {
            if (spec_for(std::string_view(name).substr(slash + 1)))
                result.notices.push_back(
                    Notice("invalid_input_files_in_subfolder", Severity::ERROR).with("filename", name));
            passthrough(name);
            continue;
        }
        if (name == "locations.geojson") {
            passthrough(name);
            continue;
        }
        const FileSpec* spec = spec_for(name);
        if (!spec) {
            result.notices.push_back(Notice("unknown_file", Severity::INFO).with("filename", name));
            passthrough(name);
            continue;
        }
        if (duplicated.count(name)) continue;
        // Skipped files count as present but are never read, so they use none of the byte budget.
        if (skip_files.count(name)) {
            present.insert(name);
            continue;
        }
        intake.read_member(archive, i, *spec);
    }
    feed_level_checks(result.tables, present, result.notices);
    duplicate_key_checks(result.tables, limits, result.notices);
    return result;
}

}  // namespace meridel
