// SPDX-License-Identifier: Apache-2.0
// The library in processes that are not set up as an application's: standard
// streams closed, a second copy of the library loaded, callers cancelled.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Processes : public TarnelTest {};

int send_empty_request(int (*send)(int32_t, const tarnel_request *) = &tarnel_send_request) {
    tarnel_request request{};
    return send(TARNEL_SERVICE_ZAL, &request);
}

// Runs `call` on a thread of its own; true if it returned within fake::kWait
// (a call that waits for a lock nobody releases never does), its result then
// in `returned`.
std::atomic<int> returned{0};
bool returns(int (*call)()) {
    static std::atomic<bool> done;
    done = false;
    std::thread thread([call] {
        returned = call();
        done = true;
    });
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         !done && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    if (!done) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// A daemon that closed stdin, stdout and stderr before tarnel_init: no handle
// of the library takes their numbers, so neither the process's printf nor its
// read of stdin ever reaches the device.
TEST_F(Processes, NoHandleTakesAStandardStreamsNumber) {
    int saved[3];
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ASSERT_NE(-1, saved[fd]);
    }
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) close(fd);
    // Nothing is checked until the streams are back, where a failure shows.
    int opened = tarnel_init(&Recorder::handler);
    std::vector<int> handles = fake::library_handles();
    fake::respond({0x5c});
    bool delivered = recorder().wait_for(1);
    int sent = send_empty_request();
    bool written = fake::next_message().has_value();
    bool streams_free = true;
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        streams_free = streams_free && fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    }
    // Ended before the streams come back, so that no handle of the library
    // is closed on top of them.
    tarnel_deinit();
    bool ended = fake::wait_for_thread_count(baseline_threads_);
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        ASSERT_EQ(fd, dup2(saved[fd], fd));
        close(saved[fd]);
    }

    ASSERT_EQ(0, opened);
    EXPECT_EQ(2u, handles.size());
    for (int fd : handles) EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_TRUE(streams_free) << "a standard stream's number is taken";
    EXPECT_TRUE(delivered);
    EXPECT_EQ(0, sent);
    EXPECT_TRUE(written);
    EXPECT_TRUE(ended);
    expect_log({});
}

// --- a second copy of the library ----------------------------------------------

// The exported calls of the copy, found with dlsym.
struct Copy {
    int (*init)(tarnel_callback);
    void (*deinit)();
    int (*send)(int32_t, const tarnel_request *);
};

std::atomic<int> copy_calls{0};
std::atomic<uint8_t> copy_first_byte{0};
void copy_handler(void *response) {
    copy_first_byte = *static_cast<const uint8_t *>(response);
    ++copy_calls;
}

// A second copy of libtarnel.so under another name, loaded RTLD_LOCAL beside
// the first (loaded with the program, so global): each copy has its own
// connection, served by its own response thread.
TEST_F(Processes, SecondCopyOfTheLibraryServesItsOwnConnection) {
    void *library = dlopen(TARNEL_LIBRARY_COPY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    Copy copy = {reinterpret_cast<int (*)(tarnel_callback)>(dlsym(library, "tarnel_init")),
                 reinterpret_cast<void (*)()>(dlsym(library, "tarnel_deinit")),
                 reinterpret_cast<int (*)(int32_t, const tarnel_request *)>(
                         dlsym(library, "tarnel_send_request"))};
    ASSERT_TRUE(copy.init != nullptr && copy.deinit != nullptr && copy.send != nullptr);
    ASSERT_NE(&tarnel_init, copy.init) << "not a copy";

    open_connection();
    // With a bound: a copy whose thread serves the other copy never returns.
    static int (*copy_init)(tarnel_callback);
    copy_init = copy.init;
    ASSERT_TRUE(returns([] { return copy_init(&copy_handler); }))
            << "the copy's tarnel_init did not return";
    ASSERT_EQ(0, returned);
    ASSERT_EQ(2u, fake::device_count());

    // Each connection's responses reach its own handler, and its requests its
    // own device.
    fake::respond({0xc2}, 1);
    fake::respond({0xa1}, 0);
    ASSERT_TRUE(recorder().wait_for(1));
    EXPECT_EQ(0xa1, recorder().deliveries()[0].buffer[0]);
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         copy_calls == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(1, copy_calls.load());
    EXPECT_EQ(0xc2, copy_first_byte.load());
    EXPECT_EQ(0, send_empty_request(copy.send));
    EXPECT_TRUE(fake::next_message(1).has_value());
    EXPECT_TRUE(fake::no_message(0));

    // Ending the copy's connection leaves the first one's open.
    copy.deinit();
    EXPECT_FALSE(fake::library_fd_open(1));
    EXPECT_EQ(0, send_empty_request());
    EXPECT_TRUE(fake::next_message(0).has_value());
    tarnel_deinit();
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    EXPECT_EQ(1u, recorder().count());
    EXPECT_EQ(1, copy_calls.load());
    expect_log({});
}

// --- cancelled callers ---------------------------------------------------------
#if !defined(__BIONIC__)

// The thread to cancel (known once it runs), and whether it was cancelled.
std::atomic<bool> victim_known{false};
pthread_t victim;
std::atomic<bool> cancelled{false};
void cancel_victim_in_device_call() {
    if (victim_known && pthread_equal(victim, pthread_self()) != 0 && !cancelled.exchange(true)) {
        pthread_cancel(pthread_self());
    }
}

// Held inside the handler, with the library's lock, until released.
std::atomic<bool> handler_holds{false}, release_handler{false};
void hold_the_lock(const Call &) {
    handler_holds = true;
    while (!release_handler) std::this_thread::sleep_for(1ms);
}

struct Cancelled {
    int (*call)();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
};

void *run_cancelled(void *arg) {
    auto *c = static_cast<Cancelled *>(arg);
    victim = pthread_self();
    victim_known = true;
    c->tid = gettid();
    c->call();
    c->returned = true;
    pthread_testcancel();
    return nullptr;
}

// Whether thread `tid` sleeps (in the kernel: here, waiting for the lock).
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// A caller cancelled inside a call, at a cancellation point (the device's
// open, write or close, or the wait for the response thread's start), or
// while it waits for the lock: the call completes and returns, the thread
// ends at its next cancellation point, and the lock is free for every later
// call.
TEST_F(Processes, CancelledCallerNeverLeavesTheLockHeld) {
    struct Case {
        const char *title;
        bool open_first;
        bool waits_for_lock;  // else cancelled in the device call
        int (*call)();
    } cases[] = {
            {"tarnel_init, in the device open", false, false,
             [] { return tarnel_init(&Recorder::handler); }},
            {"tarnel_register, in the device write", true, false,
             [] {
                 int32_t handle;
                 return tarnel_register(TARNEL_SERVICE_QEN, 1, 2, &handle);
             }},
            {"tarnel_send_request, in the device write", true, false,
             [] { return send_empty_request(); }},
            {"tarnel_deinit, in the device close", true, false,
             [] {
                 tarnel_deinit();
                 return 0;
             }},
            {"tarnel_send_request, waiting for the lock", true, true,
             [] { return send_empty_request(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        fake::reset();
        recorder().clear();
        cancelled = false;
        victim_known = false;
        handler_holds = false;
        release_handler = false;
        if (c.open_first) open_connection();
        if (c.waits_for_lock) {
            recorder().set_hook(hold_the_lock);
            fake::respond({0x01});
            while (!handler_holds) std::this_thread::sleep_for(1ms);
        } else {
            fake::set_device_call_hook(cancel_victim_in_device_call);
        }

        Cancelled run{c.call};
        pthread_t thread;
        ASSERT_EQ(0, pthread_create(&thread, nullptr, run_cancelled, &run));
        if (c.waits_for_lock) {
            for (auto until = std::chrono::steady_clock::now() + fake::kWait;
                 (run.tid == 0 || !sleeping(run.tid)) &&
                 std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(1ms);
            }
            pthread_cancel(thread);
            cancelled = true;
            release_handler = true;
        }
        void *result = nullptr;
        ASSERT_EQ(0, pthread_join(thread, &result));
        victim_known = false;
        fake::set_device_call_hook(nullptr);
        EXPECT_TRUE(cancelled);
        EXPECT_TRUE(run.returned) << "the thread was ended inside the call";
        EXPECT_EQ(PTHREAD_CANCELED, result);

        // Else every later call, the fixture's too, waits for ever.
        ASSERT_TRUE(returns([] { return send_empty_request(); })) << "the lock is still held";
        recorder().set_hook(nullptr);
        for (size_t i = 0; i < fake::device_count(); ++i) {
            if (fake::library_fd_open(i)) tarnel_deinit();
        }
        fake::take_log();
    }
}

#endif  // !defined(__BIONIC__)

}  // namespace
