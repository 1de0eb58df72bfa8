// SPDX-License-Identifier: Apache-2.0
// A fake /dev/tarnel at the process boundary.
//
// The test program defines the libc and platform calls that libtarnel.so makes
// (open, read, write, close, fcntl, fstat, stat, pthread_create, pthread_setname_np,
// setpriority, set_sched_policy, malloc, calloc, __android_log_print, and bionic's
// fortified __open_2, __openat_2, __read_chk and __write_chk). Calls on the device node go
// to a fake device made of real kernel handles: each open() creates a
// SOCK_SEQPACKET socket pair, hands one end to the library and keeps the other
// as the device side, so one write is one message, one response is one read,
// reads really block and handle numbers are reused as the kernel reuses them.
// fstat of a library handle, and stat of the node, show a misc character
// device, as the driver's do.
// Everything else passes through to libc (or to a sanitizer's interceptor).
//
// A child made by fork() gets a copy of the fake's state (its connections, the
// device sides included, its faults and records) and goes on with it alone.
//
// For long concurrent runs the fake also injects faults at random, answers
// every connection from a responder thread of its own, and keeps what the
// library did on one thread apart for that thread (capture_thread_events).
#ifndef TARNEL_TESTS_FAKE_DEVICE_H
#define TARNEL_TESTS_FAKE_DEVICE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log_line.h"

namespace fake {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
// Every wait ends as soon as its condition holds, so only a failing test waits
// this long; a test under valgrind on a loaded host needs the room.
constexpr std::chrono::milliseconds kWait = 20s;

// A line of the library's log; its thread is the thread_number() of the
// thread that logged it.
using LogLine = test_common::LogLine;

// One connection of the library to the fake device, in the order of open().
struct Device {
    int library_fd;  // the handle open() returned to the library
    int device_fd;   // the device side; -1 once the test has shut it down
};

// Forgets every connection, injected fault and recorded call and clears the
// log; the device side of every connection is shut, so a response thread still
// reading sees the end of its device. The library's state is not touched: end
// its connection first. Not while the responder runs.
void reset();

// A number of the calling thread: 1, 2, ... in the order threads first ask for
// one (or first log, read or write through the fake); never reused, unlike
// kernel thread ids.
uint64_t thread_number();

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
// Not while the responder runs.
void hang_up(size_t index);

// What happened on one connection since it was opened.
struct DeviceActivity {
    size_t data_reads = 0;          // reads of the library that returned bytes
    size_t empty_reads = 0;         // reads that returned 0 or failed, but for EINTR
    std::vector<uint64_t> readers;  // thread_number() of every thread that read it
    size_t messages = 0;            // messages the responder took from it
    size_t responses = 0;           // responses the responder delivered on it
    bool finished = false;          // the responder drained it and closed its side
};
DeviceActivity device_activity(size_t index);

// --- the responder -------------------------------------------------------------
// One thread that serves every connection of the fake device while it runs: it
// takes every message the library writes, answers some of them, sends
// responses of its own now and then on each open connection, and ends each
// connection that the library has closed, once its pending messages are
// drained: with one late response or by hanging up. A response that finds the
// connection full is not sent.
struct ResponderOptions {
    // Called on the responder thread with every message, in the order of each
    // device. `size` is the message's real length; at most 65540 bytes of it
    // are at `message` (more than the largest message the library may write).
    std::function<void(size_t device, const uint8_t *message, size_t size)> on_message;
    // Makes response number `seq` (0, 1, ... on each device) of `device`.
    std::function<Bytes(size_t device, uint64_t seq)> make_response;
    double answer_rate = 0.5;         // chance that a message is answered
    double unsolicited_rate = 0.5;    // chance, each tick and open connection, of a response
    double late_response_rate = 0.5;  // chance that a closed connection gets a late response
    std::chrono::microseconds tick{1000};
    // How long after the library closed its handle the device hangs up.
    std::chrono::microseconds hang_up_after{2000};
    uint64_t seed = 1;
};
struct ResponderFigures {
    size_t messages = 0;
    size_t responses = 0;       // delivered to a connection
    size_t responses_full = 0;  // not sent: the connection was full
    size_t late_responses = 0;  // sent after the library had closed its handle
    size_t hang_ups = 0;
    size_t unfinished = 0;  // connections still not drained and closed when it stopped
};
void start_responder(ResponderOptions options);
// Stops answering, ends every connection that the library has closed and waits
// up to `timeout` until each has been drained and closed; then the thread
// ends. Close the library's connection first.
ResponderFigures stop_responder(std::chrono::milliseconds timeout = kWait);

// --- faults, each used once unless said otherwise -----------------------------
void fail_open(int error);                           // open of the device node fails
void reuse_fd_number(int number);                    // the next device open returns this number
void queue_response_at_open(const Bytes &response);  // readable as soon as opened
void fail_write(int error);                          // the next device write fails
void short_write(ssize_t count);                     // next write: message sent, `count` returned
void fail_close(int error);                          // next close of an open() handle: closed, -1
void fail_dup(int error);                            // next duplication of a device handle fails
// fstat of a library handle fails with `error`, as where SELinux withholds
// getattr on the node, until reset() or fail_fstat(0).
void fail_fstat(int error);
void fail_reads(int count, int error);  // next reads fail (error) or return 0 (error 0)
// A device gone away: from now on every read fails with `error` or returns 0
// (error 0) at once, until answering() (or reset()).
void gone(int error);
void answering();
// As the driver does by default, the close of a library handle wakes the reads
// of its connection with a result of 0; with no read waiting, the next read
// returns 0 once. On until reset() or wake_on_close(false).
void wake_on_close(bool wake);
void fail_thread_start(int error);  // next pthread_create of the response thread
// Until reset():
void fail_setpriority(int error);            // setpriority returns -1 with errno
void fail_sched_policy(int ret, int error);  // set_sched_policy returns `ret`, errno
// Fails the `nth` (1 = next) allocation that libtarnel.so itself makes.
// Returns false where the allocator cannot be replaced (sanitizer builds).
bool fail_library_malloc(int nth);
// pthread_setname_np returns `error` (a positive error number) without naming
// the thread, until reset().
void fail_thread_name(int error);
// Holds pthread_create of the response thread for `delay` after the thread
// has started (tarnel_init still holds its lock then).
void delay_thread_start(std::chrono::milliseconds delay);

// Every kind of fault, whether asked for once above or injected at random.
enum class Fault {
    open_failure,          // open of the device node fails
    thread_start_failure,  // pthread_create of the response thread fails
    write_failure,         // a device write fails
    short_write,           // a device write sends the message, reports fewer bytes
    read_failure,          // a device read fails at once
    read_zero,             // a device read returns 0 at once
    close_failure,         // close of an open() handle closes it and returns -1
};
constexpr size_t kFaultKinds = 7;
const char *fault_name(Fault kind);
struct InjectedFault {
    Fault kind;
    int error;      // the errno (pthread_create: the result) it set; 0 for read_zero, short_write
    ssize_t count;  // short_write: the count reported; otherwise -1 or 0
};
// Until reset(): each call of a kind meets its fault with this probability
// (0 to 1), after any fault asked for once. The errors come from a fixed list
// for each kind.
struct FaultRates {
    double open_failure = 0;
    double thread_start_failure = 0;
    double write_failure = 0;
    double short_write = 0;
    double read_failure = 0;
    double read_zero = 0;
    double close_failure = 0;
};
void set_fault_rates(const FaultRates &rates, uint64_t seed);
// Faults injected since reset(), by kind.
std::array<size_t, kFaultKinds> injected_faults();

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
// pthread_setname_np calls: the name, and the calling thread's id.
std::vector<std::pair<std::string, pid_t>> thread_names();
// Every handle the library holds on a device now, duplicates too.
std::vector<int> library_handles();

// The calls that libtarnel.so makes with its lock held: open of the device
// node, write to a device, and close of the handle open() returned (not of a
// duplicate). How many are under way at this moment.
int device_calls_in_progress();
// Called in each of those calls, at its start and at its end, on the thread
// that makes it (nullptr: none).
void set_device_call_hook(void (*hook)());
// Called on the library's thread whenever an open of the device node or a
// duplication of a device handle has made a handle, before the call returns
// it to the library (nullptr: none).
void set_handle_made_hook(void (*hook)());

// --- one thread's view ---------------------------------------------------------
// What the library did on one thread: it makes every call of the device, and
// logs every line, on the thread that called it.
struct ThreadEvents {
    std::vector<LogLine> log;
    std::vector<InjectedFault> faults;
    size_t device_writes = 0;  // writes that reached a device handle
};
// From now on the calling thread's log lines, device writes and injected
// faults are kept for it alone until take_thread_events(); its lines no longer
// go to the process-wide log. `false` ends that and drops what was kept.
void capture_thread_events(bool capture);
ThreadEvents take_thread_events();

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
// Bytes that libtarnel.so has taken with malloc and not given back with free;
// nullopt where a sanitizer owns the heap.
std::optional<long> library_heap_in_use();

}  // namespace fake

#endif  // TARNEL_TESTS_FAKE_DEVICE_H
