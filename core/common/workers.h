// Running independent pieces of one call side by side. The process has one
// set of worker threads, sized to the cores (MERIDEL_THREADS overrides; 1
// runs everything on the calling thread), shared by every call: calls made
// from several threads at once queue for the same workers instead of each
// starting its own. The caller works too, so a call never waits for a worker
// that is busy elsewhere.
#pragma once
#include <cstddef>
#include <functional>
#include <span>

namespace meridel {

// Threads that may work on one call, the calling thread included.
size_t worker_count();

// Runs every task once and returns when all are done. Tasks must not depend
// on each other's order; the first exception, in task order, is rethrown
// after all have finished.
void run_side_by_side(std::span<const std::function<void()>> tasks);

}  // namespace meridel
