#include "driver/validate.h"

#include "checks/checks.h"

namespace meridel {

ScanOutcome validate(const std::string& path, const Limits& limits) {
    ScanOutcome outcome = scan_streaming(path, limits);
    if (auto* result = std::get_if<ScanResult>(&outcome)) run_checks(*result, limits);
    return outcome;
}

}  // namespace meridel
