// SPDX-License-Identifier: Apache-2.0
// The library's connection to a fresh stand-in device, for one benchmark run.
#ifndef TARNEL_BENCH_CONNECTION_H
#define TARNEL_BENCH_CONNECTION_H

#include <sched.h>

#include "device_standin.h"
#include "tarnel.h"

namespace bench {

class Connection {
  public:
    explicit Connection(tarnel_callback handler) : open_(tarnel_init(handler) == 0) {
        if (open_) device_ = standin::current_device();
    }
    ~Connection() {
        if (!open_) return;
        tarnel_deinit();
        // The response thread still waits in its read: the hang-up ends it.
        standin::hang_up(device_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool open() const { return open_; }
    // The handle the library writes to, and the device side of it.
    int library_fd() const { return device_.library_fd; }
    int device_fd() const { return device_.device_fd; }

  private:
    bool open_;
    standin::Pair device_{-1, -1};
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// CPUs this process may run on.
inline int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// One pass of a wait loop. A waiting thread spins while every thread has a
// CPU of its own; where they must share, it gives its CPU to the thread that
// it waits for.
inline void wait_pause(bool share_cpus) {
    if (share_cpus) {
        sched_yield();
    } else {
        cpu_relax();
    }
}

}  // namespace bench

#endif  // TARNEL_BENCH_CONNECTION_H
