// Numbers quoted in notices and reports: rounded half away from zero.
#pragma once
#include <cmath>

namespace meridel {

inline double round_half_away(double value, int decimals) {
    double scale = std::pow(10.0, decimals);
    double scaled = value * scale;
    // Values too large to carry a fraction, and non-finite ones, stay as they are.
    if (!std::isfinite(scaled)) return value;
    return std::round(scaled) / scale;
}

}  // namespace meridel
