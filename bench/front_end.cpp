// SPDX-License-Identifier: Apache-2.0
// The cost of the emulated device's front ends, on the bare node: whatever
// /dev/tarnel is in this process (the preloaded emulator, the FUSE front end
// of `tarnel emulate`, or the driver in a guest). scripts/bench-front-ends
// runs it under each and prints the ratios.
//
//   tarnel_bench_front_end ROUNDS
//
// Prints two lines, each the median over ROUNDS rounds:
//   round_trip_us U   one request written and its echo read, in microseconds
//   responses_per_s R one writer keeps up to 512 requests outstanding while
//                     another thread reads their echoes
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kResponses = 20000;
constexpr int kOutstanding = 512;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool round_trip(int fd, const std::vector<uint8_t> &message) {
    uint8_t response[532];
    return write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size()) &&
           read(fd, response, sizeof(response)) > 0;
}

double round_trips_us(int fd, const std::vector<uint8_t> &message) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        if (!round_trip(fd, message)) exit(1);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRoundTrips;
}

double responses_per_s(int fd, const std::vector<uint8_t> &message) {
    std::atomic<int> read_count{0};
    const Clock::time_point start = Clock::now();
    std::thread reader([&] {
        uint8_t response[532];
        while (read_count < kResponses) {
            if (read(fd, response, sizeof(response)) > 0) ++read_count;
        }
    });
    for (int written = 0; written < kResponses;) {
        if (written - read_count.load() >= kOutstanding) {
            std::this_thread::yield();
            continue;
        }
        if (write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
            exit(1);
        }
        ++written;
    }
    reader.join();
    return kResponses / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    int fd = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("open /dev/tarnel");
        return 1;
    }
    const std::vector<uint8_t> message = wire::request("ZAL", 1, 2, 3, 0x10, wire::pattern(64, 1));
    std::vector<double> trips, rates;
    for (int i = 0; i < std::max(rounds, 1); ++i) {
        trips.push_back(round_trips_us(fd, message));
        rates.push_back(responses_per_s(fd, message));
    }
    printf("round_trip_us %.2f\nresponses_per_s %.0f\n", median(trips), median(rates));
    close(fd);
    return 0;
}
