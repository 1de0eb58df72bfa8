// SPDX-License-Identifier: Apache-2.0
// The device emulator, from inside a process that runs under it: the device
// as the library uses it (open, one message a write, one response a read, the
// handle duplicated), the echo service, the rules and their faults, and
// connections opened and closed while requests flow.
//
// The program starts itself again under the emulator (LD_PRELOAD) when it was
// started without it. It stands in for the Android log so that the library's
// lines can be checked.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "emulator_restart.h"
#include "log_line.h"
#include "node.h"
#include "recorder.h"
#include "tarnel.h"
#include "traffic.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

// --- the library's log ---------------------------------------------------------

struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
};

Log &log() {
    static Log *l = new Log;  // response threads may outlive main
    return *l;
}

bool log_is_empty() {
    std::lock_guard<std::mutex> guard(log().mutex);
    return log().lines.empty();
}

std::vector<std::string> take_log() {
    std::lock_guard<std::mutex> guard(log().mutex);
    std::vector<std::string> lines;
    lines.swap(log().lines);
    return lines;
}

}  // namespace

extern "C" int __android_log_print(int priority, const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = test_common::to_string(test_common::log_line(priority, tag, format, args));
    va_end(args);
    std::lock_guard<std::mutex> guard(log().mutex);
    log().lines.push_back(std::move(line));
    return 1;
}

namespace {

// --- responses through the library ------------------------------------------------

using test_common::Recorder;

Recorder &recorder() {
    return Recorder::instance();
}

Bytes prefix(const Bytes &bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + std::min(size, bytes.size()));
}

// --- the device without the library ------------------------------------------------

using test_common::read_response;

ssize_t write_message(int fd, const Bytes &message) {
    return write(fd, message.data(), message.size());
}

// What the process writes to its standard error while one of these lives.
class StderrCapture {
  public:
    StderrCapture() {
        char path[] = "/tmp/tarnel-stderr-XXXXXX";
        int fd = mkstemp(path);
        path_ = path;
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() {
        dup2(saved_, 2);
        close(saved_);
        unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream file(path_);
        std::ostringstream out;
        out << file.rdbuf();
        return out.str();
    }

  private:
    std::string path_;
    int saved_;
};

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class Emulator : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TARNEL_EMULATOR_RULES");
        unsetenv("TARNEL_EMULATOR_TRACE");
        take_log();
        recorder().clear();
    }

    void TearDown() override {
        if (connected_) tarnel_deinit();
        for (const std::string &path : files_) unlink(path.c_str());
        // The library's lines are part of its interface: none is unexpected.
        EXPECT_EQ(std::vector<std::string>{}, take_log()) << "unexpected log lines";
    }

    // Rules for the opens that follow.
    void use_rules(const std::string &text) {
        char path[] = "/tmp/tarnel-rules-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::ofstream(path) << text;
        files_.push_back(path);
        setenv("TARNEL_EMULATOR_RULES", path, 1);
    }

    void connect() {
        ASSERT_EQ(0, tarnel_init(&Recorder::handler));
        connected_ = true;
    }
    void disconnect() {
        tarnel_deinit();
        connected_ = false;
    }

    static int send(int32_t service, uint32_t command, const Bytes &payload, uint32_t word0 = 0,
                    uint32_t word1 = 0, uint32_t word2 = 0) {
        Bytes storage(sizeof(tarnel_request) + payload.size());
        auto *request = reinterpret_cast<tarnel_request *>(storage.data());
        *request = {word0, word1, word2, command, static_cast<uint32_t>(payload.size())};
        std::copy(payload.begin(), payload.end(), request->payload);
        return tarnel_send_request(service, request);
    }

    void expect_log(const std::vector<std::string> &texts) {
        std::vector<std::string> expected;
        for (const std::string &text : texts) expected.push_back("6 tarnel " + text);
        EXPECT_EQ(expected, take_log());
    }

    bool connected_ = false;
    std::vector<std::string> files_;
};

TEST_F(Emulator, EchoServiceAnswersEveryRequestThroughTheLibrary) {
    connect();
    int32_t handle = -1;
    ASSERT_EQ(0, tarnel_register(TARNEL_SERVICE_QEN, 7, 9, &handle));
    EXPECT_EQ(1, handle);
    const Bytes small = wire::pattern(5, 1), large = wire::pattern(65451, 2);
    ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 0x10, small, 1, 2, 3));
    ASSERT_EQ(0, send(TARNEL_SERVICE_QEN, 0, {}));
    ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 0xffffffff, large, 0xa, 0xb, 0xc));
    ASSERT_TRUE(recorder().wait_for(3, 5s));

    // The registration took sequence number 1 and was answered with nothing.
    const Bytes expected[] = {
            wire::echo(2, "ZAL", 1, 2, 3, 0x10, small),
            wire::echo(3, "QEN", 0, 0, 0, 0, {}),
            wire::echo(4, "ZAL", 0xa, 0xb, 0xc, 0xffffffff, large),
    };
    std::this_thread::sleep_for(100ms);
    auto got = recorder().deliveries();
    ASSERT_EQ(3u, got.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i], prefix(got[i].buffer, expected[i].size()));
    }
    EXPECT_EQ(532u, expected[2].size());
    expect_log({});
}

TEST_F(Emulator, OneWriteIsOneMessageAndOneReadOneResponse) {
    int fd = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The largest message the library writes.
    const Bytes payload = wire::pattern(65451, 4);
    EXPECT_EQ(65539, write_message(fd, wire::request("ZAL", 1, 2, 3, 4, payload)));
    EXPECT_EQ(88, write_message(fd, wire::request("QEN", 5, 6, 7, 8, {})));
    auto first = read_response(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(wire::echo(1, "ZAL", 1, 2, 3, 4, payload), *first);
    auto second = read_response(fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(wire::echo(2, "QEN", 5, 6, 7, 8, {}), *second);
    EXPECT_EQ(100u, second->size());

    EXPECT_FALSE(read_response(fd, 100ms)) << "one response more than messages";
    EXPECT_EQ(0, close(fd));
}

TEST_F(Emulator, MalformedMessagesFailWithEinvalAndShowTheirBytes) {
    int fd = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(fd, 0);
    Bytes registration = wire::registration("ZAL", 0, 0);
    registration.pop_back();
    Bytes mismatch = wire::request("QEN", 0, 0, 0, 1, {0xab, 0xcd});
    mismatch[84] = 3;
    struct Case {
        Bytes message;
        std::string report;
        std::string first_line;
    } cases[] = {
            {registration,
             ": malformed message of 75 bytes refused (EINVAL): registration message is 75 "
             "bytes, not 76\n",
             "tarnel-emulator:   00000000  01 00 00 00 5a 41 4c 00  00 00 00 00 00 00 00 00  "
             "|....ZAL.........|\n"},
            {mismatch,
             "refused (EINVAL): payload_size 3 disagrees with the 2 payload bytes in the "
             "message\n",
             "tarnel-emulator:   00000050  01 00 00 00 03 00 00 00  ab cd                    "
             "|..........|\n"},
            {wire::request("XYZ", 0, 0, 0, 1, {}), "unknown service name \"XYZ\"",
             "tarnel-emulator:   00000000  02 00 00 00 58 59 5a 00"},
            {{9, 0, 0, 0, 0},
             "malformed message of 5 bytes refused (EINVAL): unknown cmd_type 9",
             "tarnel-emulator:   00000000  09 00 00 00 00  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(-1, write_message(fd, c.message));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_PRED2(contains, err.text(), c.report);
        EXPECT_PRED2(contains, err.text(), c.first_line);
    }
    {
        // A long message shows its start.
        StderrCapture err;
        Bytes huge = wire::request("ZAL", 0, 0, 0, 1, Bytes(70000, 0));
        EXPECT_EQ(-1, write_message(fd, huge));
        EXPECT_PRED2(contains, err.text(), "exceeds the limit of 65539\n");
        EXPECT_PRED2(contains, err.text(), "(69576 more bytes not shown)\n");
    }
    // None was taken: the next message is the first, and the only one answered.
    ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 2, {})));
    auto response = read_response(fd);
    ASSERT_TRUE(response);
    EXPECT_EQ(wire::echo(1, "ZAL", 0, 0, 0, 2, {}), *response);
    EXPECT_FALSE(read_response(fd, 100ms));
    close(fd);
}

TEST_F(Emulator, DuplicatesAreTheDeviceAndAReusedNumberIsNot) {
    int fd = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(fd, 0);
    int by_fcntl = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    int by_dup = dup(fd);
    int by_dup2 = dup2(fd, 200);
    ASSERT_GE(by_fcntl, 0);
    ASSERT_GE(by_dup, 0);
    ASSERT_EQ(200, by_dup2);
    const Bytes message = wire::request("ZAL", 0, 0, 0, 1, {});

    // A write on any handle is a message of the device, read on any other.
    ASSERT_EQ(88, write_message(by_fcntl, message));
    auto first = read_response(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(1u, (*first)[12]) << "sequence";
    ASSERT_EQ(0, close(fd));
    // The close leaves a wake-up, a read of 0, as the driver's does.
    uint8_t byte;
    EXPECT_EQ(0, read(by_dup, &byte, sizeof(byte)));
    ASSERT_EQ(88, write_message(by_dup2, message));
    auto second = read_response(by_dup);
    ASSERT_TRUE(second);
    EXPECT_EQ(2u, (*second)[12]);

    // A handle closed where the emulator does not see it, and its number
    // taken by a file: a write there goes to the file.
    ASSERT_EQ(0, syscall(SYS_close, by_dup));
    char path[] = "/tmp/tarnel-file-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(by_dup, fcntl(file, F_DUPFD, by_dup));
    EXPECT_EQ(5, write(by_dup, "hello", 5));
    close(by_dup);
    close(file);
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ("hello", text);
    unlink(path);

    close(by_fcntl);
    close(by_dup2);
}

// Every open number, the emulator's own too (which its fcntl hides).
size_t open_handles() {
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (syscall(SYS_fcntl, fd, F_GETFD) != -1) ++count;
    }
    return count;
}

TEST_F(Emulator, ADeviceEndsWithItsLastHandleAndLeavesNothingOpen) {
    use_rules("ZAL 1 echo delay=10000\n");
    // The first open may start the responder and its wake-up handle; once
    // that device has ended, its handle and the emulator's end are gone.
    int first = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(first, 0);
    const size_t before = open_handles() - 2;
    close(first);
    for (int i = 0; i < 200; ++i) {
        int fd = open("/dev/tarnel", O_RDWR);
        ASSERT_GE(fd, 0);
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // An answer still due when the device ends is dropped with it.
        ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 1, {})));
        close(fd);
        close(copy);
    }
    auto deadline = Clock::now() + 5s;
    while (open_handles() != before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(before, open_handles()) << "the emulator keeps ended devices open";
}

// The emulator's own descriptors are closed to every call of the program's,
// so a number a program picks for its own file (a shell's exec 4<>) is free
// to take, and the device still answers after.
TEST_F(Emulator, ItsOwnDescriptorsAreNotOpenToTheProgram) {
    int fd = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<int> own;
    for (int n = 0; n < 4096; ++n) {
        if (syscall(SYS_fcntl, n, F_GETFD) != -1 && fcntl(n, F_GETFD) == -1) own.push_back(n);
    }
    ASSERT_FALSE(own.empty()) << "the device's end is a descriptor of the emulator's";
    for (int n : own) {
        SCOPED_TRACE("descriptor " + std::to_string(n));
        EXPECT_GE(n, 10) << "among the numbers programs pick";
        struct stat st;
        uint8_t byte = 0;
        errno = 0;
        EXPECT_EQ(-1, fstat(n, &st));
        EXPECT_EQ(-1, fcntl(n, F_DUPFD, 0));
        EXPECT_EQ(-1, fcntl(n, F_GETFL));
        EXPECT_EQ(-1, dup(n));
        EXPECT_EQ(-1, read(n, &byte, 1));
        EXPECT_EQ(-1, write(n, &byte, 1));
        EXPECT_EQ(-1, close(n));
        EXPECT_EQ(EBADF, errno);
        int null_fd = open("/dev/null", O_RDONLY);
        EXPECT_EQ(n, dup2(null_fd, n));
        EXPECT_EQ(0, fcntl(n, F_GETFD));
        close(null_fd);
        close(n);
    }
    const Bytes message = wire::request("ZAL", 0, 0, 0, 1, {});
    ASSERT_EQ(88, write_message(fd, message));
    EXPECT_TRUE(read_response(fd));
    close(fd);
}

TEST_F(Emulator, AccessModeOfTheOpenBindsItsHandle) {
    int reader = open("/dev/tarnel", O_RDONLY);
    int writer = open("/dev/tarnel", O_WRONLY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    errno = 0;
    EXPECT_EQ(-1, write_message(reader, wire::request("ZAL", 0, 0, 0, 1, {})));
    EXPECT_EQ(EBADF, errno);
    char byte;
    errno = 0;
    EXPECT_EQ(-1, read(writer, &byte, 1));
    EXPECT_EQ(EBADF, errno);
    close(reader);
    close(writer);
}

TEST_F(Emulator, RulesReplyDelayRepeatFailAndFallThrough) {
    use_rules(
            "ZAL 1 echo delay=300\n"
            "ZAL 2 reply c0ffee\n"
            "ZAL 3 reply aa repeat=3 interval=50\n"
            "ZAL 4 fail EAGAIN times=2\n"
            "QEN * silent\n"
            "ZAL register reply 5151\n");
    int fd = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(fd, 0);

    // A delayed answer lets a later one overtake it.
    auto start = Clock::now();
    ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 1, {})));
    ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 2, {})));
    auto reply = read_response(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ((Bytes{0xc0, 0xff, 0xee}), *reply);
    auto delayed = read_response(fd);
    ASSERT_TRUE(delayed);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(wire::echo(1, "ZAL", 0, 0, 0, 1, {}), *delayed);

    start = Clock::now();
    ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 3, {})));
    for (int i = 0; i < 3; ++i) {
        auto repeated = read_response(fd);
        ASSERT_TRUE(repeated) << i;
        EXPECT_EQ(Bytes{0xaa}, *repeated);
    }
    EXPECT_GE(Clock::now() - start, 100ms);

    // Two failures, then the message falls through to the default echo. A
    // failed write takes no sequence number.
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(-1, write_message(fd, wire::request("ZAL", 0, 0, 0, 4, {})));
        EXPECT_EQ(EAGAIN, errno);
    }
    ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 4, {})));
    auto echo = read_response(fd);
    ASSERT_TRUE(echo);
    EXPECT_EQ(wire::echo(4, "ZAL", 0, 0, 0, 4, {}), *echo);

    ASSERT_EQ(90, write_message(fd, wire::request("QEN", 0, 0, 0, 4, {1, 2})));
    ASSERT_EQ(76, write_message(fd, wire::registration("ZAL", 0, 0)));
    auto registered = read_response(fd);
    ASSERT_TRUE(registered);
    EXPECT_EQ((Bytes{0x51, 0x51}), *registered) << "the silent request was answered";
    close(fd);
}

TEST_F(Emulator, OpenRulesGreetOrRefuseAndEachOpenReadsTheFileAgain) {
    use_rules("* open reply 0102 repeat=2\n");
    int fd = open("/dev/tarnel", O_RDWR);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
        auto greeting = read_response(fd);
        ASSERT_TRUE(greeting);
        EXPECT_EQ((Bytes{1, 2}), *greeting);
    }
    EXPECT_FALSE(read_response(fd, 100ms));

    // The open connection keeps its rules; the next open reads the new ones.
    use_rules("* open fail EBUSY delay=50\nZAL * silent\n");
    ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 1, {})));
    EXPECT_TRUE(read_response(fd));
    EXPECT_EQ(-EBUSY, tarnel_init(&Recorder::handler));
    expect_log({"tarnel_init: open() failed: 16"});
    close(fd);
}

TEST_F(Emulator, UnusableRulesFileRefusesEveryOpenUntilFixed) {
    struct Case {
        std::optional<std::string> text;  // nullopt: no file there
        std::string reason;
    } cases[] = {
            {std::nullopt, ": cannot be read: No such file or directory\n"},
            {"ZAL 1 echo\n# fine so far\nQEN 2 fail EWHAT\n", ", line 3: unknown errno 'EWHAT'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string path = "/nonexistent/tarnel.rules";
        if (c.text) {
            use_rules(*c.text);
            path = getenv("TARNEL_EMULATOR_RULES");
        } else {
            setenv("TARNEL_EMULATOR_RULES", path.c_str(), 1);
        }
        StderrCapture err;
        EXPECT_EQ(-EINVAL, tarnel_init(&Recorder::handler));
        expect_log({"tarnel_init: open() failed: 22"});
        EXPECT_PRED2(contains, err.text(), "tarnel-emulator: rules file " + path + c.reason);
        EXPECT_PRED2(contains, err.text(),
                     "tarnel-emulator: /dev/tarnel refuses to open (EINVAL) until the rules file "
                     "is fixed\n");
    }
    use_rules("ZAL 1 echo\n");
    connect();
}

TEST_F(Emulator, InjectedFaultsReachTheCallerAsTheLibraryReportsThem) {
    use_rules(
            "ZAL 0x10 fail EIO\n"
            "* register fail EPERM\n"
            "QEN 0xff fail ETIMEDOUT delay=200\n");
    connect();
    EXPECT_EQ(-1, send(TARNEL_SERVICE_ZAL, 0x10, {1}));
    expect_log({"tarnel_send_request: Failed to send command 0x10; error: 5"});
    int32_t handle = 77;
    EXPECT_EQ(-1, tarnel_register(TARNEL_SERVICE_ZAL, 0, 0, &handle));
    EXPECT_EQ(77, handle);
    expect_log({"tarnel_register: Failed to register service ZAL; error: 1"});
    // A fault with a delay holds the write, as a device that times out does.
    auto start = Clock::now();
    EXPECT_EQ(-1, send(TARNEL_SERVICE_QEN, 0xff, {}));
    EXPECT_GE(Clock::now() - start, 200ms);
    expect_log({"tarnel_send_request: Failed to send command 0xff; error: 110"});

    // Other messages are answered as before, and failed ones took no number.
    ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 0x11, {}));
    ASSERT_TRUE(recorder().wait_for(1, 5s));
    EXPECT_EQ(wire::echo(1, "ZAL", 0, 0, 0, 0x11, {}),
              prefix(recorder().deliveries()[0].buffer, 100));
}

// A device that goes away, after an open or a message: what was due is still
// read, then every read returns 0 or fails with the rule's errno at once;
// through the library, the response thread logs its one line and waits.
TEST_F(Emulator, GoneRuleEndsEveryReadFromItsMoment) {
    struct Case {
        const char *rules;
        int error;
        const char *line;
    } cases[] = {
            {"* open gone delay=100\n", 0,
             "tarnel_response_loop: read returned ret:0 errno:0 for 1 s, waiting between reads"},
            {"ZAL 5 gone EIO\n", EIO,
             "tarnel_response_loop: read returned ret:-1 errno:5 for 1 s, waiting between reads"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        use_rules(c.rules);
        int fd = open("/dev/tarnel", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 4, {})));
        ASSERT_TRUE(read_response(fd)) << "the answer due before the device went away";
        if (c.error != 0) {
            ASSERT_EQ(88, write_message(fd, wire::request("ZAL", 0, 0, 0, 5, {})));
        }
        uint8_t buffer[532];
        // A read that waits when the device goes away returns 0.
        ssize_t first = read(fd, buffer, sizeof(buffer));
        EXPECT_TRUE(first == 0 || (first == -1 && errno == c.error)) << first;
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            EXPECT_EQ(c.error == 0 ? 0 : -1, read(fd, buffer, sizeof(buffer)));
            EXPECT_EQ(c.error, errno);
        }
        close(fd);

        connect();
        if (c.error != 0) {
            ASSERT_EQ(0, send(TARNEL_SERVICE_ZAL, 5, {}));
        }
        for (auto until = Clock::now() + 10s; log_is_empty() && Clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        expect_log({c.line});
        disconnect();
    }
}

// Connections opened and closed over and over while other threads keep
// sending: each connection's handler sees only its own connection's echoes,
// all of them, in order (numbered from 1 on every new device), and every send
// either reaches an open connection or is refused for want of one.
TEST_F(Emulator, ConnectionsOpenAndCloseWhileRequestsFlow) {
    // Echoes of requests with 4 bytes of payload.
    auto order = std::make_shared<test_common::EchoOrder>(104);
    recorder().set_sink([order](const uint8_t *response) { order->take(response); });
    test_common::Traffic traffic(
            3,
            [](uint32_t id) {
                return send(static_cast<int32_t>(id % 2), id, {static_cast<uint8_t>(id), 1, 2, 3});
            },
            200us);
    constexpr int kConnections = 40;
    for (int i = 0; i < kConnections; ++i) {
        order->new_connection();
        uint64_t before = order->delivered();
        connect();
        auto deadline = Clock::now() + 5s;
        while (order->delivered() < before + 5 && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        disconnect();
    }
    traffic.stop();

    EXPECT_EQ(0u, traffic.failed.load());
    EXPECT_EQ(0u, order->out_of_order());
    EXPECT_EQ(0u, order->not_echo());
    EXPECT_GE(order->delivered(), uint64_t{5} * kConnections);
    EXPECT_GE(traffic.sent.load(), order->delivered());

    // Refused sends and echoes that reached an ended connection's thread are
    // logged; nothing else is. Echoes of the last requests may still be on
    // their way to the last connection's thread: take lines until they stop.
    auto quiet_since = Clock::now();
    auto give_up = quiet_since + 10s;
    while (Clock::now() - quiet_since < 500ms && Clock::now() < give_up) {
        std::vector<std::string> lines = take_log();
        if (!lines.empty()) quiet_since = Clock::now();
        for (const std::string &line : lines) {
            EXPECT_TRUE(line == "6 tarnel tarnel_send_request: tarnel_client not initialized yet" ||
                        line == "6 tarnel tarnel_response_loop: callback function is NULL")
                    << line;
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (!test_common::emulator_loaded()) {
        test_common::restart_under_emulator(TARNEL_EMULATOR_PATH, "TARNEL_EMULATOR_TEST_RESTARTED",
                                            argv);
        fprintf(stderr, "the device emulator %s did not load\n", TARNEL_EMULATOR_PATH);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
