// The cases run on doctest: TEST(name) declares a case named after its
// identifier, so `meridel_tests -tc=name` and ctest can pick it out; CHECK and
// CHECK_EQ are doctest's and record a failure without stopping the case.
// CHECK splits one comparison to print both sides and will not compile && or
// || (or a bit operation) there: such a condition goes in a second pair of
// parentheses.
#pragma once
#include <doctest/doctest.h>

#include <cstdint>

#define TEST(name) TEST_CASE(#name)

namespace check {

// A small deterministic generator for randomised cases.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    unsigned next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state_ >> 33);
    }

private:
    uint64_t state_;
};

}  // namespace check
