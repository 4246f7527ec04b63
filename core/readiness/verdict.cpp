#include "readiness/verdict.h"

#include <memory>

namespace meridel {

void Readiness::write(json::Writer& w) const {
    w.begin_object();
    w.key("distances");
    if (distances) distances->write(w);
    else w.null();
    w.key("fares");
    if (fares) fares->write(w);
    else w.null();
    w.end_object();
}

void run_readiness(ScanResult& result, const Limits& limits) {
    auto readiness = std::make_shared<Readiness>();
    readiness->distances = distance_readiness(result, limits.max_notices_per_file);
    readiness->fares = fare_readiness(result, limits.max_notices_per_file);
    result.readiness = std::move(readiness);
}

}  // namespace meridel
