// What the repair's own drops can leave broken in the rows they keep:
// references to removed rows, and trips whose first or last stop time lost
// its time.
#pragma once
#include "common/same_text.h"
#include "notice/notice.h"
#include "scan/table.h"

namespace meridel {

// Every broken reference of the tables as they are now, uncapped, as the
// reference rules report them.
Notices broken_references(const ScanResult& scan);

// The trips whose first or last stop time (by stop_sequence) has neither an
// arrival nor a departure time.
TextSet trips_with_untimed_ends(const ScanResult& scan);

}  // namespace meridel
