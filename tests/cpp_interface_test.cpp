// SPDX-License-Identifier: Apache-2.0
// The C++ interface (tarnel.hpp) over the shipped library: the handler's
// lifetime and view, moves of a connection, the mapping of every result, the
// bytes of requests built on the stack and on the heap, calls from inside
// the handler, and fork().
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tarnel.hpp"
#include "test_support.h"
#include "wire.h"

namespace {

using tarnel::connection;
using tarnel::request_header;
using tarnel::response_view;
using namespace testing_support;

// Where a registration refused without a connection leaves nothing.
int32_t handle_sink = 0;

// What a handler saw, kept by the handler's captures.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<fake::Bytes> responses;  // all bytes of each view
    std::vector<const uint8_t *> pointers;
    std::vector<size_t> sizes;
    std::vector<std::error_code> results;  // of calls the handler made

    void add(response_view view) {
        std::lock_guard<std::mutex> guard(mutex);
        responses.emplace_back(view.begin(), view.end());
        pointers.push_back(view.data());
        sizes.push_back(view.size());
        changed.notify_all();
    }
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, fake::kWait, [&] { return responses.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return responses.size();
    }
};

tarnel::result<connection> open_into(const std::shared_ptr<Inbox> &inbox) {
    return connection::open([inbox](response_view view) { inbox->add(view); });
}

std::error_code generic(int error) {
    return std::error_code(error, std::generic_category());
}

class CppInterface : public TarnelTest {};

TEST_F(CppInterface, HandlerWithCapturesSeesTheWholeBufferAndDiesWithTheConnection) {
    auto inbox = std::make_shared<Inbox>();
    std::weak_ptr<Inbox> alive = inbox;
    {
        auto opened = open_into(inbox);
        ASSERT_TRUE(opened) << opened.error().message();
        connection c = std::move(opened.value());
        inbox.reset();  // the handler's copy is the only one now
        ASSERT_FALSE(alive.expired());

        fake::Bytes full = pattern(TARNEL_RESPONSE_BUF_SIZE, 7);
        fake::respond({1, 2, 3});
        fake::respond(full);
        fake::respond({9});
        std::shared_ptr<Inbox> seen = alive.lock();
        ASSERT_TRUE(seen->wait_for(3));
        std::lock_guard<std::mutex> guard(seen->mutex);
        EXPECT_EQ(std::vector<size_t>(3, 532), seen->sizes);
        EXPECT_EQ(seen->pointers[0], seen->pointers[1]) << "the library's own buffer, not a copy";
        EXPECT_EQ(seen->pointers[0], seen->pointers[2]);
        EXPECT_EQ((fake::Bytes{1, 2, 3}),
                  fake::Bytes(seen->responses[0].begin(), seen->responses[0].begin() + 3));
        EXPECT_EQ(full, seen->responses[1]);
        // Bytes behind a short response are left from the one before.
        fake::Bytes third = full;
        third[0] = 9;
        EXPECT_EQ(third, seen->responses[2]);
    }
    EXPECT_TRUE(alive.expired()) << "the handler outlived its connection";
    EXPECT_FALSE(fake::library_fd_open(0)) << "the connection was not ended";
    expect_log({});
}

TEST_F(CppInterface, MovesHandOverTheConnection) {
    auto inbox = std::make_shared<Inbox>();
    std::weak_ptr<Inbox> alive = inbox;
    {
        connection a = std::move(open_into(inbox).value());
        ASSERT_TRUE(a.is_open());
        inbox.reset();

        connection b(std::move(a));  // move construct
        EXPECT_FALSE(a.is_open());
        EXPECT_TRUE(b.is_open());
        connection c;
        c = std::move(b);  // move assign into a closed connection
        EXPECT_FALSE(b.is_open());
        connection &same = c;
        c = std::move(same);  // onto itself: still open
        ASSERT_TRUE(c.is_open());

        // Responses keep arriving while the connection moves back and forth.
        constexpr int kResponses = 200;
        for (int i = 0; i < kResponses; ++i) {
            fake::respond({static_cast<uint8_t>(i)});
            a = std::move(c);
            c = std::move(a);
        }
        ASSERT_TRUE(alive.lock()->wait_for(kResponses));
        EXPECT_EQ(1, c.register_service(tarnel::service_qen, 1, 2).value());

        // Assigning over an open connection ends it.
        c = connection();
        EXPECT_FALSE(c.is_open());
        EXPECT_TRUE(alive.expired());
        EXPECT_FALSE(fake::library_fd_open(0));
    }
    // The moved-from connections ended nothing: no "not initialized" line.
    expect_log({});

    // An open() assigned over an open connection runs first, and is refused.
    auto inbox2 = std::make_shared<Inbox>();
    connection d = std::move(open_into(inbox2).value());
    ASSERT_TRUE(d.is_open());
    auto refused = open_into(inbox2);
    EXPECT_EQ(generic(EINVAL), refused.error());
    d = std::move(refused.value());
    EXPECT_FALSE(d.is_open());
    EXPECT_EQ(1, inbox2.use_count()) << "both handlers are gone";
    expect_log({});
}

TEST_F(CppInterface, OpenFailuresAreMappedAndLeaveNothingOpen) {
    struct Case {
        const char *title;
        std::function<void()> arrange;
        int malloc_failure;
        std::error_code error;
        std::vector<std::string> lines;
    } cases[] = {
            {"device missing",
             [] { fake::fail_open(ENOENT); },
             0,
             generic(ENOENT),
             {"tarnel_init: open() failed: 2"}},
            {"permission denied: -1 from tarnel_init is -EPERM, not a write failure",
             [] { fake::fail_open(EPERM); },
             0,
             generic(EPERM),
             {"tarnel_init: open() failed: 1"}},
            {"thread start fails (EAGAIN)",
             [] { fake::fail_thread_start(EAGAIN); },
             0,
             std::error_code(EAGAIN, tarnel::category()),
             {"tarnel_init: Failed to start response thread 11"}},
            {"thread start fails (EPERM)",
             [] { fake::fail_thread_start(EPERM); },
             0,
             std::error_code(EPERM, tarnel::category()),
             {"tarnel_init: Failed to start response thread 1"}},
            {"response buffer not allocated",
             [] {},
             1,
             generic(ENOMEM),
             {"tarnel_response_loop: malloc failed"}},
            {"a connection opened through tarnel_init",
             [] { ASSERT_EQ(0, tarnel_init(&Recorder::handler)); },
             0,
             generic(EINVAL),
             {"tarnel_init: tarnel has already been initialized"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        if (!inject_failures(c.title, c.malloc_failure)) continue;
        c.arrange();
        auto inbox = std::make_shared<Inbox>();
        auto opened = open_into(inbox);
        EXPECT_FALSE(opened);
        EXPECT_FALSE(opened.value().is_open());
        EXPECT_EQ(c.error, opened.error());
        expect_log(c.lines);
        EXPECT_EQ(1, inbox.use_count()) << "the refused handler was kept";
        for (size_t i = 0; i < fake::device_count(); ++i) {
            if (fake::library_fd_open(i)) tarnel_deinit();  // the C caller's connection
        }
        // The handler slot is free again: a later open succeeds and delivers.
        auto later = open_into(inbox);
        ASSERT_TRUE(later) << later.error().message();
        fake::respond({5});
        EXPECT_TRUE(inbox->wait_for(1));
        EXPECT_EQ(std::error_code(), later->close());
        expect_log({});
    }

    // The thread-start failure keeps its error number and compares as it.
    fake::fail_thread_start(EAGAIN);
    std::error_code e = open_into(std::make_shared<Inbox>()).error();
    expect_log({"tarnel_init: Failed to start response thread 11"});
    EXPECT_TRUE(tarnel::is_thread_start_failure(e));
    EXPECT_EQ(EAGAIN, e.value());
    EXPECT_STREQ("tarnel", e.category().name());
    EXPECT_TRUE(e == std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(e == tarnel::errc::device_write_failed);
    EXPECT_NE(std::string::npos, e.message().find("response thread could not start"));
    EXPECT_FALSE(tarnel::is_thread_start_failure(generic(EAGAIN)));
}

TEST_F(CppInterface, SecondOpenIsRefusedAndTheFirstKeepsItsHandler) {
    auto first = std::make_shared<Inbox>();
    auto second = std::make_shared<Inbox>();
    auto a = open_into(first);
    ASSERT_TRUE(a);
    auto b = open_into(second);
    EXPECT_EQ(generic(EINVAL), b.error());
    EXPECT_EQ(1, second.use_count());
    fake::respond({1});
    ASSERT_TRUE(first->wait_for(1));
    EXPECT_EQ(0u, second->count());
    EXPECT_EQ(1u, fake::device_count());
    expect_log({});
}

TEST_F(CppInterface, CallResultsAreMapped) {
    auto inbox = std::make_shared<Inbox>();
    connection c = std::move(open_into(inbox).value());
    ASSERT_TRUE(c);
    const uint8_t one = 1;
    struct Case {
        const char *title;
        std::function<std::error_code()> call;
        std::optional<int> write_error;
        int malloc_failure;
        std::error_code error;
        std::vector<std::string> lines;
    } cases[] = {
            {"register, unknown service",
             [&] { return c.register_service(2, 1, 2).error(); },
             {},
             0,
             generic(EINVAL),
             {"tarnel_get_name: Invalid service 2", "tarnel_register: Could not get service name"}},
            {"register, write fails",
             [&] { return c.register_service(0, 1, 2).error(); },
             EIO,
             0,
             tarnel::errc::device_write_failed,
             {"tarnel_register: Failed to register service ZAL; error: 5"}},
            {"register, no memory",
             [&] { return c.register_service(1, 1, 2).error(); },
             {},
             1,
             generic(ENOMEM),
             {"tarnel_write_cmd: malloc failed",
              "tarnel_register: Failed to register service QEN; error: 12"}},
            {"send, unknown service",
             [&] {
                 return c.send_request(7, {1, 2, 3, 0x10}, fake::Bytes{1});
             },
             {},
             0,
             generic(EINVAL),
             {"tarnel_get_name: Invalid service 7",
              "tarnel_send_request: Could not get service name"}},
            {"send, write fails",
             [&] {
                 return c.send_request(0, {1, 2, 3, 0x10});
             },
             EIO,
             0,
             tarnel::errc::device_write_failed,
             {"tarnel_send_request: Failed to send command 0x10; error: 5"}},
            {"send, no memory",
             [&] {
                 return c.send_request(0, {1, 2, 3, 0x10});
             },
             {},
             1,
             generic(ENOMEM),
             {"tarnel_send_request: malloc failed"}},
            {"send, payload too large",
             [&] {
                 return c.send_request(1, {1, 2, 3, 0x10},
                                       fake::Bytes(TARNEL_MAX_PAYLOAD_SIZE + 1));
             },
             {},
             0,
             generic(EINVAL),
             {"tarnel_send_request: payload_size 65452 exceeds 65451"}},
            // A size beyond 32 bits must not wrap into a small one (the payload is never read).
            {"send, payload size beyond 32 bits",
             [&] { return c.send_request(0, {}, &one, static_cast<size_t>(UINT32_MAX) + 2); },
             {},
             0,
             generic(EINVAL),
             {"tarnel_send_request: payload_size 4294967295 exceeds 65451"}},
            {"send, null payload of non-zero size",
             [&] { return c.send_request(0, {}, nullptr, 3); },
             {},
             0,
             generic(EINVAL),
             {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.title);
        if (!inject_failures(k.title, k.malloc_failure, k.write_error)) continue;
        std::error_code error = k.call();
        EXPECT_EQ(k.error, error) << error.message();
        expect_failed_call(k.lines);
    }
    // -1 is a failed write, EIO in the process's one generic category, not -EPERM.
    std::error_code write_failed = tarnel::errc::device_write_failed;
    EXPECT_EQ(generic(EIO), write_failed);
    EXPECT_TRUE(write_failed == std::errc::io_error);
    EXPECT_FALSE(write_failed == std::errc::operation_not_permitted);
}

TEST_F(CppInterface, ClosedConnectionsRefuseWithoutCallingTheLibrary) {
    auto inbox = std::make_shared<Inbox>();
    connection open = std::move(open_into(inbox).value());
    ASSERT_TRUE(open);
    connection moved_to = std::move(open);
    connection never;
    for (connection *closed : {&open, &never}) {
        EXPECT_EQ(generic(EINVAL), closed->register_service(0, 1, 2).error());
        EXPECT_EQ(generic(EINVAL), closed->send_request(0, {1, 2, 3, 4}, fake::Bytes{1}));
        EXPECT_EQ(std::error_code(), closed->close());
    }
    // Only the open connection writes.
    EXPECT_EQ(0u, fake::device_writes());
    EXPECT_TRUE(moved_to.register_service(0, 1, 2));
    EXPECT_EQ(1u, fake::device_writes());
    expect_log({});
}

TEST_F(CppInterface, RequestsReachTheDeviceByteForByte) {
    auto inbox = std::make_shared<Inbox>();
    connection c = std::move(open_into(inbox).value());
    ASSERT_TRUE(c);

    const fake::Bytes p2 = {0xab, 0xcd};
    const fake::Bytes p512 = pattern(tarnel::stack_payload_size, 1);
    const fake::Bytes p513 = pattern(tarnel::stack_payload_size + 1, 2);
    const fake::Bytes largest = pattern(TARNEL_MAX_PAYLOAD_SIZE, 3);
    const std::array<uint8_t, 3> array = {7, 8, 9};
    const std::string_view text = "hello";
    // Sends a copy of the payload through the container overload.
    auto sending = [&c](auto payload) {
        return [&c, payload](int32_t s, const request_header &h) {
            return c.send_request(s, h, payload);
        };
    };
    struct Case {
        const char *title;
        int32_t service;
        const char *name;
        request_header header;
        fake::Bytes payload;
        std::function<std::error_code(int32_t, const request_header &)> send;
    } cases[] = {
            {"no payload",
             1,
             "QEN",
             {0xffffffff, 0, 0x80000000, 0},
             {},
             [&](int32_t s, const request_header &h) { return c.send_request(s, h); }},
            {"two bytes, pointer and size",
             0,
             "ZAL",
             {1, 2, 3, 0x10},
             p2,
             [&](int32_t s, const request_header &h) {
                 return c.send_request(s, h, p2.data(), p2.size());
             }},
            {"std::array", 0, "ZAL", {4, 5, 6, 7}, {7, 8, 9}, sending(array)},
            {"std::string_view", 1, "QEN", {1, 1, 1, 1}, {'h', 'e', 'l', 'l', 'o'}, sending(text)},
            {"512 bytes: the largest on the stack", 0, "ZAL", {9, 8, 7, 6}, p512, sending(p512)},
            {"513 bytes: on the heap", 1, "QEN", {5, 5, 5, 5}, p513, sending(p513)},
            {"largest", 0, "ZAL", {1, 2, 3, 4}, largest, sending(largest)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.title);
        EXPECT_EQ(std::error_code(), k.send(k.service, k.header));
        auto message = fake::next_message();
        ASSERT_TRUE(message);
        const request_header &h = k.header;
        EXPECT_EQ(wire::request(k.name, h.word0, h.word1, h.word2, h.command, k.payload), *message);
        EXPECT_TRUE(fake::no_message());
    }

    auto handle = c.register_service(tarnel::service_qen, 7, 255);
    ASSERT_TRUE(handle);
    EXPECT_EQ(1, handle.value());
    EXPECT_EQ(wire::registration("QEN", 7, 255), fake::next_message());
    expect_log({});
}

// Open, register and send are refused inside the handler; close ends the
// connection there.
TEST_F(CppInterface, CallsFromInsideTheHandlerAreRefusedButCloseEndsTheConnection) {
    auto inbox = std::make_shared<Inbox>();
    std::atomic<connection *> self{nullptr};
    auto opened = connection::open([inbox, &self](response_view view) {
        connection *c = self.load();
        std::vector<std::error_code> results = {
                connection::open([](response_view) {}).error(),
                c->register_service(0, 1, 2).error(),
                c->send_request(0, {1, 2, 3, 4}, fake::Bytes{1}),
                c->close(),
                // Closed: refused here without calling the library.
                c->send_request(0, {}),
        };
        {
            std::lock_guard<std::mutex> guard(inbox->mutex);
            inbox->results = results;
        }
        inbox->add(view);
    });
    ASSERT_TRUE(opened);
    self = &opened.value();
    fake::respond({1});
    ASSERT_TRUE(inbox->wait_for(1));
    {
        std::lock_guard<std::mutex> guard(inbox->mutex);
        EXPECT_EQ(
                (std::vector<std::error_code>{
                        generic(EDEADLK), generic(EDEADLK), generic(EDEADLK), {}, generic(EINVAL)}),
                inbox->results);
    }
    EXPECT_FALSE(opened.value().is_open());
    EXPECT_FALSE(fake::library_fd_open(0)) << "close() from the handler left the device open";
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_)) << "response thread left";
    EXPECT_EQ(0u, fake::device_writes());
    EXPECT_EQ(-EINVAL, tarnel_register(0, 1, 2, &handle_sink));
    expect_log({"tarnel_register: tarnel_client not initialized yet"});
}

// Destroyed inside its handler, the connection ends there: the library's
// connection closes and its thread ends. The callable running the handler
// lives until its call has returned, and is then freed and never called
// again, not even for a response already queued; a later open opens a new
// connection.
TEST_F(CppInterface, ConnectionDestroyedInsideItsHandlerEndsAndMayBeOpenedAgain) {
    // The test's own inbox outlives the handler; `capture` lives as long as
    // the handler's captures, which the handler uses after destroying its
    // connection (a use after free fails under AddressSanitizer).
    auto inbox = std::make_shared<Inbox>();
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> captured = capture;
    std::mutex mutex;
    std::optional<connection> holder;
    auto opened =
            connection::open([capture, seen = inbox.get(), &mutex, &holder](response_view view) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    holder.reset();  // destroys the connection running this handler
                }
                ++*capture;  // the captures are still alive
                seen->add(view);
            });
    ASSERT_TRUE(opened);
    {
        std::lock_guard<std::mutex> guard(mutex);
        holder.emplace(std::move(opened.value()));
        // Both queued before the handler, which waits for the guard, runs.
        fake::respond({1});
        fake::respond({2});
    }
    capture.reset();
    ASSERT_TRUE(inbox->wait_for(1));
    // Freed once the call has returned.
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         !captured.expired() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(captured.expired()) << "the handler was not freed";
    EXPECT_FALSE(fake::library_fd_open(0)) << "the library's connection is still open";
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_)) << "response thread left";
    EXPECT_EQ(1u, fake::device_activity(0).data_reads);
    EXPECT_EQ(-EINVAL, tarnel_register(0, 1, 2, &handle_sink));
    expect_log({"tarnel_register: tarnel_client not initialized yet"});

    auto again = open_into(std::make_shared<Inbox>());
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(2u, fake::device_count());
    EXPECT_EQ(std::error_code(), again->send_request(0, {}));
    EXPECT_TRUE(fake::next_message(1));
    expect_log({});
}

// Two opens at once after a connection was destroyed inside its handler: one
// opens its own, the other is refused, and the winner's connection stays open
// (the loser never ends it).
TEST_F(CppInterface, OpensRacingAfterADestroyInsideTheHandlerLeaveOneConnection) {
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        std::mutex mutex;
        std::optional<connection> holder;
        auto capture = std::make_shared<int>(0);
        std::weak_ptr<int> captured = capture;
        auto opened = connection::open([capture, &mutex, &holder](response_view) {
            std::lock_guard<std::mutex> guard(mutex);
            holder.reset();
        });
        ASSERT_TRUE(opened);
        {
            std::lock_guard<std::mutex> guard(mutex);
            holder.emplace(std::move(opened.value()));
        }
        capture.reset();
        size_t before = fake::device_count();
        fake::respond({1}, before - 1);
        for (auto until = std::chrono::steady_clock::now() + fake::kWait;
             !captured.expired() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(captured.expired());

        std::atomic<int> ready{0};
        std::optional<connection> won[2];
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                auto result = connection::open([](response_view) {});
                if (result) won[i].emplace(std::move(result.value()));
            });
        }
        for (std::thread &racer : racers) racer.join();
        ASSERT_EQ(1, (won[0] ? 1 : 0) + (won[1] ? 1 : 0));
        ASSERT_EQ(before + 1, fake::device_count());
        EXPECT_TRUE(fake::library_fd_open(before)) << "the winner's connection was ended";
        EXPECT_FALSE(fake::library_fd_open(before - 1));
        connection &winner = won[0] ? *won[0] : *won[1];
        EXPECT_EQ(std::error_code(), winner.send_request(0, {}));
        EXPECT_TRUE(winner.close() == std::error_code());
    }
    // The losers' refusals, the winners' own lines: only the library's refusals of a second
    // tarnel_init may be logged.
    for (const fake::LogLine &line : fake::take_log()) {
        EXPECT_EQ("tarnel_init: tarnel has already been initialized", line.text);
    }
}

// In the child of a fork: open() opens the child's own connection, and the
// connection inherited from the parent ends nothing there. Returns the exit
// status: which check failed, or 0.
int child_opens_its_own(connection &inherited) {
    fake::take_log();
    size_t own = fake::device_count();
    auto inbox = std::make_shared<Inbox>();
    auto opened = open_into(inbox);
    if (!opened) return 1;
    fake::respond({0xc1}, own);
    if (!inbox->wait_for(1) || inbox->responses[0][0] != 0xc1) return 2;
    if (inherited.close() || inherited.is_open()) return 3;
    if (!fake::library_fd_open(own) || opened->send_request(0, {})) return 4;
    if (!fake::next_message(own)) return 5;
    opened->close();
    if (fake::library_fd_open(own) || !fake::take_log().empty()) return 6;
    return 0;
}

connection *inherited = nullptr;
std::atomic<pid_t> child{0};

TEST_F(CppInterface, ForkedChildOpensItsOwnConnection) {
    auto inbox = std::make_shared<Inbox>();
    auto opened = open_into(inbox);
    ASSERT_TRUE(opened);
    inherited = &opened.value();
    // Not from the process's first thread: qemu-user (the arm64 run) cannot
    // start a thread in a child forked from it.
    pthread_t forker;
    ASSERT_EQ(0, pthread_create(
                         &forker, nullptr,
                         [](void *) -> void * {
                             pid_t pid = fork();
                             if (pid == 0) _exit(child_opens_its_own(*inherited));
                             child = pid;
                             return nullptr;
                         },
                         nullptr));
    pthread_join(forker, nullptr);
    ASSERT_GT(child.load(), 0);
    int status = -1;
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    // The parent's connection is untouched.
    EXPECT_TRUE(opened->is_open());
    fake::respond({0xa1}, 0);
    ASSERT_TRUE(inbox->wait_for(1));
    EXPECT_EQ(std::error_code(), opened->send_request(0, {}));
    EXPECT_TRUE(fake::next_message(0));
    expect_log({});
}

TEST_F(CppInterface, ThrowingFormCarriesTheError) {
    auto inbox = std::make_shared<Inbox>();
    connection c = open_into(inbox).value_or_throw();
    ASSERT_TRUE(c);
    try {
        c.register_service(5, 1, 2).value_or_throw();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error &e) {
        EXPECT_EQ(generic(EINVAL), e.code());
    }
    expect_log(
            {"tarnel_get_name: Invalid service 5", "tarnel_register: Could not get service name"});
    EXPECT_THROW(open_into(inbox).value_or_throw(), std::system_error);
    EXPECT_EQ(0, c.register_service(0, 1, 2).value_or_throw());
    expect_log({});
}

}  // namespace
