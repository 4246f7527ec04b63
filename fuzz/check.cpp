// check_feed from archive bytes: the scan, its phases and every extended
// family, as the module runs them. The first bytes pick the families, the
// reference moment and the budgets; the rest is the archive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/check.h"
#include "driver/reference.h"
#include "extended/family.h"
#include "support.h"

namespace {

using namespace meridel;

uint64_t pick(uint8_t byte, std::initializer_list<uint64_t> values) {
    return values.begin()[byte % values.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    Limits limits = fuzz::fuzz_limits();
    limits.max_rows = pick(data[1], {limits.max_rows, 0, 1, 3, 50});
    limits.max_entry_bytes = pick(data[2], {limits.max_entry_bytes, 0, 64, 512, 4096});
    limits.max_notices_per_file = pick(data[3], {limits.max_notices_per_file, 0, 1, 3});
    if (data[0] & 0x80 && apply_reference(limits, std::string_view("20240304"), std::string_view("08:00")))
        std::abort();
    // One family in turn, or all of them.
    ExtendedSelection selection;
    const auto families = extended_families();
    if (const size_t which = data[0] & 0x7F; which > 0 && which <= families.size())
        selection.select.push_back(families[which - 1]->name);

    const std::string input = fuzz::input_file(data + 4, size - 4);
    CheckOutcome outcome = check(input, limits, selection);
    if (auto* result = std::get_if<CheckResult>(&outcome)) {
        const std::string report = check_report(*result);
        if (report.empty() || report.front() != '{' || report.back() != '}') std::abort();
    }
    return 0;
}
