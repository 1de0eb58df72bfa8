// SPDX-License-Identifier: Apache-2.0
// Runs one kind of operation a fixed number of times for callgrind to count
// (scripts/bench-instructions). The counters are zeroed after a warm-up and
// dumped after the measured operations, so only those are in the dump.
//
//   tarnel_bench_instructions request <payload> lib|floor [count]
//   tarnel_bench_instructions register lib|floor [count]
//   tarnel_bench_instructions response lib|bare [count]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <valgrind/callgrind.h>

#include <string>
#include <vector>

#include "connection.h"
#include "floor.h"
#include "responses.h"

namespace {

constexpr int kWarmUp = 64;
constexpr int kBatch = 32;  // drained after each batch, outside the count

void no_response(void *) {}

int usage() {
    fprintf(stderr,
            "usage: tarnel_bench_instructions request <payload> lib|floor [count]\n"
            "       tarnel_bench_instructions register lib|floor [count]\n"
            "       tarnel_bench_instructions response lib|bare [count]\n");
    return 2;
}

// Runs `count` operations in batches, draining the device after each.
template <typename Op>
bool run(int count, int device_fd, size_t message_size, Op op) {
    for (int done = 0; done < count;) {
        int batch = count - done < kBatch ? count - done : kBatch;
        for (int i = 0; i < batch; ++i) {
            if (!op()) return false;
        }
        if (standin::drain(device_fd, message_size) != batch) return false;
        done += batch;
    }
    return true;
}

template <typename Op>
bool measure(int count, int device_fd, size_t message_size, Op op) {
    if (!run(kWarmUp, device_fd, message_size, op)) return false;
    CALLGRIND_ZERO_STATS;
    bool ok = run(count, device_fd, message_size, op);
    CALLGRIND_DUMP_STATS_AT("measured");
    return ok;
}

bool count_requests(uint32_t payload, bool library, int count) {
    bench::Connection connection(no_response);
    if (!connection.open()) return false;
    floor_path::set_fd(connection.library_fd());
    std::vector<uint32_t> storage((sizeof(tarnel_request) + payload + 3) / 4, 0x01020304);
    auto *request = reinterpret_cast<tarnel_request *>(storage.data());
    request->payload_size = payload;
    size_t message_size = 88 + payload;
    if (library) {
        return measure(count, connection.device_fd(), message_size,
                       [&] { return tarnel_send_request(0, request) == 0; });
    }
    return measure(count, connection.device_fd(), message_size,
                   [&] { return floor_path::send_request(0, request) == 0; });
}

bool count_registrations(bool library, int count) {
    bench::Connection connection(no_response);
    if (!connection.open()) return false;
    floor_path::set_fd(connection.library_fd());
    int32_t handle = -1;
    if (library) {
        return measure(count, connection.device_fd(), 76,
                       [&] { return tarnel_register(0, 7, 0xff, &handle) == 0; });
    }
    return measure(count, connection.device_fd(), 76,
                   [&] { return floor_path::register_service(0, 7, 0xff, &handle) == 0; });
}

// Sends one response and waits until the handler has had it.
bool deliver_one(int device_fd) {
    static const char response[64] = {0x5a};
    uint64_t number = bench::deliveries.count.load() + 1;
    if (send(device_fd, response, sizeof(response), MSG_NOSIGNAL) != sizeof(response)) {
        return false;
    }
    for (int waited_ms = 0; bench::deliveries.count.load() < number; ++waited_ms) {
        if (waited_ms > 10000) return false;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

bool count_responses(int device_fd, int count) {
    for (int i = 0; i < kWarmUp; ++i) {
        if (!deliver_one(device_fd)) return false;
    }
    CALLGRIND_ZERO_STATS;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) ok = deliver_one(device_fd);
    CALLGRIND_DUMP_STATS_AT("measured");
    return ok;
}

bool count_responses(bool library, int count) {
    if (library) {
        bench::Connection connection(bench::on_response);
        return connection.open() && count_responses(connection.device_fd(), count);
    }
    bench::BareReader reader(bench::on_response);
    return reader.started() && count_responses(reader.device_fd(), count);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string kind = argv[1];
    int arg = 2;
    uint32_t payload = 0;
    if (kind == "request") {
        if (argc < 4) return usage();
        payload = static_cast<uint32_t>(strtoul(argv[arg++], nullptr, 10));
    }
    std::string side = argv[arg++];
    int count = arg < argc ? atoi(argv[arg]) : 1000;
    bool library = side == "lib";
    if (!library && side != "floor" && side != "bare") return usage();

    bool ok;
    if (kind == "request") {
        ok = count_requests(payload, library, count);
    } else if (kind == "register") {
        ok = count_registrations(library, count);
    } else if (kind == "response") {
        ok = count_responses(library, count);
    } else {
        return usage();
    }
    if (!ok) {
        fprintf(stderr, "tarnel_bench_instructions: %s %s did not complete\n", kind.c_str(),
                side.c_str());
        return 1;
    }
    printf("%d\n", count);
    return 0;
}
