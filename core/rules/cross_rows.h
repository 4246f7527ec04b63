// Rules over several fields of a row, several rows of a file, or two files
// (phases 2 to 8 of run_rules).
#pragma once
#include "notice/notice.h"
#include "scan/table.h"

namespace meridel {

class Samplers;

void stop_location_exclusivity(const ScanResult& result, Samplers& samplers, Notices& out);
void stop_coordinates(const ScanResult& result, Samplers& samplers, Notices& out);
void parent_stations(const ScanResult& result, Samplers& samplers, Notices& out);
void transfer_times(const ScanResult& result, Samplers& samplers, Notices& out);
void route_rules(const ScanResult& result, Samplers& samplers, Notices& out);
void agency_rules(const ScanResult& result, Samplers& samplers, Notices& out);
void range_order(const ScanResult& result, Samplers& samplers, Notices& out);

}  // namespace meridel
