// Shape point checks and trips of one vehicle block that are under way at
// the same time.
#pragma once
#include "notice/notice.h"
#include "scan/table.h"
#include "semantics/calendars.h"
#include "semantics/trips.h"

namespace meridel {

class Samplers;

inline constexpr uint64_t kMaxBlockPairs = 10000;

void shape_checks(const ScanResult& result, Samplers& samplers, Notices& out);

void block_overlap_checks(const ScanResult& result, const TripSpans& spans, const Services& services,
                          Samplers& samplers, Notices& out);

}  // namespace meridel
