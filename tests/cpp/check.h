// A minimal test harness: TEST(name) registers a case, CHECK/CHECK_EQ record
// failures without stopping the case.
#pragma once
#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace check {

struct Case {
    const char* name;
    std::function<void()> fn;
};
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}
inline int& failures() {
    static int n = 0;
    return n;
}
struct Register {
    Register(const char* name, std::function<void()> fn) { registry().push_back({name, std::move(fn)}); }
};
inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::cerr << file << ":" << line << ": " << what << "\n";
}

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

#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
#define TEST(name)                                                              \
    static void name();                                                         \
    static check::Register CHECK_CAT(reg_, name)(#name, name);                  \
    static void name()
#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) check::fail(__FILE__, __LINE__, "CHECK(" #cond ") failed"); \
    } while (0)
#define CHECK_EQ(a, b)                                                          \
    do {                                                                        \
        auto&& check_a_ = (a);                                                  \
        auto&& check_b_ = (b);                                                  \
        if (!(check_a_ == check_b_)) {                                          \
            std::ostringstream check_os_;                                       \
            check_os_ << "CHECK_EQ(" #a ", " #b ") failed: [" << check_a_       \
                      << "] vs [" << check_b_ << "]";                           \
            check::fail(__FILE__, __LINE__, check_os_.str());                   \
        }                                                                       \
    } while (0)
