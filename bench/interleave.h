// SPDX-License-Identifier: Apache-2.0
// Paired measurement: the library and its baselines run in short batches,
// interleaved, in one benchmark.
//
// One Google Benchmark iteration is one round: every side runs one batch of
// the same number of operations. The order of the sides is reversed from one
// round to the next (L B F, F B L, L B F, ...), so each pair of sides runs
// A B, B A, A B, ...: a drift in the machine's speed (clock, other load,
// caches) shifts both sides of a pair alike. After the last round:
//   <side>_us      median over the rounds of the side's time per operation;
//   lib/<side>     median over the rounds of the round's ratio, library
//                  batch / that side's batch (the ratio of neighbours).
// The iteration time given to Google Benchmark is the round's wall time, so
// --benchmark_min_time bounds the real running time.
#ifndef TARNEL_BENCH_INTERLEAVE_H
#define TARNEL_BENCH_INTERLEAVE_H

#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

inline uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct Side {
    std::string name;  // the first side is the library
    // Runs one batch of `ops` operations; returns the nanoseconds it measured
    // (the batch's own timed part), or 0 on failure.
    std::function<uint64_t(size_t ops)> run_batch;
};

// Runs the rounds of benchmark `name` while `state` asks for iterations. `after_batch` runs after
// every batch, outside the measured time (it drains the device); it returns
// false when the batch did not do what it should.
void run_interleaved(benchmark::State &state, const std::string &name,
                     const std::vector<Side> &sides, size_t batch_ops,
                     const std::function<bool()> &after_batch);

// A goal that a ratio of one benchmark must meet, checked in the summary.
struct Goal {
    std::string benchmark;
    std::string ratio;  // e.g. "lib/floor"
    double at_most;     // 0: reported without a goal
};

// Ratios of the latest run of every benchmark, for the summary.
void record_ratio(const std::string &benchmark, const std::string &ratio, double value);
// Prints every recorded ratio with its goal; returns the number of goals missed.
int print_summary(const std::vector<Goal> &goals);

// Marks the run as failed: the program then exits with an error.
void fail(benchmark::State &state, const std::string &why);
bool failed();

double median(std::vector<double> values);

}  // namespace bench

#endif  // TARNEL_BENCH_INTERLEAVE_H
