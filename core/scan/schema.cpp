/*
 * Holds the fixed table of known feed files and looks records up in it. Each file's required and
 * key column names are static arrays of string literals, and the FileSpec records hold spans over
 * them, so every span handed out stays valid for the whole run. Only the first five records,
 * agency.txt through stop_times.txt, are flagged required. calendar.txt and calendar_dates.txt are
 * both optional here, and the feed checks test them as a pair.
 */
#include "scan/schema.h"

namespace meridel {

namespace {

constexpr const char* agency_required[] = {"agency_name", "agency_url", "agency_timezone"};
// Key columns are listed in order; the first one is the column the duplicate-key checks follow run
// by run.
constexpr const char* agency_keys[] = {"agency_id"};
constexpr const char* stops_required[] = {"stop_id"};
constexpr const char* stops_keys[] = {"stop_id"};
constexpr const char* routes_required[] = {"route_id", "route_type"};
constexpr const char* routes_keys[] = {"route_id"};
constexpr const char* trips_required[] = {"route_id", "service_id", "trip_id"};
constexpr const char* trips_keys[] = {"trip_id"};
constexpr const char* stop_times_required[] = {"trip_id", "stop_sequence"};
// A stop_times row is keyed by the pair, so a repeated stop_sequence is a duplicate only within
// one trip_id.
constexpr const char* stop_times_keys[] = {"trip_id", "stop_sequence"};
constexpr const char* calendar_required[] = {"service_id", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "start_date", "end_date"};
constexpr const char* calendar_keys[] = {"service_id"};
constexpr const char* calendar_dates_required[] = {"service_id", "date", "exception_type"};
constexpr const char* calendar_dates_keys[] = {"service_id", "date"};
// feed_info.txt has required columns but no key array; the feed checks report a second row
// instead.
constexpr const char* feed_info_required[] = {"feed_publisher_name", "feed_publisher_url", "feed_lang"};
constexpr const char* shapes_required[] = {"shape_id", "shape_pt_lat", "shape_pt_lon", "shape_pt_sequence"};
constexpr const char* shapes_keys[] = {"shape_id", "shape_pt_sequence"};
constexpr const char* frequencies_required[] = {"trip_id", "start_time", "end_time", "headway_secs"};
constexpr const char* frequencies_keys[] = {"trip_id", "start_time"};
constexpr const char* transfers_required[] = {"transfer_type"};
constexpr const char* fare_attributes_required[] = {"fare_id", "price", "currency_type", "payment_method", "transfers"};
constexpr const char* fare_attributes_keys[] = {"fare_id"};
constexpr const char* fare_rules_required[] = {"fare_id"};
constexpr const char* fare_rules_keys[] = {"fare_id"};
constexpr const char* fare_media_required[] = {"fare_media_id", "fare_media_type"};
constexpr const char* fare_media_keys[] = {"fare_media_id"};
constexpr const char* fare_products_required[] = {"fare_product_id", "amount", "currency"};
constexpr const char* fare_products_keys[] = {"fare_product_id"};
constexpr const char* fare_leg_rules_required[] = {"fare_product_id"};
constexpr const char* fare_leg_rules_keys[] = {"fare_product_id"};
constexpr const char* fare_leg_join_rules_required[] = {"from_network_id", "to_network_id"};
constexpr const char* fare_transfer_rules_required[] = {"fare_transfer_type"};
constexpr const char* rider_categories_required[] = {"rider_category_id", "rider_category_name", "is_default_fare_category"};
constexpr const char* rider_categories_keys[] = {"rider_category_id"};
constexpr const char* timeframes_required[] = {"timeframe_group_id", "service_id"};
// Keyed by the group and service pair, so one timeframe_group_id may appear once for each
// service_id.
constexpr const char* timeframes_keys[] = {"timeframe_group_id", "service_id"};
constexpr const char* areas_required[] = {"area_id"};
constexpr const char* areas_keys[] = {"area_id"};
constexpr const char* stop_areas_required[] = {"area_id", "stop_id"};
constexpr const char* stop_areas_keys[] = {"area_id", "stop_id"};
constexpr const char* networks_required[] = {"network_id"};
constexpr const char* networks_keys[] = {"network_id"};
constexpr const char* route_networks_required[] = {"network_id", "route_id"};
// Only route_id is a key here, though network_id is also required, so a route listed under two
// networks repeats the key.
constexpr const char* route_networks_keys[] = {"route_id"};
constexpr const char* pathways_required[] = {"pathway_id", "from_stop_id", "to_stop_id", "pathway_mode", "is_bidirectional"};
constexpr const char* pathways_keys[] = {"pathway_id"};
constexpr const char* levels_required[] = {"level_id", "level_index"};
constexpr const char* levels_keys[] = {"level_id"};
constexpr const char* location_groups_required[] = {"location_group_id"};
constexpr const char* location_groups_keys[] = {"location_group_id"};
constexpr const char* location_group_stops_required[] = {"location_group_id", "stop_id"};
constexpr const char* location_group_stops_keys[] = {"location_group_id", "stop_id"};
constexpr const char* booking_rules_required[] = {"booking_rule_id", "booking_type"};
constexpr const char* booking_rules_keys[] = {"booking_rule_id"};
constexpr const char* translations_required[] = {"table_name", "field_name", "language", "translation"};
constexpr const char* attributions_required[] = {"organization_name"};
// Key columns need not be among the required ones, as attribution_id shows.
constexpr const char* attributions_keys[] = {"attribution_id"};

// This order is the order file_specs() yields, and so the order of missing-file notices. A `{}`
// key list, as for feed_info.txt, transfers.txt, fare_leg_join_rules.txt and translations.txt, is
// an empty span: those files have no key columns.
const FileSpec kFiles[] = {
    {"agency.txt", agency_required, agency_keys, true},
    {"stops.txt", stops_required, stops_keys, true},
    {"routes.txt", routes_required, routes_keys, true},
    {"trips.txt", trips_required, trips_keys, true},
    {"stop_times.txt", stop_times_required, stop_times_keys, true},
    {"calendar.txt", calendar_required, calendar_keys, false},
    {"calendar_dates.txt", calendar_dates_required, calendar_dates_keys, false},
    {"feed_info.txt", feed_info_required, {}, false},
    {"shapes.txt", shapes_required, shapes_keys, false},
    {"frequencies.txt", frequencies_required, frequencies_keys, false},
    {"transfers.txt", transfers_required, {}, false},
    {"fare_attributes.txt", fare_attributes_required, fare_attributes_keys, false},
    {"fare_rules.txt", fare_rules_required, fare_rules_keys, false},
    {"fare_media.txt", fare_media_required, fare_media_keys, false},
    {"fare_products.txt", fare_products_required, fare_products_keys, false},
    {"fare_leg_rules.txt", fare_leg_rules_required, fare_leg_rules_keys, false},
    {"fare_leg_join_rules.txt", fare_leg_join_rules_required, {}, false},
    {"fare_transfer_rules.txt", fare_transfer_rules_required, {}, false},
    {"rider_categories.txt", rider_categories_required, rider_categories_keys, false},
    {"timeframes.txt", timeframes_required, timeframes_keys, false},
    {"areas.txt", areas_required, areas_keys, false},
    {"stop_areas.txt", stop_areas_required, stop_areas_keys, false},
    {"networks.txt", networks_required, networks_keys, false},
    {"route_networks.txt", route_networks_required, route_networks_keys, false},
    {"pathways.txt", pathways_required, pathways_keys, false},
    {"levels.txt", levels_required, levels_keys, false},
    {"location_groups.txt", location_groups_required, location_groups_keys, false},
    {"location_group_stops.txt", location_group_stops_required, location_group_stops_keys, false},
    {"booking_rules.txt", booking_rules_required, booking_rules_keys, false},
    {"translations.txt", translations_required, {}, false},
    {"attributions.txt", attributions_required, attributions_keys, false},
};

}  // namespace

// The array converts to a span over all its records without copying them.
std::span<const FileSpec> file_specs() { return kFiles; }

// Scans the records in order and returns the first match. The comparison is exact and
// case-sensitive, so "Stops.txt" or a name with a directory prefix gives nullptr.
const FileSpec* spec_for(std::string_view name) {
    for (const FileSpec& f : kFiles)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace meridel
