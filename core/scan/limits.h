// Per-call budgets and the optional reference moment.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace meridel {

struct ReferenceMoment {
    std::chrono::year_month_day date;
    std::optional<uint32_t> time_of_day;  // seconds since midnight
};

struct Limits {
    uint64_t max_entry_bytes = 2147483648ull;
    uint64_t max_total_bytes = 2147483648ull;
    uint64_t max_rows = 20000000;
    uint64_t max_columns = 1000;
    uint64_t max_notices_per_file = 10000;
    std::optional<std::chrono::year_month_day> reference_date;
    std::optional<ReferenceMoment> reference_moment;
};

// The working memory a streamed read lets a member's decoder claim: a stream
// holds no output, so the member's own budgets are what bounds it.
inline uint64_t stream_memory(const Limits& limits) { return std::min(limits.max_entry_bytes, limits.max_total_bytes); }

}  // namespace meridel
