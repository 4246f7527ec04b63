// What one family of extended checks is and what it writes to: the feed as
// the checking phases left it, and an output that filters, caps and tallies
// its notices the way the scan's phases do.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notice/notice.h"
#include "readiness/distance_products.h"
#include "notice/sampler.h"
#include "scan/limits.h"
#include "scan/table.h"
#include "semantics/stop_times_reading.h"

namespace meridel {

// What the stop-to-shape family counted: the geometry work it paid for out
// of its budget, and the trips it walked.
struct StopShapeCounts {
    uint64_t work = 0, trips = 0;
};

// What the families read: every table, what the phases kept of stop_times.txt
// (its numbers, its rows by trip) and the service model. Nothing here is
// written by a family, so families run side by side.
struct FeedModel {
    const ScanResult& result;
    const StopTimesReading& reading;
    const Limits& limits;
    // stop_times.txt rows by trip_id; nullptr without that table.
    const RowGroups* stop_times_by_trip;
    // Work the stop-to-shape geometry may do, in points laid out, boxes and
    // segments tested and steps of its chain: about a second at most.
    uint64_t geometry_work_budget = 150000000;
    // Where a test reads what the stop-to-shape family counted; unset in a run.
    StopShapeCounts* stop_shape_counts = nullptr;

    // The table when it was read whole, else nullptr.
    const Table* whole(std::string_view file) const;
    // Distance readiness's stop numbers, with the stop of each row of
    // `stop_times` where it numbered one; nullptr when it left none.
    const DistanceProducts* stop_numbers(const Table& stop_times) const;
};

struct CodeInfo {
    const char* code;
    Severity severity;
    const char* meaning;
};

// The codes a run keeps: every code of a selected family unless ignored, or
// only the codes named when a family was selected through them.
class CodeFilter {
public:
    virtual ~CodeFilter() = default;
    virtual bool keeps(std::string_view code) const = 0;
};

class FamilyOutput {
public:
    FamilyOutput(uint64_t limit, const CodeFilter& filter) : limit_(limit), filter_(&filter) {}

    // Whether notices of `code` are kept at all: a family may skip the work
    // behind a code nobody asked for.
    bool wants(const char* code) const { return filter_->keeps(code); }

    // Every notice names its file ("filename"), as the file-level findings of
    // the scan do.
    void push(std::string_view file, Notice notice);
    // Builds the notice only when it is kept, so that a rule firing on
    // every row stays allocation-free once the file's cap is reached.
    template <class Make>
    void push_lazy(std::string_view file, const char* code, Severity severity, Make&& make) {
        if (!wants(code)) return;
        auto& [sampler, kept] = file_state(file);
        sampler.push_lazy(kept, code, severity, [&] { return std::move(make().with("filename", file)); });
    }

    // Counts a finding that is reported once per file and code: the first
    // occurrence's notice, with "count" added when the family ends. Such
    // notices describe a file as a whole and are not capped.
    template <class Make>
    void tally(std::string_view file, const char* code, Make&& make) {
        tally_under(file, file, code, std::forward<Make>(make));
    }
    // As above, counted apart for each `detail` (a field name, say) of the
    // file; builds its key each time, so only for findings of few rows.
    template <class Make>
    void tally(std::string_view file, std::string_view detail, const char* code, Make&& make) {
        std::string key(file);
        key.append(1, '\n').append(detail);
        tally_under(key, file, code, std::forward<Make>(make));
    }

    // The family stopped early under a work budget; `reason` says where.
    void truncate(std::string reason) {
        if (!truncated_) truncated_ = std::move(reason);
    }
    const std::optional<std::string>& truncated() const { return truncated_; }

    // Steps of the walks whose length depends on the input (stop times read,
    // characters compared): counted so that a test can hold a family to work
    // that grows with the feed, not with its square.
    void count_work(uint64_t steps) { work_ += steps; }
    uint64_t work() const { return work_; }

    // Appends what this output kept after what `into` has already seen, in
    // file-name order, then its tallies.
    void merge_into(Samplers& into, Notices& out) &&;

private:
    std::pair<Sampler, Notices>& file_state(std::string_view file);

    template <class Make>
    void tally_under(std::string_view key, std::string_view file, const char* code, Make&& make) {
        if (!wants(code)) return;
        // A rule tallies row after row under one key: that key is kept at hand.
        if (last_tally_ && last_tally_->first.second.data() == code && last_tally_->first.first == key) {
            ++last_tally_->second.second;
            return;
        }
        auto it = tallies_.find(std::make_pair(key, std::string_view(code)));
        if (it != tallies_.end()) ++it->second.second;
        else it = tallies_.emplace(std::make_pair(std::string(key), std::string_view(code)),
                                   std::make_pair(std::move(make().with("filename", file)), uint64_t{1})).first;
        last_tally_ = &*it;
    }

    uint64_t limit_;
    const CodeFilter* filter_;
    std::map<std::string, std::pair<Sampler, Notices>, std::less<>> files_;
    // Orders (file, code) keys whether the file is held or only viewed, so
    // that a tally looks its key up without making a string.
    struct ByFileAndCode {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const std::string_view a_file = a.first, b_file = b.first;
            return a_file != b_file ? a_file < b_file : a.second < b.second;
        }
    };
    using Tallies = std::map<std::pair<std::string, std::string_view>, std::pair<Notice, uint64_t>, ByFileAndCode>;
    Tallies tallies_;
    Tallies::value_type* last_tally_ = nullptr;
    std::optional<std::string> truncated_;
    uint64_t work_ = 0;
};

struct Family {
    const char* name;
    const char* meaning;
    std::span<const CodeInfo> codes;
    // Tables the family cannot judge unless they were read whole: when one
    // was cut short, the family is skipped.
    std::span<const char* const> needs_whole;
    void (*run)(const FeedModel& feed, FamilyOutput& out);
};

}  // namespace meridel
