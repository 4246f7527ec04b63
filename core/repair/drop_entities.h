// Removing the rows the input scan condemned, then, in a bounded cascade, the
// rows that depended on them.
#pragma once
#include "repair/fix.h"
#include "scan/table.h"

namespace meridel {

// Works in place on scan.tables, reading scan.notices; appends to `log`.
void drop_entities_pass(ScanResult& scan, FixLog& log);

}  // namespace meridel
