// SPDX-License-Identifier: Apache-2.0
// What the programs of the guest suite share. They link the shipped
// libtarnel.so and replace nothing of it: the library's log lines are read
// back from standard error, where the platform's log library writes them, and
// the process's threads, handles and heap are read from /proc and the C
// library.
#ifndef TARNEL_TESTS_GUEST_SUPPORT_H
#define TARNEL_TESTS_GUEST_SUPPORT_H

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "recorder.h"

namespace guest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Sends standard error through a pipe while it lives, and splits what
// arrives into the library's log lines (tag "tarnel", error priority: their
// text alone) and everything else, which goes on to the real standard error
// at once (an emulator's reports, a sanitizer's).
class StderrLog {
  public:
    StderrLog();
    ~StderrLog();
    StderrLog(const StderrLog &) = delete;
    StderrLog &operator=(const StderrLog &) = delete;

    // The library's lines written before this call and not yet taken.
    std::vector<std::string> take();

  private:
    void pump();
    int saved_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> library_;
    uint64_t marks_seen_ = 0;
    uint64_t marks_sent_ = 0;
};

// A test against the driver: skipped where the control node is missing, and
// begun on a reset device.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!control::available()) GTEST_SKIP() << control::kMissing;
        ASSERT_EQ(0, control::command("reset"));
    }
};

// The most one read of read_to_end takes.
constexpr size_t kReadChunk = 65536;

// Reads `fd` to its end (or an error other than EINTR), handing each chunk
// to `take(data, size)`.
template <typename Take>
void read_to_end(int fd, Take take) {
    char chunk[kReadChunk];
    for (;;) {
        ssize_t count = read(fd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        take(chunk, static_cast<size_t>(count));
    }
}

// The recording handler.
using test_common::Delivery;
using test_common::Recorder;

// Threads of this process (/proc/self/task).
std::set<pid_t> threads();
// Waits until the process has `count` threads; false on timeout.
bool wait_for_thread_count(size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The number once it has held for a moment.
size_t settled_thread_count();
// Open handles of this process, and those open on /dev/tarnel.
std::set<int> open_fds();
std::set<int> device_fds();
// Heap in use (mallinfo2).
size_t heap_in_use();

// The first `size` bytes of `bytes`.
Bytes prefix(const Bytes &bytes, size_t size);

// tarnel_send_request of a request with these fields and `payload`.
int send(int32_t service, uint32_t command, const Bytes &payload, uint32_t word0 = 0,
         uint32_t word1 = 0, uint32_t word2 = 0);

template <typename Predicate>
bool wait_until(Predicate holds, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    while (!holds()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace guest

#endif  // TARNEL_TESTS_GUEST_SUPPORT_H
