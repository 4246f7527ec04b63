// The driver behind repair_feed: scan, refuse or repair, write beside the
// destination, rescan, move into place.
#pragma once
#include <string>
#include <variant>

#include "repair/fix.h"
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

struct RepairResult {
    ScanResult rescan;  // the repaired archive after the rules and the semantics
    FixLog fixes;
};

std::variant<RepairResult, std::string> repair(const std::string& input, const std::string& output,
                                               const Limits& limits);

}  // namespace meridel
