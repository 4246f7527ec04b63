/*
 * Parses the YYYYMMDD dates and quotes the values that messages show. parse_date reads three
 * greedy digit runs through digits, then lets the calendar reject dates that do not exist. quoted
 * escapes its input one byte at a time.
 */
#include "common/text_forms.h"

#include <cstdio>

namespace meridel {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max digits greedily from text[pos].
std::optional<unsigned> digits(std::string_view text, size_t& pos, size_t max) {
    unsigned value = 0;
    size_t start = pos;
    while (pos < text.size() && pos - start < max && digit(text[pos])) value = value * 10 + unsigned(text[pos++] - '0');
    // When no digit is read, pos is left where it was.
    if (pos == start) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    size_t pos = 0;
    auto y = digits(text, pos, 4);
    if (!y) return std::nullopt;
    auto m = digits(text, pos, 2);
    if (!m) return std::nullopt;
    auto d = digits(text, pos, 2);
    // The day must end the text: "202401011" reads day 01 and fails here with one byte left over.
    if (!d || pos != text.size()) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(int(*y)), std::chrono::month(*m), std::chrono::day(*d)};
    // ok() rejects month or day 0 and days the month lacks, such as 20230229.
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
            // All other bytes, including the rest of multi-byte UTF-8, are copied unchanged.
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace meridel
