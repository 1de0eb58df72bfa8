// SPDX-License-Identifier: Apache-2.0
// Contention: T caller threads sending requests at once through the library,
// against T threads doing the floor (one mutex held across the same write on
// the same handle).
#include <algorithm>
#include <thread>
#include <vector>

#include "benchmarks.h"
#include "connection.h"
#include "floor.h"
#include "interleave.h"
#include "messages.h"

namespace bench {
namespace {

constexpr uint32_t kPayload = 64;

void no_response(void *) {}

// Every thread's request: the same 64-byte payload.
class Request {
  public:
    Request() : storage_((sizeof(tarnel_request) + kPayload + 3) / 4, 0x01010101) {
        get()->command = 0x10;
        get()->payload_size = kPayload;
    }
    tarnel_request *get() { return reinterpret_cast<tarnel_request *>(storage_.data()); }

  private:
    std::vector<uint32_t> storage_;
};

// T threads that wait, spinning, for a round; then each makes `ops` calls of
// the round's side, and the round ends when the last has finished.
class Crew {
  public:
    using Call = bool (*)(const tarnel_request *);

    Crew(size_t threads, size_t ops)
        : ops_(ops), share_cpus_(static_cast<int>(threads) + 1 > usable_cpus()) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Crew() {
        stop_.store(true, std::memory_order_release);
        for (std::thread &t : threads_) t.join();
    }

    // Runs one round; returns its wall time in nanoseconds, 0 when a call failed.
    uint64_t round(Call call) {
        done_.store(0, std::memory_order_relaxed);
        failures_.store(0, std::memory_order_relaxed);
        call_.store(call, std::memory_order_relaxed);
        uint64_t start = now_ns();
        generation_.fetch_add(1, std::memory_order_release);
        while (done_.load(std::memory_order_acquire) < threads_.size()) wait_pause(share_cpus_);
        uint64_t elapsed = now_ns() - start;
        return failures_.load(std::memory_order_relaxed) == 0 ? elapsed : 0;
    }

  private:
    void work() {
        Request request;
        uint64_t seen = 0;
        for (;;) {
            uint64_t generation;
            while ((generation = generation_.load(std::memory_order_acquire)) == seen) {
                if (stop_.load(std::memory_order_acquire)) return;
                wait_pause(share_cpus_);
            }
            seen = generation;
            Call call = call_.load(std::memory_order_relaxed);
            for (size_t i = 0; i < ops_; ++i) {
                if (!call(request.get())) failures_.fetch_add(1, std::memory_order_relaxed);
            }
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    const size_t ops_;
    const bool share_cpus_;  // fewer CPUs than threads, the coordinator's included
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<Call> call_{nullptr};
    std::atomic<size_t> done_{0};
    std::atomic<size_t> failures_{0};
    std::atomic<bool> stop_{false};
};

bool library_call(const tarnel_request *request) {
    return tarnel_send_request(0, request) == 0;
}

bool floor_call(const tarnel_request *request) {
    return floor_path::send_request(0, request) == 0;
}

void contention_benchmark(benchmark::State &state, const std::string &name, size_t threads) {
    Connection connection(no_response);
    if (!connection.open()) return fail(state, "tarnel_init failed");
    floor_path::set_fd(connection.library_fd());

    Request request;
    const Message expected = request_message(request.get());
    const size_t capacity = standin::queue_capacity(connection.library_fd(), expected.bytes.size());
    const size_t ops = std::max<size_t>(1, std::min<size_t>(64, capacity / threads));
    Crew crew(threads, ops);

    std::vector<Side> sides = {
            {"lib", [&](size_t) { return crew.round(library_call); }},
            {"floor", [&](size_t) { return crew.round(floor_call); }},
    };
    const long messages = static_cast<long>(threads * ops);
    run_interleaved(state, name, sides, threads * ops, [&] {
        return standin::drain(connection.device_fd(), expected.bytes, expected.ignore_from,
                              expected.ignore_to) == messages;
    });
}

}  // namespace

void register_contention_benchmarks(std::vector<Goal> &goals) {
    for (size_t threads : {1, 2, 4, 8}) {
        std::string name = "contention/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(
                name.c_str(), [=](benchmark::State &s) { contention_benchmark(s, name, threads); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        goals.push_back({name, "lib/floor", threads == 8 ? 1.10 : 0});
    }
}

}  // namespace bench
