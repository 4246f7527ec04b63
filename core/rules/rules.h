// The field and reference rules: the checking phase that follows the scan.
#pragma once
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

class StopTimeValues;

// Appends the findings of the field checks, the cross-row rules and the
// foreign keys to result.notices, each file capped at max_notices_per_file
// per severity class. The numbers of stop_times.txt are kept in `keep` when
// given, for the phases that follow.
void run_rules(ScanResult& result, const Limits& limits, StopTimeValues* keep = nullptr);

}  // namespace meridel
