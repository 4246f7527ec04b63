/*
 * Runs every check phase over a scan result in a fixed order, sharing one set of per-file samplers
 * across all phases, then appends what they found to result.notices.
 */
#include "rules/rules.h"

#include <iterator>

#include "rules/cross_rows.h"
#include "rules/references.h"
#include "notice/sampler.h"
#include "rules/values.h"

namespace meridel {

void run_rules(ScanResult& result, const Limits& limits, StopTimeValues* keep) {
    Samplers samplers(limits.max_notices_per_file);
    Notices found;
    field_checks(result, samplers, found, keep);
    stop_location_exclusivity(result, samplers, found);
    stop_coordinates(result, samplers, found);
    parent_stations(result, samplers, found);
    transfer_times(result, samplers, found);
    route_rules(result, samplers, found);
    agency_rules(result, samplers, found);
    range_order(result, samplers, found);
    reference_rules(result, samplers, found);
    // finish gets the list only after the last phase, so each file's cap spans the notices of
    // every phase.
    std::move(samplers).finish(found);
    result.notices.insert(result.notices.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
}

}  // namespace meridel
