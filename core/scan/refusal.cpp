/*
 * Builds the one-line refusal from a scan's notices. Each notice that names a file is mapped to
 * the budgets it ran into: an unreadable_file notice's own "budgets" list, max_rows for
 * too_many_rows, or max_notices_per_file for a notice cap the caller depends on. Each budget
 * becomes a reason quoting its current value. Files in `files` that no budget explains get a
 * "cannot be read whole" reason, and raising a budget then cannot help. Reasons live in a
 * std::set, so they come out sorted and deduplicated, e.g. "stop_times.txt exceeds max_rows
 * (20000000); raise it to repair this feed".
 */
#include "scan/refusal.h"

#include <algorithm>
#include <unordered_set>

namespace meridel {

namespace {

// Unknown names give nothing, and the caller then skips that budget instead of quoting a value.
std::optional<uint64_t> budget_value(std::string_view name, const Limits& limits) {
    if (name == "max_entry_bytes") return limits.max_entry_bytes;
    if (name == "max_total_bytes") return limits.max_total_bytes;
    if (name == "max_rows") return limits.max_rows;
    if (name == "max_columns") return limits.max_columns;
    if (name == "max_notices_per_file") return limits.max_notices_per_file;
    return std::nullopt;
}

// A missing key, or a value of any other type, gives an empty string.
std::string context_number(const Notice& notice, std::string_view key) {
    const ContextValue* v = notice.get(key);
    if (!v) return {};
    if (auto* u = std::get_if<uint64_t>(v)) return std::to_string(*u);
    if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
    if (auto* s = std::get_if<std::string>(v)) return *s;
    return {};
}

}  // namespace

std::optional<std::string> refusal(const Notices& notices, const std::set<std::string>& files, const Limits& limits,
                                   const std::vector<std::string_view>* codes, std::string_view verb) {
    std::set<std::string> reasons;
    std::set<std::string> budget_names;
    std::unordered_set<std::string> explained;
    bool raisable = true;

    for (const Notice& notice : notices) {
        const std::string* file = notice.text("filename");
        if (!file) continue;
        std::string_view code = notice.code();
        std::vector<std::string> budgets;
        if (code == "unreadable_file") {
            if (const ContextValue* v = notice.get("budgets"))
                if (auto* list = std::get_if<std::vector<std::string>>(v)) budgets = *list;
        } else if (code == "too_many_rows") {
            budgets = {"max_rows"};
        } else if (code == "notice_limit_reached" && codes) {
            // The block-overlap pair cap: no repair acts on block overlaps, so
            // nothing is repaired short when it stops that check.
            if (notice.get("blockId")) continue;
            const ContextValue* v = notice.get("suppressedCodes");
            auto* list = v ? std::get_if<std::vector<std::string>>(v) : nullptr;
            // An absent or empty suppressed list still counts as a reason; the notice is skipped
            // only when its list names none of the caller's codes.
            if (list && !list->empty() &&
                std::none_of(list->begin(), list->end(), [&](const std::string& c) {
                    return std::find(codes->begin(), codes->end(), c) != codes->end();
                }))
                continue;
            budgets = {"max_notices_per_file"};
        } else {
            continue;
        }
        for (const std::string& name : budgets) {
            std::optional<uint64_t> value = budget_value(name, limits);
            if (!value) continue;
            if (name == "max_columns" && notice.get("delimiterGuard") && notice.get("lineNumber"))
                reasons.insert(*file + " line " + context_number(notice, "lineNumber") + " has more than " +
                               context_number(notice, "delimiterGuard") +
                               " delimiters outside quotes, the guard set by " + name + " (" +
                               std::to_string(*value) + ")");
            else
                reasons.insert(*file + " exceeds " + name + " (" + std::to_string(*value) + ")");
            budget_names.insert(name);
            // A notice cap does not mark the file explained, so the same file in `files` still
            // gets its own "cannot be read whole" reason.
            if (code != "notice_limit_reached") explained.insert(*file);
        }
    }

    for (const std::string& file : files) {
        if (explained.count(file)) continue;
        std::string cause = "unreadable";
        // Searches newest first, so the last matching notice for the file gives the cause: its
        // message, or else its code.
        for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
            std::string_view code = it->code();
            if (code != "duplicate_zip_entry" && code != "csv_parsing_failed" && code != "unreadable_file") continue;
            const std::string* name = it->text("filename");
            if (!name || *name != file) continue;
            const std::string* message = it->text("message");
            cause = message ? *message : std::string(code);
            break;
        }
        reasons.insert(file + " cannot be read whole: " + cause);
        raisable = false;
    }

    if (reasons.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& reason : reasons) {
        if (!joined.empty()) joined += ", ";
        joined += reason;
    }
    // Any unexplained file drops the advice to raise budgets.
    if (!raisable) return joined + "; cannot " + std::string(verb) + " this feed";
    // Singular or plural follows the count of distinct budget names, not of reasons, so two files
    // over max_rows still read "raise it".
    return joined + (budget_names.size() <= 1 ? "; raise it to " : "; raise them to ") + std::string(verb) +
           " this feed";
}

}  // namespace meridel
