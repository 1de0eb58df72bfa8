// SPDX-License-Identifier: Apache-2.0
// The device emulator's costs, each as a ratio to its baseline in the same run:
//
//   unrelated  calls on other files (8 threads writing /dev/null, and one
//              thread's open, read, write, dup and close), in a process with
//              the emulator preloaded and a device open, against the same
//              process without the emulator. The goal is no measurable cost.
//   backlog    responses delivered per second to a library connection whose
//              caller keeps 1,000 requests outstanding, through the emulator,
//              against a driver-like stand-in: a device thread that answers
//              each message it reads with its echo. The goal is within 2x.
//   start-up   starting an empty C program with the emulator preloaded,
//              against starting it without. The goal is at most 1.2x.
//
// Each figure is the median of alternating runs of both sides, each run a
// fresh process; the emulator's side runs with LD_PRELOAD.
//
//   tarnel_bench_emulator EMULATOR.so [ROUNDS]
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_response.h"
#include "interpose.h"
#include "tarnel.h"
#include "tarnel_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- unrelated I/O ------------------------------------------------------------

// Calls per second on files that are no device.
double unrelated_rate() {
    // Under the emulator a device is open throughout, as in a caller's process.
    int device = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    constexpr int kThreads = 8;
    static constexpr auto kTime = 300ms;
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&calls, i, start] {
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
            char byte = 0;
            long done = 0;
            while (Clock::now() - start < kTime) {
                for (int j = 0; j < 64; ++j) {
                    (void)!write(null, &byte, 1);
                    if (i == 0) {
                        (void)!read(zero, &byte, 1);
                        close(dup(zero));
                        close(open("/dev/null", O_RDONLY | O_CLOEXEC));
                        done += 4;
                    }
                    ++done;
                }
            }
            calls += done;
            close(null);
            close(zero);
        });
    }
    for (std::thread &t : threads) t.join();
    double rate = static_cast<double>(calls.load()) / seconds_since(start);
    if (device >= 0) close(device);
    return rate;
}

// --- delivery under a backlog --------------------------------------------------

constexpr long kOutstanding = 1000;

std::mutex delivered_mutex;
std::condition_variable delivered_changed;
std::atomic<long> delivered{0};

void count_delivery(void * /*buffer*/) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    delivered_changed.notify_one();
}

// The stand-in: without the emulator, an open of the device node makes a
// socket pair, the library's end and the stand-in's.
int standin_device_fd = -1;

int open_standin() {
    int ends[2];
    if (interpose::device_socket_pair(ends) != 0) return -1;
    standin_device_fd = ends[1];
    return ends[0];
}

bool emulated_process() {
    return dlsym(RTLD_DEFAULT, "tarnel_emulator_version") != nullptr;
}

// The stand-in's device: takes every message as it comes and queues its
// echo, as the driver does in the write, so a writer never waits for its
// reader; the queue drains as the reader makes room.
void answer_messages(int device_fd) {
    std::vector<uint8_t> message(TARNEL_WIRE_MAX_MESSAGE);
    std::deque<std::vector<uint8_t>> queue;
    uint32_t sequence = 0;
    for (;;) {
        pollfd p{device_fd, static_cast<short>(POLLIN | (queue.empty() ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
        if ((p.revents & POLLHUP) != 0) return;
        for (;;) {
            ssize_t size = recv(device_fd, message.data(), message.size(), MSG_DONTWAIT);
            if (size == 0) return;
            if (size < 0) break;
            tarnel_frames::Frame frame;
            std::string error;
            if (tarnel_frames::decode_frame(message.data(), static_cast<size_t>(size), &frame,
                                            &error)) {
                queue.push_back(tarnel_frames::encode_echo(frame, ++sequence));
            }
        }
        while (!queue.empty() && send(device_fd, queue.front().data(), queue.front().size(),
                                      MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            queue.pop_front();
        }
    }
}

// Responses per second.
double backlog_rate(bool emulated) {
    if (tarnel_init(count_delivery) != 0) return 0;
    std::thread device;
    if (!emulated) device = std::thread(answer_messages, standin_device_fd);
    uint8_t words[20] = {};
    words[12] = 0x10;
    auto *request = reinterpret_cast<tarnel_request *>(words);
    long sent = 0;
    // A backlog first, then the timed part.
    while (sent < kOutstanding) {
        if (tarnel_send_request(TARNEL_SERVICE_ZAL, request) != 0) return 0;
        ++sent;
    }
    const long before = delivered.load();
    auto start = Clock::now();
    while (Clock::now() - start < 500ms) {
        while (sent - delivered.load() < kOutstanding) {
            if (tarnel_send_request(TARNEL_SERVICE_ZAL, request) != 0) return 0;
            ++sent;
        }
        std::unique_lock<std::mutex> lock(delivered_mutex);
        delivered_changed.wait_for(lock, 1ms);
    }
    double rate = static_cast<double>(delivered.load() - before) / seconds_since(start);
    tarnel_deinit();
    if (!emulated) {
        shutdown(standin_device_fd, SHUT_RDWR);
        device.join();
    }
    return rate;
}

}  // namespace

// The program's own open comes before the preloaded emulator's: it passes the
// call on when the emulator is there.
extern "C" int open(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (strcmp(path, "/dev/tarnel") == 0 && !emulated_process()) return open_standin();
    using Open = int (*)(const char *, int, ...);
    static Open next = interpose::next<Open>("benchmark", "open");
    return next(path, flags, mode);
}

namespace {

// --- the runs --------------------------------------------------------------------

double run_side(const char *self, const char *emulator, const char *what, bool emulated) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        if (emulated)
            setenv("LD_PRELOAD", emulator, 1);
        else
            unsetenv("LD_PRELOAD");
        dup2(pipe_fds[1], 1);
        execl(self, self, "--side", what, emulated ? "emulated" : "plain", nullptr);
        _exit(127);
    }
    close(pipe_fds[1]);
    char text[64] = {};
    ssize_t size = read(pipe_fds[0], text, sizeof(text) - 1);
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return size > 0 ? atof(text) : 0;
}

// Starts of the empty program per second, `kStarts` of them one after the
// other, with the emulator preloaded or not.
double start_rate(const char *emulator, bool emulated) {
    constexpr int kStarts = 100;
    std::string preload = std::string("LD_PRELOAD=") + emulator;
    char *env_with[] = {&preload[0], nullptr};
    char *env_without[] = {nullptr};
    char program[] = TARNEL_BENCH_EMPTY;
    char *argv[] = {program, nullptr};
    auto start = Clock::now();
    for (int i = 0; i < kStarts; ++i) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, emulated ? env_with : env_without) !=
            0) {
            return 0;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 0;
        }
    }
    return kStarts / seconds_since(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--side") == 0) {
        const bool emulated = strcmp(argv[3], "emulated") == 0;
        double rate = strcmp(argv[2], "unrelated") == 0 ? unrelated_rate() : backlog_rate(emulated);
        printf("%.0f\n", rate);
        return 0;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s EMULATOR.so [ROUNDS]\n", argv[0]);
        return 64;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    int status = 0;
    for (const char *what : {"unrelated", "backlog", "start-up"}) {
        const bool start_up = strcmp(what, "start-up") == 0;
        std::vector<double> emulated;
        std::vector<double> plain;
        for (int i = 0; i < rounds; ++i) {
            plain.push_back(start_up ? start_rate(argv[1], false)
                                     : run_side(argv[0], argv[1], what, false));
            emulated.push_back(start_up ? start_rate(argv[1], true)
                                        : run_side(argv[0], argv[1], what, true));
        }
        const double with = median(emulated);
        const double without = median(plain);
        if (with <= 0 || without <= 0) {
            fprintf(stderr, "%s: a run failed\n", what);
            status = 1;
            continue;
        }
        if (start_up) {
            printf("start-up of an empty C program: %.0f us without the emulator, %.0f us with "
                   "it: ratio %.2f (goal at most 1.2)\n",
                   1e6 / without, 1e6 / with, without / with);
        } else if (strcmp(what, "unrelated") == 0) {
            printf("unrelated I/O: %.0f calls/s without the emulator, %.0f with it: "
                   "cost ratio %.3f (goal 1.00)\n",
                   without, with, without / with);
        } else {
            printf("backlog delivery: %.0f responses/s from the driver-like stand-in, %.0f from "
                   "the emulator: ratio %.2f (goal at most 2)\n",
                   without, with, without / with);
        }
    }
    return status;
}
