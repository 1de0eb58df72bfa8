// SPDX-License-Identifier: Apache-2.0
// The response thread: its start, every response reaching the handler of its
// own connection, and nothing else.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class ResponseThread : public TarnelTest {};

TEST_F(ResponseThread, StartRaisesPriorityOfResponseThreadAlone) {
    struct Case {
        const char *name;
        std::optional<int> setpriority_error;
        std::optional<std::pair<int, int>> sched_failure;
        bool sched_called;
        std::vector<std::string> lines;
    } cases[] = {
            {"both succeed", {}, {}, true, {}},
            {"setpriority refused",
             EACCES,
             {},
             false,
             {"tarnel_response_loop setpriority returned ret:-1 errno:13"}},
            {"setpriority not permitted",
             EPERM,
             {},
             false,
             {"tarnel_response_loop setpriority returned ret:-1 errno:1"}},
            {"set_sched_policy fails",
             {},
             std::make_pair(-1, EPERM),
             true,
             {"tarnel_response_loop set_sched_policy returned ret:-1 errno:1"}},
            {"set_sched_policy returns positive",
             {},
             std::make_pair(3, 0),
             true,
             {"tarnel_response_loop set_sched_policy returned ret:3 errno:0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        recorder().clear();
        if (c.setpriority_error) fake::fail_setpriority(*c.setpriority_error);
        if (c.sched_failure)
            fake::fail_sched_policy(c.sched_failure->first, c.sched_failure->second);

        ASSERT_EQ(0, tarnel_init(&Recorder::handler));
        // Neither failure stops the thread.
        fake::respond({0x5a});
        ASSERT_TRUE(recorder().wait_for(1));
        expect_log(c.lines);
        pid_t thread = recorder().deliveries()[0].tid;
        EXPECT_NE(gettid(), thread);

        auto priority = fake::priority_calls();
        ASSERT_EQ(1u, priority.size());
        EXPECT_EQ(PRIO_PROCESS, priority[0].which);
        EXPECT_EQ(0, priority[0].who);
        EXPECT_EQ(-16, priority[0].value);
        EXPECT_EQ(thread, priority[0].tid) << "another thread's priority was changed";

        auto sched = fake::sched_calls();
        ASSERT_EQ(c.sched_called ? 1u : 0u, sched.size());
        if (c.sched_called) {
            EXPECT_EQ(0, sched[0].tid);
            EXPECT_EQ(1, sched[0].policy);
            EXPECT_EQ(thread, sched[0].caller_tid);
        }
        tarnel_deinit();
        fake::hang_up(0);
        ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    }
}

TEST_F(ResponseThread, EachReadIsOneCallWithTheBytesAtTheStart) {
    open_connection();
    // Behind a first short response: zeros, never what the heap held (the
    // fake's, and a sanitizer's, allocator hand the library filled blocks).
    fake::respond({0x5a});
    ASSERT_TRUE(recorder().wait_for(1));
    const fake::Bytes first = recorder().deliveries().back().buffer;
    EXPECT_EQ(0x5a, first[0]);
    EXPECT_EQ(fake::Bytes(TARNEL_RESPONSE_BUF_SIZE - 1, 0),
              fake::Bytes(first.begin() + 1, first.end()));

    // Fill the buffer so that bytes a short read leaves alone are visible.
    fake::respond(fake::Bytes(TARNEL_RESPONSE_BUF_SIZE, 0xee));
    ASSERT_TRUE(recorder().wait_for(2));

    struct Case {
        size_t size;
        size_t delivered;  // a response longer than the buffer is cut to it
    } cases[] = {{1, 1}, {2, 2}, {531, 531}, {532, 532}, {533, 532}, {1000, 532}};
    size_t calls = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        fake::Bytes response = pattern(c.size, static_cast<uint8_t>(c.size));
        fake::respond(response);
        ASSERT_TRUE(recorder().wait_for(++calls));
        const fake::Bytes seen = recorder().deliveries().back().buffer;
        EXPECT_TRUE(std::equal(response.begin(), response.begin() + c.delivered, seen.begin()));
        // Behind the response: what the previous read left there.
        fake::respond(fake::Bytes(TARNEL_RESPONSE_BUF_SIZE, 0xee));
        ASSERT_TRUE(recorder().wait_for(++calls));
    }
    // A 1-byte response over the 0xee fill leaves the rest untouched.
    fake::respond({0x01});
    ASSERT_TRUE(recorder().wait_for(++calls));
    const fake::Bytes seen = recorder().deliveries().back().buffer;
    EXPECT_EQ(0x01, seen[0]);
    EXPECT_EQ(fake::Bytes(TARNEL_RESPONSE_BUF_SIZE - 1, 0xee),
              fake::Bytes(seen.begin() + 1, seen.end()));
    EXPECT_EQ(calls, recorder().count()) << "one call per read, no more";
}

TEST_F(ResponseThread, CallsComeInOrderOnOneThreadWithOneBuffer) {
    open_connection();
    constexpr int kResponses = 50;
    for (int i = 0; i < kResponses; ++i) fake::respond({static_cast<uint8_t>(i), 0xab});
    ASSERT_TRUE(recorder().wait_for(kResponses));
    auto calls = recorder().deliveries();
    ASSERT_EQ(static_cast<size_t>(kResponses), calls.size());
    for (int i = 0; i < kResponses; ++i) {
        EXPECT_EQ(i, calls[i].buffer[0]);
        EXPECT_EQ(calls[0].pointer, calls[i].pointer);
        EXPECT_EQ(calls[0].tid, calls[i].tid);
    }
    EXPECT_NE(gettid(), calls[0].tid);
}

TEST_F(ResponseThread, EmptyOrFailedReadsAreSkippedSilently) {
    open_connection();
    for (int error : {0, EIO, EINTR}) {
        SCOPED_TRACE(error);
        size_t before = recorder().count();
        fake::fail_reads(5, error);
        fake::respond({0x33});
        ASSERT_TRUE(recorder().wait_for(before + 1));
        EXPECT_EQ(before + 1, recorder().count());
        expect_log({});
    }
}

TEST_F(ResponseThread, NoCallBeforeInitHasReturned) {
    // The response is there before the thread starts, and tarnel_init keeps
    // its lock for the delay after starting the thread.
    static std::atomic<int64_t> called_at{0};
    recorder().set_hook([](const Call &) {
        called_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    fake::queue_response_at_open({0x11});
    fake::delay_thread_start(200ms);
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(0, tarnel_init(&Recorder::handler));
    auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder().wait_for(1));
    auto call =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(called_at));
    EXPECT_GE(returned - before, 200ms);
    EXPECT_GE(call - before, 200ms) << "the handler ran while tarnel_init held the lock";
}

TEST_F(ResponseThread, NoCallAfterDeinitHasReturned) {
    // As the driver with wake-on-flush off: the pending read waits on after
    // the close, for the late response.
    fake::wake_on_close(false);
    static std::atomic<bool> deinit_returned{false};
    static std::atomic<int> calls_after{0};
    deinit_returned = false;
    calls_after = 0;
    recorder().set_hook([](const Call &) {
        if (deinit_returned) ++calls_after;
    });
    open_connection();
    fake::respond({1});
    ASSERT_TRUE(recorder().wait_for(1));

    // The thread waits in a read; a response arrives after the end.
    ASSERT_TRUE(fake::wait_for_read(0));
    tarnel_deinit();
    deinit_returned = true;
    fake::respond({2}, 0);
    expect_log({"tarnel_response_loop: callback function is NULL"});
    // The late response let the thread end.
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    EXPECT_EQ(0, calls_after.load());
    EXPECT_EQ(1u, recorder().count());
}

TEST_F(ResponseThread, EndedConnectionThreadEndsWithoutLineWhenNothingArrives) {
    open_connection();
    tarnel_deinit();
    fake::hang_up(0);  // the pending read returns 0
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    expect_log({});
}

// The new connection gets the very handle number of the old one while the old
// thread still waits in a read: the old thread must neither read the new
// device nor hand its late bytes to the new handler.
TEST_F(ResponseThread, OldThreadNeverServesNewConnectionWithReusedHandle) {
    // As the driver with wake-on-flush off: the pending read waits on after
    // the close, for the late response.
    fake::wake_on_close(false);
    open_connection();
    fake::respond({0xa0});
    ASSERT_TRUE(recorder().wait_for(1));
    pid_t old_thread = recorder().deliveries()[0].tid;
    int number = fake::device(0).library_fd;

    ASSERT_TRUE(fake::wait_for_read(0));
    tarnel_deinit();
    fake::reuse_fd_number(number);
    open_connection();
    ASSERT_EQ(number, fake::device(1).library_fd);
    ASSERT_EQ(baseline_threads_ + 2, fake::thread_count());

    // Responses of the new connection reach its handler on its own thread.
    constexpr int kResponses = 20;
    for (int i = 0; i < kResponses; ++i) fake::respond({0xb0, static_cast<uint8_t>(i)}, 1);
    ASSERT_TRUE(recorder().wait_for(1 + kResponses));

    // The old connection's late response is dropped, not handed over.
    fake::respond({0xa1}, 0);
    expect_log({"tarnel_response_loop: callback function is NULL"});
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_ + 1));

    fake::respond({0xb0, kResponses}, 1);
    ASSERT_TRUE(recorder().wait_for(2 + kResponses));
    auto calls = recorder().deliveries();
    pid_t new_thread = calls[1].tid;
    EXPECT_NE(old_thread, new_thread);
    for (size_t i = 1; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0xb0, calls[i].buffer[0]) << "old connection's bytes reached the new handler";
        EXPECT_EQ(i - 1, calls[i].buffer[1]) << "a response was lost or reordered";
        EXPECT_EQ(new_thread, calls[i].tid) << "another thread read the new device";
    }
}

TEST_F(ResponseThread, ConnectionCyclesLeaveNothingBehind) {
    constexpr int kCycles = 1000;
// One allocator arena: an arena that a response thread makes on demand,
// when it meets the main thread in the allocator, keeps its header of
// some 2 KiB, which would count as heap in use.
#if defined(M_ARENA_MAX)
    if (fake::heap_in_use()) mallopt(M_ARENA_MAX, 1);
#endif
    // Warm-up cycles first, so that what is made lazily once (allocator
    // arenas and caches, the loader's tables) exists before the measurement.
    auto cycle = [&](int i) {
        // As the driver with wake-on-flush off: the pending read waits on after
        // the close, for the late response.
        fake::wake_on_close(false);
        ASSERT_EQ(0, tarnel_init(&Recorder::handler));
        fake::respond({static_cast<uint8_t>(i)});
        ASSERT_TRUE(recorder().wait_for(1));
        ASSERT_TRUE(fake::wait_for_read(0));
        tarnel_deinit();
        fake::respond({0xff});  // late: lets the old thread end
        expect_log({"tarnel_response_loop: callback function is NULL"});
        // One thread at a time, so that the C library's cache of thread
        // stacks (with their heap-held TLS vectors) stays the same size.
        ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
        fake::reset();
        recorder().clear();
    };
    constexpr int kWarmUp = 100;
    for (int i = 0; i < kWarmUp && !HasFatalFailure(); ++i) cycle(i);
    ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    size_t fds = fake::open_fd_count();
    auto heap = fake::heap_in_use();

    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle(i);

    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    EXPECT_EQ(fds, fake::open_fd_count());
    if (heap) {
        // Exact: one response buffer left behind shows.
        EXPECT_EQ(0, *fake::library_heap_in_use()) << "bytes libtarnel.so did not free";
        // The whole process, less than 3 bytes a cycle: the C library keeps a
        // little for its per-thread caches and the thread stacks it caches
        // (up to some 600 bytes seen), which varies from run to run.
        auto now = fake::heap_in_use();
        EXPECT_LE(*now, *heap + 2048) << "heap grew by " << *now - *heap;
    }
}

// --- a device that has gone away -----------------------------------------------

// CPU time that thread `tid` of this process has used: the kernel's CPU clock
// of a thread of the caller's process (as pthread_getcpuclockid makes it).
std::chrono::nanoseconds thread_cpu_time(pid_t tid) {
    auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return std::chrono::nanoseconds(-1);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

long milliseconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

// Interrupts thread `tid` of this process with SIGUSR2 (a handler that does
// nothing, without SA_RESTART) some 2,000 times a second until destroyed, as a
// profiler's or an application's interval timer may.
class SignalStorm {
  public:
    explicit SignalStorm(pid_t tid) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigaction(SIGUSR2, &action, &old_);
        sender_ = std::thread([this, tid] {
            while (!stop_.load()) {
                syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
                std::this_thread::sleep_for(500us);
            }
        });
    }
    ~SignalStorm() {
        stop_.store(true);
        sender_.join();
        sigaction(SIGUSR2, &old_, nullptr);
    }
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;

  private:
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// Reads that go on failing or returning 0 are made ever more slowly, to a
// pause of at most 100 ms, with one line after about a second; the thread
// still ends soon after tarnel_deinit. A signal that ends a pause early does
// not shorten it.
TEST_F(ResponseThread, DeviceGoneSlowsReadsLogsOnceAndDeinitEndsThread) {
    struct Case {
        int error;
        bool signals;
        bool hung_up;  // real reads of a hung-up device, not the fake's own results
        const char *line;
    } cases[] = {
            {0, false, false,
             "tarnel_response_loop: read returned ret:0 errno:0 for 1 s, waiting between reads"},
            {EIO, false, false,
             "tarnel_response_loop: read returned ret:-1 errno:5 for 1 s, waiting between reads"},
            {0, true, false,
             "tarnel_response_loop: read returned ret:0 errno:0 for 1 s, waiting between reads"},
            {0, false, true,
             "tarnel_response_loop: read returned ret:0 errno:0 for 1 s, waiting between reads"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.error << (c.signals ? " with signals" : "")
                                        << (c.hung_up ? " hung up" : ""));
        fake::reset();
        if (!c.hung_up) fake::gone(c.error);
        auto opened = std::chrono::steady_clock::now();
        open_connection();
        if (c.hung_up) fake::hang_up(0);
        ASSERT_EQ(1u, fake::priority_calls().size());
        pid_t thread = fake::priority_calls()[0].tid;
        std::unique_ptr<SignalStorm> storm;
        if (c.signals) storm = std::make_unique<SignalStorm>(thread);

        // After a second of nothing, a second more: at most some 20 reads and
        // under 5 % of a CPU.
        std::this_thread::sleep_until(opened + 1500ms);
        size_t reads = fake::device_activity(0).empty_reads;
        auto cpu = thread_cpu_time(thread);
        auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        auto elapsed = std::chrono::steady_clock::now() - from;
        size_t more_reads = fake::device_activity(0).empty_reads - reads;
        auto more_cpu = thread_cpu_time(thread) - cpu;
        storm.reset();
        EXPECT_GT(more_reads, 0u) << "the thread stopped reading";
        EXPECT_LE(more_reads, 25u * std::chrono::duration<double>(elapsed).count());
        // Under a stream of signals the thread's CPU is mostly their delivery
        // (under valgrind above 5 %): there the reads show that it does not spin.
        if (!c.signals) {
            EXPECT_LT(more_cpu, elapsed / 20)
                    << "the thread used " << std::chrono::duration<double>(more_cpu).count()
                    << " s of CPU";
        }

        // One line, not before half a second.
        std::vector<fake::LogLine> log = fake::take_log();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(6, log[0].priority);
        EXPECT_EQ(c.line, log[0].text);
        EXPECT_GE(
                std::chrono::duration_cast<std::chrono::milliseconds>(log[0].time - opened).count(),
                500);

        auto deinit = std::chrono::steady_clock::now();
        tarnel_deinit();
        ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
        EXPECT_LT(milliseconds_since(deinit), 1000);
        expect_log({});
    }
}

// A device that answers again is read within the pause's bound, and one that
// is only interrupted (EINTR) is read again at once, however often.
TEST_F(ResponseThread, DeviceAnsweringAgainIsReadWithinThePauseBound) {
    fake::gone(EIO);
    open_connection();
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(fake::wait_for_log(1));
    fake::take_log();

    fake::answering();
    auto sent = std::chrono::steady_clock::now();
    fake::respond({0x42});
    ASSERT_TRUE(recorder().wait_for(1));
    EXPECT_LT(milliseconds_since(sent), 400);
    EXPECT_EQ(0x42, recorder().deliveries()[0].buffer[0]);

    // The pending read takes the first response; the reads after it are
    // interrupted, then the second response waits.
    fake::fail_reads(300, EINTR);
    fake::respond({0x43});
    ASSERT_TRUE(recorder().wait_for(2));
    fake::respond({0x44});
    ASSERT_TRUE(recorder().wait_for(3, 2s)) << "interrupted reads were not retried at once";
    EXPECT_EQ(0x44, recorder().deliveries()[2].buffer[0]);
    expect_log({});
}

// The driver wakes a waiting read with 0 whenever a handle of its file is
// closed, as the child of every fork does with its copies: a read of nothing
// that waited in the device first is such a wake-up, never a device gone. A
// wait that signals interrupt (an interval timer's, without SA_RESTART) is
// still one wait.
TEST_F(ResponseThread, WakeUpsOfAWaitingReadNeitherSlowNorBlameTheDevice) {
    for (bool signals : {false, true}) {
        SCOPED_TRACE(signals ? "signals interrupt the waits" : "no signals");
        fake::reset();
        recorder().clear();
        open_connection();
        ASSERT_TRUE(fake::wait_for_read(0));
        std::unique_ptr<SignalStorm> storm;
        if (signals) storm = std::make_unique<SignalStorm>(fake::priority_calls().at(0).tid);
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(150ms);
            fake::respond({});  // the waiting read returns 0
        }
        auto sent = std::chrono::steady_clock::now();
        fake::respond({0x42});
        ASSERT_TRUE(recorder().wait_for(1));
        // Without a pause after the last wake-up (up to 100 ms), well within the
        // bound even under valgrind.
        EXPECT_LT(milliseconds_since(sent), 500);
        storm.reset();
        EXPECT_EQ(10u, fake::device_activity(0).empty_reads);
        expect_log({});
        tarnel_deinit();
        ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    }
}

// Where is thread `tid` of this process waiting: the system call and its
// first argument, from /proc (none while it runs).
std::optional<std::pair<long, uintptr_t>> blocked_call(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string argument;
    if (!(file >> number >> argument) || number < 0) return std::nullopt;
    return std::make_pair(number, static_cast<uintptr_t>(std::stoull(argument, nullptr, 16)));
}

// Whether thread `tid` waits for a lock of libtarnel.so's own.
bool waits_for_library_lock(pid_t tid) {
    auto call = blocked_call(tid);
    Dl_info info{};
    return call && call->first == SYS_futex &&
           dladdr(reinterpret_cast<void *>(call->second), &info) != 0 &&
           info.dli_fname != nullptr && strstr(info.dli_fname, "libtarnel") != nullptr;
}

// Whether /proc shows thread `tid`, which sleeps in a loop, in its sleep's
// system call (not under qemu, which shows its own).
bool proc_shows_sleep(pid_t tid) {
    for (int look = 0; look < 100; ++look) {
        auto call = blocked_call(tid);
        if (call && (call->first == SYS_clock_nanosleep || call->first == SYS_nanosleep)) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::atomic<bool> hold_write{false};
std::atomic<bool> write_held{false};
std::atomic<pid_t> write_holder{0};
std::vector<size_t> calls_at_device_call;  // the handler's calls, at each start and end

void hold_first_write() {
    calls_at_device_call.push_back(Recorder::instance().count());
    if (!hold_write.load()) return;
    write_holder = gettid();
    write_held = true;
    while (hold_write.load()) std::this_thread::sleep_for(1ms);
}

// Waits until thread `tid` waits for a lock of libtarnel.so's own, and says
// whether it was seen to; where /proc does not show that (under qemu), two
// seconds give it the time.
bool wait_until_waiting_for_library_lock(pid_t tid) {
    auto waiting = std::chrono::steady_clock::now();
    while (!waits_for_library_lock(tid)) {
        if (milliseconds_since(waiting) >= 2000) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A response thread that waits for the lock gets it before any caller that
// asks for it later, as the caller that held it and asks again at once (a
// caller sending in a loop), and before a caller that already waited for it.
// A plain mutex lets either take it first, for as long as they keep sending.
// While the holder stays, the thread sleeps on the lock: its spin on the lock
// is bounded, and no CPU burns for as long as a caller holds the lock.
TEST_F(ResponseThread, AWaitingDeliveryGoesBeforeOtherCallers) {
    struct Case {
        const char *name;
        bool other_caller;  // the second request comes from a caller already waiting
    } cases[] = {{"the holder asks again", false}, {"a caller waits already", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        recorder().clear();
        open_connection();
        pid_t reader = fake::priority_calls().at(0).tid;
        ASSERT_TRUE(fake::wait_for_read(0));
        hold_write = true;
        write_holder = 0;
        write_held = false;
        calls_at_device_call.clear();
        fake::set_device_call_hook(hold_first_write);
        std::thread holder([&c] {
            const tarnel_request request = {1, 2, 3, 0x10, 0};
            EXPECT_EQ(0, tarnel_send_request(TARNEL_SERVICE_ZAL, &request));
            if (!c.other_caller) {
                EXPECT_EQ(0, tarnel_send_request(TARNEL_SERVICE_ZAL, &request));
            }
        });
        while (!write_held.load()) std::this_thread::sleep_for(1ms);
        std::atomic<pid_t> other_tid{0};
        std::thread other;
        if (c.other_caller) {
            other = std::thread([&other_tid] {
                const tarnel_request request = {1, 2, 3, 0x10, 0};
                other_tid = gettid();
                EXPECT_EQ(0, tarnel_send_request(TARNEL_SERVICE_ZAL, &request));
            });
            while (other_tid.load() == 0) std::this_thread::sleep_for(1ms);
            wait_until_waiting_for_library_lock(other_tid.load());
        }

        fake::respond({0x42});
        // The response is read; the thread then waits for the lock.
        auto read = std::chrono::steady_clock::now();
        while (fake::device_activity(0).data_reads == 0 && milliseconds_since(read) < 20000) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(1u, fake::device_activity(0).data_reads);
        bool reader_sleeps = wait_until_waiting_for_library_lock(reader);
        if (proc_shows_sleep(write_holder.load())) {
            EXPECT_TRUE(reader_sleeps) << "the response thread spins on the held lock";
        }
        hold_write = false;
        holder.join();
        if (other.joinable()) other.join();
        fake::set_device_call_hook(nullptr);

        ASSERT_TRUE(recorder().wait_for(1));
        ASSERT_EQ(4u, calls_at_device_call.size());
        EXPECT_EQ(0u, calls_at_device_call[0]);
        EXPECT_EQ(1u, calls_at_device_call[2])
                << "the second request was written before the delivery";
        EXPECT_EQ(2u, fake::device_writes());
        expect_log({});
        tarnel_deinit();
        ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    }
}

// As the driver does, closing the connection's handle wakes the pending read
// with 0: the thread checks its connection and ends, with no late response and
// no hang-up.
TEST_F(ResponseThread, DeinitWakesThePendingReadAndTheThreadEnds) {
    open_connection();
    ASSERT_TRUE(fake::wait_for_read(0));
    tarnel_deinit();
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_, 5s))
            << "the response thread read again after the wake";
    expect_log({});
}

}  // namespace
