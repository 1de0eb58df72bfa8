// SPDX-License-Identifier: Apache-2.0
// What the library does when it is used as it must not be, or in a process
// that does more than call it: a NULL handle, calls from inside the handler,
// programs started from the process, fork(), and the response thread's name.
#include <errno.h>
#include <fcntl.h>
#include <paths.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "test_support.h"

// bionic has posix_spawn from API level 28 (Android 9) on.
#if !defined(__BIONIC__) || (__has_include(<spawn.h>) && __ANDROID_API__ >= 28)
#include <spawn.h>
#define MISUSE_HAS_POSIX_SPAWN 1
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MISUSE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define MISUSE_TSAN 1
#endif
#if defined(MISUSE_TSAN)
// A child made by fork() here opens a connection, and so starts a thread,
// which ThreadSanitizer otherwise refuses in the child of a threaded process.
extern "C" const char *__tsan_default_options() {
    return "die_after_fork=0";
}
#endif

extern char **environ;

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Misuse : public TarnelTest {};

int send_empty_request(int32_t service = TARNEL_SERVICE_ZAL) {
    tarnel_request request{};
    return tarnel_send_request(service, &request);
}

TEST_F(Misuse, NullHandleIsRefusedBeforeAnythingElse) {
    // Without a connection, that refusal stays first.
    EXPECT_EQ(-EINVAL, tarnel_register(TARNEL_SERVICE_ZAL, 1, 0, nullptr));
    expect_log({"tarnel_register: tarnel_client not initialized yet"});

    open_connection();
    for (int32_t service : {TARNEL_SERVICE_ZAL, TARNEL_SERVICE_QEN, 2, -1}) {
        SCOPED_TRACE(service);
        // An armed allocation failure stays unused: nothing is allocated.
        bool injected = fake::fail_library_malloc(1);
        EXPECT_EQ(-EINVAL, tarnel_register(service, 1, 0, nullptr));
        // One line, also for an unknown service: nothing is looked up.
        expect_log({"tarnel_register: handle is NULL"});
        EXPECT_TRUE(fake::no_message());
        if (injected) {
            int32_t handle = 5;
            EXPECT_EQ(-ENOMEM, tarnel_register(TARNEL_SERVICE_QEN, 1, 0, &handle));
            expect_log({"tarnel_write_cmd: malloc failed",
                        "tarnel_register: Failed to register service QEN; error: 12"});
        }
    }
    EXPECT_EQ(0u, fake::device_writes());
    // The connection is unharmed.
    int32_t handle = -1;
    EXPECT_EQ(0, tarnel_register(TARNEL_SERVICE_QEN, 1, 0, &handle));
    EXPECT_EQ(TARNEL_SERVICE_QEN, handle);
    EXPECT_TRUE(fake::next_message());
}

// What each exported call returned when the handler made it.
struct FromHandler {
    std::atomic<int> init{0}, reg{0}, request{0};
    std::atomic<int32_t> handle{0};
    std::atomic<bool> deinit{false};  // the handler ends the connection first
    std::atomic<bool> fd_open{true};  // the device handle, after that deinit
    std::atomic<bool> queued{false};  // the test has sent both responses
    std::atomic<bool> done{false};
};
FromHandler from_handler;

// tarnel_init, tarnel_register and tarnel_send_request are refused inside the
// handler, also after a tarnel_deinit there has ended the connection.
void call_everything_from_handler(const Call &) {
    if (from_handler.done) return;
    while (!from_handler.queued) std::this_thread::sleep_for(1ms);
    if (from_handler.deinit) {
        tarnel_deinit();
        from_handler.fd_open = fake::library_fd_open(0);
    }
    from_handler.init = tarnel_init(&Recorder::handler);
    int32_t handle = 1234;
    from_handler.reg = tarnel_register(TARNEL_SERVICE_ZAL, 1, 2, &handle);
    from_handler.handle = handle;
    from_handler.request = send_empty_request();
    from_handler.done = true;
}

TEST_F(Misuse, CallsFromTheHandlerAreRefusedButDeinitEndsTheConnectionThere) {
    for (bool deinit : {false, true}) {
        SCOPED_TRACE(deinit ? "after tarnel_deinit" : "connection open");
        fake::reset();
        recorder().clear();
        from_handler.deinit = deinit;
        from_handler.queued = false;
        from_handler.done = false;
        recorder().set_hook(call_everything_from_handler);
        open_connection();
        // The second response is queued at the device when the first call
        // runs.
        fake::respond({0x01});
        fake::respond({0x02});
        from_handler.queued = true;
        ASSERT_TRUE(recorder().wait_for(1));
        ASSERT_TRUE(from_handler.done);
        EXPECT_EQ(-EDEADLK, from_handler.init.load());
        EXPECT_EQ(-EDEADLK, from_handler.reg.load());
        EXPECT_EQ(1234, from_handler.handle.load()) << "handle written";
        EXPECT_EQ(-EDEADLK, from_handler.request.load());
        // tarnel_deinit there logs nothing.
        expect_log({"tarnel_init: called from the response handler",
                    "tarnel_register: called from the response handler",
                    "tarnel_send_request: called from the response handler"});
        EXPECT_EQ(0u, fake::device_writes()) << "a call from the handler wrote";
        EXPECT_EQ(1u, fake::device_opens().size());
        EXPECT_EQ(1u, fake::response_thread_starts().size());
        if (!deinit) {
            // The connection serves on, in both directions.
            ASSERT_TRUE(recorder().wait_for(2));
            EXPECT_EQ(0x02, recorder().deliveries()[1].buffer[0]);
            EXPECT_EQ(0, send_empty_request());
            EXPECT_TRUE(fake::next_message());
            tarnel_deinit();
            expect_log({});
            continue;
        }
        // Ended there: the device closed under the handler's lock, the
        // response thread gone once the handler returned, the queued
        // response never handed over.
        EXPECT_FALSE(from_handler.fd_open) << "device still open after the handler's deinit";
        EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_)) << "response thread left";
        EXPECT_EQ(1u, recorder().count());
        EXPECT_EQ(-EINVAL, send_empty_request());
        expect_log({"tarnel_send_request: tarnel_client not initialized yet"});
        // A later tarnel_init opens a new connection.
        recorder().set_hook(nullptr);
        open_connection();
        EXPECT_EQ(2u, fake::device_opens().size());
        fake::respond({0x03});
        ASSERT_TRUE(recorder().wait_for(2));
        EXPECT_EQ(0x03, recorder().deliveries()[1].buffer[0]);
        tarnel_deinit();
        expect_log({});
    }
}

// --- programs started from the process ---------------------------------------

// What /proc/self/fd/N links to: "socket:[inode]" for a handle of the fake.
std::string fd_target(int fd) {
    char target[256];
    ssize_t length =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    if (length < 0) return {};
    return std::string(target, static_cast<size_t>(length));
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout = fake::kWait);

// posix_spawn runs no fork handlers: only close-on-exec keeps the handles
// from the program (a fork()ed child closes them before any exec).
TEST_F(Misuse, ProgramsStartedFromTheProcessInheritNoDeviceHandle) {
#if !defined(MISUSE_HAS_POSIX_SPAWN)
    GTEST_SKIP() << "no posix_spawn below API level 28";
#else
    open_connection();
    std::vector<int> handles = fake::library_handles();
    ASSERT_EQ(2u, handles.size()) << "the handle and the response thread's duplicate";
    std::string device = fd_target(handles[0]);
    ASSERT_EQ(0u, device.rfind("socket:[", 0)) << device;
    ASSERT_EQ(device, fd_target(handles[1]));

    // The program fails when any of its handles is the device.
    const char *script =
            "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" != \"$1\" ] || "
            "{ echo \"inherited $f\" >&2; exit 1; }; done";
    char *argv[] = {const_cast<char *>("sh"),           const_cast<char *>("-c"),
                    const_cast<char *>(script),         const_cast<char *>("sh"),
                    const_cast<char *>(device.c_str()), nullptr};
    pid_t pid;
    // _PATH_BSHELL: /system/bin/sh on Android, /bin/sh elsewhere.
    ASSERT_EQ(0, posix_spawn(&pid, _PATH_BSHELL, nullptr, nullptr, argv, environ));
    EXPECT_EQ(0, wait_for_exit(pid));
    expect_log({});
#endif
}

// --- fork ------------------------------------------------------------------------

// The exit status of `pid`, or -1 (and the child killed) if it has not ended
// within `timeout`: a child that hangs fails the test instead of stalling it.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The checks of a child, which reports by its exit status: it must not use
// the test framework, whose other threads it does not have.
class ChildChecks {
  public:
    void expect(bool ok, const char *what) {
        if (ok) return;
        fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), what);
        failed_ = true;
    }
    int status() const { return failed_ ? 1 : 0; }

    // No handle of the parent's connection is open in this process.
    void expect_closed(const std::vector<int> &handles) {
        for (int fd : handles) expect(fcntl(fd, F_GETFD) == -1 && errno == EBADF, "handle open");
    }
    // Exactly these log lines since the last look.
    void expect_lines(const std::vector<std::string> &texts) {
        std::vector<std::string> lines;
        for (const fake::LogLine &l : fake::take_log()) lines.push_back(l.text);
        expect(lines == texts, "other log lines");
        for (const std::string &l : lines) fprintf(stderr, "child: logged: %s\n", l.c_str());
    }

  private:
    bool failed_ = false;
};

// In the child: no connection, no handle of the parent's, requests refused and
// written nowhere; a connection of its own works. Returns the exit status.
int child_without_connection(const std::vector<int> &parent_handles) {
    ChildChecks c;
    fake::set_device_call_hook(nullptr);
    Recorder::instance().clear();
    c.expect_closed(parent_handles);
    size_t writes = fake::device_writes();
    int32_t handle = 77;
    c.expect(tarnel_register(TARNEL_SERVICE_ZAL, 1, 2, &handle) == -EINVAL, "register");
    c.expect(handle == 77, "handle written");
    c.expect(send_empty_request() == -EINVAL, "request");
    c.expect_lines({"tarnel_register: tarnel_client not initialized yet",
                    "tarnel_send_request: tarnel_client not initialized yet"});
    c.expect(fake::device_writes() == writes, "written");

    size_t own = fake::device_count();
    c.expect(tarnel_init(&Recorder::handler) == 0, "init");
    c.expect(fake::device_count() == own + 1, "no fresh open");
    fake::respond({0xc1}, own);
    c.expect(Recorder::instance().wait_for(1), "no response");
    c.expect(Recorder::instance().count() == 1 &&
                     Recorder::instance().deliveries()[0].buffer[0] == 0xc1,
             "other responses");
    c.expect(send_empty_request() == 0, "own request");
    c.expect(fake::next_message(own).has_value(), "own request not on own device");
    tarnel_deinit();
    c.expect_lines({});
    return c.status();
}

// A thread with no heap state of the test's: a std::thread keeps some, which
// a forked child, lacking the thread, would report as lost.
pthread_t plain_thread(void *(*body)(void *)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0) abort();
    return thread;
}

// What the thread that forks shares with the test.
struct Forking {
    std::vector<int> handles;
    std::atomic<pid_t> tid{0}, child{0};
    // The child ends through exec: forked while another thread was inside a
    // call, it has that call's blocks but not the thread that would free
    // them, which a leak check at its exit would report.
    bool exit_through_exec = false;
};
Forking forking;

[[noreturn]] void end_child(int status) {
    if (forking.exit_through_exec) {
        execl(status == 0 ? "/bin/true" : "/bin/false", "child", static_cast<char *>(nullptr));
    }
    _exit(status);
}

// Starts a thread that forks a child, which checks
// child_without_connection(handles); the thread's id and the child are in
// `forking`. Not from the process's first thread: qemu-user (the arm64 run)
// cannot start a thread in a child forked from it.
pthread_t start_forking(const std::vector<int> &handles, bool exit_through_exec = false) {
    forking.handles = handles;
    forking.exit_through_exec = exit_through_exec;
    forking.tid = 0;
    forking.child = 0;
    return plain_thread([](void *) -> void * {
        forking.tid = gettid();
        pid_t pid = fork();
        if (pid == 0) end_child(child_without_connection(forking.handles));
        forking.child = pid;
        return nullptr;
    });
}

// Forks as start_forking() does and returns the child.
pid_t fork_checking_child(const std::vector<int> &handles) {
    pthread_join(start_forking(handles), nullptr);
    return forking.child;
}

class Fork : public TarnelTest {};

TEST_F(Fork, ChildStartsWithoutConnectionAndMayOpenItsOwn) {
    open_connection();
    std::vector<int> handles = fake::library_handles();
    ASSERT_EQ(2u, handles.size());
    fake::respond({0xa0});
    ASSERT_TRUE(recorder().wait_for(1));
    ASSERT_TRUE(fake::wait_for_read(0));

    pid_t pid = fork_checking_child(handles);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, wait_for_exit(pid));

    // The child wrote nothing to the parent's device, and the parent's
    // connection is as it was.
    EXPECT_TRUE(fake::no_message(0));
    EXPECT_EQ(handles, fake::library_handles());
    fake::respond({0xa1});
    ASSERT_TRUE(recorder().wait_for(2));
    EXPECT_EQ(0xa1, recorder().deliveries()[1].buffer[0]);
    EXPECT_EQ(0, send_empty_request());
    EXPECT_TRUE(fake::next_message(0));
    expect_log({});
}

// Parks one thread inside the library, with its lock held, until released.
std::atomic<pid_t> park_tid{0};
std::atomic<bool> parked{false}, release_parked{false};
void park_here() {
    if (gettid() != park_tid || parked.exchange(true)) return;
    while (!release_parked) std::this_thread::sleep_for(1ms);
}

// Waits until the thread of start_forking() has a child; false if it has none
// within `timeout`.
bool wait_for_child(std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         forking.child == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    return forking.child != 0;
}

// A fork made while another thread holds the library's lock, in an exported
// call or a handler call, goes ahead at once: the child gets the lock free.
TEST_F(Fork, ForkDoesNotWaitForACallOrHandlerOnAnotherThread) {
    struct Case {
        const char *title;
        bool in_handler;
    } cases[] = {{"exported call", false}, {"handler call", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        fake::reset();
        recorder().clear();
        parked = false;
        release_parked = false;
        open_connection();
        std::vector<int> handles = fake::library_handles();

        pthread_t caller{};
        if (c.in_handler) {
            recorder().set_hook([](const Call &) {
                park_tid = gettid();
                park_here();
            });
            fake::respond({0x5a});
        } else {
            fake::set_device_call_hook(park_here);
            caller = plain_thread([](void *) -> void * {
                park_tid = gettid();
                EXPECT_EQ(0, send_empty_request());
                return nullptr;
            });
        }
        while (!parked) std::this_thread::sleep_for(1ms);

        pthread_t forker = start_forking(handles, true);
        // The watchdog: a fork that waits for the holder is let go after a
        // while, so that it fails the test rather than hangs it.
        EXPECT_TRUE(wait_for_child(5s)) << "fork waited while the lock was held";
        release_parked = true;
        pthread_join(forker, nullptr);
        if (!c.in_handler) pthread_join(caller, nullptr);
        fake::set_device_call_hook(nullptr);
        ASSERT_GT(forking.child.load(), 0);
        EXPECT_EQ(0, wait_for_exit(forking.child));

        // The parent goes on as before.
        ASSERT_TRUE(recorder().wait_for(c.in_handler ? 1 : 0));
        if (!c.in_handler) {
            EXPECT_TRUE(fake::next_message(0));
        }
        recorder().set_hook(nullptr);
        fake::respond({0x5b});
        ASSERT_TRUE(recorder().wait_for(c.in_handler ? 2 : 1));
        expect_log({});
        tarnel_deinit();
    }
}

// The application guards its own state across fork with a mutex, through fork
// handlers registered after the library's, and its response handler takes that
// mutex too. A fork while the handler waits for the mutex, which the
// application's prepare handler holds by then, must not wait for the handler.
pthread_mutex_t application_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> application_prepared{false};

TEST_F(Fork, ForkWhileTheHandlerWaitsForTheApplicationsForkLock) {
    open_connection();
    ASSERT_EQ(0, pthread_atfork(
                         [] {
                             pthread_mutex_lock(&application_mutex);
                             application_prepared = true;
                         },
                         [] { pthread_mutex_unlock(&application_mutex); },
                         [] { pthread_mutex_unlock(&application_mutex); }));
    recorder().set_hook([](const Call &call) {
        if (call.buffer[0] != 0xe0) return;
        while (!application_prepared) std::this_thread::sleep_for(1ms);
        pthread_mutex_lock(&application_mutex);
        pthread_mutex_unlock(&application_mutex);
    });
    std::vector<int> handles = fake::library_handles();
    fake::respond({0xe0});
    pthread_t forker = start_forking(handles, true);
    if (!wait_for_child(10s)) {
        // Nothing can release the threads: end the test process.
        fprintf(stderr, "fork deadlocked with the handler\n");
        abort();
    }
    pthread_join(forker, nullptr);
    EXPECT_EQ(0, wait_for_exit(forking.child));
    ASSERT_TRUE(recorder().wait_for(1));
    recorder().set_hook(nullptr);
    fake::respond({0xe1});
    ASSERT_TRUE(recorder().wait_for(2));
    expect_log({});
}

// A fork from inside the handler: in the child the forking thread is still in
// the handler call. Its calls are refused as in the parent (tarnel_deinit
// finds no connection to end); its handles on the parent's device are closed;
// once the handler returns, the thread ends, and with it the child, with
// status 0, leaving alone handles that have taken the closed numbers.
struct InHandlerFork {
    std::vector<int> parent_handles;
    bool child_returns = false;
    std::atomic<pid_t> child{0};
};
InHandlerFork in_handler_fork;
ChildChecks *returning_child = nullptr;

// Runs at the child's exit, after its last thread has ended: system calls
// only, since a sanitizer's state for that thread is gone by then.
void check_numbers_still_open() {
    int status = returning_child->status();
    for (int fd : in_handler_fork.parent_handles) {
        if (syscall(SYS_fcntl, fd, F_GETFD) == -1) status = 2;  // a reused number was closed
    }
    syscall(SYS_exit_group, status);
}

TEST_F(Fork, ForkFromInsideTheHandler) {
    for (bool child_returns : {false, true}) {
        SCOPED_TRACE(child_returns ? "the handler returns in the child" : "the child exits");
#if defined(MISUSE_TSAN)
        if (child_returns) {
            // Its runtime faults (in TraceSwitchPart) when the child's one
            // thread, not the process's first, ends.
            std::cout << "[ SKIPPED CASE ] the handler returns in the child: ThreadSanitizer "
                         "cannot end the last thread of a child forked from another thread\n";
            continue;
        }
#endif
        fake::reset();
        recorder().clear();
        open_connection();
        in_handler_fork.parent_handles = fake::library_handles();
        in_handler_fork.child_returns = child_returns;
        in_handler_fork.child = 0;
        recorder().set_hook([](const Call &call) {
            if (call.buffer[0] != 0xf0) return;
            pid_t pid = fork();
            if (pid != 0) {
                in_handler_fork.child = pid;
                return;
            }
            auto *c = new ChildChecks;
            c->expect_closed(in_handler_fork.parent_handles);
            int32_t handle = 9;
            c->expect(tarnel_init(&Recorder::handler) == -EDEADLK, "init");
            c->expect(tarnel_register(TARNEL_SERVICE_ZAL, 1, 2, &handle) == -EDEADLK, "register");
            c->expect(send_empty_request() == -EDEADLK, "request");
            // The child has no connection for tarnel_deinit to end.
            tarnel_deinit();
            c->expect_lines({"tarnel_init: called from the response handler",
                             "tarnel_register: called from the response handler",
                             "tarnel_send_request: called from the response handler",
                             "tarnel_deinit: tarnel_client not initialized yet"});
            if (!in_handler_fork.child_returns) _exit(c->status());
            // Other handles take the closed numbers; the library must not
            // close them when its thread ends.
            int pipe_ends[2];
            c->expect(pipe(pipe_ends) == 0, "pipe");
            for (int fd : in_handler_fork.parent_handles) dup2(pipe_ends[0], fd);
            returning_child = c;
            atexit(check_numbers_still_open);
        });
        fake::respond({0xf0});
        // No waiting on the recorder until the child has ended: a child that
        // returns from the handler signals the recorder's condition, which
        // must have no waiter of the parent's then.
        for (auto until = std::chrono::steady_clock::now() + fake::kWait;
             in_handler_fork.child == 0 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GT(in_handler_fork.child.load(), 0);
        EXPECT_EQ(0, wait_for_exit(in_handler_fork.child));
        ASSERT_TRUE(recorder().wait_for(1));

        // The parent's connection is untouched.
        EXPECT_EQ(in_handler_fork.parent_handles, fake::library_handles());
        fake::respond({0xf1});
        ASSERT_TRUE(recorder().wait_for(2));
        EXPECT_EQ(0, send_empty_request());
        EXPECT_TRUE(fake::next_message(0));
        expect_log({});
        tarnel_deinit();
    }
}

// A fork before any connection, and after one has ended: the child may open
// its own.
// A handler that lends the response buffer to another thread, which forks
// while the call is under way: the child reads on through the pointer, so the
// child's fork handling must not free that buffer.
struct Loan {
    std::atomic<const uint8_t *> buffer{nullptr};
    std::atomic<pid_t> child{0};
    fake::Bytes response;
};
Loan loan;

TEST_F(Fork, BufferOnLoanAtTheForkStaysInTheChild) {
    loan.response = pattern(TARNEL_RESPONSE_BUF_SIZE, 0x3c);
    // Through exec: the child has the blocks of the handler call under way,
    // but not the thread that would free them.
    forking.exit_through_exec = true;
    recorder().set_hook([](const Call &call) {
        loan.buffer = static_cast<const uint8_t *>(call.pointer);
        // Until the borrower has forked.
        while (loan.child == 0) std::this_thread::sleep_for(1ms);
    });
    open_connection();
    pthread_t borrower = plain_thread([](void *) -> void * {
        while (loan.buffer == nullptr) std::this_thread::sleep_for(1ms);
        pid_t pid = fork();
        if (pid == 0) {
            // The child's allocations would take a block that its fork
            // handling freed.
            void *blocks[8];
            for (void *&block : blocks) {
                block = malloc(TARNEL_RESPONSE_BUF_SIZE);
                if (block != nullptr) memset(block, 0, TARNEL_RESPONSE_BUF_SIZE);
            }
            bool same = memcmp(loan.buffer, loan.response.data(), loan.response.size()) == 0;
            for (void *block : blocks) free(block);
            end_child(same ? 0 : 1);
        }
        loan.child = pid;
        return nullptr;
    });
    fake::respond(loan.response);
    pthread_join(borrower, nullptr);
    ASSERT_GT(loan.child.load(), 0);
    EXPECT_EQ(0, wait_for_exit(loan.child)) << "the lent buffer changed in the child";
    ASSERT_TRUE(recorder().wait_for(1));
    expect_log({});
}

TEST_F(Fork, ChildOfAProcessWithoutConnectionMayOpenOne) {
    for (bool had_connection : {false, true}) {
        SCOPED_TRACE(had_connection ? "after a connection" : "before any connection");
        if (had_connection) {
            // As the driver with wake-on-flush off: the ended connection's
            // thread waits on in its read.
            fake::wake_on_close(false);
            open_connection();
            ASSERT_TRUE(fake::wait_for_read(0));
            tarnel_deinit();
        }
        // The ended connection's thread still waits in a read, on its handle.
        std::vector<int> handles = fake::library_handles();
        ASSERT_EQ(had_connection ? 1u : 0u, handles.size());
        pid_t pid = fork_checking_child(handles);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(0, wait_for_exit(pid));
        expect_log({});
    }
}

// A fork while another thread's tarnel_init has just opened the device, or
// duplicated its handle, and not yet entered that handle in its record: the
// child holds no handle of the parent's device all the same. Around it a busy
// process: connections opened and ended, requests and responses, and the
// application's own fork lock, which its handler takes too. Each open and
// duplication waits a moment for a fork, so that most forks fall in that
// instant; the forks are counted by the application's fork handlers.
struct WindowForks {
    pthread_mutex_t application_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<uint64_t> prepared{0}, forked{0};
    std::atomic<size_t> in_window{0};  // forks made while a handle was being made
    std::atomic<bool> stop{false}, done{false};
    size_t children = 0, holding = 0, failed = 0;
};
WindowForks window_forks;

void wait_for_a_fork() {
    uint64_t seen = window_forks.prepared;
    // Long enough for a fork under valgrind; a fork comes much sooner.
    for (auto until = std::chrono::steady_clock::now() + 200ms;
         window_forks.forked <= seen && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50us);
    }
    // A fork prepared after this call began forked with the handle made.
    if (window_forks.forked > seen) ++window_forks.in_window;
}

TEST_F(Fork, ChildHoldsNoHandleThatAnotherThreadWasMaking) {
    WindowForks &w = window_forks;
    static bool registered = [] {
        return pthread_atfork(
                       [] {
                           pthread_mutex_lock(&window_forks.application_lock);
                           ++window_forks.prepared;
                       },
                       [] {
                           ++window_forks.forked;
                           pthread_mutex_unlock(&window_forks.application_lock);
                       },
                       [] { pthread_mutex_unlock(&window_forks.application_lock); }) == 0;
    }();
    ASSERT_TRUE(registered);
    recorder().set_hook([](const Call &) {
        pthread_mutex_lock(&window_forks.application_lock);
        pthread_mutex_unlock(&window_forks.application_lock);
    });
    fake::set_handle_made_hook(wait_for_a_fork);
    fake::start_responder({});

    pthread_t cycler = plain_thread([](void *) -> void * {
        while (!window_forks.stop) {
            if (tarnel_init(&Recorder::handler) != 0) continue;
            EXPECT_EQ(0, send_empty_request());
            tarnel_deinit();
        }
        return nullptr;
    });
    pthread_t forker = plain_thread([](void *) -> void * {
        WindowForks &w = window_forks;
        constexpr size_t kWindows = 50;
        for (auto until = std::chrono::steady_clock::now() + 4s;
             w.in_window < kWindows && std::chrono::steady_clock::now() < until;) {
            pid_t pid = fork();
            if (pid == 0) {
                // Forked while other threads are inside calls: ends through
                // exec, as the other forking tests' children.
                bool holds = !fake::library_handles().empty();
                execl(holds ? "/bin/false" : "/bin/true", "child", static_cast<char *>(nullptr));
                _exit(2);
            }
            if (pid < 0) break;
            ++w.children;
            int status = wait_for_exit(pid, 5s);
            if (status == 1) ++w.holding;
            if (status != 0 && status != 1) ++w.failed;
        }
        w.done = true;
        return nullptr;
    });
    // The watchdog: a fork that waits for the opener, or a child that hangs,
    // must fail the test rather than stall it.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !w.done && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    if (!w.done) {
        fprintf(stderr, "the forks did not end\n");
        abort();
    }
    pthread_join(forker, nullptr);
    w.stop = true;
    pthread_join(cycler, nullptr);
    fake::set_handle_made_hook(nullptr);
    fake::stop_responder();
    recorder().set_hook(nullptr);

    std::cout << "[ FIGURES  ] children " << w.children << ", forked while a handle was made "
              << w.in_window << ", holding a handle " << w.holding << "\n";
    EXPECT_GT(w.in_window.load(), 0u);
    EXPECT_EQ(0u, w.holding) << "children kept a handle of the parent's device";
    EXPECT_EQ(0u, w.failed);
    // Responses that reach a connection as it ends are dropped, with a line.
    for (const fake::LogLine &line : fake::take_log()) {
        EXPECT_EQ("tarnel_response_loop: callback function is NULL", line.text);
    }
}

// --- the response thread's name ------------------------------------------------

std::string comm(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

TEST_F(Misuse, ResponseThreadIsNamedAndCallersKeepTheirNames) {
    std::string own = comm(gettid());
    for (bool naming_fails : {false, true}) {
        SCOPED_TRACE(naming_fails ? "naming fails" : "naming works");
        fake::reset();
        recorder().clear();
        if (naming_fails) fake::fail_thread_name(ERANGE);
        // The name is there for the first handler call.
        static std::string name_in_handler;
        recorder().set_hook([](const Call &call) { name_in_handler = comm(call.tid); });
        fake::queue_response_at_open({0x01});
        open_connection();
        ASSERT_TRUE(recorder().wait_for(1));
        pid_t thread = recorder().deliveries()[0].tid;
        EXPECT_EQ(naming_fails ? own : "tarnel-response", name_in_handler);
        EXPECT_EQ(name_in_handler, comm(thread));
        auto names = fake::thread_names();
        ASSERT_EQ(1u, names.size());
        EXPECT_EQ("tarnel-response", names[0].first);
        EXPECT_EQ(thread, names[0].second) << "another thread named itself";
        EXPECT_EQ(own, comm(gettid())) << "the caller's thread was renamed";
        // A thread without its name still serves, and nothing is logged.
        fake::respond({0x02});
        ASSERT_TRUE(recorder().wait_for(2));
        expect_log({});
        tarnel_deinit();
        fake::hang_up(0);
        ASSERT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    }
}

}  // namespace
