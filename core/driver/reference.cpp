#include "driver/reference.h"

#include <cstdio>

#include "csv/text.h"

namespace meridel {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max digits greedily from text[pos].
std::optional<unsigned> digits(std::string_view text, size_t& pos, size_t max) {
    unsigned value = 0;
    size_t start = pos;
    while (pos < text.size() && pos - start < max && digit(text[pos])) value = value * 10 + unsigned(text[pos++] - '0');
    if (pos == start) return std::nullopt;
    return value;
}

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

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    size_t pos = 0;
    auto y = digits(text, pos, 4);
    if (!y) return std::nullopt;
    auto m = digits(text, pos, 2);
    if (!m) return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d || pos != text.size()) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(int(*y)), std::chrono::month(*m), std::chrono::day(*d)};
    if (!date.ok()) return std::nullopt;
    return date;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
        }
        unsigned cp = c;
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80;
        if (c1) cp = static_cast<unsigned char>(text[++i]);
        if (cp < 0x20 || cp == 0x7F || c1) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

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
