// Service calendars: on which dates each service_id runs, exactly (patterns
// and exceptions) and as bounded lists of running dates.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/same_text.h"
#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

class Samplers;

using Date = std::chrono::sys_days;

// The range of year_month_day; shifting outside it yields no date.
inline constexpr Date kFirstDate = std::chrono::sys_days(std::chrono::year::min() / std::chrono::January / 1);
inline constexpr Date kLastDate = std::chrono::sys_days(std::chrono::year::max() / std::chrono::December / 31);

inline std::optional<Date> shift(Date d, int64_t days) {
    int64_t n = d.time_since_epoch().count() + days;
    if (n < kFirstDate.time_since_epoch().count() || n > kLastDate.time_since_epoch().count()) return std::nullopt;
    return Date(std::chrono::days(n));
}
// 0 = Monday ... 6 = Sunday.
inline unsigned weekday_index(Date d) { return std::chrono::weekday(d).iso_encoding() - 1; }
// YYYYMMDD, zero-padded.
std::string format_date(Date d);
// An eight-digit YYYYMMDD value that names a real date.
std::optional<Date> parse_yyyymmdd(std::string_view text);

struct Pattern {
    Date start;
    Date end;
    std::array<bool, 7> days;  // Monday first
};

struct ServiceCalendar {
    std::vector<Pattern> patterns;
    std::map<Date, bool> exceptions;  // true: added on that date, false: removed

    // The first running date on or after `from`, scanning each pattern for at
    // most 7 × (removals + 1) days.
    std::optional<Date> first_from(Date from) const;
    std::optional<Date> last_until(Date until) const;
};

bool runs_on(const ServiceCalendar& calendar, Date date);

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct Services {
    TextMap<ServiceCalendar> calendars;
    // Per service of `calendars`: running dates from the bounded expansion,
    // ascending and distinct.
    TextMap<std::vector<Date>> active_dates;
    bool truncated = false;  // some pattern was cut by an expansion limit
};

inline constexpr int64_t kMaxPatternDays = 4000;
inline constexpr uint64_t kMaxServiceDays = 2000000;

Services service_calendars(const Tables& tables, std::optional<Date> reference_date, Samplers& samplers,
                           Notices& notices);

// First and last date on which any service runs, from the exact face.
std::optional<std::pair<Date, Date>> window_dates(const TextMap<ServiceCalendar>& calendars);

// Every service running on some day from `start` to `end` inclusive; the
// model's findings are discarded.
TextSet active_services_between(const Tables& tables, const Limits& limits, Date start, Date end);

}  // namespace meridel
