// Values whose form can be judged without a registry: colours, web and mail
// addresses, phone numbers with no number in them, and ids consumers key on;
// and currency codes, judged against the list of currencies in use.
//
// Each malformed value is its own fix, so they are reported one by one under
// the file's cap; ids outside printable ASCII come from how a producer names
// everything, so they are tallied once a file.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "csv/text.h"
#include "extended/families.h"
#include "extended/text_compare.h"
#include "rules/values.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

constexpr Severity E = Severity::ERROR;

constexpr CodeInfo kCodes[] = {
    {"invalid_color", E, "A route_color or route_text_color is not six hexadecimal digits."},
    {"invalid_url", E, "A URL field does not hold an http or https URL."},
    {"invalid_email", E, "An email field does not hold a mail address."},
    {"invalid_phone_number", E, "A phone number field holds no digit at all."},
    {"invalid_currency", E, "A currency code is not an ISO 4217 code in use (written in capitals)."},
    {"non_ascii_or_non_printable_char", Severity::WARNING,
     "An id holds characters outside printable ASCII; one notice a file, counted."},
};

struct FieldOf {
    const char* file;
    const char* field;
};

constexpr FieldOf kColors[] = {{"routes.txt", "route_color"}, {"routes.txt", "route_text_color"}};
constexpr FieldOf kUrls[] = {
    {"agency.txt", "agency_url"},          {"agency.txt", "agency_fare_url"},
    {"routes.txt", "route_url"},           {"stops.txt", "stop_url"},
    {"feed_info.txt", "feed_publisher_url"}, {"feed_info.txt", "feed_contact_url"},
    {"attributions.txt", "attribution_url"}, {"booking_rules.txt", "info_url"},
    {"booking_rules.txt", "booking_url"},
};
constexpr FieldOf kEmails[] = {
    {"agency.txt", "agency_email"}, {"feed_info.txt", "feed_contact_email"}, {"attributions.txt", "attribution_email"}};
constexpr FieldOf kPhones[] = {
    {"agency.txt", "agency_phone"}, {"attributions.txt", "attribution_phone"}, {"booking_rules.txt", "phone_number"}};
constexpr FieldOf kCurrencies[] = {{"fare_attributes.txt", "currency_type"}, {"fare_products.txt", "currency"}};
// ISO 4217 codes in use, sorted; those withdrawn lately but still met in
// circulation (ANG, CUC, SLL, ZWL) are kept so that a feed is not faulted for
// a currency riders still pay in.
constexpr std::string_view kCurrencyCodes[] = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
    "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHE", "CHF", "CHW", "CLF",
    "CLP", "CNY", "COP", "COU", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB",
    "EUR", "FJD", "FKP", "GBP", "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HTG", "HUF", "IDR",
    "ILS", "INR", "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD", "KYD",
    "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR",
    "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK",
    "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD", "SHP",
    "SLE", "SLL", "SOS", "SRD", "SSP", "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY", "TTD",
    "TWD", "TZS", "UAH", "UGX", "USD", "USN", "UYI", "UYU", "UYW", "UZS", "VED", "VES", "VND", "VUV", "WST", "XAF",
    "XAG", "XAU", "XBA", "XBB", "XBC", "XBD", "XCD", "XCG", "XDR", "XOF", "XPD", "XPF", "XPT", "XSU", "XTS", "XUA",
    "XXX", "YER", "ZAR", "ZMW", "ZWG", "ZWL",
};
// The columns that name things others refer to. Shapes are judged by the
// ids trips give them: shapes.txt repeats each id at every point.
constexpr FieldOf kIds[] = {
    {"agency.txt", "agency_id"},           {"stops.txt", "stop_id"},
    {"stops.txt", "zone_id"},              {"routes.txt", "route_id"},
    {"trips.txt", "trip_id"},              {"trips.txt", "block_id"},
    {"calendar.txt", "service_id"},        {"calendar_dates.txt", "service_id"},
    {"trips.txt", "shape_id"},             {"fare_attributes.txt", "fare_id"},
    {"levels.txt", "level_id"},            {"pathways.txt", "pathway_id"},
    {"attributions.txt", "attribution_id"}, {"networks.txt", "network_id"},
    {"areas.txt", "area_id"},              {"location_groups.txt", "location_group_id"},
    {"booking_rules.txt", "booking_rule_id"}, {"fare_products.txt", "fare_product_id"},
    {"fare_media.txt", "fare_media_id"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool valid_color(std::string_view v) {
    if (v.size() != 6) return false;
    for (char c : v)
        if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A DNS label: letters, digits and inner hyphens; bytes past ASCII stand for
// the letters of an internationalised name.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && !non_ascii(c)) return false;
    return true;
}

bool valid_ipv4(std::string_view host) {
    int parts = 0;
    for (size_t start = 0; start <= host.size(); ++parts) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        const std::string_view part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (!is_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        start = dot + 1;
    }
    return parts == 4;
}

// A name of two labels or more whose last, the top-level domain, is not a
// number.
bool valid_domain(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    size_t labels = 0;
    std::string_view last;
    for (size_t start = 0; start <= host.size(); ++labels) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        last = host.substr(start, dot - start);
        if (!valid_label(last)) return false;
        start = dot + 1;
    }
    if (labels < 2 || last.size() < 2) return false;
    for (char c : last)
        if (is_digit(c)) return false;
    return true;
}

bool valid_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        for (char c : host.substr(1, host.size() - 2))
            if (!is_digit(c) && !((ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f')) && c != ':' && c != '.') return false;
        return host.find(':') != std::string_view::npos;
    }
    return equal_ignoring_case(host, "localhost") || valid_ipv4(host) || valid_domain(host);
}

// http or https, a host, an optional port, then anything but spaces, controls
// and the characters no URL may carry unescaped.
bool valid_url(std::string_view v) {
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
    }
    const size_t scheme_end = v.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view scheme = v.substr(0, scheme_end);
    if (!equal_ignoring_case(scheme, "http") && !equal_ignoring_case(scheme, "https")) return false;
    std::string_view authority = v.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A port follows the last colon, unless that colon is inside an IPv6 literal.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (!is_digit(c)) return false;
        authority = authority.substr(0, colon);
    }
    return valid_host(authority);
}

// local@domain: the local part of the characters mail allows unquoted, with
// no dot at either end or twice in a row; the domain a name with a top-level
// domain.
bool valid_email(std::string_view v) {
    const size_t at = v.rfind('@');
    if (at == std::string_view::npos || at == 0 || at > 64) return false;
    const std::string_view local = v.substr(0, at);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~.-";
    for (char c : local)
        if (!is_alpha(c) && !is_digit(c) && !non_ascii(c) && kSpecials.find(c) == std::string_view::npos) return false;
    return valid_domain(v.substr(at + 1));
}

// Whether a number is valid depends on the country's numbering plan; a value
// without a single digit is no number under any.
bool has_digit(std::string_view v) {
    for (char c : v)
        if (is_digit(c)) return true;
    return false;
}

bool valid_currency(std::string_view v) {
    return std::binary_search(std::begin(kCurrencyCodes), std::end(kCurrencyCodes), v);
}

bool printable_ascii(std::string_view v) {
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

template <class Valid>
void check_values(const FeedModel& feed, FamilyOutput& out, std::span<const FieldOf> fields, const char* code,
                  Valid&& valid) {
    if (!out.wants(code)) return;
    for (const FieldOf& f : fields) {
        const Table* table = find_table(feed.result, f.file);
        if (!table) continue;
        const auto column = table->column(f.field);
        if (!column) continue;
        for (size_t r = 0; r < table->size(); ++r) {
            const std::string_view value = table->field(r, *column);
            if (value.empty() || valid(value)) continue;
            out.push_lazy(f.file, code, E, [&] {
                return field_notice(code, E, f.file, table->csv_row_number(r), f.field, value);
            });
        }
    }
}

void ids(const FeedModel& feed, FamilyOutput& out) {
    const char* code = "non_ascii_or_non_printable_char";
    if (!out.wants(code)) return;
    for (const FieldOf& f : kIds) {
        const Table* table = find_table(feed.result, f.file);
        if (!table) continue;
        const auto column = table->column(f.field);
        if (!column) continue;
        for (size_t r = 0; r < table->size(); ++r) {
            const std::string_view value = table->field(r, *column);
            // Text that was not UTF-8 is the scan's invalid_character.
            if (printable_ascii(value) || csv::has_replacement(value)) continue;
            out.tally(f.file, code, [&] {
                return Notice(code, Severity::WARNING)
                    .with("filename", f.file)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("columnName", f.field)
                    .with("fieldValue", clip(value));
            });
        }
    }
}

void run(const FeedModel& feed, FamilyOutput& out) {
    check_values(feed, out, kColors, "invalid_color", valid_color);
    check_values(feed, out, kUrls, "invalid_url", valid_url);
    check_values(feed, out, kEmails, "invalid_email", valid_email);
    check_values(feed, out, kPhones, "invalid_phone_number", has_digit);
    check_values(feed, out, kCurrencies, "invalid_currency", valid_currency);
    ids(feed, out);
}

}  // namespace

const Family& formats_family() {
    // Each value is judged alone: a table cut short is judged as far as it was read.
    static const Family family{"formats", "Values whose form is wrong: colours, URLs, mail addresses, phones, currencies, ids.",
                               kCodes, {}, run};
    return family;
}

}  // namespace meridel
