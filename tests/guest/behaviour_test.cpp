// SPDX-License-Identifier: Apache-2.0
// One table of device behaviours, run against the device emulator and against
// the kernel driver, with one expected outcome for both. Each case says how to
// set the behaviour up on each (a rules file for the emulator, control
// commands for the driver), what the caller does (through the library, or
// through the bare node for what the library never writes), and what must
// come of it: every call's result, the library's log lines and the responses
// in their order.
//
//   tarnel_behaviour_tests                    under the emulator: the program
//                                             starts itself again with it preloaded
//   tarnel_behaviour_tests --backend=driver   against /dev/tarnel and
//                                             /dev/tarnel-control (the guest suite)
//   tarnel_behaviour_tests --backend=fuse     under the emulator's FUSE front end:
//                                             the program runs itself again under
//                                             `tarnel emulate`
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "control.h"
#include "emulate_restart.h"
#include "emulator_restart.h"
#include "node.h"
#include "support.h"
#include "tarnel.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using guest::Bytes;
using guest::Clock;
using guest::Recorder;
using test_common::read_response;

enum class Backend { emulator, driver, fuse };
Backend backend = Backend::emulator;
constexpr char kFuseRulesVariable[] = "TARNEL_BEHAVIOUR_FUSE_RULES";

// Under the FUSE front end: the rules file that it reads at each open.
void set_fuse_rules(const std::string &rules) {
    const char *path = getenv(kFuseRulesVariable);
    if (path != nullptr) std::ofstream(path, std::ios::trunc) << rules;
}

// --- what a case does -------------------------------------------------------------

struct Step {
    enum Kind { registration, request, raw } kind = request;
    int32_t service = 0;
    uint32_t value = 0;  // a request's command, a registration's reg_word
    uint8_t reg_byte = 0;
    uint32_t words[3] = {0, 0, 0};
    Bytes bytes;  // a request's payload, or the whole raw message
    int result = 0;
    int error = 0;  // errno of a failed raw write
};

Step reg(int32_t service, uint32_t word, uint8_t byte, int result = 0) {
    Step s;
    s.kind = Step::registration;
    s.service = service;
    s.value = word;
    s.reg_byte = byte;
    s.result = result;
    return s;
}

Step req(int32_t service, uint32_t command, Bytes payload, int result = 0,
         std::array<uint32_t, 3> words = {0, 0, 0}) {
    Step s;
    s.kind = Step::request;
    s.service = service;
    s.value = command;
    s.bytes = std::move(payload);
    s.result = result;
    for (int i = 0; i < 3; ++i) s.words[i] = words[static_cast<size_t>(i)];
    return s;
}

// A message written as it is; `result` is the write's (-1 with `error`).
Step raw(Bytes message, int result, int error = 0) {
    Step s;
    s.kind = Step::raw;
    s.bytes = std::move(message);
    s.result = result;
    s.error = error;
    return s;
}

struct Case {
    const char *name;
    bool raw_node;  // the bare node instead of the library
    std::string rules;
    std::vector<std::string> control;  // after the open; `last` is the case's file
    std::vector<Step> steps;
    std::vector<std::string> control_after;  // after the steps
    std::vector<Bytes> responses;            // in order; through the library, the buffer's start
    std::vector<std::string> log;
    std::chrono::milliseconds not_before{0};  // no response earlier, counted from the open
};

// The echo of a registration (rules `register echo`, control `echo all`).
Bytes registration_echo(uint32_t sequence, const std::string &name, uint32_t word, uint8_t byte) {
    Bytes bytes = {'E', 'C', 'H', 'O'};
    wire::put32(bytes, 100);
    wire::put32(bytes, 1);
    wire::put32(bytes, sequence);
    wire::put_name(bytes, name);
    for (uint32_t v : {word, static_cast<uint32_t>(byte), 0u, 0u, 0u}) wire::put32(bytes, v);
    return bytes;
}

Bytes with(Bytes bytes, size_t at, uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

const Bytes kHello = {'H', 'e', 'l', 'l', 'o', ',', ' ', 't', 'a', 'r', 'n', 'e', 'l'};
const Bytes kLargest = wire::pattern(TARNEL_MAX_PAYLOAD_SIZE, 3);

std::vector<Case> cases() {
    Bytes short_registration = wire::registration("ZAL", 0, 0);
    short_registration.pop_back();
    Bytes unnamed = wire::registration("ZAL", 0, 0);
    memset(unnamed.data() + 4, 'A', 64);  // no NUL within the name's 64 bytes
    Bytes too_long = wire::request("ZAL", 0, 0, 0, 1, Bytes(TARNEL_MAX_PAYLOAD_SIZE + 1, 0));
    return {
            {"EchoOfEveryRequest",
             false,
             "",
             {},
             {req(TARNEL_SERVICE_ZAL, 0x10, kHello, 0, {1, 2, 3}), req(TARNEL_SERVICE_QEN, 0, {}),
              req(TARNEL_SERVICE_ZAL, 0xffffffff, kLargest, 0, {0xa, 0xb, 0xc})},
             {},
             {wire::echo(1, "ZAL", 1, 2, 3, 0x10, kHello), wire::echo(2, "QEN", 0, 0, 0, 0, {}),
              wire::echo(3, "ZAL", 0xa, 0xb, 0xc, 0xffffffff, kLargest)},
             {}},
            {"RegistrationTakesANumberAndGetsNoAnswer",
             false,
             "",
             {},
             {reg(TARNEL_SERVICE_ZAL, 7, 0xff), req(TARNEL_SERVICE_ZAL, 1, {0x55})},
             {},
             {wire::echo(2, "ZAL", 0, 0, 0, 1, {0x55})},
             {}},
            {"EchoOfARegistrationWhenAsked",
             false,
             "* register echo\n",
             {"echo last all"},
             {reg(TARNEL_SERVICE_QEN, 0x12345678, 0xab)},
             {},
             {registration_echo(1, "QEN", 0x12345678, 0xab)},
             {}},
            {"ReplyOfGivenBytes",
             false,
             "* open reply c0ffee\n",
             {"respond last c0ffee"},
             {},
             {},
             {{0xc0, 0xff, 0xee}},
             {}},
            {"RepliesInTheOrderSent",
             false,
             "ZAL 1 reply 01\nZAL 2 reply 0202\nZAL 3 reply " + std::string(1064, 'c') + "\n",
             {"echo last off"},
             {req(TARNEL_SERVICE_ZAL, 1, {}), req(TARNEL_SERVICE_ZAL, 2, {}),
              req(TARNEL_SERVICE_ZAL, 3, {})},
             {"respond last 01", "respond last 0202", "respond last " + std::string(1064, 'c')},
             {{0x01}, {0x02, 0x02}, Bytes(532, 0xcc)},
             {}},
            {"DelayedReply",
             false,
             "* open reply abcd delay=300\n",
             {"respond last abcd delay=300"},
             {},
             {},
             {{0xab, 0xcd}},
             {},
             300ms},
            {"RepeatedReply",
             false,
             "* open reply 5a5a repeat=3 interval=20\n",
             {"respond last 5a5a", "respond last 5a5a delay=20", "respond last 5a5a delay=40"},
             {},
             {},
             {{0x5a, 0x5a}, {0x5a, 0x5a}, {0x5a, 0x5a}},
             {}},
            {"SilentDevice",
             false,
             "* * silent\n",
             {"echo last off"},
             {reg(TARNEL_SERVICE_ZAL, 1, 1), req(TARNEL_SERVICE_ZAL, 1, {}),
              req(TARNEL_SERVICE_QEN, 2, kHello)},
             {},
             {},
             {}},
            {"RequestWriteFailsWithEio",
             false,
             "ZAL 0x10 fail EIO times=1\n",
             {"fail-write last 5"},
             {req(TARNEL_SERVICE_ZAL, 0x10, {1}, -1), req(TARNEL_SERVICE_ZAL, 0x10, {2})},
             {},
             // The failed write took no sequence number.
             {wire::echo(1, "ZAL", 0, 0, 0, 0x10, {2})},
             {"tarnel_send_request: Failed to send command 0x10; error: 5"}},
            {"RegistrationWriteFailsWithEagain",
             false,
             "* register fail EAGAIN times=2\n",
             {"fail-write last 11 2"},
             {reg(TARNEL_SERVICE_ZAL, 1, 0, -1), reg(TARNEL_SERVICE_QEN, 1, 0, -1),
              reg(TARNEL_SERVICE_ZAL, 1, 0), req(TARNEL_SERVICE_QEN, 9, {})},
             {},
             {wire::echo(2, "QEN", 0, 0, 0, 9, {})},
             {"tarnel_register: Failed to register service ZAL; error: 11",
              "tarnel_register: Failed to register service QEN; error: 11"}},
            {"OversizePayloadNeverReachesTheDevice",
             false,
             "",
             {},
             {req(TARNEL_SERVICE_ZAL, 1, Bytes(TARNEL_MAX_PAYLOAD_SIZE + 1, 0), -EINVAL),
              req(TARNEL_SERVICE_ZAL, 2, {})},
             {},
             {wire::echo(1, "ZAL", 0, 0, 0, 2, {})},
             {"tarnel_send_request: payload_size 65452 exceeds 65451"}},
            {"MalformedMessagesRefusedWithEinval",
             true,
             "",
             {},
             {raw(short_registration, -1, EINVAL),
              raw(with(wire::request("QEN", 0, 0, 0, 1, {0xab, 0xcd}), 84, 3), -1, EINVAL),
              raw(wire::request("XYZ", 0, 0, 0, 1, {}), -1, EINVAL),
              raw(with(wire::registration("ZAL", 0, 0), 10, 1), -1, EINVAL),
              raw(unnamed, -1, EINVAL), raw({9, 0, 0, 0, 0}, -1, EINVAL),
              raw(with(wire::request("ZAL", 0, 0, 0, 1, {}), 0, 3), -1, EINVAL),
              raw(too_long, -1, EINVAL),
              // None took a number: the next is the first, and the only one answered.
              raw(wire::request("ZAL", 4, 5, 6, 7, kLargest), 65539)},
             {},
             {wire::echo(1, "ZAL", 4, 5, 6, 7, kLargest)},
             {}},
            {"OneReadTakesOneQueuedResponse",
             true,
             "* open reply 0102 repeat=2\n",
             {"respond last 0102", "respond last 0102"},
             {},
             {},
             {{0x01, 0x02}, {0x01, 0x02}},
             {}},
    };
}

// --- running a case ---------------------------------------------------------------

class Behaviour : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        Recorder::instance().clear();
        log_ = std::make_unique<guest::StderrLog>();
        if (backend == Backend::driver) {
            if (!control::available()) GTEST_SKIP() << control::kMissing;
            ASSERT_EQ(0, control::command("reset"));
        }
    }

    void TearDown() override {
        if (connected_) tarnel_deinit();
        if (raw_fd_ >= 0) close(raw_fd_);
        unsetenv("TARNEL_EMULATOR_RULES");
        set_fuse_rules("");
        if (!rules_path_.empty()) unlink(rules_path_.c_str());
        log_.reset();
    }

    // Sets the case up on the backend and opens its connection.
    void open(const Case &c) {
        if (backend == Backend::fuse) set_fuse_rules(c.rules);
        if (backend == Backend::emulator) {
            if (!c.rules.empty()) {
                char path[] = "/tmp/tarnel-behaviour-XXXXXX";
                int fd = mkstemp(path);
                ASSERT_GE(fd, 0);
                close(fd);
                rules_path_ = path;
                std::ofstream(path) << c.rules;
                setenv("TARNEL_EMULATOR_RULES", path, 1);
            }
        }
        opened_ = Clock::now();
        if (c.raw_node) {
            raw_fd_ = ::open("/dev/tarnel", O_RDWR | O_CLOEXEC);
            ASSERT_GE(raw_fd_, 0) << strerror(errno);
        } else {
            ASSERT_EQ(0, tarnel_init(&Recorder::handler));
            connected_ = true;
        }
        if (backend == Backend::driver) {
            ASSERT_NO_FATAL_FAILURE(commands(c.control));
        }
    }

    static void commands(const std::vector<std::string> &list) {
        for (const std::string &command : list) {
            ASSERT_EQ(0, control::command(command)) << command;
        }
    }

    void run(const Step &step) {
        switch (step.kind) {
            case Step::registration: {
                int32_t handle = -7;
                EXPECT_EQ(step.result,
                          tarnel_register(step.service, step.value, step.reg_byte, &handle));
                EXPECT_EQ(step.result == 0 ? step.service : -7, handle);
                break;
            }
            case Step::request: {
                EXPECT_EQ(step.result, guest::send(step.service, step.value, step.bytes,
                                                   step.words[0], step.words[1], step.words[2]));
                break;
            }
            case Step::raw: {
                errno = 0;
                ssize_t written = write(raw_fd_, step.bytes.data(), step.bytes.size());
                EXPECT_EQ(step.result, written) << "message of " << step.bytes.size() << " bytes";
                if (step.result < 0) {
                    EXPECT_EQ(step.error, errno) << strerror(errno);
                }
                break;
            }
        }
    }

    // The responses that arrived, each with its time since the open: waits
    // until there are `count`, or `timeout` has passed.
    std::vector<std::pair<Bytes, Clock::duration>> responses(const Case &c, size_t count,
                                                             std::chrono::milliseconds timeout) {
        if (!c.raw_node) {
            Recorder::instance().wait_for(count, timeout);
            std::vector<std::pair<Bytes, Clock::duration>> got;
            for (const guest::Delivery &d : Recorder::instance().deliveries()) {
                got.emplace_back(d.buffer, d.at - opened_);
            }
            return got;
        }
        auto deadline = Clock::now() + timeout;
        while (raw_got_.size() < count) {
            auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::optional<Bytes> response = read_response(raw_fd_, std::max(0ms, left));
            if (!response) break;
            raw_got_.emplace_back(std::move(*response), Clock::now() - opened_);
        }
        return raw_got_;
    }

    std::unique_ptr<guest::StderrLog> log_;
    std::string rules_path_;
    bool connected_ = false;
    int raw_fd_ = -1;
    Clock::time_point opened_;
    std::vector<std::pair<Bytes, Clock::duration>> raw_got_;
};

TEST_P(Behaviour, SameOutcomeOnEmulatorAndDriver) {
    const Case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c));
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        run(c.steps[i]);
    }
    if (backend == Backend::driver) {
        ASSERT_NO_FATAL_FAILURE(commands(c.control_after));
    }

    responses(c, c.responses.size(), 10s + c.not_before);
    // Then a while longer: a response more than expected fails the case too.
    std::this_thread::sleep_for(300ms);
    auto got = responses(c, c.responses.size() + 1, 0ms);
    ASSERT_EQ(c.responses.size(), got.size()) << "responses";
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("response " + std::to_string(i));
        const Bytes &expected = c.responses[i];
        if (c.raw_node) {
            EXPECT_EQ(expected, got[i].first);
        } else {
            EXPECT_EQ(expected, guest::prefix(got[i].first, expected.size()));
        }
    }
    if (!got.empty()) {
        EXPECT_GE(got[0].second, c.not_before) << "the first response came early";
    }
    EXPECT_EQ(c.log, log_->take());
}

// --- the handle as a character device -------------------------------------------

// What a program can tell about the handle itself, on the bare node: each case
// opens the node as it needs and checks every result as it goes.
struct HandleCase {
    const char *name;
    void (*run)();
};

void PrintTo(const HandleCase &c, std::ostream *out) {
    *out << c.name;
}

const Bytes kRequest = wire::request("ZAL", 1, 2, 3, 0x10, kHello);

int open_node(int flags) {
    int fd = ::open("/dev/tarnel", flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
}

void expect_failure(ssize_t result, int error, const char *call) {
    EXPECT_EQ(-1, result) << call;
    EXPECT_EQ(error, errno) << call << ": " << strerror(errno);
}

Bytes echo_of_request(uint32_t sequence) {
    return wire::echo(sequence, "ZAL", 1, 2, 3, 0x10, kHello);
}

ssize_t write_request(int fd) {
    return write(fd, kRequest.data(), kRequest.size());
}

// statfs's f_type of a FUSE file system.
constexpr long kFuseSuperMagic = 0x65735546;

// The bare node opened with `rules` on an emulator (the FUSE front end's
// rules file, or the preload's variable) and `control` on the driver (`last`
// is this open's file).
int open_configured(int flags, const std::string &rules, const std::vector<std::string> &control) {
    std::string path;
    if (backend == Backend::fuse) set_fuse_rules(rules);
    if (backend == Backend::emulator) {
        char name[] = "/tmp/tarnel-behaviour-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        std::ofstream(path) << rules;
        setenv("TARNEL_EMULATOR_RULES", path.c_str(), 1);
    }
    int fd = open_node(flags);
    if (backend == Backend::emulator) {
        unsetenv("TARNEL_EMULATOR_RULES");
        unlink(path.c_str());
    }
    if (backend == Backend::fuse) set_fuse_rules("");
    if (backend == Backend::driver) {
        for (const std::string &command : control) {
            EXPECT_EQ(0, control::command(command)) << command;
        }
    }
    return fd;
}

// A read of `fd` on a thread of its own, which ends it when it returns.
struct BlockedRead {
    explicit BlockedRead(int fd)
        : fd(fd), thread([this] {
              uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
              result = read(this->fd, buffer, sizeof(buffer));
              error = errno;
              done = true;
          }) {}
    // A read that never returned is given a response to end it.
    ~BlockedRead() {
        if (!done) write_request(fd);
        thread.join();
    }
    // Whether the read has returned within `ms`.
    bool returned_within(int ms) {
        for (int i = 0; i < ms / 10 && !done; ++i) std::this_thread::sleep_for(10ms);
        return done;
    }
    int fd;
    std::atomic<bool> done{false};
    ssize_t result = -2;
    int error = 0;
    std::thread thread;
};

// An address no program may touch, hidden from the compiler's checks.
void *bad_pointer() {
    static volatile uintptr_t address = 16;
    return reinterpret_cast<void *>(address);
}

std::vector<HandleCase> handle_cases() {
    return {
            {"BadPointersFailWithEfault",
             [] {
                 int fd = open_node(O_RDWR);
                 expect_failure(write(fd, bad_pointer(), kRequest.size()), EFAULT, "write");
                 expect_failure(writev(fd, static_cast<iovec *>(bad_pointer()), 1), EFAULT,
                                "writev");
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 pollfd p{fd, POLLIN, 0};
                 ASSERT_EQ(1, poll(&p, 1, 2000));
                 // The response the read could not copy is gone with it. A
                 // difference: through FUSE the kernel refuses the buffer
                 // before it asks for a response, which stays.
                 expect_failure(read(fd, bad_pointer(), TARNEL_RESPONSE_BUF_SIZE), EFAULT, "read");
                 if (backend == Backend::fuse) {
                     EXPECT_EQ(echo_of_request(1), read_response(fd));
                 }
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(2), read_response(fd));
                 close(fd);
             }},
            {"HugeIovLenFailsWithEinval",
             [] {
                 int fd = open_node(O_RDWR);
                 uint8_t byte = 0;
                 iovec huge{&byte, SIZE_MAX};
                 expect_failure(writev(fd, &huge, 1), EINVAL, "writev");
                 expect_failure(readv(fd, &huge, 1), EINVAL, "readv");
                 close(fd);
             }},
            {"VectorIsOneMessageOrOneResponse",
             [] {
                 int fd = open_node(O_RDWR);
                 Bytes copy = kRequest;
                 // A request cut behind its header is still one message.
                 iovec two[] = {{copy.data(), 88}, {copy.data() + 88, copy.size() - 88}};
                 EXPECT_EQ(static_cast<ssize_t>(copy.size()), writev(fd, two, 2));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 // readv(4 + 4) takes the first 8 bytes of one response; the
                 // next response stays whole.
                 EXPECT_EQ(static_cast<ssize_t>(copy.size()), write_request(fd));
                 EXPECT_EQ(static_cast<ssize_t>(copy.size()), write_request(fd));
                 pollfd p{fd, POLLIN, 0};
                 ASSERT_EQ(1, poll(&p, 1, 2000));
                 uint8_t a[4], b[4];
                 iovec halves[] = {{a, 4}, {b, 4}};
                 ASSERT_EQ(8, readv(fd, halves, 2));
                 Bytes first = echo_of_request(2);
                 EXPECT_EQ(Bytes(first.begin(), first.begin() + 8),
                           Bytes({a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]}));
                 EXPECT_EQ(echo_of_request(3), read_response(fd));
                 close(fd);
             }},
            {"FstatShowsACharacterDevice",
             [] {
                 int fd = open_node(O_RDWR);
                 struct stat st;
                 ASSERT_EQ(0, fstat(fd, &st)) << strerror(errno);
                 if (backend == Backend::fuse) {
                     // A difference: a FUSE file is a regular file, of the
                     // user that runs the front end.
                     EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), st.st_mode);
                     EXPECT_EQ(geteuid(), st.st_uid);
                 } else {
                     EXPECT_EQ(static_cast<mode_t>(S_IFCHR | 0600), st.st_mode);
                     EXPECT_EQ(10u, major(st.st_rdev)) << "a misc device";
                 }
                 close(fd);
             }},
            {"AccessModeOfTheOpenBindsItsHandle",
             [] {
                 uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
                 iovec one{buffer, sizeof(buffer)};
                 int writer = open_node(O_WRONLY);
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(writer));
                 expect_failure(read(writer, buffer, sizeof(buffer)), EBADF, "read");
                 expect_failure(readv(writer, &one, 1), EBADF, "readv");
                 close(writer);
                 int reader = open_node(O_RDONLY);
                 expect_failure(write_request(reader), EBADF, "write");
                 iovec request{const_cast<uint8_t *>(kRequest.data()), kRequest.size()};
                 expect_failure(writev(reader, &request, 1), EBADF, "writev");
                 close(reader);
             }},
            {"SocketCallsFailWithEnotsock",
             [] {
                 int fd = open_node(O_RDWR);
                 uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
                 expect_failure(send(fd, kRequest.data(), kRequest.size(), 0), ENOTSOCK, "send");
                 expect_failure(recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT), ENOTSOCK, "recv");
                 close(fd);
             }},
            {"StdioWritesReachTheDevice",
             [] {
                 int fd = open_node(O_RDWR);
                 FILE *stream = fdopen(dup(fd), "w");
                 ASSERT_NE(nullptr, stream);
                 static char buffer[4096];
                 setvbuf(stream, buffer, _IOFBF, sizeof(buffer));
                 EXPECT_EQ(kRequest.size(), fwrite(kRequest.data(), 1, kRequest.size(), stream));
                 EXPECT_EQ(0, fflush(stream));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 fclose(stream);
                 close(fd);
             }},
            {"OpenFlagsAsOnTheNode",
             [] {
                 errno = 0;
                 expect_failure(::open("/dev/tarnel", O_RDONLY | O_DIRECTORY), ENOTDIR,
                                "open O_DIRECTORY");
                 expect_failure(::open("/dev/tarnel", O_RDWR | O_CREAT | O_EXCL, 0600), EEXIST,
                                "open O_CREAT|O_EXCL");
                 int created = creat("/dev/tarnel", 0600);
                 ASSERT_GE(created, 0) << strerror(errno);
                 struct stat st;
                 struct statfs fs;
                 const bool fuse_file = fstatfs(created, &fs) == 0 && fs.f_type == kFuseSuperMagic;
                 if (fstat(created, &st) == 0 && S_ISREG(st.st_mode) && !fuse_file) {
                     // A creat that reached the host's file system made a file.
                     close(created);
                     unlink("/dev/tarnel");
                     FAIL() << "creat made a file: the node was not there";
                 }
                 EXPECT_EQ(O_WRONLY, fcntl(created, F_GETFL) & O_ACCMODE);
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(created));
                 close(created);
                 // libc may have no openat2 yet: then the system call itself.
                 using Openat2 = int (*)(int, const char *, open_how *, size_t);
                 auto openat2_call = reinterpret_cast<Openat2>(dlsym(RTLD_DEFAULT, "openat2"));
                 open_how how = {};
                 how.flags = O_RDWR | O_CLOEXEC;
                 int fd = openat2_call != nullptr
                                  ? openat2_call(AT_FDCWD, "/dev/tarnel", &how, sizeof(how))
                                  : static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/dev/tarnel",
                                                             &how, sizeof(how)));
                 ASSERT_GE(fd, 0) << strerror(errno);
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 close(fd);
             }},
            {"CloseOfADescriptorWakesABlockedRead",
             [] {
                 int fd = open_node(O_RDWR);
                 {
                     BlockedRead reader(fd);
                     EXPECT_FALSE(reader.returned_within(200)) << "a read with nothing to read";
                     close(dup(fd));  // any descriptor of the file
                     ASSERT_TRUE(reader.returned_within(5000)) << "the close did not wake it";
                     EXPECT_EQ(0, reader.result);
                 }
                 // A close with no read waiting leaves a token: the next read
                 // returns 0 at once, and poll shows it; then reads wait again.
                 close(dup(fd));
                 pollfd p{fd, POLLIN, 0};
                 EXPECT_EQ(1, poll(&p, 1, 0));
                 uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
                 EXPECT_EQ(0, read(fd, buffer, sizeof(buffer)));
                 EXPECT_EQ(0, poll(&p, 1, 0));
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 close(fd);
             }},
            {"NonblockingReadFailsWithEagainAndPollWaits",
             [] {
                 int fd = open_node(O_RDWR | O_NONBLOCK);
                 uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
                 expect_failure(read(fd, buffer, sizeof(buffer)), EAGAIN, "read");
                 pollfd p{fd, POLLIN | POLLOUT, 0};
                 ASSERT_EQ(1, poll(&p, 1, 0));
                 EXPECT_EQ(POLLOUT, p.revents & (POLLIN | POLLOUT | POLLHUP));
                 // A poll that waits is woken by the answer.
                 std::thread writer([fd] {
                     std::this_thread::sleep_for(100ms);
                     write_request(fd);
                 });
                 p = {fd, POLLIN, 0};
                 EXPECT_EQ(1, poll(&p, 1, 5000));
                 writer.join();
                 EXPECT_EQ(static_cast<ssize_t>(echo_of_request(1).size()),
                           read(fd, buffer, sizeof(buffer)));
                 close(fd);
             }},
            {"UnreadAnswersBoundedAt1024",
             [] {
                 int fd = open_node(O_RDWR);
                 for (int i = 0; i < 1024; ++i) {
                     ASSERT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd)) << i;
                 }
                 expect_failure(write_request(fd), ENOSPC, "write 1025");
                 // A message that is not answered is still taken.
                 Bytes registration = wire::registration("ZAL", 0, 0);
                 EXPECT_EQ(static_cast<ssize_t>(registration.size()),
                           write(fd, registration.data(), registration.size()));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 close(fd);
             }},
            {"SignalInterruptsABlockedRead",
             [] {
                 struct sigaction action = {}, old = {};
                 action.sa_handler = [](int) {};  // no SA_RESTART
                 sigemptyset(&action.sa_mask);
                 ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));
                 int fd = open_node(O_RDWR);
                 {
                     BlockedRead reader(fd);
                     EXPECT_FALSE(reader.returned_within(200));
                     pthread_kill(reader.thread.native_handle(), SIGUSR1);
                     ASSERT_TRUE(reader.returned_within(5000)) << "the signal did not end it";
                     EXPECT_EQ(-1, reader.result);
                     EXPECT_EQ(EINTR, reader.error) << strerror(reader.error);
                 }
                 // The device goes on as before.
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 close(fd);
                 sigaction(SIGUSR1, &old, nullptr);
             }},
            {"GoneDeviceFailsWritesWithEio",
             [] {
                 int fd = open_configured(O_RDWR, "* open gone\n", {"hangup last"});
                 expect_failure(write_request(fd), EIO, "write");
                 pollfd p{fd, POLLIN, 0};
                 ASSERT_EQ(1, poll(&p, 1, 2000));
                 EXPECT_NE(0, p.revents & POLLHUP);
                 uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
                 EXPECT_EQ(0, read(fd, buffer, sizeof(buffer)));
                 close(fd);
             }},
            {"ReadOfNothingTakesNothingAndSeeksFail",
             [] {
                 int fd = open_node(O_RDWR);
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 uint8_t byte;
                 EXPECT_EQ(0, read(fd, &byte, 0));
                 expect_failure(lseek(fd, 0, SEEK_SET), ESPIPE, "lseek");
                 expect_failure(pread(fd, &byte, 1, 0), ESPIPE, "pread");
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 close(fd);
             }},
    };
}

// Each case on the driver starts from a device with nothing held.
void reset_the_driver() {
    if (backend == Backend::driver) {
        ASSERT_TRUE(control::available()) << control::kNode << " is missing: is the driver loaded?";
        ASSERT_EQ(0, control::command("reset"));
    }
}

class Handle : public ::testing::TestWithParam<HandleCase> {
  protected:
    void SetUp() override { reset_the_driver(); }
};

TEST_P(Handle, SameOnEmulatorAndDriver) {
    GetParam().run();
}

std::string handle_case_name(const ::testing::TestParamInfo<HandleCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Handle, ::testing::ValuesIn(handle_cases()), handle_case_name);

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// GoogleTest shows a case by its name, not by its bytes (which hold pointers).
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Behaviour, ::testing::ValuesIn(cases()), case_name);

// --- the device for shells, stdio and long-running programs -----------------------

// A case on the bare node set up on each backend (a rules file, or control
// commands after the open); `run` gets the open handle and checks as it goes.
struct NodeCase {
    const char *name;
    std::string rules;
    std::vector<std::string> control;
    void (*run)(int fd);
};

void PrintTo(const NodeCase &c, std::ostream *out) {
    *out << c.name;
}

// What poll shows of `fd` when asked for everything, after at most `ms`.
short poll_all(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLWRNORM | POLLWRBAND | POLLRDHUP, 0};
    return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

ssize_t read_into(int fd) {
    uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
    return read(fd, buffer, sizeof(buffer));
}

// The kernel's O_LARGEFILE, which F_GETFL shows of every open on a 64-bit
// system (libc's is 0 there).
#if defined(__aarch64__)
constexpr int kLargeFile = 0400000;
#else
constexpr int kLargeFile = 0100000;
#endif

std::vector<NodeCase> node_cases() {
    return {
            {"CloseOfADuplicateWakesAWaitingReader",
             "",
             {},
             [](int fd) {
                 int copy = dup(fd);
                 ASSERT_GE(copy, 0);
                 std::atomic<ssize_t> got{-2};
                 std::thread reader([&] { got = read_into(fd); });
                 std::this_thread::sleep_for(200ms);  // the reader waits in its read
                 EXPECT_EQ(-2, got.load()) << "a read with nothing to take returned";
                 ASSERT_EQ(0, close(copy));
                 auto deadline = Clock::now() + 5s;
                 while (got.load() == -2 && Clock::now() < deadline) {
                     std::this_thread::sleep_for(1ms);
                 }
                 if (got.load() == -2) {
                     // Not woken: give it a response so that it ends.
                     ASSERT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 }
                 reader.join();
                 EXPECT_EQ(0, got.load()) << "the close did not wake the reader with 0";
             }},
            {"CloseWithNoReaderLeavesOneWakeUp",
             "",
             {},
             [](int fd) {
                 ASSERT_EQ(0, fcntl(fd, F_SETFL, O_NONBLOCK));
                 expect_failure(read_into(fd), EAGAIN, "read before any close");
                 // Two closes leave one wake-up, read before a response already there.
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 for (int i = 0; i < 2; ++i) ASSERT_EQ(0, close(dup(fd)));
                 EXPECT_EQ(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, poll_all(fd));
                 EXPECT_EQ(0, read_into(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 expect_failure(read_into(fd), EAGAIN, "read after the wake-up");
                 int copy = -1;
                 // So does a dup2 onto a handle, which closes it.
                 copy = dup(fd);
                 int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                 ASSERT_EQ(copy, dup2(null_fd, copy));
                 close(null_fd);
                 close(copy);
                 EXPECT_EQ(0, read_into(fd));
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(2), read_response(fd));
             }},
            {"AtMost1024AnswersHeldThenEnospc",
             "",
             {},
             [](int fd) {
                 for (int i = 0; i < 1024; ++i) {
                     ASSERT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd))
                             << "write " << i << ": " << strerror(errno);
                 }
                 expect_failure(write_request(fd), ENOSPC, "write 1025");
                 // A read makes room for one more; the refused write took no number.
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 expect_failure(write_request(fd), ENOSPC, "write past the bound again");
                 ASSERT_EQ(0, fcntl(fd, F_SETFL, O_NONBLOCK));
                 Bytes last;
                 for (int i = 0; i < 1024; ++i) {
                     auto response = read_response(fd, 2000ms);
                     ASSERT_TRUE(response) << "response " << i;
                     last = *response;
                 }
                 EXPECT_EQ(echo_of_request(1025), last);
                 expect_failure(read_into(fd), EAGAIN, "read past the last");
             }},
            // The emulators' rules may lower the bound (the driver has no such setting).
            {"HeldRuleLowersTheBound",
             "* open silent held=3\n",
             {},
             [](int fd) {
                 if (backend == Backend::driver) GTEST_SKIP() << "a rule of the emulators'";
                 for (int i = 0; i < 3; ++i) {
                     ASSERT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 }
                 expect_failure(write_request(fd), ENOSPC, "write 4");
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 expect_failure(write_request(fd), ENOSPC, "write past the bound again");
             }},
            {"GoneFailsWritesWithEioAndHangsUp",
             "* open gone\n",
             {"hangup last"},
             [](int fd) {
                 EXPECT_EQ(POLLHUP, poll_all(fd));
                 expect_failure(write_request(fd), EIO, "write");
                 EXPECT_EQ(0, read_into(fd));
                 EXPECT_EQ(0, read_into(fd));
             }},
            {"ZeroLengthWritevWritesNothing",
             "",
             {},
             [](int fd) {
                 uint8_t byte = 0;
                 iovec none{&byte, 0};
                 EXPECT_EQ(0, writev(fd, &none, 1));
                 EXPECT_EQ(0, writev(fd, nullptr, 0));
                 // A plain write of nothing reaches the device, which refuses it.
                 // A difference: FUSE hands no write of nothing to its server.
                 if (backend == Backend::fuse) {
                     EXPECT_EQ(0, write(fd, &byte, 0));
                 } else {
                     expect_failure(write(fd, &byte, 0), EINVAL, "write of 0 bytes");
                 }
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
             }},
            {"StatusFlagsAndPollAsOfAFile",
             "",
             {},
             [](int fd) {
                 EXPECT_EQ(O_RDWR | kLargeFile, fcntl(fd, F_GETFL));
                 EXPECT_EQ(POLLOUT | POLLWRNORM, poll_all(fd, 0));
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, poll_all(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
             }},
            {"SocketOptionsNamesAndShutdownFailWithEnotsock",
             "",
             {},
             [](int fd) {
                 int value = 0;
                 socklen_t size = sizeof(value);
                 expect_failure(getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size), ENOTSOCK,
                                "getsockopt");
                 expect_failure(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, size), ENOTSOCK,
                                "setsockopt");
                 sockaddr_storage address;
                 socklen_t length = sizeof(address);
                 expect_failure(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length),
                                ENOTSOCK, "getsockname");
                 expect_failure(getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length),
                                ENOTSOCK, "getpeername");
                 expect_failure(shutdown(fd, SHUT_RDWR), ENOTSOCK, "shutdown");
                 EXPECT_EQ(static_cast<ssize_t>(kRequest.size()), write_request(fd));
                 EXPECT_EQ(echo_of_request(1), read_response(fd));
             }},
            {"PathChecksBeforeAnOpen",
             "",
             {},
             [](int fd) {
                 EXPECT_EQ(0, access("/dev/tarnel", R_OK | W_OK)) << strerror(errno);
                 EXPECT_EQ(0, access("/dev/tarnel", F_OK)) << strerror(errno);
                 EXPECT_EQ(0, faccessat(AT_FDCWD, "/dev/tarnel", R_OK | W_OK, AT_EACCESS))
                         << strerror(errno);
                 char link[64] = {};
                 const std::string path = "/proc/self/fd/" + std::to_string(fd);
                 EXPECT_EQ(11, readlink(path.c_str(), link, sizeof(link)));
                 EXPECT_STREQ("/dev/tarnel", link);
                 // stat and lstat of the path show the node its handles are of.
                 struct stat handle, node, unfollowed;
                 ASSERT_EQ(0, fstat(fd, &handle));
                 ASSERT_EQ(0, stat("/dev/tarnel", &node)) << strerror(errno);
                 ASSERT_EQ(0, lstat("/dev/tarnel", &unfollowed)) << strerror(errno);
                 EXPECT_EQ(handle.st_mode & S_IFMT, node.st_mode & S_IFMT);
                 EXPECT_EQ(node.st_mode, unfollowed.st_mode);
                 EXPECT_EQ(handle.st_rdev, node.st_rdev);
                 // An O_PATH handle names the node and neither reads nor writes.
                 int at = ::open("/dev/tarnel", O_PATH | O_CLOEXEC);
                 ASSERT_GE(at, 0) << strerror(errno);
                 expect_failure(write_request(at), EBADF, "write on O_PATH");
                 expect_failure(read_into(at), EBADF, "read on O_PATH");
                 close(at);
             }},
            {"StdioAndStreamOpensReachTheDevice",
             "",
             {},
             [](int fd) {
                 close(fd);
                 for (const char *mode : {"r+", "w", "w+", "a", "re+"}) {
                     SCOPED_TRACE(mode);
                     FILE *stream = fopen("/dev/tarnel", mode);
                     ASSERT_NE(nullptr, stream) << strerror(errno);
                     struct stat st;
                     ASSERT_EQ(0, fstat(fileno(stream), &st));
                     // A difference: under FUSE the node is a regular file.
                     if (backend == Backend::fuse) {
                         EXPECT_TRUE(S_ISREG(st.st_mode)) << "not the node: " << st.st_mode;
                     } else {
                         EXPECT_TRUE(S_ISCHR(st.st_mode)) << "not the device: " << st.st_mode;
                     }
                     EXPECT_EQ(kRequest.size(),
                               fwrite(kRequest.data(), 1, kRequest.size(), stream));
                     EXPECT_EQ(0, fflush(stream));
                     fclose(stream);
                 }
                 errno = 0;
                 EXPECT_EQ(nullptr, fopen("/dev/tarnel", "wx")) << "an exclusive create";
                 EXPECT_EQ(EEXIST, errno);
                 // freopen keeps the stream's number, now a handle on the device.
                 FILE *stream = fopen("/dev/null", "r");
                 ASSERT_NE(nullptr, stream);
                 const int number = fileno(stream);
                 ASSERT_EQ(stream, freopen("/dev/tarnel", "r+", stream)) << strerror(errno);
                 EXPECT_EQ(number, fileno(stream));
                 // glibc's freopen closes the number the device was opened on.
                 EXPECT_EQ(0, read_into(number));
                 EXPECT_EQ(kRequest.size(), fwrite(kRequest.data(), 1, kRequest.size(), stream));
                 EXPECT_EQ(0, fflush(stream));
                 EXPECT_EQ(echo_of_request(1), read_response(fileno(stream)));
                 fclose(stream);
                 // C++ streams open with fopen.
                 std::fstream device("/dev/tarnel",
                                     std::ios::in | std::ios::out | std::ios::binary);
                 ASSERT_TRUE(device.is_open());
                 device.write(reinterpret_cast<const char *>(kRequest.data()),
                              static_cast<std::streamsize>(kRequest.size()));
                 device.flush();
                 const Bytes echo = echo_of_request(1);
                 std::string got(echo.size(), '\0');
                 device.read(&got[0], static_cast<std::streamsize>(got.size()));
                 EXPECT_EQ(std::string(echo.begin(), echo.end()), got);
             }},
    };
}

class Node : public ::testing::TestWithParam<NodeCase> {
  protected:
    void SetUp() override { reset_the_driver(); }
    void TearDown() override {
        unsetenv("TARNEL_EMULATOR_RULES");
        if (!rules_path_.empty()) unlink(rules_path_.c_str());
    }
    std::string rules_path_;
};

TEST_P(Node, SameOnEmulatorAndDriver) {
    const NodeCase &c = GetParam();
    if (backend == Backend::emulator && !c.rules.empty()) {
        char path[] = "/tmp/tarnel-node-XXXXXX";
        int file = mkstemp(path);
        ASSERT_GE(file, 0);
        close(file);
        rules_path_ = path;
        std::ofstream(path) << c.rules;
        setenv("TARNEL_EMULATOR_RULES", path, 1);
    }
    if (backend == Backend::fuse) set_fuse_rules(c.rules);
    int fd = open_node(O_RDWR);
    if (backend == Backend::fuse) set_fuse_rules("");
    ASSERT_GE(fd, 0);
    if (backend == Backend::driver) {
        for (const std::string &command : c.control) {
            ASSERT_EQ(0, control::command(command)) << command;
        }
    }
    c.run(fd);
    close(fd);
}

std::string node_case_name(const ::testing::TestParamInfo<NodeCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Node, ::testing::ValuesIn(node_cases()), node_case_name);

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--backend=driver") == 0) backend = Backend::driver;
        if (strcmp(argv[i], "--backend=fuse") == 0) backend = Backend::fuse;
    }
    if (backend == Backend::fuse && !test_common::under_emulate(kFuseRulesVariable)) {
#if defined(TARNEL_TOOL_PATH)
        return test_common::run_under_emulate(TARNEL_TOOL_PATH, kFuseRulesVariable, argv);
#else
        fprintf(stderr, "this build has no tarnel tool to run the FUSE front end\n");
        return 1;
#endif
    }
    // Restarted under the emulator before GoogleTest takes its flags out of argv.
    if (backend == Backend::emulator && !test_common::emulator_loaded()) {
#if defined(TARNEL_EMULATOR_PATH)
        test_common::restart_under_emulator(TARNEL_EMULATOR_PATH, "TARNEL_BEHAVIOUR_RESTARTED",
                                            argv);
#endif
        fprintf(stderr, "the device emulator is not loaded (--backend=driver for the driver)\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--backend=driver") != 0 &&
            strcmp(argv[i], "--backend=emulator") != 0 && strcmp(argv[i], "--backend=fuse") != 0) {
            fprintf(stderr, "usage: %s [--backend=emulator|driver|fuse] [GoogleTest flags]\n",
                    argv[0]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
