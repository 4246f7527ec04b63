// The scan report as compact JSON text.
#pragma once
#include <string>

#include "scan/table.h"

namespace meridel {

std::string validation_report(const ScanResult& result);

}  // namespace meridel
