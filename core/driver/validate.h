// The driver behind scan_feed: the archive scan followed by the checking phases.
#pragma once
#include <string>
#include <variant>

#include "scan/archive_scan.h"

namespace meridel {

ScanOutcome validate(const std::string& path, const Limits& limits);

}  // namespace meridel
