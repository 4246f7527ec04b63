// The three checking phases as scan_feed runs them on a scanned feed: rules,
// then semantics and readiness side by side.
#pragma once
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

void run_checks(ScanResult& result, const Limits& limits);

}  // namespace meridel
