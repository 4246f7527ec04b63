// The shared worker threads under calls from several threads at once: every
// task runs exactly once, a task waiting on an earlier one's progress never
// waits forever, and an exception reaches its own call.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "common/workers.h"

TEST(calls_from_many_threads_run_every_task_once_and_never_hang) {
    constexpr int kCallers = 6, kCalls = 200;
    std::atomic<long> ran{0};
    std::atomic<int> caught{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int call = 0; call < kCalls; ++call) {
                // The second task waits for the first, as a parser waits for its inflater.
                std::atomic<bool> started{false};
                const std::function<void()> tasks[] = {
                    [&] {
                        started = true;
                        ++ran;
                    },
                    [&] {
                        while (!started) std::this_thread::yield();
                        ++ran;
                    },
                    [&] {
                        ++ran;
                        if ((call + c) % 7 == 0) throw std::runtime_error("call " + std::to_string(call));
                    },
                };
                try {
                    meridel::run_side_by_side(tasks);
                } catch (const std::runtime_error& e) {
                    if (std::string(e.what()) == "call " + std::to_string(call)) ++caught;
                }
            }
        });
    for (std::thread& t : callers) t.join();
    CHECK_EQ(ran.load(), long{kCallers} * kCalls * 3);
    int throwing = 0;
    for (int c = 0; c < kCallers; ++c)
        for (int call = 0; call < kCalls; ++call) throwing += (call + c) % 7 == 0;
    CHECK_EQ(caught.load(), throwing);
}
