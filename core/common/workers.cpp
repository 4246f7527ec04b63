#include "common/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace meridel {

namespace {

constexpr size_t kMaxThreads = 64;

size_t configured_threads() {
    if (const char* text = std::getenv("MERIDEL_THREADS")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && n > 0) return n < kMaxThreads ? static_cast<size_t>(n) : kMaxThreads;
    }
    size_t cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < kMaxThreads ? cores : kMaxThreads;
}

// One call's tasks; whoever holds it claims the next unclaimed task.
struct Batch {
    std::span<const std::function<void()>> tasks;
    std::vector<std::exception_ptr> errors;
    std::atomic<size_t> next{0};
    size_t done = 0;  // under the mutex
    std::mutex mutex;
    std::condition_variable finished;

    explicit Batch(std::span<const std::function<void()>> t) : tasks(t), errors(t.size()) {}

    // Runs tasks until none is left unclaimed; a worker thread counts itself
    // in `busy` while it runs one.
    void work(std::atomic<size_t>* busy = nullptr) {
        for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            if (busy) ++*busy;
            try {
                tasks[i]();
            } catch (...) {
                errors[i] = std::current_exception();
            }
            // Free again before the call can end, so that the caller's next
            // call finds this thread free.
            if (busy) --*busy;
            std::lock_guard<std::mutex> lock(mutex);
            if (++done == tasks.size()) finished.notify_all();
        }
    }
};

class Workers {
public:
    explicit Workers(size_t threads) : threads_(threads) {
        for (size_t i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
    }
    // Hands the batch to at most `copies` free threads (running no task, and
    // not yet handed another batch) and returns how many. Threads busy with
    // other calls are not waited for: when every core already runs a call
    // (several scans at once), one more thread per call would only slow them
    // all.
    size_t offer(const std::shared_ptr<Batch>& batch, size_t copies) {
        size_t offered;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            offered = std::min(copies, free_locked());
            for (size_t i = 0; i < offered; ++i) queue_.push_back(batch);
        }
        if (offered) wake_.notify_all();
        return offered;
    }
    bool any_free() {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_locked() > 0;
    }

private:
    size_t free_locked() const {
        const size_t taken = busy_.load() + queue_.size();
        return threads_ > taken ? threads_ - taken : 0;
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            batch->work(&busy_);
        }
    }

    const size_t threads_;
    std::atomic<size_t> busy_{0};  // threads running a task
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
};

// Started on first use and never stopped: the threads wait idle for the
// life of the process (a forked child has none, and then the caller runs
// every task itself).
Workers* workers() {
    static Workers* shared = worker_count() > 1 ? new Workers(worker_count() - 1) : nullptr;
    return shared;
}

}  // namespace

bool worker_free() {
    Workers* pool = workers();
    return pool && pool->any_free();
}

size_t worker_count() {
    static const size_t count = configured_threads();
    return count;
}

void run_side_by_side(std::span<const std::function<void()>> tasks) {
    Workers* pool = tasks.size() > 1 ? workers() : nullptr;
    if (!pool) {
        // In order, as a one-thread run has always done.
        for (const auto& task : tasks) task();
        return;
    }
    auto batch = std::make_shared<Batch>(tasks);
    if (pool->offer(batch, std::min(tasks.size() - 1, worker_count() - 1)) == 0) {
        for (const auto& task : tasks) task();
        return;
    }
    batch->work();
    {
        std::unique_lock<std::mutex> lock(batch->mutex);
        batch->finished.wait(lock, [&] { return batch->done == tasks.size(); });
    }
    for (auto& error : batch->errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace meridel
