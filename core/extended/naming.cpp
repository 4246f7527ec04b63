// How names, descriptions, URLs and colours read to riders.
//
// Findings over stops, trips and stop times are tallied, one notice a file
// and code: they come from one habit of the producer (every stop name in
// capitals, every stop's URL the agency's) and can run to tens of thousands.
// Findings over routes stay one notice a route: routes are few, and each is
// fixed on its own.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/text_sets.h"
#include "extended/families.h"
#include "extended/first_trip_rows.h"
#include "extended/text_compare.h"
#include "rules/stop_time_values.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

constexpr Severity W = Severity::WARNING;

constexpr CodeInfo kCodes[] = {
    {"mixed_case_recommended_field", W,
     "Names and headsigns riders read are all in capitals or all in small letters; one notice a file, counted."},
    {"route_short_name_too_long", W, "A route_short_name is longer than 12 characters."},
    {"route_long_name_contains_short_name", W, "A route_long_name repeats the route's route_short_name."},
    {"same_name_and_description_for_route", W, "A route_desc only repeats the route's short or long name."},
    {"same_name_and_description_for_stop", W, "A stop_desc only repeats the stop_name; one notice, counted."},
    {"trip_headsign_matches_intermediate_stop", Severity::INFO,
     "A trip_headsign names (ignoring case) a stop the trip calls at before its last, and not the one it ends at; "
     "loops back to their first stop aside; one notice, counted once a stop time."},
    {"same_route_and_agency_url", W, "A route_url is the URL of an agency."},
    {"same_stop_and_agency_url", W, "A stop_url is the URL of an agency; one notice, counted."},
    {"same_stop_and_route_url", W, "A stop_url is the URL of a route; one notice, counted."},
    {"route_color_contrast", W,
     "route_text_color and route_color differ in brightness (0.30 R + 0.59 G + 0.11 B) by less than 72 of 255."},
};
constexpr const char* kNeeds[] = {"agency.txt", "stops.txt", "routes.txt", "trips.txt"};

// ---- Letter case

enum class Case : uint8_t { kNone, kUpper, kLower };

// The case of the letters of the Latin, Greek and Cyrillic blocks.
Case case_of(uint32_t c) {
    auto by_parity = [](uint32_t c, uint32_t upper_parity) { return (c & 1) == upper_parity ? Case::kUpper : Case::kLower; };
    if (c < 0x80) {
        if (c >= 'A' && c <= 'Z') return Case::kUpper;
        if (c >= 'a' && c <= 'z') return Case::kLower;
        return Case::kNone;
    }
    if (c >= 0xC0 && c <= 0xDE) return c == 0xD7 ? Case::kNone : Case::kUpper;
    if (c >= 0xDF && c <= 0xFF) return c == 0xF7 ? Case::kNone : Case::kLower;
    // Latin Extended-A pairs capitals and small letters, in two runs of
    // opposite parity.
    if (c >= 0x100 && c <= 0x137) return by_parity(c, 0);
    if (c == 0x138 || c == 0x149 || c == 0x17F) return Case::kLower;
    if (c >= 0x139 && c <= 0x148) return by_parity(c, 1);
    if (c >= 0x14A && c <= 0x177) return by_parity(c, 0);
    if (c == 0x178) return Case::kUpper;
    if (c >= 0x179 && c <= 0x17E) return by_parity(c, 1);
    if (c >= 0x200 && c <= 0x233) return by_parity(c, 0);   // Romanian commas among them
    if (c >= 0x1E00 && c <= 0x1EFF) return by_parity(c, 0);  // Vietnamese
    if (c == 0x386 || (c >= 0x388 && c <= 0x38F) || (c >= 0x391 && c <= 0x3AB)) return Case::kUpper;
    if (c >= 0x3AC && c <= 0x3CE) return Case::kLower;
    if (c >= 0x400 && c <= 0x42F) return Case::kUpper;
    if (c >= 0x430 && c <= 0x45F) return Case::kLower;
    if (c >= 0x460 && c <= 0x4FF) return by_parity(c, 0);
    if (c >= 0xFF21 && c <= 0xFF3A) return Case::kUpper;  // full-width Latin
    if (c >= 0xFF41 && c <= 0xFF5A) return Case::kLower;
    return Case::kNone;
}

// The code point starting at text[i], advancing i; a malformed byte reads
// as itself.
uint32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const uint32_t lead = byte(i++);
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra > text.size()) return lead;
    uint32_t c = lead & (0x3F >> extra);
    for (; extra; --extra) c = (c << 6) | (byte(i++) & 0x3F);
    return c;
}

// Letters of scripts without case: a text holding them is not judged by the
// case of the Latin words among them ("HANAZONOホスピタル").
bool caseless_letter(uint32_t c) {
    return (c >= 0x590 && c <= 0x1DFF && !(c >= 0x10A0 && c <= 0x10FF)) || (c >= 0x2E80 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFFDC) || c >= 0x20000;
}

// All letters in one case. Left alone: texts with digits, codes or numbered
// names ("23rd and FM 107") as often as words; texts the reading replaced
// bytes of, whose capitals may be lost; and capitals with no two words of
// two letters, as often acronyms and brands (WMATA, RER B) as shouting.
bool single_case(std::string_view text) {
    int upper = 0, lower = 0, long_words = 0, word = 0;
    for (size_t i = 0; i < text.size();) {
        const uint32_t c = next_code_point(text, i);
        if ((c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19) || c == 0xFFFD || caseless_letter(c)) return false;
        const Case k = case_of(c);
        upper += k == Case::kUpper;
        lower += k == Case::kLower;
        if (upper && lower) return false;
        word = k == Case::kNone ? 0 : word + 1;
        long_words += word == 2;
    }
    return lower >= 3 || long_words >= 2;
}

struct CasedField {
    const char* file;
    const char* field;
};
constexpr CasedField kCasedFields[] = {
    {"agency.txt", "agency_name"},   {"stops.txt", "stop_name"},        {"routes.txt", "route_long_name"},
    {"trips.txt", "trip_headsign"},  {"stop_times.txt", "stop_headsign"}, {"levels.txt", "level_name"},
};

void mixed_case(const FeedModel& feed, FamilyOutput& out) {
    const char* code = "mixed_case_recommended_field";
    if (!out.wants(code)) return;
    for (const CasedField& f : kCasedFields) {
        const Table* table = find_table(feed.result, f.file);
        if (!table) continue;
        const auto column = table->column(f.field);
        if (!column) continue;
        // Headsigns repeat row after row: a value like the last has its verdict.
        std::string_view last;
        bool last_single = false;
        for (size_t r = 0; r < table->size(); ++r) {
            const std::string_view value = table->field(r, *column);
            if (value.empty()) continue;
            if (value.data() != last.data() || value.size() != last.size()) {
                if (value != last) last_single = single_case(value);
                last = value;
            }
            if (!last_single) continue;
            out.tally(f.file, code, [&] {
                return Notice(code, W)
                    .with("filename", f.file)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("fieldName", f.field)
                    .with("fieldValue", clip(value));
            });
        }
    }
}

// ---- Routes

bool word_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           static_cast<unsigned char>(c) >= 0x80;
}

// `word` in `text` as a whole word, ignoring case: "10" is not in "Line 102".
// Every occurrence is found in one pass over `text` (a failure-function
// search), so a long name repeating one letter costs no more than its length;
// `fail` is the caller's buffer, kept across rows; `steps` counts the
// characters compared.
bool contains_word(std::string_view text, std::string_view word, std::vector<uint32_t>& fail, uint64_t& steps) {
    if (word.empty() || word.size() > text.size()) return false;
    const size_t m = word.size();
    // fail[i]: the length of the longest proper prefix of word[0..i] that is also its suffix.
    fail.assign(m, 0);
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && ascii_lower(word[i]) != ascii_lower(word[k])) {
            k = fail[k - 1];
            ++steps;
        }
        ++steps;
        if (ascii_lower(word[i]) == ascii_lower(word[k])) ++k;
        fail[i] = static_cast<uint32_t>(k);
    }
    const bool word_starts = word_character(word.front()), word_ends = word_character(word.back());
    for (size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && ascii_lower(text[i]) != ascii_lower(word[k])) {
            k = fail[k - 1];
            ++steps;
        }
        ++steps;
        if (ascii_lower(text[i]) == ascii_lower(word[k])) ++k;
        if (k < m) continue;
        const size_t at = i + 1 - m, end = i + 1;
        const bool starts = at == 0 || !word_character(text[at - 1]) || !word_starts;
        const bool ends = end == text.size() || !word_character(text[end]) || !word_ends;
        if (starts && ends) return true;
        k = fail[m - 1];
    }
    return false;
}

std::optional<uint32_t> hex_color(std::string_view text) {
    if (text.size() != 6) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const char l = ascii_lower(c);
        if (l >= '0' && l <= '9') v = v * 16 + static_cast<uint32_t>(l - '0');
        else if (l >= 'a' && l <= 'f') v = v * 16 + static_cast<uint32_t>(l - 'a' + 10);
        else return std::nullopt;
    }
    return v;
}

// Brightness on 0..255: 0.30 R + 0.59 G + 0.11 B in doubles, summed in
// that order and truncated. The products come from tables so that no
// compiler fuses a multiply into the sum: every build then draws the line
// at the same colours.
struct ChannelShares {
    double red[256], green[256], blue[256];
};
constexpr ChannelShares kShares = [] {
    ChannelShares s{};
    for (int c = 0; c < 256; ++c) {
        s.red[c] = 0.30 * c;
        s.green[c] = 0.59 * c;
        s.blue[c] = 0.11 * c;
    }
    return s;
}();

int brightness(uint32_t rgb) {
    const double sum = kShares.red[rgb >> 16 & 0xFF] + kShares.green[rgb >> 8 & 0xFF];
    return static_cast<int>(sum + kShares.blue[rgb & 0xFF]);
}

// Route badges are short bold labels, so the threshold is well under the
// 125 suggested for body text.
constexpr int kMinBrightnessDifference = 72;

int brightness_difference(uint32_t a, uint32_t b) { return std::abs(brightness(a) - brightness(b)); }

void route_rules(const FeedModel& feed, FamilyOutput& out) {
    const char* file = "routes.txt";
    const Table* routes = find_table(feed.result, file);
    if (!routes) return;
    Column id(*routes, "route_id"), short_name(*routes, "route_short_name"), long_name(*routes, "route_long_name"),
        desc(*routes, "route_desc"), color(*routes, "route_color"), text_color(*routes, "route_text_color");
    std::vector<uint32_t> fail;
    uint64_t steps = 0;
    for (size_t r = 0; r < routes->size(); ++r) {
        const RowView row = routes->view(r);
        const std::string_view short_text = short_name.in(row), long_text = long_name.in(row);
        if (utf8_length(short_text) > 12)
            out.push_lazy(file, "route_short_name_too_long", W, [&] {
                return Notice("route_short_name_too_long", W)
                    .with("routeId", clip(id.in(row)))
                    .with("csvRowNumber", routes->csv_row_number(r))
                    .with("routeShortName", clip(short_text));
            });
        if (contains_word(long_text, short_text, fail, steps))
            out.push_lazy(file, "route_long_name_contains_short_name", W, [&] {
                return Notice("route_long_name_contains_short_name", W)
                    .with("routeId", clip(id.in(row)))
                    .with("csvRowNumber", routes->csv_row_number(r))
                    .with("routeShortName", clip(short_text))
                    .with("routeLongName", clip(long_text));
            });
        const std::string_view description = desc.in(row);
        const char* repeated = nullptr;
        if (!description.empty() && equal_ignoring_case(description, short_text)) repeated = "route_short_name";
        else if (!description.empty() && equal_ignoring_case(description, long_text)) repeated = "route_long_name";
        if (repeated)
            out.push_lazy(file, "same_name_and_description_for_route", W, [&] {
                return Notice("same_name_and_description_for_route", W)
                    .with("filename", file)
                    .with("routeId", clip(id.in(row)))
                    .with("csvRowNumber", routes->csv_row_number(r))
                    .with("routeDesc", clip(description))
                    .with("specifiedField", repeated);
            });
        // Invalid colours are another family's finding; an absent one leaves
        // the consumer to choose.
        const auto background = hex_color(color.in(row)), foreground = hex_color(text_color.in(row));
        if (background && foreground) {
            const int difference = brightness_difference(*background, *foreground);
            if (difference < kMinBrightnessDifference)
                out.push_lazy(file, "route_color_contrast", W, [&] {
                    return Notice("route_color_contrast", W)
                        .with("routeId", clip(id.in(row)))
                        .with("csvRowNumber", routes->csv_row_number(r))
                        .with("routeColor", clip(color.in(row)))
                        .with("routeTextColor", clip(text_color.in(row)))
                        .with("brightnessDifference", static_cast<uint64_t>(difference));
                });
        }
    }
    out.count_work(steps);
}

// ---- URLs

// The first row of each non-empty value of a column.
ViewMap<uint32_t> first_rows(const Table& table, const char* column) {
    ViewMap<uint32_t> rows(table.size());
    Column values(table, column);
    if (!values.present()) return rows;
    for (size_t r = 0; r < table.size(); ++r)
        if (const std::string_view v = values(r); !v.empty() && !rows.contains(v)) rows[v] = static_cast<uint32_t>(r);
    return rows;
}

void urls(const FeedModel& feed, FamilyOutput& out) {
    const Table* agencies = find_table(feed.result, "agency.txt");
    const Table* routes = find_table(feed.result, "routes.txt");
    const Table* stops = find_table(feed.result, "stops.txt");
    ViewMap<uint32_t> agency_urls, route_urls;
    if (agencies) agency_urls = first_rows(*agencies, "agency_url");
    if (routes) route_urls = first_rows(*routes, "route_url");

    if (routes && agency_urls.size() > 0) {
        Column id(*routes, "route_id"), url(*routes, "route_url"), agency(*routes, "agency_id");
        for (size_t r = 0; r < routes->size(); ++r) {
            const uint32_t* same = agency_urls.find(url(r));
            if (!same) continue;
            out.push_lazy("routes.txt", "same_route_and_agency_url", W, [&] {
                return Notice("same_route_and_agency_url", W)
                    .with("routeCsvRowNumber", routes->csv_row_number(r))
                    .with("routeId", clip(id(r)))
                    .with("agencyId", clip(agency(r)))
                    .with("routeUrl", clip(url(r)))
                    .with("agencyCsvRowNumber", agencies->csv_row_number(*same));
            });
        }
    }
    if (!stops || (agency_urls.size() == 0 && route_urls.size() == 0)) return;
    Column id(*stops, "stop_id"), url(*stops, "stop_url");
    for (size_t r = 0; url.present() && r < stops->size(); ++r) {
        const std::string_view stop_url = url(r);
        if (stop_url.empty()) continue;
        if (const uint32_t* agency = agency_urls.find(stop_url))
            out.tally("stops.txt", "same_stop_and_agency_url", [&] {
                return Notice("same_stop_and_agency_url", W)
                    .with("stopCsvRowNumber", stops->csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("agencyName", clip(Column(*agencies, "agency_name")(*agency)))
                    .with("stopUrl", clip(stop_url))
                    .with("agencyCsvRowNumber", agencies->csv_row_number(*agency));
            });
        if (const uint32_t* route = route_urls.find(stop_url))
            out.tally("stops.txt", "same_stop_and_route_url", [&] {
                return Notice("same_stop_and_route_url", W)
                    .with("stopCsvRowNumber", stops->csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("stopUrl", clip(stop_url))
                    .with("routeId", clip(Column(*routes, "route_id")(*route)))
                    .with("routeCsvRowNumber", routes->csv_row_number(*route));
            });
    }
}

// ---- Stops and headsigns

void stop_descriptions(const FeedModel& feed, FamilyOutput& out) {
    const Table* stops = find_table(feed.result, "stops.txt");
    if (!stops || !out.wants("same_name_and_description_for_stop")) return;
    Column id(*stops, "stop_id"), name(*stops, "stop_name"), desc(*stops, "stop_desc");
    if (!desc.present()) return;
    for (size_t r = 0; r < stops->size(); ++r) {
        const RowView row = stops->view(r);
        const std::string_view description = desc.in(row);
        if (description.empty() || !equal_ignoring_case(description, name.in(row))) continue;
        out.tally("stops.txt", "same_name_and_description_for_stop", [&] {
            return Notice("same_name_and_description_for_stop", W)
                .with("csvRowNumber", stops->csv_row_number(r))
                .with("stopId", clip(id.in(row)))
                .with("stopDesc", clip(description));
        });
    }
}

// A headsign names where the vehicle is going: naming a stop before the
// last, first stop included, tells riders it heads where it has been. Trips
// that end at a stop of the headsign's name (another platform of the first
// stop, say) are right, and loops back to their first stop are left alone:
// their headsign names the turning point. Names compare ignoring case.
//
// Only trips whose headsign is the name of some stop trips serve, and not
// the name of the stop they end at, have their stops read one by one.
void headsigns(const FeedModel& feed, FamilyOutput& out) {
    const char* code = "trip_headsign_matches_intermediate_stop";
    const Table* stops = find_table(feed.result, "stops.txt");
    const Table* trips = find_table(feed.result, "trips.txt");
    const Table* stop_times = feed.whole("stop_times.txt");
    if (!stops || !trips || !stop_times || !feed.stop_times_by_trip || !out.wants(code)) return;
    Column trip_id(*trips, "trip_id"), headsign(*trips, "trip_headsign");
    if (!headsign.present()) return;
    // Names are known by their hash in small letters, folded in one buffer;
    // a false match only costs reading that trip's stops.
    std::string folded;
    auto fold = [&folded](std::string_view text) -> std::string_view {
        folded.assign(text);
        for (char& c : folded) c = ascii_lower(c);
        return folded;
    };
    // Only stops trips serve: a headsign that names a station is no match.
    Column stop_name(*stops, "stop_name"), type(*stops, "location_type");
    HashedIds names;
    for (size_t r = 0; r < stops->size(); ++r)
        if (location_type(type(r)) == 0 && !stop_name(r).empty()) names.insert(fold(stop_name(r)));
    const ViewMap<uint32_t> stop_rows = first_rows(*stops, "stop_id");
    Column served(*stop_times, "stop_id"), sequence_text(*stop_times, "stop_sequence");
    const StopTimeNumbers numbers(*stop_times, &feed.reading.values);
    const RowGroups& groups = *feed.stop_times_by_trip;
    const FirstTripRows first_rows(*trips, groups);
    auto name_at = [&](uint32_t row) {
        const uint32_t* stop = stop_rows.find(served(row));
        return stop ? stop_name(*stop) : std::string_view();
    };

    for (size_t t = 0; t < trips->size(); ++t) {
        const std::string_view sign = headsign(t);
        if (sign.empty() || !names.contains(fold(sign))) continue;
        const size_t g = first_rows.group(t);
        if (g == first_rows.none() || groups.count(g) < 2) continue;
        // Most headsigns name the stop of a trip's last row, and most trips'
        // rows are in order: that row settles them (a trip out of order is
        // taken to end there too). Else the ends are found by stop_sequence,
        // in file order when a sequence is unreadable.
        uint32_t first = groups.row(g, 0), last = groups.row(g, groups.count(g) - 1);
        if (equal_ignoring_case(name_at(last), sign)) continue;
        out.count_work(groups.count(g));
        std::optional<int64_t> lowest, highest;
        for (uint32_t i = 0; i < groups.count(g); ++i) {
            const uint32_t row = groups.row(g, i);
            const auto s = numbers.sequence(row);
            if (!s) {
                first = groups.row(g, 0);
                last = groups.row(g, groups.count(g) - 1);
                break;
            }
            if (!lowest || *s < *lowest) {
                lowest = s;
                first = row;
            }
            if (!highest || *s >= *highest) {
                highest = s;
                last = row;
            }
        }
        if (equal_ignoring_case(name_at(last), sign) || served(first) == served(last)) continue;
        // One count a stop time that names the headsign, as a trip may pass
        // several platforms of that name.
        for (uint32_t i = 0; i < groups.count(g); ++i) {
            const uint32_t row = groups.row(g, i);
            if (row == last || !equal_ignoring_case(name_at(row), sign)) continue;
            out.tally("trips.txt", code, [&] {
                return Notice(code, Severity::INFO)
                    .with("csvRowNumber", trips->csv_row_number(t))
                    .with("tripId", clip(trip_id(t)))
                    .with("tripHeadsign", clip(sign))
                    .with("stopId", clip(served(row)))
                    .with("stopId1", clip(served(row)))
                    .with("stopSequence", clip(sequence_text(row)))
                    .with("stopId2", clip(served(last)));
            });
        }
    }
}

void run(const FeedModel& feed, FamilyOutput& out) {
    mixed_case(feed, out);
    route_rules(feed, out);
    urls(feed, out);
    stop_descriptions(feed, out);
    headsigns(feed, out);
}

}  // namespace

const Family& naming_family() {
    static const Family family{"naming", "How names, descriptions, URLs and colours read to riders.", kCodes, kNeeds,
                               run};
    return family;
}

}  // namespace meridel
