#include "fields/timezones.h"

#include <algorithm>

namespace meridel {

bool is_timezone_name(std::string_view name) {
    auto names = timezone_names();
    return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace meridel
