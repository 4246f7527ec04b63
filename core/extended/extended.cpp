#include "extended/extended.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "common/text_forms.h"
#include "common/workers.h"
#include "extended/families.h"
#include "extended/family.h"
#include "notice/notice.h"
#include "notice/notice_json.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

const Family* find_family(std::string_view name) {
    for (const Family* f : extended_families())
        if (name == f->name) return f;
    return nullptr;
}

const Family* family_of_code(std::string_view code) {
    for (const Family* f : extended_families())
        for (const CodeInfo& c : f->codes)
            if (code == c.code) return f;
    return nullptr;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The codes of one family that a run keeps.
class KeptCodes final : public CodeFilter {
public:
    bool keeps(std::string_view code) const override {
        return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
    }
    void add(std::string_view code) {
        if (!keeps(code)) codes_.push_back(code);
    }
    bool empty() const { return codes_.empty(); }

private:
    std::vector<std::string_view> codes_;
};

// What the selection keeps of `family`; empty with a reason when nothing.
KeptCodes kept_codes(const Family& family, const ExtendedSelection& selection, std::string& reason) {
    KeptCodes kept;
    const bool whole = selection.select.empty() || named(selection.select, family.name);
    for (const CodeInfo& c : family.codes)
        if ((whole || named(selection.select, c.code)) && !named(selection.ignore, c.code)) kept.add(c.code);
    bool chosen = whole;
    for (const CodeInfo& c : family.codes) chosen = chosen || named(selection.select, c.code);
    if (!chosen) reason = "not selected";
    else if (named(selection.ignore, family.name) || kept.empty()) reason = "ignored";
    if (!reason.empty()) return KeptCodes();
    return kept;
}

}  // namespace

std::span<const Family* const> extended_families() {
    static const Family* const all[] = {
        &unused_family(),
        &ordering_family(),
        &validity_family(),
        &hierarchy_family(),
        &transfers_family(),
        &blocks_family(),
        &fares_v1_family(),
        &metadata_family(),
        &naming_family(),
        &formats_family(),
        &stop_shape_family(),
        &speed_family(),
    };
    return all;
}

std::optional<std::string> selection_error(const ExtendedSelection& selection) {
    for (const auto* names : {&selection.select, &selection.ignore})
        for (const std::string& name : *names)
            if (!find_family(name) && !family_of_code(name)) {
                // Clipped as a notice's value, and its control characters (a
                // NUL, which would end the exception's text) escaped.
                const std::string shown = quoted(clip(name));
                return "unknown check family or code: '" + shown.substr(1, shown.size() - 2) + "'";
            }
    return std::nullopt;
}

ExtendedResult run_extended(const ScanResult& result, StopTimesReading& reading, const Limits& limits,
                            const ExtendedSelection& selection) {
    const Table* stop_times = find_table(result, "stop_times.txt");
    const FeedModel feed{result, reading, limits, stop_times ? &reading.by_trip.of(*stop_times) : nullptr};
    ExtendedResult out;
    struct Run {
        const Family* family;
        KeptCodes kept;
        std::unique_ptr<FamilyOutput> output;
    };
    std::vector<Run> runs;
    runs.reserve(extended_families().size());
    for (const Family* family : extended_families()) {
        std::string reason;
        KeptCodes kept = kept_codes(*family, selection, reason);
        for (const char* file : family->needs_whole)
            if (reason.empty() && result.incomplete.count(file))
                reason = std::string("needs ") + file + ", which was not read whole";
        if (!reason.empty()) {
            out.families.emplace(family->name, FamilyRun{"skipped", std::move(reason)});
            continue;
        }
        runs.push_back(Run{family, std::move(kept), nullptr});
    }
    // Outputs point at their filters: made once the runs stop moving.
    for (Run& run : runs) run.output = std::make_unique<FamilyOutput>(limits.max_notices_per_file, run.kept);

    std::vector<std::function<void()>> tasks;
    tasks.reserve(runs.size());
    for (Run& run : runs) tasks.push_back([&feed, &run] { run.family->run(feed, *run.output); });
    run_side_by_side(tasks);

    Samplers samplers(limits.max_notices_per_file);
    for (Run& run : runs) {
        const auto& truncated = run.output->truncated();
        out.families.emplace(run.family->name, truncated ? FamilyRun{"truncated", *truncated} : FamilyRun{"ran", ""});
        std::move(*run.output).merge_into(samplers, out.notices);
    }
    std::move(samplers).finish(out.notices);
    return out;
}

void write_extended(json::Writer& w, const ExtendedResult& result) {
    w.begin_object();
    w.key("families").begin_object();
    for (const auto& [name, run] : result.families) {
        w.key(name).begin_object();
        w.key("reason").string(run.reason);
        w.key("status").string(run.status);
        w.end_object();
    }
    w.end_object();
    w.key("notices");
    write_notices(w, result.notices);
    w.end_object();
}

std::string extended_catalogue() {
    json::Writer w;
    w.begin_array();
    for (const Family* family : extended_families()) {
        w.begin_object();
        w.key("codes").begin_array();
        for (const CodeInfo& c : family->codes) {
            w.begin_object();
            w.key("code").string(c.code);
            w.key("meaning").string(c.meaning);
            w.key("severity").string(severity_text(c.severity));
            w.end_object();
        }
        w.end_array();
        w.key("meaning").string(family->meaning);
        w.key("name").string(family->name);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace meridel
