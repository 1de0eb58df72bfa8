// SPDX-License-Identifier: Apache-2.0
// The benchmark groups; each registers its benchmarks and their goals.
#ifndef TARNEL_BENCH_BENCHMARKS_H
#define TARNEL_BENCH_BENCHMARKS_H

#include <vector>

#include "interleave.h"

namespace bench {

void register_request_benchmarks(std::vector<Goal> &goals);
void register_response_benchmarks(std::vector<Goal> &goals);
void register_contention_benchmarks(std::vector<Goal> &goals);

}  // namespace bench

#endif  // TARNEL_BENCH_BENCHMARKS_H
