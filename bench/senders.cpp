// SPDX-License-Identifier: Apache-2.0
// Callers sending in a loop against the response thread, on a device that
// answers every request and refuses a write once 1024 responses wait unread
// (ENOSPC), as the kernel driver does:
//
//   senders    1, 4 and 16 threads call tarnel_send_request in a loop for the
//              run's time. Reported: the calls a second, the share refused
//              (-1; errno ENOSPC or EAGAIN) and the responses a second that
//              reach the handler, against a bare side in the same run: as many
//              threads writing the same message under one mutex, and a
//              reader that loops on read and takes no lock.
//   probe      8 threads call tarnel_register in a loop (registrations get
//              no answer) while the device side sends one response at a time:
//              the time from its send to the handler's call, p50 and p99.
//
//   tarnel_bench_senders [SECONDS]          on the host (default 3 s a side)
//   tarnel_bench_senders_device [SECONDS]   in a guest, on the kernel driver
// Compare two builds of libtarnel.so by running each with LD_LIBRARY_PATH.
//
// On the host the device is a stand-in made to behave as the driver does
// where it counts: this program's open() makes an eventfd (semaphore mode)
// for the device node, its write() of a request there counts one response
// in (ENOSPC past 1024) and adds one to the eventfd, and a read of 532 bytes
// takes one out, so the reader waits in the kernel when none is queued and is
// woken by the write, through real system calls on both sides. On the driver
// nothing is replaced: the library and the bare side open /dev/tarnel, whose
// echo answers every request, and the probe is a `respond` command of the
// control node.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interpose.h"
#include "messages.h"
#include "tarnel.h"
#if defined(TARNEL_BENCH_ON_DRIVER)
#include "control.h"
#else
#include <sys/eventfd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<long> delivered{0};
std::atomic<long> delivered_at_ns{0};

long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
}

void count_delivery(void *) {
    delivered_at_ns.store(now_ns(), std::memory_order_relaxed);
    delivered.fetch_add(1, std::memory_order_release);
}

#if !defined(TARNEL_BENCH_ON_DRIVER)
// --- the stand-in ---------------------------------------------------------------
constexpr int kQueue = 1024;  // responses one file of the driver holds
constexpr size_t kRegistrationSize = 76;

// One device at a time: each side of a run opens its own.
std::atomic<int> device_fd{-1};  // the handle open() returned
int device_side = -1;            // the device side's own handle of it
std::atomic<int> queued{0};
std::atomic<bool> hung_up{false};

int open_device() {
    int fd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (device_side >= 0) close(device_side);
    device_side = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    queued = 0;
    hung_up = false;
    device_fd = fd;
    return fd;
}

// The device side sends one response.
void respond() {
    queued.fetch_add(1);
    uint64_t one = 1;
    (void)!syscall(SYS_write, device_side, &one, sizeof(one));
}

// Wakes the reader of the device, whose reads return 0 from then on.
void hang_up() {
    hung_up = true;
    uint64_t many = 1 << 20;
    (void)!syscall(SYS_write, device_side, &many, sizeof(many));
}
#endif

}  // namespace

#if !defined(TARNEL_BENCH_ON_DRIVER)
extern "C" int open(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (strcmp(path, "/dev/tarnel") == 0) return open_device();
    using Open = int (*)(const char *, int, ...);
    static Open next = interpose::next<Open>("benchmark", "open");
    return next(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (strcmp(path, "/dev/tarnel") == 0) return open_device();
    using Open = int (*)(const char *, int, ...);
    static Open next = interpose::next<Open>("benchmark", "open64");
    return next(path, flags, mode);
}

extern "C" ssize_t write(int fd, const void *data, size_t count) {
    if (fd != device_fd.load(std::memory_order_relaxed)) {
        return syscall(SYS_write, fd, data, count);
    }
    // A registration gets no answer: the system call alone.
    uint64_t add = 0;
    if (count != kRegistrationSize) {
        if (queued.fetch_add(1, std::memory_order_relaxed) >= kQueue) {
            queued.fetch_sub(1, std::memory_order_relaxed);
            errno = ENOSPC;
            return -1;
        }
        add = 1;
    }
    if (syscall(SYS_write, fd, &add, sizeof(add)) < 0) return -1;
    return static_cast<ssize_t>(count);
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    ssize_t result = syscall(SYS_read, fd, buffer, count);
    if (count != TARNEL_RESPONSE_BUF_SIZE || result <= 0) return result;
    if (hung_up.load()) return 0;
    queued.fetch_sub(1, std::memory_order_relaxed);
    return result;
}
#endif

namespace {

struct Figures {
    double calls_per_s;
    double refused_percent;
    double delivered_per_s;
};

const tarnel_request kRequest = {1, 2, 3, 0x10, 0};

// Runs `senders` threads calling `send` (true when sent, false when refused)
// for `seconds`, with deliveries counted in `delivered`.
template <typename Send>
Figures run_senders(int senders, double seconds, Send send) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> threads;
    const long before = delivered.load();
    auto start = Clock::now();
    for (int i = 0; i < senders; ++i) {
        threads.emplace_back([&] {
            long mine = 0;
            long mine_refused = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                ++mine;
                if (!send()) ++mine_refused;
            }
            calls += mine;
            refused += mine_refused;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double all = static_cast<double>(calls.load());
    return {all / elapsed, all > 0 ? static_cast<double>(refused.load()) / all * 100 : 0,
            static_cast<double>(delivered.load() - before) / elapsed};
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "tarnel_bench_senders: %s: %s\n", what, strerror(errno));
    exit(1);
}

#if defined(TARNEL_BENCH_ON_DRIVER)
// The newest file of the driver, which an open has just made.
unsigned newest_file() {
    return control::snapshot().newest();
}
#endif

// The bare side: the same message under one mutex, a reader without a lock.
Figures bare_side(int senders, double seconds) {
    int fd = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    if (fd < 0) die("/dev/tarnel");
#if defined(TARNEL_BENCH_ON_DRIVER)
    const unsigned file = newest_file();
#endif
    const std::vector<uint8_t> message = bench::request_message(&kRequest).bytes;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
        while (!stop.load(std::memory_order_relaxed)) {
            if (read(fd, buffer, sizeof(buffer)) > 0) count_delivery(buffer);
        }
    });
    std::mutex mutex;
    Figures figures = run_senders(senders, seconds, [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    });
    stop = true;
    // Ends the reader's read: a response of its own, or a reader woken with 0.
#if defined(TARNEL_BENCH_ON_DRIVER)
    control::command("hangup " + std::to_string(file));
#else
    hang_up();
#endif
    reader.join();
    close(fd);
    return figures;
}

// Opens the library's connection; its file on the driver in *file.
void open_connection(unsigned *file) {
    if (tarnel_init(count_delivery) != 0) die("tarnel_init");
#if defined(TARNEL_BENCH_ON_DRIVER)
    *file = newest_file();
#else
    *file = 0;
#endif
}

// Ends the connection once its queued responses are delivered, and its
// response thread with it.
void close_connection(unsigned file) {
    long seen = -1;
    while (seen != delivered.load()) {
        seen = delivered.load();
        std::this_thread::sleep_for(50ms);
    }
    tarnel_deinit();
#if defined(TARNEL_BENCH_ON_DRIVER)
    control::command("hangup " + std::to_string(file));
#else
    static_cast<void>(file);
    hang_up();
#endif
    std::this_thread::sleep_for(50ms);
}

Figures library_side(int senders, double seconds) {
    unsigned file;
    open_connection(&file);
    Figures figures = run_senders(senders, seconds, [] {
        return tarnel_send_request(TARNEL_SERVICE_ZAL, &kRequest) == 0;
    });
    close_connection(file);
    return figures;
}

// The device side's probe: one response, sent now.
void send_probe(unsigned file) {
#if defined(TARNEL_BENCH_ON_DRIVER)
    static const std::string text = "respond " + std::to_string(file) + " 70726f6265";
    if (control::command(text) != 0) die("respond");
#else
    static_cast<void>(file);
    respond();
#endif
}

// Microseconds from each probe's send to its handler call, sorted.
std::vector<double> probe_latencies(double seconds) {
    unsigned file;
    open_connection(&file);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            int32_t handle;
            while (!stop.load(std::memory_order_relaxed)) {
                if (tarnel_register(TARNEL_SERVICE_ZAL, 1, 2, &handle) != 0) {
                    die("tarnel_register");
                }
            }
        });
    }
    std::vector<double> latencies;
    auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        long before = delivered.load(std::memory_order_acquire);
        long sent = now_ns();
        send_probe(file);
        auto waited = Clock::now();
        while (delivered.load(std::memory_order_acquire) == before) {
            if (Clock::now() - waited > 10s) die("a probe was not delivered");
            std::this_thread::sleep_for(20us);
        }
        latencies.push_back(static_cast<double>(delivered_at_ns.load() - sent) / 1000);
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (std::thread &t : callers) t.join();
    close_connection(file);
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    size_t at = static_cast<size_t>(p / 100 * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3;
    if (seconds <= 0) {
        fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 64;
    }
    printf("%-8s %-8s %12s %10s %14s %10s\n", "senders", "side", "calls/s", "refused %",
           "delivered/s", "lib/bare");
    for (int senders : {1, 4, 16}) {
        Figures bare = bare_side(senders, seconds);
        Figures lib = library_side(senders, seconds);
        printf("%-8d %-8s %12.0f %10.2f %14.0f %10s\n", senders, "bare", bare.calls_per_s,
               bare.refused_percent, bare.delivered_per_s, "");
        printf("%-8d %-8s %12.0f %10.2f %14.0f %10.3f\n", senders, "library", lib.calls_per_s,
               lib.refused_percent, lib.delivered_per_s,
               bare.delivered_per_s > 0 ? lib.delivered_per_s / bare.delivered_per_s : 0);
        fflush(stdout);
    }
    std::vector<double> latencies = probe_latencies(seconds);
    printf("probe under 8 registering callers: %zu probes, p50 %.1f us, p99 %.1f us\n",
           latencies.size(), percentile(latencies, 50), percentile(latencies, 99));
    return 0;
}
