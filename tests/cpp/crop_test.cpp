// The area tests of a crop and the tally of dropped rows.
#include <cmath>

#include "check.h"
#include "crop/dropped.h"
#include "crop/request.h"
#include "tables.h"

using namespace meridel;

// Each case pairs a polygon with the message validate_polygon returns, and "none" stands for no
// message. Four points with three distinct ones pass, while two distinct points fail.
TEST(polygon_validation) {
    // The NaN case also holds the out-of-range point (200, 1), yet expects the non-finite message,
    // so that check comes first here.
    const double nan = std::nan("");
    struct Case {
        Polygon polygon;
        const char* expected;
    };
    std::vector<Case> cases = {
        {{}, "crop polygon has no parts"},
        {{{}}, "crop polygon part has no outer ring"},
        {{{{{0, 0}, {1, 0}, {0, 0}, {0, 1}}}}, "none"},
        {{{{{0, 0}, {1, 0}, {1, 0}}}}, "crop polygon needs at least three distinct points"},
        {{{{{0, 0}, {200, 10}, {0, 1}}}}, "crop polygon coordinate out of range: (200, 10)"},
        {{{{{0, 0}, {1, -95.5}, {0, 1}}}}, "crop polygon coordinate out of range: (1, -95.5)"},
        {{{{{0, 0}, {nan, 0}, {200, 1}}}}, "crop polygon has a non-finite coordinate"},
        // Holes need only finite, in-range points.
        {{{{{0, 0}, {1, 0}, {0, 1}}, {}, {{0.1, 0.1}}}}, "none"},
        {{{{{0, 0}, {1, 0}, {0, 1}}}, {}}, "crop polygon part has no outer ring"},
    };
    // value_or("none") turns an accepted polygon's empty result into the string the table expects.
    for (const Case& c : cases) CHECK_EQ(validate_polygon(c.polygon).value_or("none"), std::string(c.expected));
}

TEST(polygon_membership) {
    // A 10 x 10 square with a 2 x 2 hole, and a second part inside the hole.
    Ring outer = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    Ring hole = {{4, 4}, {6, 4}, {6, 6}, {4, 6}};
    // closed_parts appends the missing closing point to each ring: the four-point square comes
    // back with five, and an already-closed ring keeps its four.
    Polygon holed = closed_parts({{outer, hole}});
    // The second part lies inside the hole, so (5, 5) is inside through it, while (4.2, 4.2) falls
    // in the hole but outside that part.
    Polygon two = closed_parts({{outer, hole}, {{{4.5, 4.5}, {5.5, 4.5}, {5.5, 5.5}, {4.5, 5.5}}}});
    struct Case {
        const Polygon* polygon;
        double x, y;
        bool inside;
    };
    const Case cases[] = {
        {&holed, 1, 1, true},     {&holed, 0, 5, true},       {&holed, 10, 10, true},  // edge and vertex
        {&holed, 10 + 5e-10, 5, true}, {&holed, 10.001, 5, false},                     // within 1e-9 of the edge
        {&holed, 5, 5, false},    {&holed, 4, 5, true},       {&holed, 6, 6, true},    // in a hole; on its edge
        {&two, 5, 5, true},       {&two, 4.2, 4.2, false},    {&holed, -1, 5, false},
    };
    // Boundaries count as inside with a 1e-9 tolerance: 10 + 5e-10 is in, 10.001 is out, and a
    // hole's own edge counts as inside.
    for (const Case& c : cases) CHECK_EQ(inside_polygon(*c.polygon, c.x, c.y), c.inside);
    // A ring given without its closing point behaves as the closed one.
    CHECK(closed_parts({{outer}})[0][0].size() == 5);
    CHECK(closed_parts({{{{0, 0}, {1, 0}, {0, 1}, {0, 0}}}})[0][0].size() == 4);
}

TEST(inside_stops_by_box_and_polygon) {
    std::map<std::string, Table> tables;
    // The padded latitude " 0.5 " is trimmed and read; "abc", a blank longitude and "nan" never
    // match.
    tables.emplace("stops.txt", table_of({"stop_id", "stop_lat", "stop_lon"},
                                         {{"edge", "1", "0"}, {"in", " 0.5 ", "0.5"}, {"out", "2", "2"},
                                          {"bad", "abc", "0.5"}, {"blank", "0.5", ""}, {"nan", "nan", "0.5"}}));
    CropRequest request;
    request.bbox = std::array<double, 4>{0, 0, 1, 1};
    auto inside = inside_stops(tables, request, std::nullopt);
    CHECK((inside && inside->size() == 2 && inside->count("edge") && inside->count("in")));
    request.bbox = std::array<double, 4>{1, 1, 0, 0};
    // A reversed box yields an empty set, while a request with neither box nor polygon yields no
    // set at all.
    CHECK(inside_stops(tables, request, std::nullopt)->empty());
    CHECK(!inside_stops(tables, CropRequest(), std::nullopt));
    request.bbox.reset();
    request.polygon = Polygon{{{{0, 0}, {1, 0}, {0, 1}}}};
    // The closed rings go in as the third argument, beside the raw polygon in the request.
    inside = inside_stops(tables, request, closed_parts(*request.polygon));
    // "edge" sits on the vertex at 1, 0 and "in" sits on the hypotenuse, where 0.5 + 0.5 = 1, so
    // both count while "out" does not.
    CHECK((inside && inside->size() == 2 && inside->count("in")));  // a vertex, and a point on the hypotenuse
}

TEST(dropped_records) {
    Dropped dropped;
    for (int i = 59; i >= 0; --i) dropped.count("stop_times.txt", "stop_id", "foreign_key_violation", "stops.txt",
                                                "S" + std::to_string(100 + i));
    // This count carries no parent file, yet it joins the first record: the row count reaches 61
    // and the parent stays stops.txt.
    dropped.count("stop_times.txt", "stop_id", "foreign_key_violation", std::nullopt, "S100");
    dropped.count("trips.txt", "trip_id", "duplicate_key", std::nullopt, "T1");
    auto records = dropped.records();
    CHECK_EQ(records.size(), size_t{2});
    CHECK_EQ(records[0].row_count, uint64_t{61});
    CHECK_EQ(records[0].value_count, uint64_t{60});
    // Values were counted from S159 down, but the 50 kept samples run from S100 to S149.
    CHECK_EQ(records[0].sample_values.size(), size_t{50});
    CHECK_EQ(records[0].sample_values.front(), std::string("S100"));
    CHECK_EQ(records[0].sample_values.back(), std::string("S149"));
    CHECK_EQ(records[0].parent_filename.value_or(""), std::string("stops.txt"));
    CHECK(!records[1].parent_filename);
    json::Writer w;
    write_dropped_rows(w, {records[1]});
    // The keys come out in alphabetical order, and a missing parent is written as null.
    CHECK_EQ(w.take(), std::string("[{\"code\":\"duplicate_key\",\"fieldName\":\"trip_id\",\"filename\":\"trips.txt\","
                                   "\"parentFilename\":null,\"rowCount\":1,\"sampleValues\":[\"T1\"],\"valueCount\":1}]"));
}
