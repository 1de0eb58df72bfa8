// SPDX-License-Identifier: Apache-2.0
// The response path: from the device side's send to the handler's call,
// through the library's response thread and through a bare read loop.
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>

#include <optional>
#include <set>
#include <vector>

#include "benchmarks.h"
#include "connection.h"
#include "interleave.h"
#include "responses.h"

namespace bench {
namespace {

constexpr uint64_t kGiveUpNs = 1000000000;  // a lost response fails the run
constexpr uint64_t kSettleNs = 20000;       // lets the reader get back into its read

bool send_response(int device_fd, const std::vector<uint8_t> &response) {
    return standin::respond(device_fd, response);
}

bool wait_until(uint64_t deadline, const std::atomic<bool> &flag) {
    while (!flag.load(std::memory_order_acquire)) {
        if (now_ns() > deadline) return false;
        wait_pause(deliveries.share_cpus);
    }
    return true;
}

bool wait_for_delivery(uint64_t deadline, uint64_t number) {
    while (deliveries.count.load(std::memory_order_acquire) < number) {
        if (now_ns() > deadline) return false;
        wait_pause(deliveries.share_cpus);
    }
    return true;
}

// `ops` single responses, each sent to a reader that waits in its read;
// returns the sum of the times from the send to the handler's call.
uint64_t latency_batch(int device_fd, const std::vector<uint8_t> &response, size_t ops) {
    uint64_t total = 0;
    for (size_t i = 0; i < ops; ++i) {
        uint64_t number = deliveries.count.load(std::memory_order_acquire) + 1;
        deliveries.stamp_at.store(number, std::memory_order_seq_cst);
        uint64_t settle = now_ns() + kSettleNs;
        while (now_ns() < settle) wait_pause(deliveries.share_cpus);

        uint64_t sent = now_ns();
        if (!send_response(device_fd, response)) return 0;
        if (!wait_for_delivery(sent + kGiveUpNs, number)) return 0;
        total += deliveries.stamp_ns.load(std::memory_order_relaxed) - sent;
    }
    return total;
}

// `ops` responses queued behind one held in the handler, then let go: the
// time from the release to the last one's handler call. The reader never
// waits for the device in between, so this is the rate of read and delivery.
uint64_t throughput_batch(int device_fd, const std::vector<uint8_t> &response, size_t ops) {
    uint64_t deadline = now_ns() + kGiveUpNs;
    deliveries.at_gate.store(false, std::memory_order_relaxed);
    deliveries.gate_closed.store(true, std::memory_order_seq_cst);
    uint64_t last = deliveries.count.load(std::memory_order_acquire) + 1 + ops;
    deliveries.stamp_at.store(last, std::memory_order_seq_cst);

    bool queued = send_response(device_fd, response) && wait_until(deadline, deliveries.at_gate);
    for (size_t i = 0; queued && i < ops; ++i) queued = send_response(device_fd, response);
    uint64_t released = now_ns();
    deliveries.gate_closed.store(false, std::memory_order_release);
    if (!queued || !wait_for_delivery(deadline, last)) return 0;
    return deliveries.stamp_ns.load(std::memory_order_relaxed) - released;
}

using Batch = uint64_t (*)(int, const std::vector<uint8_t> &, size_t);

std::set<pid_t> threads_of_process() {
    std::set<pid_t> threads;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') threads.insert(atoi(entry->d_name));
        }
        closedir(dir);
    }
    return threads;
}

// The thread that `start` creates.
template <typename Start>
pid_t new_thread(Start start) {
    std::set<pid_t> before = threads_of_process();
    start();
    for (pid_t tid : threads_of_process()) {
        if (before.count(tid) == 0) return tid;
    }
    return 0;
}

// Runs the sender on one CPU and both readers on another for the benchmark's
// length, so that neither side gets the faster core or the idler one; the
// sender's own placement is restored at the end. Without two CPUs to choose
// from, nothing is pinned.
class Placement {
  public:
    Placement(pid_t lib_reader, pid_t bare_reader) {
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
        int cpus[2], found = 0;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu) {
            if (CPU_ISSET(cpu, &saved_)) cpus[found++] = cpu;
        }
        if (found < 2 || lib_reader == 0 || bare_reader == 0) return;
        cpu_set_t readers, sender;
        CPU_ZERO(&readers);
        CPU_SET(cpus[0], &readers);
        CPU_ZERO(&sender);
        CPU_SET(cpus[1], &sender);
        pinned_ = sched_setaffinity(lib_reader, sizeof(readers), &readers) == 0 &&
                  sched_setaffinity(bare_reader, sizeof(readers), &readers) == 0 &&
                  sched_setaffinity(0, sizeof(sender), &sender) == 0;
        restore_ = true;
    }
    ~Placement() {
        if (restore_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool restore_ = false;
    bool pinned_ = false;
};

void response_benchmark(benchmark::State &state, const std::string &name, Batch batch_fn,
                        size_t response_size, size_t batch) {
    std::optional<Connection> connection;
    std::optional<BareReader> bare;
    pid_t lib_reader = new_thread([&] { connection.emplace(on_response); });
    pid_t bare_reader = new_thread([&] { bare.emplace(on_response); });
    if (!connection->open() || !bare->started()) return fail(state, "no reader started");
    Placement placement(lib_reader, bare_reader);
    deliveries.share_cpus = usable_cpus() < 2;
    state.counters["pinned"] = placement.pinned();
    const std::vector<uint8_t> response(response_size, 0x5a);
    const int lib_device = connection->device_fd();
    const int bare_device = bare->device_fd();

    std::vector<Side> sides = {
            {"lib", [&](size_t ops) { return batch_fn(lib_device, response, ops); }},
            {"bare", [&](size_t ops) { return batch_fn(bare_device, response, ops); }},
    };
    run_interleaved(state, name, sides, batch, [] { return true; });
}

}  // namespace

void register_response_benchmarks(std::vector<Goal> &goals) {
    struct Case {
        const char *name;
        Batch batch_fn;
        size_t response_size;
        size_t batch;
    } cases[] = {
            {"response_latency/64", latency_batch, 64, 8},
            {"response_throughput/64", throughput_batch, 64, 128},
            {"response_throughput/532", throughput_batch, 532, 128},
    };
    for (const Case &c : cases) {
        std::string name = c.name;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State &s) {
                                         response_benchmark(s, name, c.batch_fn, c.response_size,
                                                            c.batch);
                                     })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        goals.push_back({name, "lib/bare", 1.05});
    }
}

}  // namespace bench
