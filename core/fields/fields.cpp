#include "fields/fields.h"

#include <limits>

namespace meridel {

namespace {

using namespace kinds;

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr double kMaxDouble = std::numeric_limits<double>::max();

constexpr Integer kNonNegative{0, kMaxInt};
constexpr Integer kPositive{1, kMaxInt};
constexpr Integer kAnyInteger{kMinInt, kMaxInt};
constexpr Float kNonNegativeFloat{0.0, kMaxDouble};
constexpr Float kAnyFloat{-kMaxDouble, kMaxDouble};

constexpr int64_t kZeroOne[] = {0, 1};
constexpr int64_t kZeroToTwo[] = {0, 1, 2};
constexpr int64_t kZeroToThree[] = {0, 1, 2, 3};
constexpr int64_t kZeroToFour[] = {0, 1, 2, 3, 4};
constexpr int64_t kZeroToFive[] = {0, 1, 2, 3, 4, 5};
constexpr int64_t kOneTwo[] = {1, 2};
constexpr int64_t kOneToSeven[] = {1, 2, 3, 4, 5, 6, 7};
// Only the basic route types; the extended ones of the hundreds are not listed.
constexpr int64_t kRouteTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 11, 12};

constexpr Enumeration kBool{kZeroOne};
constexpr Enumeration kTriState{kZeroToTwo};
constexpr Enumeration kPickupDropOff{kZeroToThree};

constexpr FieldSpec kAgency[] = {
    {Text{}, "agency_id", false},       {Text{}, "agency_name", true},   {Text{}, "agency_url", true},
    {Timezone{}, "agency_timezone", true}, {Text{}, "agency_lang", false}, {Text{}, "agency_phone", false},
    {Text{}, "agency_fare_url", false}, {Text{}, "agency_email", false},
};

constexpr FieldSpec kStops[] = {
    {Text{}, "stop_id", true},
    {Text{}, "stop_code", false},
    {Text{}, "stop_name", false},
    {Text{}, "tts_stop_name", false},
    {Text{}, "stop_desc", false},
    {Latitude{}, "stop_lat", false},
    {Longitude{}, "stop_lon", false},
    {Text{}, "zone_id", false},
    {Text{}, "stop_url", false},
    {Enumeration{kZeroToFour}, "location_type", false},
    {Text{}, "parent_station", false},
    {Timezone{}, "stop_timezone", false},
    {kTriState, "wheelchair_boarding", false},
    {Text{}, "level_id", false},
    {Text{}, "platform_code", false},
};

constexpr FieldSpec kRoutes[] = {
    {Text{}, "route_id", true},
    {Text{}, "agency_id", false},
    {Text{}, "route_short_name", false},
    {Text{}, "route_long_name", false},
    {Text{}, "route_desc", false},
    {Enumeration{kRouteTypes}, "route_type", true},
    {Text{}, "route_url", false},
    {Text{}, "route_color", false},
    {Text{}, "route_text_color", false},
    {kNonNegative, "route_sort_order", false},
    {kPickupDropOff, "continuous_pickup", false},
    {kPickupDropOff, "continuous_drop_off", false},
    {Text{}, "network_id", false},
};

constexpr FieldSpec kTrips[] = {
    {Text{}, "route_id", true},
    {Text{}, "service_id", true},
    {Text{}, "trip_id", true},
    {Text{}, "trip_headsign", false},
    {Text{}, "trip_short_name", false},
    {kBool, "direction_id", false},
    {Text{}, "block_id", false},
    {Text{}, "shape_id", false},
    {kTriState, "wheelchair_accessible", false},
    {kTriState, "bikes_allowed", false},
    {kTriState, "cars_allowed", false},
};

constexpr FieldSpec kStopTimes[] = {
    {Text{}, "trip_id", true},
    {Time{}, "arrival_time", false},
    {Time{}, "departure_time", false},
    // Not required: a row may name a location group or location instead.
    {Text{}, "stop_id", false},
    {Text{}, "location_group_id", false},
    {Text{}, "location_id", false},
    {kNonNegative, "stop_sequence", true},
    {Text{}, "stop_headsign", false},
    {Time{}, "start_pickup_drop_off_window", false},
    {Time{}, "end_pickup_drop_off_window", false},
    {kPickupDropOff, "pickup_type", false},
    {kPickupDropOff, "drop_off_type", false},
    {kPickupDropOff, "continuous_pickup", false},
    {kPickupDropOff, "continuous_drop_off", false},
    {kNonNegativeFloat, "shape_dist_traveled", false},
    {kBool, "timepoint", false},
    {Text{}, "pickup_booking_rule_id", false},
    {Text{}, "drop_off_booking_rule_id", false},
};

constexpr FieldSpec kCalendar[] = {
    {Text{}, "service_id", true}, {kBool, "monday", true},   {kBool, "tuesday", true},
    {kBool, "wednesday", true},   {kBool, "thursday", true}, {kBool, "friday", true},
    {kBool, "saturday", true},    {kBool, "sunday", true},   {Date{}, "start_date", true},
    {Date{}, "end_date", true},
};

constexpr FieldSpec kCalendarDates[] = {
    {Text{}, "service_id", true},
    {Date{}, "date", true},
    {Enumeration{kOneTwo}, "exception_type", true},
};

constexpr FieldSpec kFeedInfo[] = {
    {Text{}, "feed_publisher_name", true}, {Text{}, "feed_publisher_url", true}, {Text{}, "feed_lang", true},
    {Text{}, "default_lang", false},       {Date{}, "feed_start_date", false},   {Date{}, "feed_end_date", false},
    {Text{}, "feed_version", false},       {Text{}, "feed_contact_email", false}, {Text{}, "feed_contact_url", false},
};

constexpr FieldSpec kShapes[] = {
    {Text{}, "shape_id", true},
    {Latitude{}, "shape_pt_lat", true},
    {Longitude{}, "shape_pt_lon", true},
    {kNonNegative, "shape_pt_sequence", true},
    {kNonNegativeFloat, "shape_dist_traveled", false},
};

constexpr FieldSpec kFrequencies[] = {
    {Text{}, "trip_id", true}, {Time{}, "start_time", true}, {Time{}, "end_time", true},
    {kPositive, "headway_secs", true}, {kBool, "exact_times", false},
};

constexpr FieldSpec kTransfers[] = {
    {Text{}, "from_stop_id", false},
    {Text{}, "to_stop_id", false},
    {Text{}, "from_route_id", false},
    {Text{}, "to_route_id", false},
    {Text{}, "from_trip_id", false},
    {Text{}, "to_trip_id", false},
    {Enumeration{kZeroToFive}, "transfer_type", true},
    // Required only for transfer type 2, which the cross-row rules check.
    {kNonNegative, "min_transfer_time", false},
};

constexpr FieldSpec kPathways[] = {
    {Text{}, "pathway_id", true},
    {Text{}, "from_stop_id", true},
    {Text{}, "to_stop_id", true},
    {Enumeration{kOneToSeven}, "pathway_mode", true},
    {kBool, "is_bidirectional", true},
    {kNonNegativeFloat, "length", false},
    {kPositive, "traversal_time", false},
    {kAnyInteger, "stair_count", false},
    {kAnyFloat, "max_slope", false},
    {kNonNegativeFloat, "min_width", false},
    {Text{}, "signposted_as", false},
    {Text{}, "reversed_signposted_as", false},
};

constexpr FieldSpec kLevels[] = {
    {Text{}, "level_id", true},
    {kAnyFloat, "level_index", true},
    {Text{}, "level_name", false},
};

constexpr FieldSpec kFareAttributes[] = {
    {Text{}, "fare_id", true},
    {kNonNegativeFloat, "price", true},
    {Text{}, "currency_type", true},
    {kBool, "payment_method", true},
    {kTriState, "transfers", false},
    {Text{}, "agency_id", false},
    {kNonNegative, "transfer_duration", false},
};

constexpr FieldSpec kFareRules[] = {
    {Text{}, "fare_id", true},       {Text{}, "route_id", false},   {Text{}, "origin_id", false},
    {Text{}, "destination_id", false}, {Text{}, "contains_id", false},
};

constexpr FieldSpec kAttributions[] = {
    {Text{}, "attribution_id", false},
    {Text{}, "agency_id", false},
    {Text{}, "route_id", false},
    {Text{}, "trip_id", false},
    {Text{}, "organization_name", true},
    {kBool, "is_producer", false},
    {kBool, "is_operator", false},
    {kBool, "is_authority", false},
    {Text{}, "attribution_url", false},
    {Text{}, "attribution_email", false},
    {Text{}, "attribution_phone", false},
};

constexpr FieldSpec kTranslations[] = {
    {Text{}, "table_name", true},  {Text{}, "field_name", true},    {Text{}, "language", true},
    {Text{}, "translation", true}, {Text{}, "record_id", false},    {Text{}, "record_sub_id", false},
    {Text{}, "field_value", false},
};

constexpr FileFields kFiles[] = {
    {"agency.txt", kAgency, true},
    {"stops.txt", kStops, true},
    {"routes.txt", kRoutes, true},
    {"trips.txt", kTrips, true},
    {"stop_times.txt", kStopTimes, true},
    {"calendar.txt", kCalendar, true},
    {"calendar_dates.txt", kCalendarDates, true},
    {"feed_info.txt", kFeedInfo, true},
    {"shapes.txt", kShapes, true},
    {"frequencies.txt", kFrequencies, true},
    {"transfers.txt", kTransfers, true},
    {"pathways.txt", kPathways, true},
    {"levels.txt", kLevels, true},
    {"fare_attributes.txt", kFareAttributes, true},
    {"fare_rules.txt", kFareRules, true},
    {"attributions.txt", kAttributions, true},
    {"translations.txt", kTranslations, true},
};

}  // namespace

const FileFields* fields_for(std::string_view file) {
    for (const FileFields& entry : kFiles)
        if (entry.file == file) return &entry;
    return nullptr;
}

std::span<const FileFields> all_file_fields() { return kFiles; }

}  // namespace meridel
