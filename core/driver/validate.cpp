#include "driver/validate.h"

#include "readiness/verdict.h"
#include "rules/rules.h"
#include "semantics/stop_times_reading.h"
#include "semantics/trips.h"

namespace meridel {

ScanOutcome validate(const std::string& path, const Limits& limits) {
    ScanOutcome outcome = scan_streaming(path, limits);
    if (auto* result = std::get_if<ScanResult>(&outcome)) {
        StopTimesReading reading;
        run_rules(*result, limits, &reading.values);
        run_semantics(*result, limits, &reading);
        run_readiness(*result, limits, &reading);
    }
    return outcome;
}

}  // namespace meridel
