#include "driver/validate.h"

#include "readiness/verdict.h"
#include "rules/rules.h"
#include "semantics/trips.h"

namespace meridel {

ScanOutcome validate(const std::string& path, const Limits& limits) {
    ScanOutcome outcome = scan_streaming(path, limits);
    if (auto* result = std::get_if<ScanResult>(&outcome)) {
        run_rules(*result, limits);
        run_semantics(*result, limits);
        run_readiness(*result, limits);
    }
    return outcome;
}

}  // namespace meridel
