// SPDX-License-Identifier: Apache-2.0
// Requests that keep flowing while connections open and close: the threads
// that send them, and the check of the echoes that each connection's handler
// receives.
#ifndef TARNEL_TESTS_COMMON_TRAFFIC_H
#define TARNEL_TESTS_COMMON_TRAFFIC_H

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace test_common {

// The responses one connection at a time hands its handler: each must be an
// echo of `echo_length` bytes, numbered one after the other from 1 on every
// new connection.
class EchoOrder {
  public:
    explicit EchoOrder(uint32_t echo_length) : echo_length_(echo_length) {}

    // The count of sequence numbers starts afresh. Called between
    // connections: once tarnel_deinit has returned no handler call of the
    // ended connection comes.
    void new_connection() { next_sequence_ = 1; }

    // The handler's response, as the recorder's sink passes it on.
    void take(const uint8_t *response) {
        uint32_t length, sequence;
        memcpy(&length, response + 4, 4);
        memcpy(&sequence, response + 12, 4);
        if (memcmp(response, "ECHO", 4) != 0 || length != echo_length_) {
            ++not_echo_;
            return;
        }
        if (sequence != next_sequence_.load()) ++out_of_order_;
        next_sequence_ = sequence + 1;
        ++delivered_;
    }

    uint64_t delivered() const { return delivered_; }
    uint64_t out_of_order() const { return out_of_order_; }
    uint64_t not_echo() const { return not_echo_; }

  private:
    const uint32_t echo_length_;
    std::atomic<uint32_t> next_sequence_{1};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> out_of_order_{0};
    std::atomic<uint64_t> not_echo_{0};
};

// Threads that send until they are stopped, stopped and joined however the
// test ends. Thread `id` (0, 1, ...) calls send(id) over and over, a pause
// after each call, and counts its result: 0 is sent, -EINVAL refused for
// want of a connection, anything else failed.
class Traffic {
  public:
    Traffic(unsigned threads, std::function<int(uint32_t id)> send, std::chrono::microseconds pause)
        : send_(std::move(send)) {
        for (uint32_t id = 0; id < threads; ++id) {
            threads_.emplace_back([this, id, pause] {
                while (!stop_) {
                    int result = send_(id);
                    if (result == 0) {
                        ++sent;
                    } else if (result == -EINVAL) {
                        ++refused;
                    } else {
                        ++failed;
                    }
                    std::this_thread::sleep_for(pause);
                }
            });
        }
    }
    ~Traffic() { stop(); }
    Traffic(const Traffic &) = delete;
    Traffic &operator=(const Traffic &) = delete;

    void stop() {
        stop_ = true;
        for (std::thread &t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    size_t threads() const { return threads_.size(); }

    std::atomic<uint64_t> sent{0}, refused{0}, failed{0};

  private:
    const std::function<int(uint32_t id)> send_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace test_common

#endif  // TARNEL_TESTS_COMMON_TRAFFIC_H
