// check_feed on feeds grown from a small input into the shapes that make a
// naive check quadratic: very long names, many transfers naming one trip,
// one trip_id repeated row after row, shapes that pass their stops again and
// again. The first byte picks the shape, the second its size; the rest is
// text woven into names and ids. A linear check takes well under the unit's
// time on every one of them; a quadratic one takes minutes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/check.h"
#include "support.h"
#include "zip/writer.h"

namespace {

using namespace meridel;

using Members = std::vector<std::pair<std::string, std::string>>;

// `text` as one CSV field, quoted.
std::string field(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string repeated(std::string_view text, size_t length) {
    std::string out;
    out.reserve(length);
    while (out.size() < length) out.append(text.substr(0, length - out.size()));
    return out;
}

std::string number(double v) { return std::to_string(v); }

Members base(std::string_view route_names, std::string_view headsign) {
    return {
        {"agency.txt", "agency_name,agency_url,agency_timezone\nA,https://a.example,Europe/Rome\n"},
        {"calendar.txt",
         "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
         "WK,1,1,1,1,1,0,0,20240101,20241231\n"},
        {"routes.txt", "route_id,route_short_name,route_long_name,route_type\nR1," + std::string(route_names) + ",3\n"},
        {"trips.txt", "route_id,service_id,trip_id,trip_headsign,shape_id\nR1,WK,T1," + std::string(headsign) +
                          ",SH\n"},
    };
}

// `n` stops, all within a few metres of one another when `spot`, else along a line.
std::string stops(size_t n, std::string_view name, bool spot) {
    std::string out = "stop_id,stop_name,stop_lat,stop_lon\n";
    for (size_t i = 0; i < n; ++i) {
        const double step = spot ? 1e-6 * static_cast<double>(i % 7) : 1e-3 * static_cast<double>(i);
        out += "S" + std::to_string(i) + "," + field(name) + "," + number(45.0 + step) + "," + number(7.0 + step) +
               "\n";
    }
    return out;
}

// One trip T1 over `n` stop times, visiting stop i % `stop_count`.
std::string stop_times(size_t n, size_t stop_count) {
    std::string out = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n";
    for (size_t i = 0; i < n; ++i) {
        const size_t minute = i / 2, h = 6 + minute / 60 % 18, m = minute % 60;
        char time[16];
        std::snprintf(time, sizeof time, "%02zu:%02zu:00", h, m);
        out += "T1," + std::string(time) + "," + time + ",S" + std::to_string(i % stop_count) + "," +
               std::to_string(i + 1) + "\n";
    }
    return out;
}

// Shape SH of `points` points, the k-th at `at(k)` (latitude, longitude).
template <class At>
std::string shape_rows(size_t points, At at) {
    std::string out = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n";
    for (size_t k = 0; k < points; ++k) {
        const auto [lat, lon] = at(static_cast<double>(k));
        out += "SH," + number(lat) + "," + number(lon) + "," + std::to_string(k + 1) + "\n";
    }
    return out;
}

Members grow(uint8_t shape, size_t n, std::string_view text) {
    const std::string name = text.empty() ? std::string("a") : std::string(text);
    switch (shape % 5) {
    case 0: {  // a long name and a short one that almost occurs in it, at every offset
        const std::string long_name = repeated(name, 40 * n), short_name = repeated(name, 20 * n) + "b";
        Members m = base(field(short_name) + "," + field(long_name), field(long_name));
        m.emplace_back("stops.txt", stops(3, long_name, false));
        m.emplace_back("stop_times.txt", stop_times(3, 3));
        return m;
    }
    case 1: {  // many transfers naming one long trip
        Members m = base("1,One", "x");
        m.emplace_back("stops.txt", stops(100, name, false));
        m.emplace_back("stop_times.txt", stop_times(n, 100));
        std::string transfers = "from_stop_id,to_stop_id,from_trip_id,to_trip_id,transfer_type\n";
        for (size_t i = 0; i < n; ++i)
            transfers += "S" + std::to_string(i % 100) + ",S" + std::to_string((i * 7) % 100) + ",T1,T1," +
                         std::to_string(i % 2 ? 4 : 1) + "\n";
        m.emplace_back("transfers.txt", transfers);
        return m;
    }
    case 2: {  // one trip_id on row after row of trips.txt, its headsign an intermediate stop's name
        Members m = base("1,One", field(name));
        std::string trips = "route_id,service_id,trip_id,trip_headsign,shape_id\n";
        for (size_t i = 0; i < n; ++i) trips += "R1,WK,T1," + field(name) + ",SH\n";
        m[3].second = trips;
        m.emplace_back("stops.txt", stops(200, name, false));
        m.emplace_back("stop_times.txt", stop_times(n, 200));
        m.emplace_back("shapes.txt",
                       shape_rows(200, [](double k) { return std::pair(45.0 + 1e-3 * k, 7.0 + 1e-3 * k); }));
        return m;
    }
    case 3: {  // stops at one spot, a shape that comes back to it every third point
        Members m = base("1,One", "x");
        const size_t stop_count = std::max<size_t>(2, n / 10);
        m.emplace_back("stops.txt", stops(stop_count, name, true));
        m.emplace_back("stop_times.txt", stop_times(stop_count, stop_count));
        m.emplace_back("shapes.txt", shape_rows(3 * n, [](double k) {
                           return std::pair(45.0 + 0.01 * std::fmod(k, 3.0), 7.0);
                       }));
        return m;
    }
    default: {  // many stops at the centre of a long circular shape
        Members m = base("1,One", "x");
        const size_t stop_count = std::max<size_t>(2, n / 4);
        m.emplace_back("stops.txt", stops(stop_count, name, true));
        m.emplace_back("stop_times.txt", stop_times(stop_count, stop_count));
        const double step = 6.283185307179586 / static_cast<double>(4 * n);
        m.emplace_back("shapes.txt", shape_rows(4 * n, [step](double k) {
                           return std::pair(45.0 + 0.0005 * std::sin(step * k), 7.0 + 0.0007 * std::cos(step * k));
                       }));
        return m;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t n = 1000 * (1 + data[1] % 32);
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, std::min<size_t>(size - 2, 64));
    const Members members = grow(data[0], n, text);

    const std::string input = fuzz::scratch_dir() + "/grown.zip";
    {
        auto created = zip::Writer::create(input);
        if (!std::holds_alternative<zip::Writer>(created)) std::abort();
        zip::Writer& writer = std::get<zip::Writer>(created);
        for (const auto& [name, content] : members)
            if (writer.begin_member(name, zip::DosTime()) || writer.write(content.data(), content.size()))
                std::abort();
        if (writer.finish()) std::abort();
    }
    Limits limits;
    limits.max_notices_per_file = 100;
    CheckOutcome outcome = check(input, limits, ExtendedSelection{});
    if (auto* result = std::get_if<CheckResult>(&outcome)) {
        const std::string report = check_report(*result);
        if (report.empty() || report.front() != '{' || report.back() != '}') std::abort();
    }
    return 0;
}
