// SPDX-License-Identifier: Apache-2.0
#include "responses.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "connection.h"
#include "interleave.h"

namespace bench {

Deliveries deliveries;

void on_response(void * /*response*/) {
    if (deliveries.gate_closed.load(std::memory_order_acquire)) {
        deliveries.at_gate.store(true, std::memory_order_release);
        while (deliveries.gate_closed.load(std::memory_order_acquire)) {
            wait_pause(deliveries.share_cpus);
        }
    }
    uint64_t n = deliveries.count.load(std::memory_order_relaxed) + 1;
    if (n == deliveries.stamp_at.load(std::memory_order_relaxed)) {
        deliveries.stamp_ns.store(now_ns(), std::memory_order_relaxed);
    }
    deliveries.count.store(n, std::memory_order_release);
}

namespace {

struct ReaderStart {
    int fd;
    tarnel_callback handler;
};

}  // namespace

BareReader::BareReader(tarnel_callback handler) : pair_(standin::make_pair()), handler_(handler) {
    auto *start = new ReaderStart{pair_.library_fd, handler_};
    started_ = pthread_create(&thread_, nullptr, bench_bare_response_loop, start) == 0;
    if (!started_) delete start;
}

BareReader::~BareReader() {
    standin::hang_up(pair_);
    if (started_) pthread_join(thread_, nullptr);
    close(pair_.library_fd);
}

}  // namespace bench

// The loop itself, with nothing around the read but the call. It ends when
// the device side hangs up.
extern "C" void *bench_bare_response_loop(void *argument) {
    auto *start = static_cast<bench::ReaderStart *>(argument);
    const int fd = start->fd;
    tarnel_callback volatile handler = start->handler;
    delete start;
    // The response thread's own nice value: both sides wake alike. Refused
    // without the privilege, as it is for the library's thread.
    setpriority(PRIO_PROCESS, 0, -16);
    void *buffer = malloc(TARNEL_RESPONSE_BUF_SIZE);
    for (;;) {
        ssize_t count = read(fd, buffer, TARNEL_RESPONSE_BUF_SIZE);
        if (count > 0) {
            handler(buffer);
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    free(buffer);
    return nullptr;
}
