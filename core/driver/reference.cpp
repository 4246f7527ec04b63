#include "driver/reference.h"

#include "common/text_forms.h"
#include "csv/text.h"

namespace meridel {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint32_t> parse_time_of_day(std::string_view text) {
    unsigned parts[3] = {0, 0, 0};
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        std::string_view part = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (count == 3 || part.size() != 2 || !digit(part[0]) || !digit(part[1])) return std::nullopt;
        parts[count++] = unsigned(part[0] - '0') * 10 + unsigned(part[1] - '0');
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

}  // namespace

std::optional<std::string> apply_reference(Limits& limits, std::optional<std::string_view> reference_date,
                                           std::optional<std::string_view> reference_time) {
    if (reference_time && !reference_date) return std::string("reference_time requires reference_date");
    if (!reference_date) return std::nullopt;
    auto date = parse_date(csv::trim_white_space(*reference_date));
    if (!date) return "invalid reference_date: " + quoted(*reference_date);
    std::optional<uint32_t> time;
    if (reference_time) {
        time = parse_time_of_day(csv::trim_white_space(*reference_time));
        if (!time)
            return "invalid reference_time: " + quoted(*reference_time) + " (expected HH:MM or HH:MM:SS)";
    }
    limits.reference_date = *date;
    limits.reference_moment = ReferenceMoment{*date, time};
    return std::nullopt;
}

}  // namespace meridel
