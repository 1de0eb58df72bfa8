// SPDX-License-Identifier: Apache-2.0
// Ordinary programs that run under the device emulator: each case is one thing
// a real program does (a signal handler that writes, forks under load, a
// program that closes every descriptor, a child with a connection of its own)
// and exits 0 when the process came through it whole. programs_test.cpp runs
// every case under LD_PRELOAD with a watchdog.
//
//   tarnel_emulator_programs CASE [ARGUMENT]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tarnel.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// Waits for `pid` at most `limit`; a child still running then is killed.
bool reaped(pid_t pid, std::chrono::milliseconds limit, int *status) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) return true;
        std::this_thread::sleep_for(1ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

std::atomic<int> responses{0};
void count_response(void * /*buffer*/) {
    responses.fetch_add(1);
}

bool wait_responses(int count, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (responses.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return responses.load() >= count;
}

int send_one() {
    uint8_t words[20] = {};
    words[12] = 0x10;  // command
    return tarnel_send_request(TARNEL_SERVICE_ZAL, reinterpret_cast<tarnel_request *>(words));
}

// --- a 1 kHz timer whose handler writes to /dev/null --------------------------------

int null_fd = -1;
int device_fd = -1;
wire::Bytes handler_request;
int ticks = 0;
void write_null(int /*signal*/) {
    int saved = errno;
    (void)!write(null_fd, "x", 1);
    // Now and then a message too, whatever device call it interrupted.
    if (++ticks % 8 == 0) (void)!write(device_fd, handler_request.data(), handler_request.size());
    errno = saved;
}

int signal_handler_writes() {
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int device = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || device < 0) return fail("open failed");
    device_fd = device;
    handler_request = wire::request("QEN", 0, 0, 0, 2, {});
    struct sigaction action = {};
    action.sa_handler = write_null;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    const wire::Bytes request = wire::request("ZAL", 1, 2, 3, 0x10, {1, 2, 3});
    uint8_t response[TARNEL_RESPONSE_BUF_SIZE];
    int rounds = 0;
    for (auto end = Clock::now() + 1500ms; Clock::now() < end; ++rounds) {
        if (write(device, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            return fail(std::string("device write: ") + strerror(errno));
        }
        if (read(device, response, sizeof(response)) <= 0) {
            return fail(std::string("device read: ") + strerror(errno));
        }
        (void)!write(null_fd, "y", 1);
        close(dup(null_fd));
    }
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    printf("%d rounds\n", rounds);
    return 0;
}

// --- forks while other threads write, open and close -----------------------------

int fork_under_load(bool with_device) {
    std::atomic<bool> stop{false};
    if (with_device && tarnel_init(count_response) != 0) return fail("tarnel_init failed");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&stop] {
            int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            while (!stop.load()) (void)!write(fd, "data", 4);
            close(fd);
        });
        threads.emplace_back([&stop, i] {
            while (!stop.load()) {
                int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                dup2(fd, 300 + i);
                close(300 + i);
                close(fd);
            }
        });
    }
    if (with_device) {
        threads.emplace_back([&stop] {
            while (!stop.load()) {
                if (send_one() != 0) break;
                std::this_thread::sleep_for(100us);
            }
        });
    }
    int children = 0;
    int hung = 0;
    for (auto end = Clock::now() + 1500ms; Clock::now() < end; ++children) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 299);
            close(299);
            (void)!write(fd, "child", 5);
            close(fd);
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || !reaped(pid, 5s, &status)) ++hung;
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    if (with_device) tarnel_deinit();
    printf("%d children, %d hung\n", children, hung);
    return hung == 0 && children > 0 ? 0 : 1;
}

// --- a fork during the process's first calls ------------------------------------

// One attempt: a thread makes the process's first calls while main forks.
int start_up_fork_once(int delay_ns) {
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::thread first([&started, &go] {
        started = true;
        while (!go.load()) {
        }
        close(-1);
        (void)!write(-1, "", 0);
    });
    while (!started.load()) {
    }
    go = true;
    for (auto until = Clock::now() + std::chrono::nanoseconds(delay_ns); Clock::now() < until;) {
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(-1);
        (void)!write(-1, "", 0);
        _exit(0);
    }
    first.join();
    int status = 0;
    if (pid < 0 || !reaped(pid, 5s, &status)) return fail("the child hung");
    return 0;
}

// Starts many fresh processes, each forking during its first calls.
int start_up_fork(const char *self) {
    int hung = 0;
    const int kRuns = 300;
    for (int i = 0; i < kRuns; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string delay = std::to_string((i * 97) % 20000);
            execl(self, self, "start-up-fork-once", delay.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || !reaped(pid, 10s, &status) || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++hung;
        }
    }
    printf("%d of %d runs hung\n", hung, kRuns);
    return hung == 0 ? 0 : 1;
}

// --- a program that closes every descriptor above 2 ------------------------------

int close_everything(const std::string &how) {
    // A device left open (on the bare node: a response thread would still
    // read it): the close below takes it from the program.
    int device = open("/dev/tarnel", O_RDWR);
    const wire::Bytes request = wire::request("ZAL", 0, 0, 0, 1, {});
    uint8_t response[TARNEL_RESPONSE_BUF_SIZE];
    if (device < 0 || write(device, request.data(), request.size()) < 0 ||
        read(device, response, sizeof(response)) <= 0) {
        return fail("no answer on the open device");
    }
    if (how == "loop") {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    } else if (how == "close_range") {
        close_range(3, ~0U, 0);
    } else if (how == "dup2") {
        // Every number pointed at /dev/null first, as a sandbox may do.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 3; fd < 256; ++fd) {
            if (fd != null) dup2(null, fd);
        }
        close_range(3, ~0U, 0);
    } else {
        closefrom(3);
    }
    // The program's own files, on the numbers it just freed.
    std::vector<int> files;
    for (int i = 0; i < 6; ++i) {
        FILE *file = tmpfile();
        if (file == nullptr) return fail("tmpfile failed");
        int fd = dup(fileno(file));
        fclose(file);
        if (write(fd, "data", 4) != 4) return fail("file write failed");
        files.push_back(fd);
    }
    responses = 0;
    if (tarnel_init(count_response) != 0) return fail("tarnel_init after the close failed");
    for (int i = 0; i < 20; ++i) {
        if (send_one() != 0) return fail("send after the close failed");
    }
    if (!wait_responses(20, 5s)) return fail("no responses after the close");
    tarnel_deinit();
    std::this_thread::sleep_for(100ms);
    for (int fd : files) {
        char text[16] = {};
        off_t offset = lseek(fd, 0, SEEK_CUR);
        ssize_t size = pread(fd, text, sizeof(text), 0);
        if (offset != 4 || size != 4 || memcmp(text, "data", 4) != 0) {
            return fail("file " + std::to_string(fd) + " changed: offset " +
                        std::to_string(offset) + ", " + std::to_string(size) + " bytes");
        }
    }
    // Idle now: nothing of the emulator's may spin.
    rusage before;
    rusage after;
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    getrusage(RUSAGE_SELF, &after);
    const long busy_us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                         (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                         (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                         (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    if (busy_us > 100000) return fail("the idle process used " + std::to_string(busy_us) + " us");
    printf("files intact\n");
    return 0;
}

// --- a forked child's own connection, and an inherited handle -------------------

// Writes `text` to a new file named from the template `path` and has the
// emulator read its rules there at the next open.
bool use_rules(char *path, const char *text) {
    int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    setenv("TARNEL_EMULATOR_RULES", path, 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
    return written;
}

int fresh_child_connection() {
    // Answers a little later, so that they come from the responder thread:
    // the child's has to be its own, as the parent's does not fork with it.
    char rules[] = "/tmp/tarnel-child-rules-XXXXXX";
    if (!use_rules(rules, "ZAL * echo delay=20\n")) return fail("cannot write the rules");
    // A connection in use, as a parent that forks has: its threads are past
    // their start (sanitizers' runtimes cannot fork in the middle of one).
    if (tarnel_init(count_response) != 0) return fail("tarnel_init failed");
    if (send_one() != 0 || !wait_responses(1, 5s)) return fail("the parent got no first response");
    pid_t pid = fork();
    if (pid == 0) {
        responses = 0;
        if (tarnel_init(count_response) != 0) _exit(2);
        if (send_one() != 0) _exit(3);
        _exit(wait_responses(1, 5s) ? 0 : 4);
    }
    int status = 0;
    const bool child_ended = reaped(pid, 10s, &status);
    unlink(rules);
    if (!child_ended) return fail("the child hung");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the child got no response (status " + std::to_string(status) + ")");
    }
    responses = 0;
    if (send_one() != 0 || !wait_responses(1, 5s)) return fail("the parent got no response");
    tarnel_deinit();
    return 0;
}

// --- a daemon that closed its standard streams -------------------------------

// The numbers 0, 1 and 2 that are open, as text ("" when none). Asked of
// the kernel: the emulator answers the program's fcntl of its own as closed.
std::string standard_streams_open() {
    std::string open;
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        if (syscall(SYS_fcntl, fd, F_GETFD) != -1) {
            open += (open.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    return open;
}

// The emulator's own handles (its end of each device, its wake-up) keep off
// 0-2: there the process's next printf would reach the device as a
// response, and its reads of stdin would take the emulator's messages. Also
// in a forked child, which gets devices of its own.
int closed_streams() {
    // Answers from the responder thread, so that it is past its start when
    // the process forks (sanitizers' runtimes cannot fork in the middle of one).
    char rules[] = "/tmp/tarnel-streams-rules-XXXXXX";
    if (!use_rules(rules, "ZAL * echo delay=20\n")) return fail("cannot write the rules");
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
    int report = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    if (out == -1 || report == -1) return fail("cannot keep the standard streams");
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) close(fd);
    std::string problem;
    if (tarnel_init(count_response) != 0) {
        problem = "tarnel_init failed";
    } else if (send_one() != 0 || !wait_responses(1, 5s)) {
        problem = "no response";
    } else if (!standard_streams_open().empty()) {
        problem = "open in the process: " + standard_streams_open();
    } else {
        pid_t pid = fork();
        if (pid == 0) {
            responses = 0;
            if (tarnel_init(count_response) != 0) _exit(2);
            if (send_one() != 0 || !wait_responses(1, 5s)) _exit(3);
            _exit(standard_streams_open().empty() ? 0 : 4);
        }
        int status = 0;
        if (!reaped(pid, 10s, &status)) {
            problem = "the child hung";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            problem = "the child failed (status " + std::to_string(status) + ")";
        }
    }
    tarnel_deinit();
    unlink(rules);
    // Back where the harness reads them.
    dup2(out, STDOUT_FILENO);
    dup2(report, STDERR_FILENO);
    close(out);
    close(report);
    if (!problem.empty()) return fail(problem);
    printf("standard streams free\n");
    return 0;
}

int inherited_handle() {
    int device = open("/dev/tarnel", O_RDWR);
    int ready[2];
    if (device < 0 || pipe(ready) != 0) return fail("open failed");
    pid_t pid = fork();
    if (pid == 0) {
        uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
        (void)!write(ready[1], "r", 1);
        ssize_t got = read(device, buffer, sizeof(buffer));
        _exit(got > 0 ? 3 : 0);
    }
    char byte;
    if (read(ready[0], &byte, 1) != 1) return fail("no child");
    std::this_thread::sleep_for(50ms);  // the child is in its read
    const wire::Bytes request = wire::request("ZAL", 0, 0, 0, 1, {});
    if (write(device, request.data(), request.size()) < 0) return fail("write failed");
    pollfd p{device, POLLIN, 0};
    bool answered = poll(&p, 1, 2000) == 1;
    int status = 0;
    if (!reaped(pid, 100ms, &status) && !answered) return fail("the parent got no response");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return fail("the child took the parent's response");
    }
    return answered ? 0 : fail("the parent got no response");
}

// --- a vfork child, which shares the parent's memory until it execs ------------

int vfork_child() {
    int device = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    if (device < 0 || tarnel_init(count_response) != 0) return fail("open failed");
    if (send_one() != 0 || !wait_responses(1, 5s)) return fail("no first response");
    // What a spawner's child does before exec: its own standard files on low
    // numbers, every other number closed. None of it is the parent's.
    pid_t pid = vfork();
    if (pid == 0) {
        for (int fd = 3; fd < 64; ++fd) dup2(2, fd);
        close(device);
        close_range(3, ~0U, 0);
        // Without the preload: a sanitizer's emulator loads only into its own build.
        char *const no_environment[] = {nullptr};
        execle("/bin/true", "true", static_cast<char *>(nullptr), no_environment);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return fail("no child");
    struct stat st;
    if (fstat(device, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return fail("the parent's handle is no longer the device's");
    }
    responses = 0;
    for (int i = 0; i < 20; ++i) {
        if (send_one() != 0) return fail("send after the child failed");
    }
    if (!wait_responses(20, 5s)) return fail("no responses after the child");
    tarnel_deinit();
    close(device);
    return 0;
}

// A vfork child's closefrom while another thread forks: the vfork child
// still is, and leaves the parent's handles as they were.
int vfork_while_forking() {
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    const wire::Bytes request = wire::request("ZAL", 0, 0, 0, 1, {});
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            uint8_t response[TARNEL_RESPONSE_BUF_SIZE];
            while (!stop.load()) {
                int device = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
                int copy = fcntl(device, F_DUPFD_CLOEXEC, 0);
                if (write(copy, request.data(), request.size()) < 0 ||
                    read(device, response, sizeof(response)) <= 0) {
                    failed.fetch_add(1);
                }
                close(copy);
                close(device);
            }
        });
    }
    threads.emplace_back([&stop] {
        while (!stop.load()) {
            pid_t pid = fork();
            if (pid == 0) _exit(0);
            int status = 0;
            if (pid > 0) waitpid(pid, &status, 0);
        }
    });
    char *const no_environment[] = {nullptr};
    for (auto end = Clock::now() + 1500ms; Clock::now() < end;) {
        pid_t pid = vfork();
        if (pid == 0) {
            closefrom(3);
            execle("/bin/true", "true", static_cast<char *>(nullptr), no_environment);
            _exit(127);
        }
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    if (failed.load() != 0) return fail(std::to_string(failed.load()) + " device calls failed");
    return 0;
}

// --- what a forked child does first with the devices it inherited -------------

int count_sockets() {
    int n = 0;
    for (int fd = 3; fd < 4096; ++fd) {
        struct stat st;
        if (syscall(SYS_fstat, fd, &st) == 0 && S_ISSOCK(st.st_mode)) ++n;
    }
    return n;
}

// Whether the process holds no socket within 5 s: the emulator closes
// a device's end once its last handle is closed.
bool no_sockets_left() {
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
        if (count_sockets() == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

bool round_trip(int fd, uint32_t command = 1) {
    const wire::Bytes request = wire::request("ZAL", 0, 0, 0, command, {});
    uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    return read(fd, buffer, sizeof(buffer)) > 0;
}

// Whether the next read of `fd` is the 0 that a close of another handle of
// its device leaves, as the driver's does.
bool woken(int fd) {
    uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && read(fd, buffer, sizeof(buffer)) == 0;
}

// A child of a parent with a device open on two handles (with a response of
// the parent's due in 100 ms for "delayed") does `how` first; it exits 0 when
// each handle it keeps is a device of its own, answered in the child, and
// the device's socket is gone once it has closed every handle. Command 2 is
// answered late, by the responder; the child's requests, command 1, at once.
int forked_child(const std::string &how) {
    char rules[] = "/tmp/tarnel-forked-child-rules-XXXXXX";
    if (!use_rules(rules, "ZAL 0x2 echo delay=100\n")) return fail("cannot write the rules");
    int device = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    int copy = fcntl(device, F_DUPFD, 0);
    // The parent's responder is past its start (sanitizers' runtimes cannot
    // fork in the middle of one).
    if (device < 0 || copy < 0 || !round_trip(device, 2)) return fail("parent round trip");
    if (how == "nonblock") fcntl(device, F_SETFL, O_NONBLOCK);
    const wire::Bytes request = wire::request("ZAL", 0, 0, 0, 2, {});
    if (how == "delayed" && write(device, request.data(), request.size()) < 0) return fail("write");
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        if (how == "grandchild") {
            pid_t g = fork();
            if (g == 0) {
                if (!round_trip(copy)) _exit(10);
                if (count_sockets() != 3) _exit(11);
                _exit(0);
            }
            int st = 0;
            waitpid(g, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                _exit(20 + (WIFEXITED(st) ? WEXITSTATUS(st) : 99));
            if (!round_trip(device)) _exit(12);
            if (count_sockets() != 3) _exit(13);
            _exit(0);
        }
        if (how == "close") {
            close(device);
            close(copy);
            // The device's end goes with them, at the latest once the
            // child opens a device of its own and closes it.
            int other = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
            if (other < 0 || !round_trip(other)) _exit(30);
            close(other);
            if (!no_sockets_left()) _exit(31);
            _exit(0);
        }
        if (how == "close-one") {
            close(device);
            if (!woken(copy)) _exit(35);
            if (!round_trip(copy)) _exit(32);
            if (count_sockets() != 2) _exit(33);
            close(copy);
            if (!no_sockets_left()) _exit(34);
            _exit(0);
        }
        if (how == "dup2") {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, device);
            close(null_fd);
            if (!woken(copy)) _exit(43);
            if (!round_trip(copy)) _exit(40);
            if (write(device, "x", 1) != 1) _exit(41);
            struct stat st;
            if (fstat(device, &st) != 0 || st.st_rdev != makedev(1, 3)) _exit(42);
            _exit(0);
        }
        if (how == "nonblock") {
            uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
            if (read(copy, buffer, sizeof(buffer)) != -1 || errno != EAGAIN) _exit(50);
            _exit(0);
        }
        if (how == "poll") {
            pollfd p{device, POLLIN, 0};
            if (poll(&p, 1, 200) != 0) _exit(60);
            if (!round_trip(copy)) _exit(61);
            _exit(0);
        }
        if (how == "delayed") {
            // The parent's answer is due in 100 ms: never the child's.
            pollfd p{device, POLLIN, 0};
            if (poll(&p, 1, 400) != 0) _exit(80);
            if (!round_trip(copy)) _exit(81);
            if (count_sockets() != 3) _exit(82);
            close(copy);
            close(device);
            if (!no_sockets_left()) _exit(83);
            _exit(0);
        }
        if (how == "fstat") {
            struct stat st;
            if (fstat(copy, &st) != 0 || !S_ISCHR(st.st_mode)) _exit(70);
            if (!round_trip(device)) _exit(71);
            if (fstat(copy, &st) != 0 || !S_ISCHR(st.st_mode)) _exit(72);
            _exit(0);
        }
        _exit(99);
    }
    int status = 0;
    const bool child_ended = reaped(pid, 15s, &status);
    unlink(rules);
    if (!child_ended) return fail("the child hung");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(how + ": child status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -status));
    }
    if (how == "delayed") {
        uint8_t buffer[TARNEL_RESPONSE_BUF_SIZE];
        pollfd p{device, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1 || read(device, buffer, sizeof(buffer)) <= 0)
            return fail("parent's delayed");
    }
    if (!round_trip(copy)) return fail("parent after");
    printf("%s ok\n", how.c_str());
    return 0;
}

// --- fortified open with O_CREAT and no mode ------------------------------------

extern "C" int __open_2(const char *path, int flags);

int fortified_open(const char *path) {
    int fd = __open_2(path, O_RDWR | O_CREAT);
    printf("opened %s as %d\n", path, fd);
    if (fd >= 0) close(fd);
    if (strcmp(path, "/dev/tarnel") != 0) unlink(path);
    return 0;
}

// --- process manners ---------------------------------------------------------------

size_t thread_count() {
    size_t count = 0;
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (strncmp(line, "Threads:", 8) == 0) count = strtoul(line + 8, nullptr, 10);
    }
    fclose(status);
    return count;
}

// "threads": once its last device is closed, the emulator has no thread
// left (a single-threaded process may unshare(CLONE_NEWUSER)).
// "stderr": with standard error a device handle, the emulator's own report
// of a malformed message never goes there (it would be a message, reported
// in turn, until the responder blocks). "no-descriptor": an open that cannot
// make the responder's wake-up fails as an open does, with EMFILE.
int manners(const std::string &how) {
    const wire::Bytes request = wire::request("ZAL", 0, 0, 0, 1, {});
    if (how == "threads") {
        // A sanitizer's runtime may start a thread of its own at the first
        // thread started: counted after one open and close.
        int first = open("/dev/tarnel", O_RDWR);
        if (first < 0) return fail("open");
        close(first);
        const size_t before = thread_count();
        for (int i = 0; i < 3; ++i) {
            int fd = open("/dev/tarnel", O_RDWR);
            if (fd < 0) return fail("open");
            if (thread_count() != before + 1) return fail("no responder while a device is open");
            int copy = dup(fd);
            close(fd);
            if (thread_count() != before + 1) return fail("the responder ended with a handle open");
            close(copy);
            // The close joins the responder, but the kernel may list an
            // exited thread for a moment after its join returned.
            for (int waited = 0; thread_count() != before && waited < 2000; ++waited) {
                usleep(1000);
            }
            if (thread_count() != before) {
                return fail("threads " + std::to_string(thread_count()) + " after the close, " +
                            std::to_string(before) + " before the open");
            }
        }
        printf("threads as before\n");
        return 0;
    }
    if (how == "stderr") {
        int device = open("/dev/tarnel", O_RDWR);
        if (device < 0) return fail("open");
        // Standard error goes to a file once the device is off it again: a
        // report that went into the device came back as a message, was
        // reported in turn, and so on, the last of them into the file.
        char path[] = "/tmp/tarnel-stderr-XXXXXX";
        int file = mkstemp(path);
        if (file < 0) return fail("mkstemp");
        unlink(path);
        int saved = dup(2);
        dup2(device, 2);
        const uint8_t malformed[5] = {9, 0, 0, 0, 0};
        const ssize_t refused = write(2, malformed, sizeof(malformed));
        const int error = errno;
        bool answered = round_trip(device);
        std::this_thread::sleep_for(100ms);
        dup2(file, 2);
        std::this_thread::sleep_for(200ms);
        char text[256] = {};
        const ssize_t reported = pread(file, text, sizeof(text) - 1, 0);
        dup2(saved, 2);
        close(saved);
        close(file);
        if (refused != -1 || error != EINVAL) return fail("the malformed write was not refused");
        if (!answered) return fail("no answer after a report with standard error on the device");
        if (reported != 0) return fail(std::string("reports went into the device: ") + text);
        printf("answered\n");
        return 0;
    }
    if (how == "no-descriptor") {
        // Room for the socket pair and no more: the wake-up cannot be made.
        int first = open("/dev/null", O_RDONLY);
        int second = open("/dev/null", O_RDONLY);
        close(first);
        close(second);
        if (second != first + 1) return fail("numbers not in order");
        struct rlimit old;
        getrlimit(RLIMIT_NOFILE, &old);
        struct rlimit tight = old;
        tight.rlim_cur = static_cast<rlim_t>(second + 1);
        setrlimit(RLIMIT_NOFILE, &tight);
        errno = 0;
        int fd = open("/dev/tarnel", O_RDWR);
        const int error = errno;
        setrlimit(RLIMIT_NOFILE, &old);
        if (fd >= 0 || error != EMFILE) {
            return fail("open gave " + std::to_string(fd) + ", " + strerror(error));
        }
        fd = open("/dev/tarnel", O_RDWR);
        if (fd < 0 || !round_trip(fd)) return fail("no device once there was room");
        close(fd);
        printf("refused with EMFILE\n");
        return 0;
    }
    return fail("unknown way " + how);
}

}  // namespace

// The library's log goes to standard error.
extern "C" int __android_log_print(int /*priority*/, const char *tag, const char *format, ...) {
    (void)tag;
    (void)format;
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) return fail("usage: tarnel_emulator_programs CASE [ARGUMENT]");
    const std::string name = argv[1];
    const char *argument = argc > 2 ? argv[2] : "";
    if (name == "signal-handler-writes") return signal_handler_writes();
    if (name == "fork-under-load") return fork_under_load(strcmp(argument, "device") == 0);
    if (name == "start-up-fork") return start_up_fork(argv[0]);
    if (name == "start-up-fork-once") return start_up_fork_once(atoi(argument));
    if (name == "close-everything") return close_everything(argument);
    if (name == "fresh-child-connection") return fresh_child_connection();
    if (name == "inherited-handle") return inherited_handle();
    if (name == "closed-streams") return closed_streams();
    if (name == "vfork-child") return vfork_child();
    if (name == "vfork-while-forking") return vfork_while_forking();
    if (name == "forked-child") return forked_child(argument);
    if (name == "fortified-open") return fortified_open(argument);
    if (name == "manners") return manners(argument);
    if (name == "round-trip") {
        // A request on an inherited handle, answered there.
        if (!round_trip(atoi(argument))) return fail("no answer on " + std::string(argument));
        printf("answered\n");
        return 0;
    }
    return fail("unknown case " + name);
}
