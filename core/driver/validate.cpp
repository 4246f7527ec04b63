#include "driver/validate.h"

namespace meridel {

ScanOutcome validate(const std::string& path, const Limits& limits) { return scan_streaming(path, limits); }

}  // namespace meridel
