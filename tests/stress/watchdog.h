// SPDX-License-Identifier: Apache-2.0
// Turns a hang into a failure: when a run stops making progress, or runs far
// past its time, the watchdog prints what the run says about itself and a
// stack of every thread of the process, then aborts.
#ifndef TARNEL_TESTS_STRESS_WATCHDOG_H
#define TARNEL_TESTS_STRESS_WATCHDOG_H

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace stress {

class Watchdog {
  public:
    struct Options {
        // A number that grows while the run makes progress.
        std::function<uint64_t()> progress;
        // Prints what the run's threads are doing.
        std::function<void(FILE *)> describe;
        // How long `progress` may stand still.
        std::chrono::steady_clock::duration stall_limit;
        // How long the whole run may take.
        std::chrono::steady_clock::duration time_limit;
    };

    explicit Watchdog(Options options);
    // Stops watching.
    ~Watchdog();

    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    void watch();
    [[noreturn]] void fire(const char *why);

    Options options_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// Prints the stack of every thread of this process to stderr: through gdb when
// it is installed and may attach, otherwise what /proc tells of each thread.
void dump_all_threads();

}  // namespace stress

#endif  // TARNEL_TESTS_STRESS_WATCHDOG_H
