/*
 * Builds each service's calendar from calendar.txt weekly rows and calendar_dates.txt exceptions,
 * and keeps it in two forms. The exact form is the patterns plus an exception map, which runs_on,
 * first_from and last_until query. The bounded form is a list of running dates per service,
 * expanded under a per-row budget and a total day budget. service_calendars runs the steps in
 * order: read and expand the rows, merge each service's patterns, apply exceptions, settle the
 * date lists, then warn about expired services. window_dates and active_services_between answer
 * range questions from the exact form only.
 */
#include "semantics/calendars.h"

#include <algorithm>
#include <cstdio>

#include "fields/value_syntax.h"
#include "notice/sampler.h"
#include "scan/table_access.h"

namespace meridel {

namespace {


// A missing column reads as the empty value on every row, so absent day columns count as inactive
// and absent dates fail to parse.
std::string_view value(const Table& table, std::optional<size_t> column, size_t row) {
    return column ? table.field(row, *column) : std::string_view();
}

// Counts removed dates only; first_from and last_until size their scans from this count.
size_t removals(const ServiceCalendar& c) {
    return static_cast<size_t>(std::count_if(c.exceptions.begin(), c.exceptions.end(),
                                              [](const auto& e) { return !e.second; }));
}

// A date with an added exception, or with no exception at all, is not removed.
bool removed(const ServiceCalendar& c, Date d) {
    auto it = c.exceptions.find(d);
    return it != c.exceptions.end() && !it->second;
}

// Sorts by (days, start) and joins patterns with the same days that overlap
// or share a boundary day.
void merge_rows(std::vector<Pattern>& patterns) {
    // std::array compares lexicographically, so patterns with identical day sets end up adjacent
    // and ordered by start.
    std::sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
        return a.days != b.days ? a.days < b.days : a.start < b.start;
    });
    std::vector<Pattern> kept;
    for (const Pattern& p : patterns) {
        // Only a start on or before the kept end joins: [Jan 1, Jan 10] and [Jan 10, Jan 20]
        // become [Jan 1, Jan 20], but a pattern starting Jan 11 stays separate.
        if (kept.empty() || p.days != kept.back().days || p.start > kept.back().end)
            kept.push_back(p);
        else
            kept.back().end = std::max(kept.back().end, p.end);
    }
    patterns = std::move(kept);
}

}  // namespace

std::string format_date(Date d) {
    std::chrono::year_month_day ymd(d);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::optional<Date> parse_yyyymmdd(std::string_view text) {
    auto v = parse_gtfs_date(text);
    if (!v) return std::nullopt;
    using namespace std::chrono;
    // The integer holds the date as YYYYMMDD: 20240315 splits into year 2024, month 3 and day 15.
    return sys_days(year(static_cast<int>(*v / 10000)) / month(*v / 100 % 100) / day(*v % 100));
}

bool runs_on(const ServiceCalendar& calendar, Date date) {
    auto it = calendar.exceptions.find(date);
    // An exception decides the day either way, so a removal beats every pattern and an addition
    // needs no pattern.
    if (it != calendar.exceptions.end()) return it->second;
    for (const Pattern& p : calendar.patterns)
        if (p.start <= date && date <= p.end && p.days[weekday_index(date)]) return true;
    return false;
}

std::optional<Date> ServiceCalendar::first_from(Date from) const {
    std::optional<Date> best;
    for (auto it = exceptions.lower_bound(from); it != exceptions.end(); ++it)
        if (it->second) {
            best = it->first;
            break;
        }
    // With r removals, a pattern with an active weekday meets that weekday r + 1 times in 7 × (r +
    // 1) days, and at most r of those are removed, so the bound reaches the first running day.
    // With r = 2 the scan stops after 21 days. A pattern with no active day uses the full bound
    // and finds nothing.
    const int64_t limit = 7 * (static_cast<int64_t>(removals(*this)) + 1);
    for (const Pattern& p : patterns) {
        std::optional<Date> d = std::max(p.start, from);
        // shift yields no date past kLastDate, which ends the scan as well as the pattern's end.
        for (int64_t i = 0; i < limit && d && *d <= p.end; ++i, d = shift(*d, 1)) {
            if (p.days[weekday_index(*d)] && !removed(*this, *d)) {
                // Stopping at a pattern's first hit is enough, since its later days cannot be
                // earlier.
                if (!best || *d < *best) best = *d;
                break;
            }
        }
    }
    return best;
}

std::optional<Date> ServiceCalendar::last_until(Date until) const {
    std::optional<Date> best;
    // upper_bound followed by a step back visits exceptions on or before until, latest first, and
    // stops at the latest addition.
    for (auto it = exceptions.upper_bound(until); it != exceptions.begin();) {
        --it;
        if (it->second) {
            best = it->first;
            break;
        }
    }
    // Same bound as first_from, scanning backward from min(end, until).
    const int64_t limit = 7 * (static_cast<int64_t>(removals(*this)) + 1);
    for (const Pattern& p : patterns) {
        std::optional<Date> d = std::min(p.end, until);
        for (int64_t i = 0; i < limit && d && *d >= p.start; ++i, d = shift(*d, -1)) {
            if (p.days[weekday_index(*d)] && !removed(*this, *d)) {
                if (!best || *d > *best) best = *d;
                break;
            }
        }
    }
    return best;
}

namespace {

// calendar.txt read into weekly patterns, and each service's dates expanded
// from them within the day budgets.
struct CalendarRead {
    // Running dates per service from its calendar.txt rows, in row order and possibly repeated
    // across rows; settle_active_dates sorts them.
    TextMap<std::vector<Date>> expanded;
    TextMap<uint64_t> rows;  // each service's calendar.txt row
};

CalendarRead read_calendar(const Table* calendar, Services& services, Samplers& samplers, Notices& notices) {
    CalendarRead read;
    // Without calendar.txt no service has patterns, but calendar_dates.txt alone may still define
    // services.
    if (!calendar) return read;
    uint64_t calendar_days = 0, expanded_days = 0;
    bool total_reached = false;
    Sampler& sampler = samplers.file("calendar.txt");
    static constexpr const char* kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                            "friday", "saturday", "sunday"};
    std::optional<size_t> day_columns[7];
    for (int i = 0; i < 7; ++i) day_columns[i] = calendar->column(kDays[i]);
    auto id_column = calendar->column("service_id"), start_column = calendar->column("start_date"),
         end_column = calendar->column("end_date");

    for (size_t r = 0; r < calendar->size(); ++r) {
        std::string_view id = value(*calendar, id_column, r);
        const uint64_t row = calendar->csv_row_number(r);
        std::array<bool, 7> days{};
        // Only the exact text "1" enables a day.
        for (int i = 0; i < 7; ++i) days[i] = value(*calendar, day_columns[i], r) == "1";
        if (std::none_of(days.begin(), days.end(), [](bool b) { return b; }))
            sampler.push(notices, Notice("service_has_no_active_day_of_the_week", Severity::WARNING)
                                      .with("csvRowNumber", row)
                                      .with("serviceId", clip(id)));
        auto start = parse_yyyymmdd(value(*calendar, start_column, r));
        auto end = parse_yyyymmdd(value(*calendar, end_column, r));
        // A row whose start or end does not parse adds no pattern and no dates, though it may
        // already have drawn the no-active-day warning.
        if (!start || !end) continue;

        // Repeated service ids append further patterns and dates; the row number kept is the last
        // such row's.
        read.rows[std::string(id)] = row;
        services.calendars[std::string(id)].patterns.push_back({*start, *end, days});
        auto& dates = read.expanded[std::string(id)];

        const int64_t span = (*end - *start).count();
        // kMaxPatternDays inclusive days is a span of 3999, so a row covering 4001 days or more is
        // warned about and cut to its first 4000 days below.
        if (span > kMaxPatternDays - 1) {
            sampler.push(notices, Notice("calendar_span_truncated", Severity::WARNING)
                                      .with("csvRowNumber", row)
                                      .with("serviceId", clip(id)));
            services.truncated = true;
        }
        // Inclusive day count, zero for an inverted range. Start equal to end gives 1. Start a day
        // after end gives span −1 and so 0, and larger inversions clamp to −1 and also give 0. The
        // total covers every row, even those past the budget, and goes into the notice.
        calendar_days += static_cast<uint64_t>(std::max<int64_t>(span, -1) + 1);

        // The budget is checked before each row, so the row that crosses it is still expanded in
        // full (up to 4000 days). Later rows keep their patterns but get no expanded dates.
        if (expanded_days >= kMaxServiceDays) {
            total_reached = true;
            continue;
        }
        if (*start > *end) continue;
        int64_t stepped = 0;
        for (std::optional<Date> d = *start; d && *d <= *end && stepped < kMaxPatternDays; d = shift(*d, 1)) {
            if (days[weekday_index(*d)]) dates.push_back(*d);
            ++stepped;
        }
        // Charges the days stepped, not the dates kept, so a row active only on Mondays still
        // spends its whole span.
        expanded_days += static_cast<uint64_t>(stepped);
    }
    // One notice for the whole file, pushed directly rather than through the sampler.
    if (total_reached) {
        notices.push_back(Notice("service_expansion_truncated", Severity::WARNING)
                              .with("calendarDays", calendar_days)
                              .with("maxServiceDays", kMaxServiceDays));
        services.truncated = true;
    }
    return read;
}

// calendar_dates.txt's added and removed days, services it alone defines included.
void read_exceptions(const Table* dates, Services& services) {
    if (!dates) return;
    auto id_column = dates->column("service_id"), date_column = dates->column("date"),
         type_column = dates->column("exception_type");
    for (size_t r = 0; r < dates->size(); ++r) {
        std::string_view type = value(*dates, type_column, r);
        // Other exception types and blank values are ignored.
        if (type != "1" && type != "2") continue;
        auto date = parse_yyyymmdd(value(*dates, date_column, r));
        if (!date) continue;
        std::string_view id = value(*dates, id_column, r);
        auto it = services.calendars.find(id);
        // A service seen only here gets a calendar with no patterns, so its days come from added
        // exceptions alone.
        if (it == services.calendars.end()) it = services.calendars.emplace(std::string(id), ServiceCalendar()).first;
        // A later row for the same service and date replaces the earlier one.
        it->second.exceptions[*date] = type == "1";
    }
}

// Each service's days: its expanded pattern days less the removed, plus the added.
void settle_active_dates(TextMap<std::vector<Date>>& expanded, Services& services) {
    for (const auto& entry : services.calendars) {
        const auto& id = entry.first;
        const ServiceCalendar& calendar = entry.second;
        std::vector<Date> dates;
        // Moves the expanded list out; each id is visited once because calendars is keyed by id.
        if (auto it = expanded.find(id); it != expanded.end()) dates = std::move(it->second);
        std::erase_if(dates, [&](Date d) { return removed(calendar, d); });
        // Added dates join without any budget and may repeat pattern days, hence the sort and
        // unique below.
        for (const auto& [date, added] : calendar.exceptions)
            if (added) dates.push_back(date);
        std::sort(dates.begin(), dates.end());
        dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
        services.active_dates.emplace(id, std::move(dates));
    }
}

// The services whose last day lies before the reference date, by id.
void expired_calendars(const Services& services, const TextMap<uint64_t>& calendar_rows, Date reference_date,
                       Samplers& samplers, Notices& notices) {
    std::vector<std::string_view> expired;
    for (const auto& [id, calendar] : services.calendars) {
        // The last running date in the exact form; a service that never runs yields none and is
        // not reported.
        auto last = calendar.last_until(kLastDate);
        if (last && *last < reference_date) expired.push_back(id);
    }
    // calendars is unordered, so sorting gives the notices a stable order by id.
    std::sort(expired.begin(), expired.end());
    Sampler& sampler = samplers.file("calendar.txt");
    for (std::string_view id : expired) {
        Notice n("expired_calendar", Severity::WARNING);
        // Services defined only by calendar_dates.txt, or whose rows had unparseable dates, have
        // no row number.
        if (auto it = calendar_rows.find(id); it != calendar_rows.end()) n.with("csvRowNumber", it->second);
        sampler.push(notices, std::move(n.with("serviceId", clip(id))));
    }
}

}  // namespace

Services service_calendars(const Tables& tables, std::optional<Date> reference_date, Samplers& samplers,
                           Notices& notices) {
    Services services;
    CalendarRead calendar = read_calendar(find_table(tables, "calendar.txt"), services, samplers, notices);
    // Merging comes after expansion, which already used the unmerged rows, and before exceptions,
    // which do not touch patterns.
    for (auto& [id, service] : services.calendars) merge_rows(service.patterns);
    read_exceptions(find_table(tables, "calendar_dates.txt"), services);
    settle_active_dates(calendar.expanded, services);
    if (reference_date) expired_calendars(services, calendar.rows, *reference_date, samplers, notices);
    return services;
}

std::optional<std::pair<Date, Date>> window_dates(const TextMap<ServiceCalendar>& calendars) {
    std::optional<Date> first, last;
    for (const auto& [id, calendar] : calendars) {
        // Earliest first running date and latest last running date over all services; if either is
        // absent, no service runs at all.
        if (auto f = calendar.first_from(kFirstDate); f && (!first || *f < *first)) first = f;
        if (auto l = calendar.last_until(kLastDate); l && (!last || *l > *last)) last = l;
    }
    if (!first || !last) return std::nullopt;
    return std::pair(*first, *last);
}

TextSet active_services_between(const Tables& tables, const Limits& limits, Date start, Date end) {
    // Notices go to a list that is then dropped; only the calendars are used.
    Samplers samplers(limits.max_notices_per_file);
    Notices discarded;
    std::optional<Date> reference;
    if (limits.reference_date) reference = Date(*limits.reference_date);
    Services services = service_calendars(tables, reference, samplers, discarded);
    TextSet out;
    for (const auto& [id, calendar] : services.calendars)
        if (auto d = calendar.first_from(start); d && *d <= end) out.insert(id);
    return out;
}

}  // namespace meridel
