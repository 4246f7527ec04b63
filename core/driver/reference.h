// The caller's reference date and time of day.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/text_forms.h"
#include "scan/limits.h"

namespace meridel {

// Fills the reference fields of `limits`; returns the failure message.
std::optional<std::string> apply_reference(Limits& limits, std::optional<std::string_view> reference_date,
                                           std::optional<std::string_view> reference_time);

}  // namespace meridel
