/*
 * Exercises service calendars built from calendar.txt and calendar_dates.txt, trip time spans
 * built from trips.txt and stop_times.txt, and row grouping. Every table is assembled in memory
 * with table_of. build runs service_calendars with a sampler set and a notice list, then finishes
 * the samplers into the same list, so a test sees the built services and every notice together.
 * The checks cover first and last running dates, merging of a service's rows, per-pattern and
 * total expansion limits, row and expiry notices, services active in a date range, and grouping
 * from runs against grouping from rows.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "check.h"
#include "tables.h"
#include "notice/sampler.h"
#include "semantics/calendars.h"
#include "semantics/grouping.h"
#include "semantics/trips.h"

using namespace meridel;
using namespace std::chrono;

namespace {


// Column order matches calendar_row: the id, seven day flags from monday to sunday, then start and
// end.
const std::vector<std::string> kCalendarHeader = {"service_id", "monday", "tuesday", "wednesday", "thursday",
                                                   "friday",     "saturday", "sunday", "start_date", "end_date"};

// Each character of days becomes its own field, so "1000000" runs only on Mondays and "1111100" on
// weekdays.
std::vector<std::string> calendar_row(std::string id, std::string days, std::string start, std::string end) {
    std::vector<std::string> row{std::move(id)};
    for (char c : days) row.emplace_back(1, c);
    row.push_back(std::move(start));
    row.push_back(std::move(end));
    return row;
}

Date ymd(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

struct Built {
    Services services;
    Notices notices;
};

// An empty list leaves that file out of the tables entirely rather than adding it with no rows.
Built build(const std::vector<std::vector<std::string>>& calendar,
            const std::vector<std::vector<std::string>>& dates = {}, std::optional<Date> reference = {}) {
    Tables tables;
    if (!calendar.empty()) tables.emplace("calendar.txt", table_of(kCalendarHeader, calendar));
    if (!dates.empty())
        tables.emplace("calendar_dates.txt", table_of({"service_id", "date", "exception_type"}, dates));
    Built b;
    Samplers samplers(1000000);
    b.services = service_calendars(tables, reference, samplers, b.notices);
    // Called on an rvalue after the calendars are built, so the samplers see every notice raised
    // while building and are not used again.
    std::move(samplers).finish(b.notices);
    return b;
}

// Joins the codes with commas and no trailing comma; an empty list gives an empty string.
std::string codes(const Notices& notices) {
    std::string out;
    for (const auto& n : notices) out += std::string(out.empty() ? "" : ",") + n.code();
    return out;
}

}  // namespace

// The Friday removal on the 29th falls on a day the Monday-only pattern never runs.
TEST(first_and_last_running_dates_skip_removed_days) {
    // Mondays of March 2024 are the 4th, 11th, 18th and 25th; the first three
    // are removed, so the scan must look past three weeks.
    Built b = build({calendar_row("M", "1000000", "20240301", "20240331")},
                    {{"M", "20240304", "2"}, {"M", "20240311", "2"}, {"M", "20240318", "2"}, {"M", "20240325", "2"},
                     {"M", "20240325", "1"}, {"M", "20240329", "2"}});
    const ServiceCalendar& m = b.services.calendars.at("M");
    CHECK(m.first_from(kFirstDate) == ymd(2024, 3, 25));  // a later row for a date replaces the earlier
    CHECK(m.last_until(kLastDate) == ymd(2024, 3, 25));
    // Nothing runs after the 25th, so the query gives an empty optional rather than a date.
    CHECK(!m.first_from(ymd(2024, 3, 26)));
    CHECK(!m.last_until(ymd(2024, 3, 24)));
    CHECK(runs_on(m, ymd(2024, 3, 25)));
    CHECK(!runs_on(m, ymd(2024, 3, 18)));
    CHECK(!runs_on(m, ymd(2024, 3, 19)));  // a Tuesday
    // Only the 25th survives: the other three Mondays stay removed.
    CHECK(b.services.active_dates.at("M") == std::vector<Date>{ymd(2024, 3, 25)});

    // An added date after end_date stretches the last running date past the pattern, and
    // first_from skips the gap to reach it.
    Built added = build({calendar_row("M", "1000000", "20240301", "20240331")}, {{"M", "20240402", "1"}});
    CHECK(added.services.calendars.at("M").last_until(kLastDate) == ymd(2024, 4, 2));
    CHECK(added.services.calendars.at("M").first_from(ymd(2024, 3, 26)) == ymd(2024, 4, 2));
}

// The first row covers all of January; each case sets the second row's span and the pattern count
// expected after merging.
TEST(rows_of_one_service_merge_when_they_touch) {
    struct Case {
        const char* second_start;
        const char* second_end;
        size_t patterns;
    };
    // The first case shares 31 January and merges; the second lies inside January and merges; the
    // third starts the day after January ends, touches no shared day, and stays separate.
    const Case cases[] = {{"20240131", "20240229", 1}, {"20240101", "20240110", 1}, {"20240201", "20240229", 2}};
    for (const Case& c : cases) {
        Built b = build({calendar_row("S", "1111111", "20240101", "20240131"),
                         calendar_row("S", "1111111", c.second_start, c.second_end)});
        const auto& patterns = b.services.calendars.at("S").patterns;
        CHECK_EQ(patterns.size(), c.patterns);
        // Strings in yyyymmdd form compare in date order, so case two ("20240110") expects the
        // merged pattern to end on 20240131.
        CHECK(patterns.back().end == parse_yyyymmdd(c.second_end < std::string("20240131") ? "20240131" : c.second_end));
    }
    // Different days never merge.
    Built b = build({calendar_row("S", "1111100", "20240101", "20240131"),
                     calendar_row("S", "0000011", "20240101", "20240131")});
    CHECK_EQ(b.services.calendars.at("S").patterns.size(), 2u);
    // Weekdays and weekends together cover each of January's 31 days once, with no date listed
    // twice.
    CHECK_EQ(b.services.active_dates.at("S").size(), 31u);
}

// The pattern spans about eleven years, far beyond the 4000 expanded days, yet window_dates still
// reports the full span.
TEST(long_pattern_is_cut_in_the_list_but_not_in_exact_queries) {
    Built b = build({calendar_row("L", "1111111", "20240101", "20341231")});
    CHECK_EQ(codes(b.notices), "calendar_span_truncated");
    CHECK(b.services.truncated);
    const auto& dates = b.services.active_dates.at("L");
    CHECK_EQ(dates.size(), 4000u);
    // Dates are expanded from the start, so the 4000th and last is 1 January 2024 plus 3999 days.
    CHECK(dates.back() == ymd(2024, 1, 1) + days(3999));
    auto window = window_dates(b.services.calendars);
    CHECK((window && window->first == ymd(2024, 1, 1) && window->second == ymd(2034, 12, 31)));

    // 3999 days after the start is still whole.
    Built whole = build({calendar_row("L", "1111111", "20240101", format_date(ymd(2024, 1, 1) + days(3999)))});
    CHECK(whole.notices.empty());
    CHECK(!whole.services.truncated);
}

TEST(total_expansion_limit) {
    // Each pattern spans 7671 days, of which 4000 are expanded: 500 of them
    // use the whole budget, the 501st is not expanded at all.
    for (size_t rows : {500u, 501u}) {
        std::vector<std::vector<std::string>> calendar;
        for (size_t i = 0; i < rows; ++i)
            calendar.push_back(calendar_row("S" + std::to_string(i), "1111111", "20000101", "20201231"));
        Built b = build(calendar);
        // Each row raises its own span notice; only the 501-row case adds the total notice after
        // them.
        CHECK_EQ(b.notices.size(), rows + (rows == 501 ? 1 : 0));
        CHECK(b.services.truncated);  // every pattern is cut
        if (rows == 501) {
            const Notice& total = b.notices.back();
            CHECK_EQ(std::string(total.code()), "service_expansion_truncated");
            // The count is of all pattern days, 501 × 7671, not of the days that would have been
            // expanded.
            CHECK_EQ(std::get<uint64_t>(*total.get("calendarDays")), 501u * 7671u);
            CHECK_EQ(std::get<uint64_t>(*total.get("maxServiceDays")), 2000000u);
            CHECK(b.services.active_dates.at("S500").empty());
            // Exact queries still answer from the pattern although its date list is empty.
            CHECK(b.services.calendars.at("S500").first_from(kFirstDate) == ymd(2000, 1, 1));
        }
    }
}

TEST(row_notices_and_expired_services) {
    // NONE has no active day and a bad start, OLD's second row has no day, LATE's added date falls
    // after the reference day, GONE is only a removal, ONCE is a single added date, and BAD has
    // exception type 3.
    Built b = build({calendar_row("NONE", "0000000", "bad", "20240101"),
                     calendar_row("OLD", "1111111", "20240101", "20241231"),
                     calendar_row("LATE", "1111111", "20240101", "20241231"),
                     calendar_row("OLD", "0000000", "20240101", "20240102")},
                    {{"LATE", "20250105", "1"}, {"GONE", "20240101", "2"}, {"ONCE", "20241230", "1"},
                     {"BAD", "20241230", "3"}},
                    ymd(2025, 1, 1));
    // LATE raises no notice: its added 5 January 2025 lies after the reference of 1 January 2025.
    CHECK_EQ(codes(b.notices),
             "service_has_no_active_day_of_the_week,service_has_no_active_day_of_the_week,expired_calendar,"
             "expired_calendar");
    // Ascending ids; the calendar row is the service's last usable row.
    CHECK_EQ(*b.notices[2].text("serviceId"), "OLD");
    // OLD's second row is the fourth data row; table_of numbers rows from 2, so it is row 5.
    CHECK_EQ(std::get<uint64_t>(*b.notices[2].get("csvRowNumber")), 5u);
    CHECK_EQ(*b.notices[3].text("serviceId"), "ONCE");
    // ONCE comes only from calendar_dates.txt, so it has no calendar row number.
    CHECK(!b.notices[3].get("csvRowNumber"));
    CHECK(!b.services.calendars.count("NONE"));
    CHECK(!b.services.calendars.count("BAD"));
    // GONE is kept with no running day and raises no expired notice.
    CHECK((b.services.calendars.count("GONE") && b.services.active_dates.at("GONE").empty()));
}

TEST(active_services_between_dates) {
    Tables tables;
    tables.emplace("calendar.txt", table_of(kCalendarHeader, {calendar_row("WK", "1111100", "20240101", "20240131"),
                                                              calendar_row("SA", "0000010", "20240101", "20240131")}));
    tables.emplace("calendar_dates.txt",
                   table_of({"service_id", "date", "exception_type"}, {{"X", "20240301", "1"}, {"SA", "20240106", "2"}}));
    Limits limits;
    // The result set is copied and sorted so it compares with a fixed list whatever order it
    // iterates in.
    auto between = [&](Date a, Date b) {
        auto set = active_services_between(tables, limits, a, b);
        std::vector<std::string> out(set.begin(), set.end());
        std::sort(out.begin(), out.end());
        return out;
    };
    // 1 January 2024 is a Monday, so the 6th is the removed Saturday and the 7th a Sunday neither
    // service runs.
    CHECK_EQ(between(ymd(2024, 1, 6), ymd(2024, 1, 7)).size(), 0u);  // removed Saturday, then Sunday
    CHECK(between(ymd(2024, 1, 6), ymd(2024, 1, 13)) == (std::vector<std::string>{"SA", "WK"}));
    // X runs only on its added 1 March, the end bound, so the range includes its end day.
    CHECK(between(ymd(2024, 2, 1), ymd(2024, 3, 1)) == std::vector<std::string>{"X"});
    // A range whose start lies after its end holds no service.
    CHECK(between(ymd(2024, 1, 10), ymd(2024, 1, 1)).empty());
}

TEST(trip_spans_take_the_timed_edges_in_sequence_order) {
    ScanResult result;
    // T1 has two trips.txt rows under different services; X appears only in stop_times.txt.
    result.tables.emplace("trips.txt", table_of({"route_id", "service_id", "trip_id"},
                                                {{"R", "OLD", "T1"}, {"R", "WK", "T1"}, {"R", "WK", "T2"}}));
    result.tables.emplace("stop_times.txt",
                          table_of({"trip_id", "arrival_time", "departure_time", "stop_sequence"},
                                   {{"T1", "", "", "3"},
                                    {"X", "08:09:00", "08:10:00", "2"},
                                    {"T1", "25:10:00", "", "2"},
                                    {"T1", "", "", "0"},
                                    {"T2", "", "", "1"},
                                    {"T1", "", "23:50:00", "1"},
                                    {"X", "08:00:00", "08:01:00", "1"},
                                    {"T2", "", "", "2"}}));
    Samplers samplers(100);
    Notices notices;
    TripSpans spans = trip_summaries(result, samplers, notices);
    CHECK_EQ(spans.size(), 2u);  // T2 has no time at all
    CHECK(!spans.find("T2"));
    const TripSpan& t1 = *spans.find("T1");
    CHECK_EQ(t1.service_id, "WK");  // the last trips.txt row wins
    // The earliest timed stop, sequence 1, gives its departure: 23 × 3600 + 50 × 60 = 85800
    // seconds.
    CHECK_EQ(t1.first, 23u * 3600 + 50 * 60);
    // Times past midnight stay above 24 hours: 25:10 is 90600 seconds, with no wrap to 01:10.
    CHECK_EQ(t1.last, 25u * 3600 + 10 * 60);
    CHECK_EQ(t1.row, 5u);  // sequence 0, though it has no time
    const TripSpan& x = *spans.find("X");
    CHECK_EQ(x.service_id, "");
    // For X, sequence 1 gives its arrival, 08:00, not its departure, 08:01; sequence 2 gives its
    // departure, 08:10, or 29400 seconds.
    CHECK_EQ(x.first, 8u * 3600);
    CHECK_EQ(x.last, 8u * 3600 + 600);
    // X's sequence 1 is the seventh data row, so it is row 8.
    CHECK_EQ(x.row, 8u);
}

// Grouping from the runs the key check found must equal reading every row.
TEST(groups_from_runs_match_groups_from_rows) {
    // Key runs start at rows 0 (B), 2 (empty key), 3 (A) and 6 (C), which are the offsets passed
    // to group_runs below.
    Table t = table_of({"trip_id", "x"}, {{"B", "1"}, {"B", "2"}, {"", "3"}, {"A", "4"}, {"A", "5"}, {"A", "6"}, {"C", "7"}});
    // The predicate accepts every row, so each row is grouped.
    RowGroups rows = group_rows(t, size_t{0}, [](size_t) { return true; });
    RowGroups runs = group_runs(t, 0, {0, 2, 3, 6});
    CHECK(rows.keys == runs.keys);
    CHECK(rows.starts == runs.starts);
    for (size_t g = 0; g < rows.size(); ++g)
        for (uint32_t i = 0; i < rows.count(g); ++i) CHECK_EQ(rows.row(g, i), runs.row(g, i));
    // find gives a group index in ascending key order, and size() for a key that is absent, as
    // with D.
    for (std::string_view key : {"", "A", "B", "C", "D"}) CHECK_EQ(rows.find(key), runs.find(key));
    CHECK_EQ(runs.find(""), 0u);
    CHECK_EQ(runs.find("A"), 1u);
    CHECK_EQ(runs.find("D"), runs.size());
}
