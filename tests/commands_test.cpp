// SPDX-License-Identifier: Apache-2.0
// Registration and requests: the bytes that reach the device, every refusal
// and failure with its lines, and how calls meet under the lock.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <thread>

#include "test_support.h"
#include "wire.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

using wire::get32;

// A request with its payload behind it, as a caller lays it out.
struct Request {
    explicit Request(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t command,
                     const fake::Bytes &payload)
        : storage(sizeof(tarnel_request) + payload.size()) {
        tarnel_request *r = get();
        r->word0 = w0;
        r->word1 = w1;
        r->word2 = w2;
        r->command = command;
        r->payload_size = static_cast<uint32_t>(payload.size());
        if (!payload.empty()) memcpy(r->payload, payload.data(), payload.size());
    }
    tarnel_request *get() { return reinterpret_cast<tarnel_request *>(storage.data()); }
    fake::Bytes storage;
};

// Only the header: enough for a refused size, which must never be read behind.
tarnel_request header_only(uint32_t payload_size) {
    tarnel_request r{};
    r.command = 0x10;
    r.payload_size = payload_size;
    return r;
}

// Checks a request message. The bytes after the name's NUL carry no meaning,
// but are zero: nothing left on the caller's heap reaches the device.
void expect_request_message(const fake::Bytes &m, const char *name, const fake::Bytes &tail) {
    ASSERT_EQ(68 + tail.size(), m.size());
    EXPECT_EQ(2u, get32(m, 0));
    fake::Bytes field(64, 0);
    memcpy(field.data(), name, strlen(name));
    EXPECT_EQ(field, fake::Bytes(m.begin() + 4, m.begin() + 68)) << "name field";
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), m.begin() + 68)) << "words or payload";
}

class Commands : public TarnelTest {
  protected:
    void SetUp() override {
        TarnelTest::SetUp();
        open_connection();
    }
};

TEST_F(Commands, RegistrationMessagesByteForByte) {
    struct Case {
        int32_t service;
        uint32_t word;
        uint8_t byte;
        const char *name;
    } cases[] = {
            {1, 7, 255, "QEN"},
            {0, 0x12345678, 0, "ZAL"},
            {1, 0xffffffff, 0x80, "QEN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.service);
        int32_t handle = -99;
        EXPECT_EQ(0, tarnel_register(c.service, c.word, c.byte, &handle));
        EXPECT_EQ(c.service, handle);
        auto message = fake::next_message();
        ASSERT_TRUE(message);
        // The padding is zero too: no stack bytes of the caller reach the device.
        EXPECT_EQ(wire::registration(c.name, c.word, c.byte), *message);
        EXPECT_TRUE(fake::no_message());
    }
    // Registering again is another message: the library keeps no record.
    int32_t handle = -99;
    EXPECT_EQ(0, tarnel_register(1, 7, 255, &handle));
    EXPECT_EQ(wire::registration("QEN", 7, 255), fake::next_message());
    expect_log({});
}

TEST_F(Commands, RequestMessagesByteForByte) {
    struct Case {
        const char *title;
        int32_t service;
        const char *name;
        uint32_t words[4];
        fake::Bytes payload;
    } cases[] = {
            {"two bytes", 0, "ZAL", {1, 2, 3, 16}, {0xab, 0xcd}},
            {"no payload", 1, "QEN", {0xffffffff, 0, 0x80000000, 0}, {}},
            {"one byte", 0, "ZAL", {9, 8, 7, 0xdeadbeef}, {0x00}},
            {"4096 bytes", 1, "QEN", {1, 1, 1, 1}, pattern(4096, 3)},
            {"largest", 0, "ZAL", {4, 5, 6, 7}, pattern(TARNEL_MAX_PAYLOAD_SIZE, 1)},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.title);
        Request request(c.words[0], c.words[1], c.words[2], c.words[3], c.payload);
        size_t writes = fake::device_writes();
        EXPECT_EQ(0, tarnel_send_request(c.service, request.get()));
        EXPECT_EQ(writes + 1, fake::device_writes());

        auto message = fake::next_message();
        ASSERT_TRUE(message);
        EXPECT_EQ(88 + c.payload.size(), message->size());
        // From offset 68 on, the message is the caller's request verbatim.
        expect_request_message(*message, c.name, request.storage);
        EXPECT_TRUE(fake::no_message());
    }
    expect_log({});
}

TEST_F(Commands, ExampleRequestIsExactly90Bytes) {
    Request request(1, 2, 3, 16, {0xab, 0xcd});
    ASSERT_EQ(0, tarnel_send_request(0, request.get()));
    auto message = fake::next_message();
    ASSERT_TRUE(message);
    ASSERT_EQ(90u, message->size());
    const uint8_t head[] = {0x02, 0, 0, 0, 'Z', 'A', 'L', 0};
    const uint8_t tail[] = {1, 0,    0, 0, 2, 0, 0, 0, 3, 0,    0,
                            0, 0x10, 0, 0, 0, 2, 0, 0, 0, 0xab, 0xcd};
    EXPECT_EQ(0, memcmp(message->data(), head, sizeof(head)));
    EXPECT_EQ(0, memcmp(message->data() + 68, tail, sizeof(tail)));
}

TEST_F(Commands, RegistrationFailures) {
    struct Case {
        const char *title;
        int32_t service;
        std::optional<int> write_error;
        int malloc_failure;  // nth library allocation to fail, 0 for none
        int result;
        std::vector<std::string> lines;
    } cases[] = {
            {"service 2",
             2,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service 2", "tarnel_register: Could not get service name"}},
            {"service -1",
             -1,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service -1",
              "tarnel_register: Could not get service name"}},
            {"service INT_MIN",
             INT_MIN,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service -2147483648",
              "tarnel_register: Could not get service name"}},
            {"service INT_MAX",
             INT_MAX,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service 2147483647",
              "tarnel_register: Could not get service name"}},
            {"write fails",
             0,
             EIO,
             0,
             -1,
             {"tarnel_register: Failed to register service ZAL; error: 5"}},
            {"write fails, other errno",
             1,
             ENOSPC,
             0,
             -1,
             {"tarnel_register: Failed to register service QEN; error: 28"}},
            {"message not allocated",
             1,
             {},
             1,
             -ENOMEM,
             {"tarnel_write_cmd: malloc failed",
              "tarnel_register: Failed to register service QEN; error: 12"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        if (!inject_failures(c.title, c.malloc_failure, c.write_error)) continue;
        int32_t handle = 1234;
        errno = 0;
        int result = tarnel_register(c.service, 1, 2, &handle);
        int error = errno;
        EXPECT_EQ(c.result, result);
        // A caller tells a full device from a broken one by the write's errno.
        if (c.result == -1) {
            EXPECT_EQ(*c.write_error, error);
        }
        EXPECT_EQ(1234, handle) << "handle written on failure";
        expect_failed_call(c.lines);
    }
}

// The library's service table is the device's: each id registers under the
// name the device knows it by, and the id after the last is refused. The
// services are the tests' own list; interface.wire_sides holds the device's
// header to it.
TEST_F(Commands, EveryServiceOfTheDevice) {
    const auto count = static_cast<int32_t>(std::size(wire::kServices));
    for (const wire::Service &service : wire::kServices) {
        SCOPED_TRACE(service.name);
        int32_t handle = -1;
        EXPECT_EQ(0, tarnel_register(service.id, 1, 2, &handle));
        EXPECT_EQ(service.id, handle);
        EXPECT_EQ(wire::registration(service.name, 1, 2), fake::next_message());
    }
    int32_t handle = -1;
    EXPECT_EQ(-EINVAL, tarnel_register(count, 1, 2, &handle));
    expect_log({"tarnel_get_name: Invalid service " + std::to_string(count),
                "tarnel_register: Could not get service name"});
    EXPECT_TRUE(fake::no_message());
}

TEST_F(Commands, RequestFailures) {
    struct Case {
        const char *title;
        int32_t service;
        uint32_t command;
        std::optional<int> write_error;
        int malloc_failure;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
            {"service 2",
             2,
             1,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service 2",
              "tarnel_send_request: Could not get service name"}},
            {"service -1",
             -1,
             1,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service -1",
              "tarnel_send_request: Could not get service name"}},
            {"service INT_MIN",
             INT_MIN,
             1,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service -2147483648",
              "tarnel_send_request: Could not get service name"}},
            {"service INT_MAX",
             INT_MAX,
             1,
             {},
             0,
             -EINVAL,
             {"tarnel_get_name: Invalid service 2147483647",
              "tarnel_send_request: Could not get service name"}},
            {"write fails, command 255",
             0,
             255,
             EIO,
             0,
             -1,
             {"tarnel_send_request: Failed to send command 0xff; error: 5"}},
            {"write fails, large command",
             1,
             0xdeadbeef,
             EAGAIN,
             0,
             -1,
             {"tarnel_send_request: Failed to send command 0xdeadbeef; error: 11"}},
            {"write fails, device queue full",
             0,
             0x10,
             ENOSPC,
             0,
             -1,
             {"tarnel_send_request: Failed to send command 0x10; error: 28"}},
            {"record not allocated", 0, 1, {}, 1, -ENOMEM, {"tarnel_send_request: malloc failed"}},
            // The id is looked at after the allocation.
            {"record not allocated, bad service",
             7,
             1,
             {},
             1,
             -ENOMEM,
             {"tarnel_send_request: malloc failed"}},
            {"message not allocated",
             1,
             0x10,
             {},
             2,
             -ENOMEM,
             {"tarnel_write_cmd: malloc failed",
              "tarnel_send_request: Failed to send command 0x10; error: 12"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        if (!inject_failures(c.title, c.malloc_failure, c.write_error)) continue;
        Request request(1, 2, 3, c.command, {0x01, 0x02, 0x03});
        errno = 0;
        int result = tarnel_send_request(c.service, request.get());
        int error = errno;
        EXPECT_EQ(c.result, result);
        if (c.result == -1) {
            EXPECT_EQ(*c.write_error, error);
        }
        expect_failed_call(c.lines);
    }
}

TEST_F(Commands, RefusalsComeInOrderAndTouchNothing) {
    tarnel_request too_large = header_only(TARNEL_MAX_PAYLOAD_SIZE + 1);
    tarnel_request largest_possible = header_only(0xffffffff);
    struct Case {
        const char *title;
        int32_t service;
        const tarnel_request *request;
        std::string line;
    } cases[] = {
            {"NULL request", 0, nullptr, "tarnel_send_request: svc_data is NULL"},
            {"NULL request, bad service", 5, nullptr, "tarnel_send_request: svc_data is NULL"},
            {"65452 bytes", 0, &too_large, "tarnel_send_request: payload_size 65452 exceeds 65451"},
            {"0xffffffff bytes", 1, &largest_possible,
             "tarnel_send_request: payload_size 4294967295 exceeds 65451"},
            // The size is refused before the id is looked at.
            {"too large, bad service", -3, &too_large,
             "tarnel_send_request: payload_size 65452 exceeds 65451"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // Any allocation would be refused too: the refusal comes before it.
        bool injected = fake::fail_library_malloc(1);
        EXPECT_EQ(-EINVAL, tarnel_send_request(c.service, c.request));
        expect_log({c.line});
        EXPECT_TRUE(fake::no_message());
        if (injected) {
            // The armed failure is still unused: nothing was allocated.
            Request probe(0, 0, 0, 0, {});
            EXPECT_EQ(-ENOMEM, tarnel_send_request(0, probe.get()));
            expect_log({"tarnel_send_request: malloc failed"});
        }
    }
}

TEST_F(Commands, ClosedConnectionRefusesEverything) {
    tarnel_deinit();
    tarnel_request too_large = header_only(TARNEL_MAX_PAYLOAD_SIZE + 1);
    Request request(1, 2, 3, 4, {5});
    int32_t handle = 77;
    EXPECT_EQ(-EINVAL, tarnel_register(0, 1, 2, &handle));
    EXPECT_EQ(-EINVAL, tarnel_register(9, 1, 2, &handle));
    EXPECT_EQ(-EINVAL, tarnel_send_request(0, request.get()));
    EXPECT_EQ(-EINVAL, tarnel_send_request(0, nullptr));
    EXPECT_EQ(-EINVAL, tarnel_send_request(9, &too_large));
    expect_log({"tarnel_register: tarnel_client not initialized yet",
                "tarnel_register: tarnel_client not initialized yet",
                "tarnel_send_request: tarnel_client not initialized yet",
                "tarnel_send_request: tarnel_client not initialized yet",
                "tarnel_send_request: tarnel_client not initialized yet"});
    EXPECT_EQ(77, handle);
    EXPECT_EQ(0u, fake::device_writes());
}

TEST_F(Commands, ShortWriteIsSuccessAndNeverRepeated) {
    for (ssize_t count : {0, 1, 75}) {
        SCOPED_TRACE(count);
        size_t writes = fake::device_writes();
        fake::short_write(count);
        int32_t handle = -1;
        EXPECT_EQ(0, tarnel_register(1, 7, 255, &handle));
        EXPECT_EQ(1, handle);
        fake::short_write(count);
        Request request(1, 2, 3, 16, {0xab, 0xcd});
        EXPECT_EQ(0, tarnel_send_request(0, request.get()));
        EXPECT_EQ(writes + 2, fake::device_writes()) << "a message was written again";
        EXPECT_EQ(wire::registration("QEN", 7, 255), fake::next_message());
        EXPECT_TRUE(fake::next_message());
        EXPECT_TRUE(fake::no_message());
    }
    expect_log({});
}

TEST_F(Commands, ConcurrentCallersWriteWholeUnmixedMessages) {
    constexpr int kThreads = 8;
    constexpr int kRequests = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([t, &failures] {
            for (int i = 0; i < kRequests; ++i) {
                // Sizes from 0 to the largest, a pattern of each caller's own.
                size_t size = (static_cast<size_t>(i) * 7919 + t * 104729) %
                              (TARNEL_MAX_PAYLOAD_SIZE + 1);
                if (i % 10 == 0) size = TARNEL_MAX_PAYLOAD_SIZE;
                Request request(t, i, ~static_cast<uint32_t>(t), 0x100 + t,
                                pattern(size, static_cast<uint8_t>(t * 16 + i)));
                if (tarnel_send_request(t % 2, request.get()) != 0) ++failures;
                if (i % 25 == 0) {
                    int32_t handle;
                    if (tarnel_register(t % 2, t, static_cast<uint8_t>(i), &handle) != 0) {
                        ++failures;
                    }
                }
            }
        });
    }
    // The device side reads as the callers write, so no write blocks for long.
    std::vector<fake::Bytes> messages;
    const size_t expected = kThreads * (kRequests + kRequests / 25);
    while (messages.size() < expected) {
        auto message = fake::next_message();
        if (!message) break;
        messages.push_back(std::move(*message));
    }
    for (std::thread &caller : callers) caller.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(expected, messages.size());
    EXPECT_EQ(expected, fake::device_writes());

    std::vector<int> next_request(kThreads, 0);
    for (const fake::Bytes &m : messages) {
        if (get32(m, 0) == 1) {
            ASSERT_EQ(76u, m.size());
            continue;
        }
        ASSERT_EQ(2u, get32(m, 0));
        uint32_t t = get32(m, 68), i = get32(m, 72);
        ASSERT_LT(t, static_cast<uint32_t>(kThreads));
        EXPECT_EQ(static_cast<uint32_t>(next_request[t]), i) << "requests of one caller reordered";
        next_request[t] = static_cast<int>(i) + 1;
        EXPECT_EQ(~t, get32(m, 76));
        EXPECT_EQ(0x100 + t, get32(m, 80));
        uint32_t size = get32(m, 84);
        ASSERT_EQ(88u + size, m.size()) << "message cut or merged";
        fake::Bytes expected_payload = pattern(size, static_cast<uint8_t>(t * 16 + i));
        EXPECT_TRUE(std::equal(expected_payload.begin(), expected_payload.end(), m.begin() + 88))
                << "payload of caller " << t << " request " << i << " damaged";
    }
    expect_log({});
}

// Each exported call made while the handler runs waits for it to return.
TEST_F(Commands, ExportedCallsWaitForRunningHandler) {
    static std::atomic<bool> in_handler{false};
    static std::atomic<int64_t> handler_returned{0};
    auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    recorder().set_hook([](const Call &) {
        in_handler = true;
        std::this_thread::sleep_for(150ms);
        handler_returned = std::chrono::steady_clock::now().time_since_epoch().count();
        in_handler = false;
    });
    struct Case {
        const char *title;
        void (*call)();
    } cases[] = {
            {"tarnel_send_request",
             [] {
                 Request request(0, 0, 0, 1, {});
                 EXPECT_EQ(0, tarnel_send_request(0, request.get()));
             }},
            {"tarnel_register",
             [] {
                 int32_t handle;
                 EXPECT_EQ(0, tarnel_register(1, 0, 0, &handle));
             }},
            {"tarnel_init", [] { EXPECT_EQ(-EINVAL, tarnel_init(&Recorder::handler)); }},
            {"tarnel_deinit", [] { tarnel_deinit(); }},
    };
    size_t calls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        handler_returned = 0;
        fake::respond({static_cast<uint8_t>(calls)});
        while (!in_handler) std::this_thread::yield();
        c.call();
        int64_t returned = now();
        ASSERT_TRUE(recorder().wait_for(++calls));
        EXPECT_NE(0, handler_returned.load());
        EXPECT_GE(returned, handler_returned.load()) << "the call ran beside the handler";
    }
    expect_log({"tarnel_init: tarnel has already been initialized"});
    EXPECT_TRUE(fake::next_message());
    EXPECT_TRUE(fake::next_message());
}

}  // namespace
