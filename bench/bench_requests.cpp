// SPDX-License-Identifier: Apache-2.0
// The request path: tarnel_send_request and tarnel_register against a bare
// write of the same message to the same handle, and against the floor.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "benchmarks.h"
#include "connection.h"
#include "floor.h"
#include "interleave.h"
#include "messages.h"

namespace bench {
namespace {

void no_response(void *) {}

// The caller's request: sizeof(tarnel_request) + payload bytes, 4-aligned.
class Request {
  public:
    explicit Request(uint32_t payload_size)
        : storage_((sizeof(tarnel_request) + payload_size + 3) / 4) {
        tarnel_request *r = get();
        r->word0 = 1;
        r->word1 = 2;
        r->word2 = 3;
        r->command = 0x10;
        r->payload_size = payload_size;
        for (uint32_t i = 0; i < payload_size; ++i) r->payload[i] = static_cast<uint8_t>(i * 7);
    }
    tarnel_request *get() { return reinterpret_cast<tarnel_request *>(storage_.data()); }

  private:
    std::vector<uint32_t> storage_;
};

template <typename Op>
uint64_t timed(size_t ops, Op op) {
    uint64_t start = now_ns();
    for (size_t i = 0; i < ops; ++i) {
        if (!op()) return 0;
    }
    return now_ns() - start;
}

// Short batches for drift to cancel, long enough for the clock not to count;
// never more than the handle can queue without waiting.
size_t batch_ops(int fd, size_t message_size, size_t wanted) {
    return std::max<size_t>(1, std::min(wanted, standin::queue_capacity(fd, message_size)));
}

// The baseline: the framed message written as it is to the same handle.
Side bare_side(int fd, const std::vector<uint8_t> &message) {
    return {"bare", [fd, &message](size_t ops) {
                return timed(ops, [&] {
                    return write(fd, message.data(), message.size()) ==
                           static_cast<ssize_t>(message.size());
                });
            }};
}

// Empties the device after a batch: `batch` messages, the first as expected.
bool drained(const Connection &connection, const Message &expected, size_t batch) {
    return standin::drain(connection.device_fd(), expected.bytes, expected.ignore_from,
                          expected.ignore_to) == static_cast<long>(batch);
}

void request_benchmark(benchmark::State &state, const std::string &name, uint32_t payload_size) {
    Connection connection(no_response);
    if (!connection.open()) return fail(state, "tarnel_init failed");
    const int fd = connection.library_fd();
    floor_path::set_fd(fd);

    Request request(payload_size);
    const tarnel_request *r = request.get();
    const Message expected = request_message(r);
    const std::vector<uint8_t> &message = expected.bytes;
    const size_t wanted = payload_size <= 64 ? 64 : payload_size <= 4096 ? 32 : 8;
    const size_t batch = batch_ops(fd, message.size(), wanted);

    std::vector<Side> sides = {
            {"lib",
             [&](size_t ops) {
                 return timed(ops, [&] { return tarnel_send_request(0, r) == 0; });
             }},
            bare_side(fd, message),
            {"floor",
             [&](size_t ops) {
                 return timed(ops, [&] { return floor_path::send_request(0, r) == 0; });
             }},
    };
    run_interleaved(state, name, sides, batch,
                    [&] { return drained(connection, expected, batch); });
}

void register_benchmark(benchmark::State &state, const std::string &name) {
    Connection connection(no_response);
    if (!connection.open()) return fail(state, "tarnel_init failed");
    const int fd = connection.library_fd();
    floor_path::set_fd(fd);

    const uint32_t reg_word = 7;
    const Message expected = registration_message(reg_word, 0xff);
    const std::vector<uint8_t> &message = expected.bytes;
    const size_t batch = batch_ops(fd, message.size(), 64);

    int32_t handle = -1;
    std::vector<Side> sides = {
            {"lib",
             [&](size_t ops) {
                 return timed(ops,
                              [&] { return tarnel_register(0, reg_word, 0xff, &handle) == 0; });
             }},
            bare_side(fd, message),
            {"floor",
             [&](size_t ops) {
                 return timed(ops, [&] {
                     return floor_path::register_service(0, reg_word, 0xff, &handle) == 0;
                 });
             }},
    };
    run_interleaved(state, name, sides, batch,
                    [&] { return drained(connection, expected, batch); });
}

}  // namespace

void register_request_benchmarks(std::vector<Goal> &goals) {
    for (uint32_t payload : {0u, 64u, 4096u, 65451u}) {
        std::string name = "request/" + std::to_string(payload);
        benchmark::RegisterBenchmark(
                name.c_str(), [=](benchmark::State &s) { request_benchmark(s, name, payload); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        double floor_goal = payload <= 64 || payload == 65451 ? 1.02 : 0;
        double bare_goal = payload <= 64 ? 1.08 : payload == 65451 ? 1.30 : 0;
        goals.push_back({name, "lib/floor", floor_goal});
        goals.push_back({name, "lib/bare", bare_goal});
    }
    benchmark::RegisterBenchmark("register",
                                 [](benchmark::State &s) { register_benchmark(s, "register"); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    goals.push_back({"register", "lib/floor", 1.02});
    goals.push_back({"register", "lib/bare", 1.08});
}

}  // namespace bench
