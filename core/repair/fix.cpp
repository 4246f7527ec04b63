/*
 * Serialises the fix log as a JSON array of objects, writing field, new_value and old_value only
 * when they are set. It also reads a notice's row number for the repair passes.
 */
#include "repair/fix.h"

namespace meridel {

void write_fixes(json::Writer& w, const FixLog& fixes) {
    w.begin_array();
    for (const Fix& f : fixes) {
        w.begin_object();
        w.key("action").string(f.action);
        w.key("csvRowNumber").uint(f.csv_row_number);
        if (f.field) w.key("field").string(*f.field);
        w.key("filename").string(f.filename);
        if (f.new_value) w.key("new_value").string(*f.new_value);
        if (f.old_value) w.key("old_value").string(*f.old_value);
        w.key("triggered_by").string(f.triggered_by);
        w.end_object();
    }
    w.end_array();
}

std::optional<uint64_t> context_row(const Notice& notice) {
    const ContextValue* v = notice.get("csvRowNumber");
    if (!v) return std::nullopt;
    // A csvRowNumber of any other type counts as absent, and every caller here then skips that
    // notice.
    if (auto* u = std::get_if<uint64_t>(v)) return *u;
    return std::nullopt;
}

}  // namespace meridel
