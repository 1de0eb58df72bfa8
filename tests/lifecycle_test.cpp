// SPDX-License-Identifier: Apache-2.0
// Opening and closing the connection: every transition of the client's two
// states, and every failure of tarnel_init and tarnel_deinit.
#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <thread>

#include "library_code.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// A request as a probe of the connection state: -22 and one line when closed.
int probe_request() {
    tarnel_request request{};
    return tarnel_send_request(TARNEL_SERVICE_ZAL, &request);
}

void expect_closed() {
    EXPECT_EQ(-EINVAL, probe_request());
    expect_log({"tarnel_send_request: tarnel_client not initialized yet"});
}

void handler_a(void *) {}

class Lifecycle : public TarnelTest {};

TEST_F(Lifecycle, InitOpensDeviceAndStartsOneResponseThread) {
    open_connection();
    auto opens = fake::device_opens();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("/dev/tarnel", opens[0].first);
    // Blocking, read and write, close-on-exec, and nothing else.
    EXPECT_EQ(O_RDWR | O_CLOEXEC, opens[0].second);

    auto starts = fake::response_thread_starts();
    ASSERT_EQ(1u, starts.size());
    // The library's own entry (not the exported one, which a second copy of
    // the library in the process would bind to the first).
    EXPECT_TRUE(test_common::in_library(reinterpret_cast<const void *>(starts[0].start_routine)));
    EXPECT_EQ(nullptr, starts[0].arg);
    EXPECT_EQ(baseline_threads_ + 1, fake::thread_count());

    fake::respond({0x42});
    ASSERT_TRUE(recorder().wait_for(1));
    EXPECT_EQ(0x42, recorder().deliveries()[0].buffer[0]);

    tarnel_deinit();
    expect_log({});
    EXPECT_FALSE(fake::library_fd_open(0));
    expect_closed();
}

TEST_F(Lifecycle, RefusedCallsChangeNothing) {
    struct Case {
        const char *name;
        bool connection_open;
        tarnel_callback callback;
        const char *line;
    } cases[] = {
            {"NULL callback, no connection", false, nullptr, "tarnel_init: callback is NULL"},
            {"second init", true, &handler_a, "tarnel_init: tarnel has already been initialized"},
            // The connection test comes before the callback test.
            {"second init, NULL callback", true, nullptr,
             "tarnel_init: tarnel has already been initialized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        recorder().clear();
        if (c.connection_open) open_connection();
        size_t opens = fake::device_opens().size();

        EXPECT_EQ(-EINVAL, tarnel_init(c.callback));
        expect_log({c.line});
        EXPECT_EQ(opens, fake::device_opens().size()) << "the device was touched";
        EXPECT_EQ(c.connection_open ? 1u : 0u, fake::response_thread_starts().size());

        if (c.connection_open) {
            // The first connection is intact: its handler still gets responses.
            fake::respond({7});
            ASSERT_TRUE(recorder().wait_for(1));
            tarnel_deinit();
            expect_log({});
        } else {
            expect_closed();
        }
    }
}

TEST_F(Lifecycle, DeinitWithoutConnectionOnlyLogs) {
    tarnel_deinit();
    expect_log({"tarnel_deinit: tarnel_client not initialized yet"});
    open_connection();
    tarnel_deinit();
    tarnel_deinit();
    expect_log({"tarnel_deinit: tarnel_client not initialized yet"});
    EXPECT_EQ(1u, fake::device_opens().size());
}

TEST_F(Lifecycle, FailedOpenReturnsNegatedErrno) {
    struct Case {
        int error;
        const char *line;
    } cases[] = {
            {ENOENT, "tarnel_init: open() failed: 2"},
            {EACCES, "tarnel_init: open() failed: 13"},
            {EBUSY, "tarnel_init: open() failed: 16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        fake::fail_open(c.error);
        EXPECT_EQ(-c.error, tarnel_init(&Recorder::handler));
        expect_log({c.line});
        EXPECT_EQ(0u, fake::device_count());
        EXPECT_TRUE(fake::response_thread_starts().empty());
        expect_closed();
        tarnel_deinit();
        expect_log({"tarnel_deinit: tarnel_client not initialized yet"});
    }
    // A later init may succeed.
    open_connection();
}

// The response thread reads through a handle of its own; without one there is
// no connection.
TEST_F(Lifecycle, FailedHandleDuplicationFailsInit) {
    size_t fds = fake::open_fd_count();
    fake::fail_dup(EMFILE);
    EXPECT_EQ(-EMFILE, tarnel_init(&Recorder::handler));
    expect_log({"tarnel_init: fcntl(F_DUPFD_CLOEXEC) failed: 24"});
    EXPECT_FALSE(fake::library_fd_open(0));
    EXPECT_TRUE(fake::response_thread_starts().empty());
    fake::hang_up(0);
    EXPECT_EQ(fds, fake::open_fd_count());
    expect_closed();
    open_connection();
}

// A child of a fork closes the library's handles by their identity (fstat),
// so that a number another open took is left alone. Where fstat of the handle
// fails, as where SELinux withholds getattr, there is no connection, rather
// than one whose handles every child keeps.
TEST_F(Lifecycle, FailedFstatOfTheHandleFailsInit) {
    size_t fds = fake::open_fd_count();
    fake::fail_fstat(EACCES);
    for (size_t attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(-EACCES, tarnel_init(&Recorder::handler));
        expect_log({"tarnel_init: fstat() failed: 13"});
        EXPECT_FALSE(fake::library_fd_open(attempt));
        fake::hang_up(attempt);
    }
    EXPECT_TRUE(fake::response_thread_starts().empty());
    EXPECT_TRUE(fake::library_handles().empty());
    EXPECT_EQ(fds, fake::open_fd_count());
    expect_closed();
    fake::fail_fstat(0);
    open_connection();
}

TEST_F(Lifecycle, FailedThreadStartReturnsPositiveErrorAndClosesAgain) {
    size_t fds = fake::open_fd_count();
    for (int error : {EAGAIN, EPERM}) {
        SCOPED_TRACE(error);
        fake::fail_thread_start(error);
        EXPECT_EQ(error, tarnel_init(&Recorder::handler));
        // The connection is ended before the lock is released: no "not
        // initialized" line.
        expect_log({"tarnel_init: Failed to start response thread " + std::to_string(error)});
        size_t last = fake::device_count() - 1;
        EXPECT_FALSE(fake::library_fd_open(last)) << "device left open";
        EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
        fake::hang_up(last);
        EXPECT_EQ(fds, fake::open_fd_count()) << "a handle was left open";
        expect_closed();
    }
    // A failed close on the way out is reported as tarnel_deinit reports it.
    fake::fail_thread_start(EAGAIN);
    fake::fail_close(EIO);
    EXPECT_EQ(EAGAIN, tarnel_init(&Recorder::handler));
    expect_log({"tarnel_init: Failed to start response thread 11",
                "tarnel_deinit: Failed to close: -1"});
    EXPECT_FALSE(fake::library_fd_open(fake::device_count() - 1)) << "device left open";
    expect_closed();
    fake::hang_up(fake::device_count() - 1);
    open_connection();
}

TEST_F(Lifecycle, FailedCloseStillEndsConnection) {
    for (int error : {EIO, EINTR}) {
        SCOPED_TRACE(error);
        open_connection();
        fake::fail_close(error);
        tarnel_deinit();
        // The result of close, not errno.
        expect_log({"tarnel_deinit: Failed to close: -1"});
        expect_closed();
    }
}

TEST_F(Lifecycle, ReopenStartsNewDeviceAndThread) {
    open_connection();
    fake::respond({1});
    ASSERT_TRUE(recorder().wait_for(1));
    tarnel_deinit();
    fake::hang_up(0);  // lets the first thread end
    ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));

    open_connection();
    EXPECT_EQ(2u, fake::device_count());
    EXPECT_EQ(2u, fake::response_thread_starts().size());
    fake::respond({2});
    ASSERT_TRUE(recorder().wait_for(2));
    auto calls = recorder().deliveries();
    EXPECT_EQ(2, calls[1].buffer[0]);
    EXPECT_NE(calls[0].tid, calls[1].tid) << "the new connection has a new thread";
}

TEST_F(Lifecycle, ResponseBufferAllocationFailureFailsInit) {
    if (!fake::fail_library_malloc(1)) {
        GTEST_SKIP() << "allocation failures cannot be injected here (a sanitizer's allocator, or "
                        "no glibc)";
    }
    size_t fds = fake::open_fd_count();
    EXPECT_EQ(-ENOMEM, tarnel_init(&Recorder::handler));
    expect_log({"tarnel_response_loop: malloc failed"});
    // Nothing is left behind: the thread has ended, the device is closed.
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    EXPECT_FALSE(fake::library_fd_open(0));
    fake::hang_up(0);
    EXPECT_EQ(fds, fake::open_fd_count());
    expect_closed();

    open_connection();
    fake::respond({9});
    EXPECT_TRUE(recorder().wait_for(1));
}

}  // namespace

namespace {

// Runs `call` on `threads` threads released at once; returns their results.
template <typename Call>
std::vector<int> race(int threads, Call call) {
    std::atomic<bool> go{false};
    std::vector<int> results(threads);
    std::vector<std::thread> racers;
    for (int i = 0; i < threads; ++i) {
        racers.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            results[i] = call();
        });
    }
    go = true;
    for (std::thread &t : racers) t.join();
    return results;
}

class Races : public TarnelTest {};

TEST_F(Races, ExactlyOneOfManyInitsWins) {
    constexpr int kThreads = 16;
    auto results = race(kThreads, [] { return tarnel_init(&Recorder::handler); });
    EXPECT_EQ(1, std::count(results.begin(), results.end(), 0));
    EXPECT_EQ(kThreads - 1, std::count(results.begin(), results.end(), -EINVAL));
    expect_log(std::vector<std::string>(kThreads - 1,
                                        "tarnel_init: tarnel has already been initialized"));
    EXPECT_EQ(1u, fake::device_count());
    EXPECT_EQ(1u, fake::response_thread_starts().size());
    fake::respond({1});
    EXPECT_TRUE(recorder().wait_for(1));
}

TEST_F(Races, ExactlyOneOfManyDeinitsCloses) {
    constexpr int kThreads = 16;
    open_connection();
    race(kThreads, [] {
        tarnel_deinit();
        return 0;
    });
    expect_log(std::vector<std::string>(kThreads - 1,
                                        "tarnel_deinit: tarnel_client not initialized yet"));
    EXPECT_FALSE(fake::library_fd_open(0));
    expect_closed();
}

}  // namespace
