// Repeated keys within each table, found run by run of the first key column
// where the rows allow it.
#pragma once
#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

// Tables checked run by run of their first key column keep where the runs
// start (Table::note_runs).
void duplicate_key_checks(Tables& tables, const Limits& limits, Notices& notices);

}  // namespace meridel
