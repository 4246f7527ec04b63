// repair_feed from archive bytes: whatever the input, the call either fails
// leaving no output and no staging file, or writes an archive that rescans.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "driver/report.h"
#include "repair/repair.h"
#include "scan/archive_scan.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const meridel::Limits limits = meridel::fuzz::fuzz_limits();
    const std::string input = meridel::fuzz::input_file(data, size);
    const std::string output = meridel::fuzz::scratch_dir() + "/out.zip";
    const std::string staging = meridel::fuzz::scratch_dir() + "/out.zip.part";
    unlink(output.c_str());
    auto outcome = meridel::repair(input, output, limits);
    struct stat st;
    if (auto* result = std::get_if<meridel::RepairResult>(&outcome)) {
        std::string report = meridel::repair_report(*result);
        if (report.empty() || report.front() != '{') std::abort();
        if (stat(output.c_str(), &st) != 0 || stat(staging.c_str(), &st) == 0) std::abort();
        // What was written reads back.
        if (!std::holds_alternative<meridel::ScanResult>(meridel::scan_streaming(output, limits))) std::abort();
    } else if (stat(output.c_str(), &st) == 0) {
        std::abort();
    }
    unlink(staging.c_str());
    return 0;
}
