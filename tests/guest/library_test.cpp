// SPDX-License-Identifier: Apache-2.0
// The shipped library against the kernel driver: /dev/tarnel itself, scripted
// through /dev/tarnel-control, with nothing of the process replaced. What
// the library wrote is read back from the driver's message log, what it
// delivered from the handler, and what it left behind from /proc, the C
// library's heap and the driver's counters.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "control.h"
#include "library_code.h"
#include "node.h"
#include "support.h"
#include "tarnel.h"
#include "traffic.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using control::Snapshot;
using guest::Bytes;
using guest::Clock;
using guest::Recorder;
using guest::send;

std::string str(unsigned file) {
    return std::to_string(file);
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

uint32_t field(const Bytes &bytes, size_t offset) {
    uint32_t value;
    memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// What libtarnel.so itself holds from malloc: the program's own malloc,
// calloc and free count the blocks that the library's code takes and gives
// back. Under a
// sanitizer, whose allocator is its own, nothing is counted.
#if !defined(TEST_SANITIZED) && defined(__GLIBC__)
#define LIBRARY_HEAP_COUNTED 1
std::atomic<long> library_heap{0};
#endif

std::optional<long> library_heap_in_use() {
#if defined(LIBRARY_HEAP_COUNTED)
    if (!test_common::locate_library()) return std::nullopt;
    return library_heap.load();
#else
    return std::nullopt;
#endif
}

class Driver : public guest::DriverTest {
  protected:
    void SetUp() override {
        guest::DriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(control::wait_for([](const Snapshot &s) { return s["files-open"] == 0; }))
                << "a file of an earlier test is still open";
        Recorder::instance().clear();
        log_ = std::make_unique<guest::StderrLog>();
        baseline_ = guest::settled_thread_count();
    }

    void TearDown() override {
        if (!log_) return;  // SetUp skipped or failed before anything began
        if (connected_) tarnel_deinit();
        Recorder::instance().set_sink(nullptr);
        // The library's lines are part of its interface: none is unexpected.
        EXPECT_EQ(std::vector<std::string>{}, log_->take()) << "unexpected log lines";
        control::command("reset");
        // A thread left waiting with wake-on-flush off gets a late response
        // that lets it end.
        for (const control::File &f : control::snapshot().files) {
            control::command("respond " + str(f.id) + " 00");
        }
        EXPECT_TRUE(guest::wait_for_thread_count(baseline_)) << "a response thread is left";
        log_.reset();
    }

    void connect() {
        ASSERT_EQ(0, tarnel_init(&Recorder::handler));
        connected_ = true;
        file_ = control::snapshot().newest();
        ASSERT_NE(0u, file_);
    }

    void disconnect() {
        tarnel_deinit();
        connected_ = false;
    }

    static void must(const std::string &command) {
        ASSERT_EQ(0, control::command(command)) << command;
    }

    // Exactly these library lines, waiting a while for those of the response
    // thread.
    void expect_log(const std::vector<std::string> &expected) {
        std::vector<std::string> lines;
        guest::wait_until(
                [&] {
                    for (std::string &line : log_->take()) lines.push_back(line);
                    return lines.size() >= expected.size();
                },
                5s);
        std::this_thread::sleep_for(20ms);
        for (std::string &line : log_->take()) lines.push_back(line);
        EXPECT_EQ(expected, lines);
    }

    // Sends an empty request with `command` to ZAL and waits for its echo,
    // number `sequence`: the connection's `sequence`th handler call, and its
    // last (`more` says what further calls would mean).
    static void expect_echo(uint32_t command, uint32_t sequence, const char *more) {
        ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, command, {}));
        ASSERT_TRUE(Recorder::instance().wait_for(sequence)) << "the connection stopped working";
        std::this_thread::sleep_for(100ms);
        auto got = Recorder::instance().deliveries();
        ASSERT_EQ(sequence, got.size()) << more;
        EXPECT_EQ(wire::echo(sequence, "ZAL", 0, 0, 0, command, {}),
                  guest::prefix(got.back().buffer, 100));
    }

    // Waits until a reader waits in its read of `file`.
    static bool reader_waiting(unsigned file) {
        return control::wait_for([file](const Snapshot &s) {
            const control::File *f = s.file(file);
            return f != nullptr && (*f)["readers-waiting"] >= 1;
        });
    }

    static bool nothing_held() {
        return control::wait_for([](const Snapshot &s) {
            return s["files-open"] == 0 && s["responses-held"] == 0 && s["bytes-held"] == 0 &&
                   s["timers-pending"] == 0;
        });
    }

    std::unique_ptr<guest::StderrLog> log_;
    size_t baseline_ = 0;
    bool connected_ = false;
    unsigned file_ = 0;
};

// --- what the library writes --------------------------------------------------------

TEST_F(Driver, MessagesReachTheDriverAsTheLibraryFramedThem) {
    connect();
    int32_t zal = -1, qen = -1;
    ASSERT_EQ(0, tarnel_register(TARNEL_SERVICE_ZAL, 7, 0xff, &zal));
    ASSERT_EQ(0, tarnel_register(TARNEL_SERVICE_QEN, 0xffffffff, 0, &qen));
    EXPECT_EQ(TARNEL_SERVICE_ZAL, zal);
    EXPECT_EQ(TARNEL_SERVICE_QEN, qen);
    const Bytes hello = {'H', 'e', 'l', 'l', 'o', ',', ' ', 't', 'a', 'r', 'n', 'e', 'l'};
    const Bytes largest = wire::pattern(TARNEL_MAX_PAYLOAD_SIZE, 9);
    ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 0x10, hello, 1, 2, 3));
    ASSERT_EQ(0, send(TARNEL_SERVICE_QEN, 0, {}));
    ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 0xffffffff, largest, 0xa, 0xb, 0xc));
    // One byte more is refused before anything reaches the device.
    EXPECT_EQ(-EINVAL, send(TARNEL_SERVICE_ZAL, 1, Bytes(TARNEL_MAX_PAYLOAD_SIZE + 1, 0)));
    expect_log({"tarnel_send_request: payload_size 65452 exceeds 65451"});

    const Bytes expected[] = {
            wire::registration("ZAL", 7, 0xff),
            wire::registration("QEN", 0xffffffff, 0),
            wire::request("ZAL", 1, 2, 3, 0x10, hello),
            wire::request("QEN", 0, 0, 0, 0, {}),
            wire::request("ZAL", 0xa, 0xb, 0xc, 0xffffffff, largest),
    };
    auto messages = control::dump(file_);
    ASSERT_TRUE(messages);
    ASSERT_EQ(5u, messages->size());
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        EXPECT_EQ(i + 1, (*messages)[i].sequence);
        EXPECT_EQ(expected[i].size(), (*messages)[i].bytes.size());
        EXPECT_TRUE(expected[i] == (*messages)[i].bytes)
                << "expected " << wire::hex(guest::prefix(expected[i], 160)) << "...\n     got "
                << wire::hex(guest::prefix((*messages)[i].bytes, 160)) << "...";
    }
    const control::File *file = control::snapshot().file(file_);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(5, (*file)["messages"]);
    EXPECT_EQ(0, (*file)["refused"]);

    // The requests' echoes, and nothing for the registrations.
    ASSERT_TRUE(Recorder::instance().wait_for(3));
    std::this_thread::sleep_for(200ms);
    auto got = Recorder::instance().deliveries();
    ASSERT_EQ(3u, got.size());
    const Bytes echoes[] = {
            wire::echo(3, "ZAL", 1, 2, 3, 0x10, hello),
            wire::echo(4, "QEN", 0, 0, 0, 0, {}),
            wire::echo(5, "ZAL", 0xa, 0xb, 0xc, 0xffffffff, largest),
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(echoes[i], guest::prefix(got[i].buffer, echoes[i].size())) << i;
    }
}

// The driver takes every service of the device by its name: each one's
// registration and request reach it unrefused, and the request's echo comes
// back under that name. The services are the tests' own list, which
// interface.wire_sides holds driver/tarnel_wire.h to.
TEST_F(Driver, EveryServiceOfTheDeviceIsTheDriversToo) {
    connect();
    std::vector<Bytes> expected, echoes;
    uint32_t sequence = 0;
    for (const wire::Service &service : wire::kServices) {
        SCOPED_TRACE(service.name);
        int32_t handle = -1;
        ASSERT_EQ(0, tarnel_register(service.id, 3, 4, &handle));
        EXPECT_EQ(service.id, handle);
        ASSERT_EQ(0, send(service.id, 0x40, {0x5a}, 5, 6, 7));
        expected.push_back(wire::registration(service.name, 3, 4));
        expected.push_back(wire::request(service.name, 5, 6, 7, 0x40, {0x5a}));
        sequence += 2;
        echoes.push_back(wire::echo(sequence, service.name, 5, 6, 7, 0x40, {0x5a}));
    }
    const control::File *file = control::snapshot().file(file_);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(0, (*file)["refused"]) << "the driver refused a service the device has";
    auto messages = control::dump(file_);
    ASSERT_TRUE(messages);
    ASSERT_EQ(expected.size(), messages->size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(expected[i] == (*messages)[i].bytes) << "message " << i + 1;
    }
    ASSERT_TRUE(Recorder::instance().wait_for(echoes.size()));
    std::this_thread::sleep_for(100ms);
    auto got = Recorder::instance().deliveries();
    ASSERT_EQ(echoes.size(), got.size());
    for (size_t i = 0; i < echoes.size(); ++i) {
        EXPECT_EQ(echoes[i], guest::prefix(got[i].buffer, echoes[i].size())) << i;
    }
}

// Callers on several threads at once: each message reaches the driver whole,
// with no bytes of another, as the echoes' fields and the log show.
TEST_F(Driver, ConcurrentCallersSendWholeMessages) {
    constexpr uint32_t kThreads = 8, kEach = 100;
    auto size_of = [](uint32_t t, uint32_t i) { return (t * 131 + i * 37) % 700; };
    auto payload_of = [&](uint32_t t, uint32_t i) {
        return wire::pattern(size_of(t, i), static_cast<uint8_t>(t * 16 + i));
    };
    auto name_of = [](uint32_t t) { return t % 2 == 0 ? "ZAL" : "QEN"; };
    connect();

    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (uint32_t i = 0; i < kEach; ++i) {
                if (send(static_cast<int32_t>(t % 2), 0x100 + t, payload_of(t, i), t, i,
                         0xc0de0000 | size_of(t, i)) != 0) {
                    ++failures;
                }
            }
        });
    }
    go = true;
    for (std::thread &c : callers) c.join();
    EXPECT_EQ(0, failures.load());

    ASSERT_TRUE(Recorder::instance().wait_for(kThreads * kEach, 60s));
    auto got = Recorder::instance().deliveries();
    std::map<uint32_t, uint32_t> next;  // per thread: the next index it may show
    uint32_t sequence = 0;
    for (const guest::Delivery &d : got) {
        const Bytes &b = d.buffer;
        uint32_t t = field(b, 80), i = field(b, 84);
        SCOPED_TRACE("thread " + std::to_string(t) + ", request " + std::to_string(i));
        ASSERT_LT(t, kThreads);
        ASSERT_LT(i, kEach);
        EXPECT_EQ(++sequence, field(b, 12)) << "sequence";
        EXPECT_GE(i, next[t]) << "a caller's requests out of order, or one twice";
        next[t] = i + 1;
        const Bytes payload = payload_of(t, i);
        const Bytes echo = wire::echo(field(b, 12), name_of(t), t, i, 0xc0de0000 | size_of(t, i),
                                      0x100 + t, payload);
        EXPECT_EQ(echo, guest::prefix(b, echo.size()));
    }
    EXPECT_EQ(kThreads * kEach, got.size());

    // The newest messages, each whole as its caller made it.
    auto messages = control::dump(file_);
    ASSERT_TRUE(messages);
    EXPECT_FALSE(messages->empty());
    for (const control::Message &m : *messages) {
        ASSERT_GE(m.bytes.size(), 88u);
        uint32_t t = field(m.bytes, 68), i = field(m.bytes, 72);
        ASSERT_LT(t, kThreads);
        ASSERT_LT(i, kEach);
        EXPECT_EQ(wire::request(name_of(t), t, i, 0xc0de0000 | size_of(t, i), 0x100 + t,
                                payload_of(t, i)),
                  m.bytes)
                << "message " << m.sequence;
    }
}

// --- what the library delivers ----------------------------------------------------

TEST_F(Driver, QueuedResponsesArriveInOrderAtTheBufferStart) {
    connect();
    must("echo " + str(file_) + " off");
    // The first response is held in the handler while the others queue up.
    std::mutex mutex;
    std::vector<guest::Delivery> got;
    std::atomic<bool> release{false};
    Recorder::instance().set_sink([&](const uint8_t *bytes) {
        bool first;
        {
            std::lock_guard<std::mutex> guard(mutex);
            got.push_back({Bytes(bytes, bytes + TARNEL_RESPONSE_BUF_SIZE), bytes, 0, Clock::now()});
            first = got.size() == 1;
        }
        while (first && !release) std::this_thread::sleep_for(1ms);
    });
    auto count = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size();
    };

    // A response longer than the buffer is cut to it; a short one after a
    // long one leaves the long one's bytes behind it.
    const size_t sizes[] = {1, 2, 100, 532, 600, 4096, 3};
    std::vector<Bytes> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(wire::pattern(sizes[i], static_cast<uint8_t>(0x11 * (i + 1))));
    }
    must("respond " + str(file_) + " " + wire::hex(sent[0]));
    ASSERT_TRUE(guest::wait_until([&] { return count() == 1; }));
    for (size_t i = 1; i < sent.size(); ++i)
        must("respond " + str(file_) + " " + wire::hex(sent[i]));
    Snapshot held = control::snapshot();
    ASSERT_NE(nullptr, held.file(file_));
    EXPECT_EQ(static_cast<long>(sent.size() - 1), (*held.file(file_))["queued"]);
    release = true;
    ASSERT_TRUE(guest::wait_until([&] { return count() == sent.size(); }));
    std::this_thread::sleep_for(200ms);
    Recorder::instance().set_sink(nullptr);

    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("response " + std::to_string(i));
        size_t shown = std::min<size_t>(sent[i].size(), TARNEL_RESPONSE_BUF_SIZE);
        EXPECT_EQ(guest::prefix(sent[i], shown), guest::prefix(got[i].buffer, shown));
        EXPECT_EQ(got[0].pointer, got[i].pointer) << "one buffer for the whole connection";
    }
    const Bytes &last = got.back().buffer, &before = got[got.size() - 2].buffer;
    EXPECT_TRUE(std::equal(last.begin() + 3, last.end(), before.begin() + 3))
            << "the buffer is not cleared between reads";
}

// --- the end of a connection ---------------------------------------------------------

// With wake-on-flush on (the default), the close in tarnel_deinit wakes the
// response thread's read and the thread ends; the times it takes are shown.
TEST_F(Driver, DeinitWakesThePendingReadAndTheThreadEnds) {
    constexpr int kRounds = 20;
    std::vector<double> ended_ms;
    for (int round = 0; round < kRounds; ++round) {
        connect();
        ASSERT_TRUE(reader_waiting(file_));
        ASSERT_EQ(baseline_ + 1, guest::threads().size());
        auto start = Clock::now();
        disconnect();
        ASSERT_TRUE(guest::wait_for_thread_count(baseline_, 5s))
                << "the response thread still waits, round " << round;
        ended_ms.push_back(milliseconds(Clock::now() - start));
        // The thread's own handle was the file's last: the driver has let it go.
        ASSERT_TRUE(control::wait_for([](const Snapshot &s) { return s["files-open"] == 0; }));
    }
    std::sort(ended_ms.begin(), ended_ms.end());
    printf("response thread gone after tarnel_deinit: min %.2f ms, median %.2f ms, max %.2f ms "
           "(%d rounds)\n",
           ended_ms.front(), ended_ms[ended_ms.size() / 2], ended_ms.back(), kRounds);
    RecordProperty("thread_end_median_ms", std::to_string(ended_ms[ended_ms.size() / 2]));
    RecordProperty("thread_end_max_ms", std::to_string(ended_ms.back()));
    EXPECT_TRUE(nothing_held());
}

// tarnel_deinit from inside the handler ends the connection there: the driver
// sees the file let go once the handler has returned (the thread's own handle
// closes as it ends), the response queued behind the first reaches no
// handler, nothing is logged, and a new connection works.
std::atomic<bool> second_queued{false};
TEST_F(Driver, DeinitInsideTheHandlerEndsTheConnectionThere) {
    second_queued = false;
    Recorder::instance().set_hook([](const test_common::Delivery &) {
        while (!second_queued) std::this_thread::sleep_for(1ms);
        tarnel_deinit();
    });
    connect();
    must("respond " + str(file_) + " 01");
    must("respond " + str(file_) + " 02");
    second_queued = true;
    ASSERT_TRUE(Recorder::instance().wait_for(1));
    connected_ = false;
    ASSERT_TRUE(guest::wait_for_thread_count(baseline_)) << "the response thread is left";
    EXPECT_TRUE(nothing_held());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1u, Recorder::instance().count());
    expect_log({});

    Recorder::instance().set_hook(nullptr);
    Recorder::instance().clear();
    connect();
    expect_echo(0x21, 1, "the old connection's response reached the new handler");
}

// With wake-on-flush off, the thread stays in its read after tarnel_deinit;
// a late response ends it and is dropped with the documented line.
TEST_F(Driver, WithoutWakeOnFlushALateResponseEndsTheThread) {
    must("wake-on-flush off");
    connect();
    const unsigned old_file = file_;
    ASSERT_TRUE(reader_waiting(old_file));
    disconnect();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(baseline_ + 1, guest::threads().size()) << "the thread ended without a response";
    Snapshot s = control::snapshot();
    ASSERT_NE(nullptr, s.file(old_file)) << "the thread's handle keeps the file open";
    EXPECT_EQ(1, (*s.file(old_file))["readers-waiting"]);
    EXPECT_GE((*s.file(old_file))["flushes"], 1);

    must("respond " + str(old_file) + " 0102");
    ASSERT_TRUE(guest::wait_for_thread_count(baseline_));
    expect_log({"tarnel_response_loop: callback function is NULL"});
    EXPECT_EQ(0u, Recorder::instance().count());
    EXPECT_TRUE(nothing_held());
}

// A later connection that the kernel gives the same handle number is read by
// its own thread alone; the old thread, still waiting on its own duplicate,
// drops what reaches it.
TEST_F(Driver, AReusedHandleNumberIsServedByItsOwnThreadOnly) {
    must("wake-on-flush off");
    connect();
    const unsigned old_file = file_;
    std::set<int> old_fds = guest::device_fds();
    ASSERT_EQ(2u, old_fds.size()) << "the library's handle and the thread's duplicate";
    ASSERT_TRUE(reader_waiting(old_file));
    const std::set<pid_t> old_threads = guest::threads();
    disconnect();

    connect();
    ASSERT_NE(old_file, file_);
    std::set<int> fds = guest::device_fds();
    ASSERT_EQ(3u, fds.size());
    EXPECT_EQ(*old_fds.begin(), *fds.begin()) << "the new connection did not get the old number";
    ASSERT_TRUE(reader_waiting(file_));

    must("respond " + str(file_) + " b1");
    ASSERT_TRUE(Recorder::instance().wait_for(1));
    must("respond " + str(old_file) + " a1");
    expect_log({"tarnel_response_loop: callback function is NULL"});
    ASSERT_TRUE(guest::wait_for_thread_count(baseline_ + 1)) << "the old thread did not end";
    ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 0x20, {0x42}));
    ASSERT_TRUE(Recorder::instance().wait_for(2));
    std::this_thread::sleep_for(200ms);

    auto got = Recorder::instance().deliveries();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0xb1, got[0].buffer[0]);
    EXPECT_EQ(wire::echo(1, "ZAL", 0, 0, 0, 0x20, {0x42}), guest::prefix(got[1].buffer, 101));
    for (const guest::Delivery &d : got) {
        EXPECT_EQ(0u, old_threads.count(d.tid)) << "the old connection's thread called the handler";
    }
    must("wake-on-flush on");
}

// A thousand connections opened and closed while other threads keep sending:
// every connection sees its own echoes in order, and at the end threads,
// handles and heap are where they were, and the driver holds nothing.
TEST_F(Driver, ConnectionCyclesUnderTrafficLeaveNothingBehind) {
    constexpr int kWarmUp = 50, kCycles = 1000;
    // One allocator arena: arenas made on demand by new threads would count
    // as heap in use.
    mallopt(M_ARENA_MAX, 1);
    // The whole process's heap in use moves by some KiB for reasons of the
    // C library's own: what the threads' caches hold (the traffic threads'
    // until they end), the thread stacks it keeps for reuse, each with its
    // TLS vector. None of that grows with the cycles (the log's reader takes
    // its buffer whole at the start), while a leak of a block a cycle,
    // anywhere in the process, is at least the smallest chunk (32 bytes) a
    // cycle: half that a cycle is the bound.
    constexpr size_t kSmallestChunk = 4 * sizeof(size_t);
    constexpr size_t kHeapBound = kCycles * kSmallestChunk / 2;
    // Echoes of requests with 4 bytes of payload.
    auto order = std::make_shared<test_common::EchoOrder>(104);
    Recorder::instance().set_sink([order](const uint8_t *response) { order->take(response); });
    test_common::Traffic traffic(
            3,
            [](uint32_t id) {
                return send(static_cast<int32_t>(id % 2), id, {1, 2, 3, 4});
            },
            100us);
    auto cycle = [&] {
        order->new_connection();
        uint64_t before = order->delivered();
        connect();
        guest::wait_until([&] { return order->delivered() > before; }, 5s);
        disconnect();
    };
    // Lines the library logs between connections and after their end.
    auto expected_lines = [&] {
        for (const std::string &line : log_->take()) {
            EXPECT_TRUE(line == "tarnel_send_request: tarnel_client not initialized yet" ||
                        line == "tarnel_response_loop: callback function is NULL")
                    << line;
        }
    };
    for (int i = 0; i < kWarmUp && !HasFatalFailure(); ++i) cycle();
    const size_t threads = baseline_ + traffic.threads();
    ASSERT_TRUE(guest::wait_for_thread_count(threads));
    const std::set<int> fds = guest::open_fds();
    // The lines are taken (and freed) before the heap is measured.
    expected_lines();
    const size_t heap = guest::heap_in_use();
    const std::optional<long> library_heap = library_heap_in_use();
    const uint64_t delivered_before = order->delivered();

    auto start = Clock::now();
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle();
    const double seconds = milliseconds(Clock::now() - start) / 1000;

    EXPECT_TRUE(guest::wait_for_thread_count(threads)) << "response threads are left";
    EXPECT_EQ(fds, guest::open_fds());
    traffic.stop();
    Recorder::instance().set_sink(nullptr);
    expected_lines();
    const size_t heap_now = guest::heap_in_use();
    // Exact: what the library took, it gave back.
    if (library_heap) {
        EXPECT_EQ(*library_heap, *library_heap_in_use()) << "bytes of the library";
    }
    EXPECT_LE(heap_now, heap + kHeapBound) << "heap grew by " << heap_now - heap;
    printf("%d connection cycles in %.1f s, %llu requests sent, %llu echoes delivered, heap "
           "%+ld bytes\n",
           kCycles, seconds, static_cast<unsigned long long>(traffic.sent.load()),
           static_cast<unsigned long long>(order->delivered() - delivered_before),
           static_cast<long>(heap_now) - static_cast<long>(heap));

    EXPECT_EQ(0u, traffic.failed.load());
    EXPECT_EQ(0u, order->out_of_order());
    EXPECT_EQ(0u, order->not_echo());
    EXPECT_GE(order->delivered() - delivered_before, uint64_t{kCycles});
    EXPECT_TRUE(nothing_held()) << "the driver still holds files, responses or timers";
    EXPECT_TRUE(control::snapshot().files.empty()) << "no reader may be left waiting";
}

// A delayed response is never read before its delay has passed on the
// monotonic clock, counted from before the command that asks for it. Short
// delays show a timer that counts whole clock ticks from a tick already
// partly gone: it fires up to a tick early.
TEST_F(Driver, DelayedResponsesNeverComeEarly) {
    int fd = ::open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const unsigned file = control::snapshot().newest();
    for (int delay_ms : {1, 2, 3, 4, 5, 7, 9, 10, 13, 20, 30}) {
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE("delay=" + std::to_string(delay_ms));
            auto asked = Clock::now();
            must("respond " + str(file) + " ab delay=" + std::to_string(delay_ms));
            ASSERT_EQ(Bytes{0xab}, test_common::read_response(fd));
            EXPECT_GE(milliseconds(Clock::now() - asked), delay_ms) << "the response came early";
        }
    }
    close(fd);
}

// --- failures the device causes -----------------------------------------------------

TEST_F(Driver, FailedWritesReturnMinusOneAndLogTheErrno) {
    connect();
    struct Case {
        int error;
        bool registration;
        std::string line;
    } cases[] = {
            {EIO, false, "tarnel_send_request: Failed to send command 0x10; error: 5"},
            {EAGAIN, false, "tarnel_send_request: Failed to send command 0x10; error: 11"},
            {ENOSPC, false, "tarnel_send_request: Failed to send command 0x10; error: 28"},
            {EIO, true, "tarnel_register: Failed to register service ZAL; error: 5"},
            {EAGAIN, true, "tarnel_register: Failed to register service ZAL; error: 11"},
            {EPERM, true, "tarnel_register: Failed to register service ZAL; error: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        must("fail-write " + str(file_) + " " + std::to_string(c.error));
        if (c.registration) {
            int32_t handle = 77;
            EXPECT_EQ(-1, tarnel_register(TARNEL_SERVICE_ZAL, 1, 2, &handle));
            EXPECT_EQ(77, handle);
        } else {
            EXPECT_EQ(-1, send(TARNEL_SERVICE_ZAL, 0x10, {1, 2}));
        }
        expect_log({c.line});
    }
    // A count of failures, then the device takes writes again.
    must("fail-write " + str(file_) + " 5 2");
    EXPECT_EQ(-1, send(TARNEL_SERVICE_QEN, 0x30, {}));
    EXPECT_EQ(-1, send(TARNEL_SERVICE_QEN, 0x31, {}));
    EXPECT_EQ(0, send(TARNEL_SERVICE_QEN, 0x32, {}));
    expect_log({"tarnel_send_request: Failed to send command 0x30; error: 5",
                "tarnel_send_request: Failed to send command 0x31; error: 5"});
    // No failed write took a sequence number.
    ASSERT_TRUE(Recorder::instance().wait_for(1));
    EXPECT_EQ(wire::echo(1, "QEN", 0, 0, 0, 0x32, {}),
              guest::prefix(Recorder::instance().deliveries()[0].buffer, 100));
    const control::File *file = control::snapshot().file(file_);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(8, (*file)["failed"]);
    EXPECT_EQ(1, (*file)["messages"]);
}

// A read that returns 0 or fails calls no handler and logs nothing; the
// thread reads again and the connection goes on working. The forced returns
// come before any queued response, so the echo that follows is read only
// after all of them.
TEST_F(Driver, ReadsOfNothingOrAnErrorAreReadAgain) {
    connect();
    struct Case {
        const char *what;
        int count;
    } cases[] = {{"0", 1}, {"0", 3}, {"5", 2}, {"4", 1}, {"11", 3}};
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("read-return ") + c.what + " " + std::to_string(c.count));
        ASSERT_TRUE(reader_waiting(file_));
        must("read-return " + str(file_) + " " + c.what + " " + std::to_string(c.count));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(baseline_ + 1, guest::threads().size()) << "the thread ended";
        ASSERT_NO_FATAL_FAILURE(expect_echo(0x40, ++sequence, "a handler call without a response"));
        const control::File *file = control::snapshot().file(file_);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(static_cast<long>(sequence), (*file)["reads"]) << "responses read";
    }
}

// After the device hangs up, writes fail with EIO and reads return 0 at once;
// tarnel_deinit still ends the connection and its thread.
TEST_F(Driver, AfterAHangUpWritesFailAndDeinitStillEnds) {
    connect();
    ASSERT_TRUE(reader_waiting(file_));
    must("hangup " + str(file_));
    EXPECT_EQ(-1, send(TARNEL_SERVICE_ZAL, 0x10, {1}));
    int32_t handle = 55;
    EXPECT_EQ(-1, tarnel_register(TARNEL_SERVICE_QEN, 0, 0, &handle));
    EXPECT_EQ(55, handle);
    expect_log({"tarnel_send_request: Failed to send command 0x10; error: 5",
                "tarnel_register: Failed to register service QEN; error: 5"});
    const control::File *file = control::snapshot().file(file_);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(1, (*file)["hungup"]);
    EXPECT_EQ(baseline_ + 1, guest::threads().size());
    EXPECT_EQ(0u, Recorder::instance().count());

    auto start = Clock::now();
    disconnect();
    ASSERT_TRUE(guest::wait_for_thread_count(baseline_, 5s)) << "the response thread is left";
    printf("after a hang-up, the response thread was gone %.2f ms after tarnel_deinit\n",
           milliseconds(Clock::now() - start));
    EXPECT_TRUE(nothing_held());
}

// --- fork ----------------------------------------------------------------------------

// Echoes that reached the child's own handler.
std::atomic<int> child_echoes{0};
void child_handler(void *response) {
    if (memcmp(response, "ECHO", 4) == 0) child_echoes.fetch_add(1);
}

// The child of a fork has no connection: it holds no handle on the device, its
// calls are refused, and it may open one of its own. Each close of the copies
// it had is a flush of the parent's file, which wakes the parent's reader with
// a read of 0; the parent's connection goes on all the same.
TEST_F(Driver, AForkedChildLeavesTheParentsConnectionWorking) {
    connect();
    const std::set<int> parent_handles = guest::device_fds();
    uint32_t sequence = 0;
    for (bool child_opens : {false, true}) {
        SCOPED_TRACE(child_opens ? "the child opens its own connection" : "the child only exits");
        ASSERT_TRUE(reader_waiting(file_));
        const long flushes = (*control::snapshot().file(file_))["flushes"];
        pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            // Nothing of the parent's test machinery here: its locks may have
            // been held by another thread at the fork.
            int status = 0;
            if (!guest::device_fds().empty()) status |= 1;
            if (send(TARNEL_SERVICE_ZAL, 0x50, {}) != -EINVAL) status |= 2;
            if (child_opens) {
                if (tarnel_init(&child_handler) != 0) _exit(status | 4);
                if (send(TARNEL_SERVICE_ZAL, 0x51, {}) != 0) status |= 8;
                for (int i = 0; i < 500 && child_echoes.load() == 0; ++i) usleep(10000);
                if (child_echoes.load() != 1) status |= 16;
                tarnel_deinit();
            }
            _exit(status);
        }
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status))
                << "1: a handle inherited, 2: a request taken, "
                   "4: no connection of its own, 8/16: no echo of its own";
        expect_log({"tarnel_send_request: tarnel_client not initialized yet"});
        EXPECT_LT(flushes, (*control::snapshot().file(file_))["flushes"]) << "no close reached it";

        // The parent's connection: the same handles and thread, and it works.
        EXPECT_EQ(parent_handles, guest::device_fds());
        EXPECT_EQ(baseline_ + 1, guest::threads().size());
        ASSERT_NO_FATAL_FAILURE(
                expect_echo(0x52, ++sequence, "the child's response reached the parent"));
    }
    disconnect();
    EXPECT_TRUE(guest::wait_for_thread_count(baseline_)) << "the response thread is left";
    EXPECT_TRUE(nothing_held());
}

// Forks while another thread opens and ends connections: whichever instant a
// fork falls in, even between an open, or the duplication of its handle, and
// their entry in the library's record, the child holds no handle on the
// device.
TEST_F(Driver, ChildrenForkedWhileConnectionsOpenAndEndHoldNoHandle) {
    std::atomic<bool> stop{false};
    std::thread cycler([&stop] {
        while (!stop) {
            if (tarnel_init(&Recorder::handler) == 0) tarnel_deinit();
        }
    });
    // Up to 300 children, or as many as a few seconds allow (an emulated
    // guest forks slowly); many of the forks fall in that instant.
    constexpr int kChildren = 300;
    int children = 0, holding = 0, failed = 0;
    for (auto until = std::chrono::steady_clock::now() + 3s;
         children < kChildren && std::chrono::steady_clock::now() < until; ++children) {
        pid_t pid = fork();
        if (pid == 0) _exit(guest::device_fds().empty() ? 0 : 1);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            ++failed;
        } else if (WEXITSTATUS(status) != 0) {
            ++holding;
        }
    }
    stop = true;
    cycler.join();
    printf("%d children forked while connections opened and ended, %d holding a handle\n", children,
           holding);
    EXPECT_EQ(0, holding) << "children kept a handle on the parent's device";
    EXPECT_EQ(0, failed);
    EXPECT_TRUE(guest::wait_for_thread_count(baseline_)) << "a response thread is left";
    EXPECT_TRUE(nothing_held());
}

}  // namespace

#if defined(LIBRARY_HEAP_COUNTED)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void __libc_free(void *);

extern "C" void *malloc(size_t size) {
    void *block = __libc_malloc(size);
    if (block != nullptr && test_common::in_library(__builtin_return_address(0))) {
        library_heap.fetch_add(static_cast<long>(malloc_usable_size(block)));
    }
    return block;
}

extern "C" void *calloc(size_t count, size_t size) {
    void *block = __libc_calloc(count, size);
    if (block != nullptr && test_common::in_library(__builtin_return_address(0))) {
        library_heap.fetch_add(static_cast<long>(malloc_usable_size(block)));
    }
    return block;
}

extern "C" void free(void *block) {
    if (block != nullptr && test_common::in_library(__builtin_return_address(0))) {
        library_heap.fetch_sub(static_cast<long>(malloc_usable_size(block)));
    }
    __libc_free(block);
}
#endif
