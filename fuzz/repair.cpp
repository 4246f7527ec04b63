// repair_feed from archive bytes: whatever the input, the call either fails
// leaving no output and no staging file, or writes an archive that rescans.

#include <cstdint>
#include <cstdlib>

#include "driver/report.h"
#include "repair/repair.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const meridel::Limits limits = meridel::fuzz::fuzz_limits();
    const std::string input = meridel::fuzz::input_file(data, size);
    const std::string output = meridel::fuzz::fresh_output();
    auto outcome = meridel::repair(input, output, limits);
    auto* result = std::get_if<meridel::RepairResult>(&outcome);
    const std::string report = result ? meridel::repair_report(*result) : std::string();
    meridel::fuzz::check_written(result ? &report : nullptr, output, limits, false);
    return 0;
}
