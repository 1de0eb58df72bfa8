// SPDX-License-Identifier: Apache-2.0
// The response thread: its start, every response reaching the handler of its
// own connection, and nothing else.
#include <errno.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace {

using testing_support::Call;
using testing_support::expect_log;
using testing_support::pattern;
using testing_support::Recorder;
using testing_support::TarnelTest;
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
        pid_t thread = recorder().calls()[0].tid;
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
    // Fill the buffer so that bytes a short read leaves alone are visible.
    fake::respond(fake::Bytes(TARNEL_RESPONSE_BUF_SIZE, 0xee));
    ASSERT_TRUE(recorder().wait_for(1));

    struct Case {
        size_t size;
        size_t delivered;  // a response longer than the buffer is cut to it
    } cases[] = {{1, 1}, {2, 2}, {531, 531}, {532, 532}, {533, 532}, {1000, 532}};
    size_t calls = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        fake::Bytes response = pattern(c.size, static_cast<uint8_t>(c.size));
        fake::respond(response);
        ASSERT_TRUE(recorder().wait_for(++calls));
        const fake::Bytes seen = recorder().calls().back().buffer;
        EXPECT_TRUE(std::equal(response.begin(), response.begin() + c.delivered, seen.begin()));
        // Behind the response: what the previous read left there.
        fake::respond(fake::Bytes(TARNEL_RESPONSE_BUF_SIZE, 0xee));
        ASSERT_TRUE(recorder().wait_for(++calls));
    }
    // A 1-byte response over the 0xee fill leaves the rest untouched.
    fake::respond({0x01});
    ASSERT_TRUE(recorder().wait_for(++calls));
    const fake::Bytes seen = recorder().calls().back().buffer;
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
    auto calls = recorder().calls();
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
    open_connection();
    fake::respond({0xa0});
    ASSERT_TRUE(recorder().wait_for(1));
    pid_t old_thread = recorder().calls()[0].tid;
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
    auto calls = recorder().calls();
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

}  // namespace
