// A fake /dev/tarnel at the process boundary.
//
// The test program defines the libc and platform calls that libtarnel.so makes
// (open, read, write, close, fcntl, pthread_create, setpriority,
// set_sched_policy, malloc, __android_log_print). Calls on the device node go
// to a fake device made of real kernel handles: each open() creates a
// SOCK_SEQPACKET socket pair, hands one end to the library and keeps the other
// as the device side, so one write is one message, one response is one read,
// reads really block and handle numbers are reused as the kernel reuses them.
// Everything else passes through to libc (or to a sanitizer's interceptor).
#ifndef TARNEL_TESTS_FAKE_DEVICE_H
#define TARNEL_TESTS_FAKE_DEVICE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kWait = 5s;

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// One connection of the library to the fake device, in the order of open().
struct Device {
    int library_fd;  // the handle open() returned to the library
    int device_fd;   // the device side; -1 once the test has shut it down
};

// Forgets every connection, injected fault and recorded call and clears the
// log; the device side of every connection is shut, so a response thread still
// reading sees the end of its device. The library's state is not touched: end
// its connection first.
void reset();

// --- the device side ---------------------------------------------------------
// Number of successful opens of the device node since reset().
size_t device_count();
Device device(size_t index);
// The newest connection.
Device current();
// Whether the library's handle of `index` is still open (not closed by it).
bool library_fd_open(size_t index);
// Delivers one response on connection `index` (default: the newest).
void respond(const Bytes &response, std::optional<size_t> index = std::nullopt);
// The next message the library wrote on `index`, or nothing within `timeout`.
std::optional<Bytes> next_message(std::optional<size_t> index = std::nullopt,
                                  std::chrono::milliseconds timeout = kWait);
// True when no message is waiting on `index` (checked without waiting).
bool no_message(std::optional<size_t> index = std::nullopt);
// Waits until the library reads connection `index` (it is past its checks).
bool wait_for_read(size_t index, std::chrono::milliseconds timeout = kWait);
// Shuts the device side of `index`: the library's reads then return 0.
void hang_up(size_t index);

// --- faults, each used once unless said otherwise -----------------------------
void fail_open(int error);                           // open of the device node fails
void reuse_fd_number(int number);                    // the next device open returns this number
void queue_response_at_open(const Bytes &response);  // readable as soon as opened
void fail_write(int error);                          // the next device write fails
void short_write(ssize_t count);                     // next write: message sent, `count` returned
void fail_close(int error);                          // next close of an open() handle: closed, -1
void fail_dup(int error);                            // next duplication of a device handle fails
void fail_reads(int count, int error);  // next reads fail (error) or return 0 (error 0)
void fail_thread_start(int error);      // next pthread_create of the response thread
// Until reset():
void fail_setpriority(int error);            // setpriority returns -1 with errno
void fail_sched_policy(int ret, int error);  // set_sched_policy returns `ret`, errno
// Fails the `nth` (1 = next) allocation that libtarnel.so itself makes.
// Returns false where the allocator cannot be replaced (sanitizer builds).
bool fail_library_malloc(int nth);
// Holds pthread_create of the response thread for `delay` after the thread
// has started (tarnel_init still holds its lock then).
void delay_thread_start(std::chrono::milliseconds delay);

// --- what the library did -----------------------------------------------------
struct PriorityCall {
    int which, who, value;
    pid_t tid;
};
struct SchedCall {
    int tid, policy;
    pid_t caller_tid;
};
struct ThreadStart {
    void *(*start_routine)(void *);
    void *arg;
};
std::vector<PriorityCall> priority_calls();
std::vector<SchedCall> sched_calls();
std::vector<ThreadStart> response_thread_starts();
// open() calls on the device node: path and flags.
std::vector<std::pair<std::string, int>> device_opens();
// Writes that reached a device handle.
size_t device_writes();

// --- the log ------------------------------------------------------------------
std::vector<LogLine> take_log();
// Waits until at least `count` lines are in the log (without taking them).
bool wait_for_log(size_t count, std::chrono::milliseconds timeout = kWait);

// --- the process --------------------------------------------------------------
size_t thread_count();
size_t open_fd_count();
// Waits until the process has `count` threads; false on timeout.
bool wait_for_thread_count(size_t count, std::chrono::milliseconds timeout = kWait);
// Bytes in use on the heap; nullopt where a sanitizer owns the heap.
std::optional<size_t> heap_in_use();

}  // namespace fake

#endif  // TARNEL_TESTS_FAKE_DEVICE_H
