// SPDX-License-Identifier: Apache-2.0
// What the response benchmarks and the instruction count share: the handler
// that both the library's response thread and the bare reader call, and the
// bare reader itself.
#ifndef TARNEL_BENCH_RESPONSES_H
#define TARNEL_BENCH_RESPONSES_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "device_standin.h"
#include "tarnel.h"

namespace bench {

// Deliveries seen by on_response, and the moment of one chosen delivery.
struct Deliveries {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> stamp_at{0};  // the delivery number to time
    std::atomic<uint64_t> stamp_ns{0};  // when it reached the handler
    // A closed gate holds the next call in the handler (at_gate set) until it
    // opens, so responses can be queued behind it.
    std::atomic<bool> gate_closed{false};
    std::atomic<bool> at_gate{false};
    // One CPU for the sender and the reader: waits give it up.
    bool share_cpus = false;
};
extern Deliveries deliveries;

// The response handler of both sides.
void on_response(void *response);

// The baseline of the response path: a thread that loops on read of the same
// kind of handle and calls a function with each response, at the response
// thread's nice value.
class BareReader {
  public:
    explicit BareReader(tarnel_callback handler);
    // Hangs up the device side and joins the thread.
    ~BareReader();
    BareReader(const BareReader &) = delete;
    BareReader &operator=(const BareReader &) = delete;

    bool started() const { return started_; }
    int device_fd() const { return pair_.device_fd; }

  private:
    standin::Pair pair_;
    tarnel_callback handler_;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace bench

extern "C" void *bench_bare_response_loop(void *reader);

#endif  // TARNEL_BENCH_RESPONSES_H
