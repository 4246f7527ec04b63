/*
 * Runs each registered case in turn, counts it failed when the shared failure count grew during
 * it, prints the tally and exits 1 on any failure.
 */
#include "check.h"

int main() {
    int failed_cases = 0;
    for (auto& c : check::registry()) {
        int before = check::failures();
        c.fn();
        if (check::failures() != before) {
            ++failed_cases;
            std::cerr << "FAILED " << c.name << "\n";
        }
    }
    size_t total = check::registry().size();
    std::cout << (total - failed_cases) << " passed, " << failed_cases << " failed\n";
    return failed_cases ? 1 : 0;
}
