/*
 * Emits archive-wide notices from the member names present and the parsed tables: a notice for
 * each required spec missing, one when both calendar files are absent, one when feed_info.txt is
 * absent, and one when a feed_info.txt table's size() exceeds 1.
 */
#include "scan/feed_checks.h"

#include "scan/schema.h"

namespace meridel {

void feed_level_checks(const std::map<std::string, Table>& tables, const std::unordered_set<std::string>& present,
                       Notices& notices) {
    for (const FileSpec& spec : file_specs())
        if (spec.required && !present.count(spec.name))
            notices.push_back(Notice("missing_required_file", Severity::ERROR).with("filename", spec.name));
    if (!present.count("calendar.txt") && !present.count("calendar_dates.txt"))
        notices.push_back(Notice("missing_calendar_and_calendar_date_files", Severity::ERROR));
    if (!present.count("feed_info.txt"))
        notices.push_back(Notice("missing_recommended_file", Severity::WARNING).with("filename", "feed_info.txt"));
    // This looks in `tables`, not `present`, so a feed_info.txt that was never parsed into a table
    // is not counted here.
    if (auto it = tables.find("feed_info.txt"); it != tables.end() && it->second.size() > 1)
        notices.push_back(Notice("more_than_one_entity", Severity::ERROR)
                              .with("filename", "feed_info.txt")
                              .with("entityCount", uint64_t{it->second.size()}));
}

}  // namespace meridel
