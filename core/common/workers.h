// Running independent pieces of one call side by side. The process has one
// set of worker threads, sized to the cores (MERIDEL_THREADS overrides; 1
// runs everything on the calling thread), shared by every call: calls made
// from several threads at once share the same workers instead of each
// starting its own. The caller works too, so a call never waits for a worker
// that is busy elsewhere, and a call finding every worker busy runs its
// tasks itself.
#pragma once
#include <cstddef>
#include <functional>
#include <span>

namespace meridel {

// Threads that may work on one call, the calling thread included.
size_t worker_count();

// Whether a worker thread waits for work right now: a hint for a call
// choosing between a way of working that needs a second thread and one
// that does not (the thread may be taken the next moment).
bool worker_free();

// Runs every task once and returns when all are done. Tasks start in their
// order, so a task may wait on an earlier one's progress, never on a later
// one's. The first exception, in task order, is rethrown after all have
// finished (on one thread, as soon as it is thrown).
void run_side_by_side(std::span<const std::function<void()>> tasks);

}  // namespace meridel
