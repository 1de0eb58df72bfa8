/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The kernel driver's self-test: runs in a guest with tarnel.ko loaded and
 * drives /dev/tarnel and /dev/tarnel-control directly, without the library.
 * Each test runs in a child process of its own under a watchdog; the results
 * are KTAP on stdout (a result line a test, "# SKIP" and its reason for one
 * that cannot run here), the checks that fail on stderr. TARNEL_KO (the module's path) enables the
 * unload and reload cycles; TARNEL_DRIVER_CYCLES sets the close-window cycles.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "wire.h"

/* Sends messages built through wire.h to the device, compares the echoes byte for byte, and uses
   the text control node to script the driver and read back its counters. main picks tests from two
   tables; run_test resets the driver's switches, forks, and turns the child's exit status into a
   result. Inside the child, CHECK adds to failures and lets the test go on. A test that steers a
   file through the control node takes its id from newest_file right after the open. Many counters
   are module-wide, so tests run one at a time and need the device to themselves. */
#define DEVICE "/dev/tarnel"
#define CONTROL "/dev/tarnel-control"
/* The most a single read returns here: ECHO_HEADER plus up to 432 payload bytes, 100 + 432 = 532.
   A longer payload is still accepted by the driver, but its echo is cut to this size. */
#define RESPONSE_SIZE 532
#define ECHO_HEADER 100
#define MAX_MESSAGE 65539
/* The 88 bytes are the fixed part of a request, so the largest payload is 65539 - 88 = 65451
   bytes. */
#define MAX_PAYLOAD (MAX_MESSAGE - 88)
#define MAX_ID 16383 /* the driver's highest file id */

/* Counted per process: a test's child starts from the parent's 0 and its own count ends with it,
   so run_test learns of failures only through the exit status. */
static int failures;
/* Why the running test skips, shared with the runner; empty while it runs. */
static char *skip_reason;
#define SKIP_REASON_SIZE 256
/* run_test takes this status as a skip only when skip_reason is also filled in; a test that exits
   with 77 for another cause is reported as failed. */
#define SKIP_STATUS 77

/* Ends the running test as skipped. */
static void skip(const char *reason) {
    /* skip_reason points into a shared mapping, so the text outlives the child that wrote it. The
       _exit below means that skip does not return and its callers need no return of their own. */
    snprintf(skip_reason, SKIP_REASON_SIZE, "%s", reason);
    _exit(SKIP_STATUS);
}

/* A failed check is counted and printed, and the test carries on, so later lines must cope with
   the failed state. The message arguments are evaluated only on failure: a value() among them
   reads the control node a second time and can show a newer number than the one that failed. At
   least a format string must follow the condition. */
#define CHECK(cond, ...)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            failures++;                                                                \
            fprintf(stderr, "  %s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                              \
            fputc('\n', stderr);                                                       \
        }                                                                              \
    } while (0)

/* ---- messages, from the tests' oracle of the wire (not from the driver) ---- */

static size_t make_registration(uint8_t *buf, const char *name, uint32_t word, uint8_t byte) {
    return wire_registration(buf, name, strlen(name), word, byte);
}

/* The three words after the name are fixed, so requests differ only by service, command and
   payload. The result is 88 + size bytes: a 13-byte payload makes a 101-byte message. A NULL
   payload goes with size 0. */
static size_t make_request(uint8_t *buf, const char *name, uint32_t command, const uint8_t *payload,
                           uint32_t size) {
    return wire_request(buf, name, strlen(name), 0x11111111, 0x22222222, 0x33333333, command,
                        payload, size);
}

/* Neighbouring bytes differ by 7 modulo 256, so a shifted or dropped byte shows up in a
   comparison. Seed 3 gives 3, 10, 17 and so on; another seed makes a payload that cannot be
   mistaken for the previous one. */
static void fill_pattern(uint8_t *buf, size_t size, unsigned seed) {
    for (size_t i = 0; i < size; i++) buf[i] = (uint8_t)(i * 7 + seed);
}

/* ---- the control node ---- */

/* Writes one command; 0 or the errno of the failed write. */
static int control(const char *format, ...) {
    /* Large enough for the longest command, the 4097-byte respond of test_control with its 8194
       hex digits. The buffer is static, so two threads of one process must not be in control at
       the same time; a forked process has its own copy. */
    static char line[16384];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    /* vsnprintf returns the length the whole text needs, so a result of sizeof(line) or more means
       it was cut. Such a command is not sent. */
    if (length < 0 || (size_t)length >= sizeof(line)) return EOVERFLOW;
    int fd = open(CONTROL, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t written = write(fd, line, (size_t)length);
    /* errno is saved before close can change it. A write that takes only part of the command
       counts as EIO, because the node is expected to take a command whole. */
    int error = written == length ? 0 : written < 0 ? errno : EIO;
    close(fd);
    return error;
}

/* Everything a read of the control node returns, from offset 0. */
static char *read_control(int fd) {
    /* The caller owns the returned text and must free it. Reading starts at offset 0 whatever was
       read before on this handle, and a failed seek gives an empty string. */
    size_t size = 1 << 16, used = 0;
    char *text = malloc(size);
    if (lseek(fd, 0, SEEK_SET) != 0) {
        text[0] = '\0';
        return text;
    }
    for (;;) {
        /* Doubles the buffer once fewer than 4096 bytes are free, so a read gets room for at least
           4095 bytes and one byte stays for the terminating NUL. From 65536 bytes the first
           doubling comes when more than 61440 are used. */
        if (size - used < 4096) text = realloc(text, size *= 2);
        ssize_t count = read(fd, text + used, size - used - 1);
        if (count <= 0) break;
        used += (size_t)count;
    }
    text[used] = '\0';
    return text;
}

/* Uses a handle of its own, so it shows the driver's state and not a dump that was requested on
   another handle. If the node cannot be opened the text is empty, which value reports as -1 and
   newest_file as 0. The caller frees it in both cases. */
static char *snapshot(void) {
    int fd = open(CONTROL, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strdup("");
    char *text = read_control(fd);
    close(fd);
    return text;
}

/* A module-wide value ("files-open"), or one of a file's ("queued"); -1 if absent. */
static long value(unsigned file, const char *key) {
    /* Takes a new snapshot on every call, so two calls in one condition look at two moments. File
       0 selects the module-wide lines; ids of files start at 1. */
    char *text = snapshot();
    long result = -1;
    for (char *line = strtok(text, "\n"); line != NULL && result < 0; line = strtok(NULL, "\n")) {
        unsigned id;
        int used = 0;
        if (file == 0) {
            /* The space after the key is part of the match: without it "files-open" would also
               match the line of "files-opened". */
            size_t n = strlen(key);
            if (strncmp(line, key, n) == 0 && line[n] == ' ')
                result = strtol(line + n + 1, NULL, 10);
        } else if (sscanf(line, "file %u %n", &id, &used) == 1 && id == file) {
            /* The key is looked up with a space on both sides so that it cannot match inside a
               longer word. The search starts at used - 1, the space before the first key: in "file
               3 queued 2" used is 7, and the text from index 6 is " queued 2", where " queued " is
               found. */
            char pattern[64];
            snprintf(pattern, sizeof(pattern), " %s ", key);
            char *at = strstr(line + used - 1, pattern);
            if (at != NULL) result = strtol(at + strlen(pattern), NULL, 10);
        }
    }
    free(text);
    return result;
}

/* The id of the newest open file: the last file line. */
static unsigned newest_file(void) {
    /* Relies on the snapshot listing files in the order they were opened, and gives 0 when none is
       open. Call it straight after the open it is meant for: another open in between would make
       the answer a different file. */
    char *text = snapshot();
    unsigned newest = 0, id;
    for (char *line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        if (sscanf(line, "file %u ", &id) == 1) newest = id;
    }
    free(text);
    return newest;
}

/* nanosleep stores the time left back into t when a signal interrupts it, so the loop sleeps out
   the remainder and does not start over. */
static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Waits up to 10 s for a value; true once it is there. */
static bool wait_value(unsigned file, const char *key, long expected) {
    /* The bound is 5000 sleeps of 2 ms; the snapshots add to it. It samples the value, so a state
       that comes and goes between two samples can be missed: wait for something that stays. */
    for (int i = 0; i < 5000; i++) {
        if (value(file, key) == expected) return true;
        sleep_ms(2);
    }
    return false;
}

/* A failed open ends the test's child with status 1, which run_test reports as a failure. Tests
   that examine a refused open call open themselves. */
static int open_device(int flags) {
    int fd = open(DEVICE, O_RDWR | flags);
    if (fd < 0) {
        fprintf(stderr, "  open %s: %s\n", DEVICE, strerror(errno));
        exit(1);
    }
    return fd;
}

/* ---- a thread blocked in read ---- */

struct reader {
    /* The thread fills result, error and buf and then sets done. The owner may look at them only
       after a successful join, or after seeing done set. The struct must outlive the thread. */
    pthread_t thread;
    int fd;
    atomic_int done;
    ssize_t result;
    int error;
    uint8_t buf[RESPONSE_SIZE];
};

static void *reader_main(void *arg) {
    struct reader *r = arg;
    r->result = read(r->fd, r->buf, sizeof(r->buf));
    /* errno belongs to the thread, so it has to be copied here for the owner to see it. It means
       something only when result is -1. */
    r->error = errno;
    atomic_store(&r->done, 1);
    return NULL;
}

static void start_reader(struct reader *r, int fd) {
    /* Wipes the whole struct, the thread handle included, so a reader may be started again only
       after the previous thread was joined. */
    memset(r, 0, sizeof(*r));
    r->fd = fd;
    pthread_create(&r->thread, NULL, reader_main, r);
}

/*
 * Starts a reader on a duplicate of fd, a handle of file id, and waits until
 * the file counts it: a close of fd then is a flush with a reader waiting.
 * Returns the duplicate.
 */
static int start_reader_on_dup(struct reader *r, int fd, unsigned id) {
    /* Both descriptors refer to the same open file. Closing fd therefore makes the driver see a
       flush while the file itself stays open through the duplicate, and the blocked read is not
       ended by the file going away. */
    int dup_fd = dup(fd);

    start_reader(r, dup_fd);
    CHECK(wait_value(id, "readers-waiting", 1), "reader waiting");
    return dup_fd;
}

/* Joins the reader if it ends within ms; false if it is still waiting. */
static bool join_reader(struct reader *r, long ms) {
    struct timespec deadline;
    /* pthread_timedjoin_np wants an absolute CLOCK_REALTIME time, not a duration. The nanoseconds
       are carried by hand: at .900 s plus 200 ms, tv_nsec becomes 1100000000, which turns into one
       more second and 100000000. After a false return the thread is still joinable, and callers
       may try again. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    return pthread_timedjoin_np(r->thread, NULL, &deadline) == 0;
}

/* ---- the tests ---- */

static void test_echo(void) {
    /* got is one byte longer than the longest response, so a driver that returned 533 bytes would
       be noticed and not cut to a matching 532. */
    static uint8_t msg[MAX_MESSAGE], want[RESPONSE_SIZE], got[RESPONSE_SIZE + 1];
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();
    /* Mirrors the number the driver gives to accepted messages. It has to go up for every accepted
       write, answered or not, or the following expected echoes would carry the wrong number. */
    uint32_t sequence = 0;

    /* A registration takes a number and, by default, gets no answer. */
    size_t size = make_registration(msg, "ZAL", 0xdeadbeef, 0xab);
    CHECK(write(fd, msg, size) == (ssize_t)size, "registration: %s", strerror(errno));
    sequence++;
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "no answer to a registration");

    /* Requests of every payload size class: the echo, byte for byte. */
    static const uint32_t sizes[] = {0, 13, 431, 432, 433, 1000, MAX_PAYLOAD};
    /* The sizes 431, 432 and 433 sit around the point where an echo is full (100 + 432 = 532), and
       the last makes the largest message allowed. The loop index is also the seed and picks the
       service, so a stale echo of the previous request would not match. */
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        static uint8_t payload[MAX_PAYLOAD];
        fill_pattern(payload, sizes[i], (unsigned)i);
        size = make_request(msg, i % 2 ? "QEN" : "ZAL", 0x10 + (uint32_t)i, payload, sizes[i]);
        CHECK(write(fd, msg, size) == (ssize_t)size, "request of %u bytes", sizes[i]);
        size_t length = wire_echo_of(want, msg, ++sequence);
        ssize_t n = read(fd, got, sizeof(got));
        CHECK(n == (ssize_t)length && memcmp(got, want, length) == 0,
              "echo of a %u-byte payload: read %zd, want %zu", sizes[i], n, length);
    }

    /* `echo all` answers registrations too; `echo off` nothing, numbers go on. */
    CHECK(control("echo %u all", id) == 0, "echo all");
    size = make_registration(msg, "QEN", 7, 9);
    CHECK(write(fd, msg, size) == (ssize_t)size, "registration");
    size_t length = wire_echo_of(want, msg, ++sequence);
    CHECK(read(fd, got, sizeof(got)) == (ssize_t)length && memcmp(got, want, length) == 0,
          "registration echo");
    CHECK(control("echo %u off", id) == 0, "echo off");
    size = make_request(msg, "ZAL", 1, NULL, 0);
    CHECK(write(fd, msg, size) == (ssize_t)size, "request with echo off");
    sequence++;
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "no echo while off");
    CHECK(control("echo %u requests", id) == 0, "echo requests");

    /* A short read takes the first bytes; the rest of that response is gone. */
    uint8_t payload[200];
    fill_pattern(payload, sizeof(payload), 3);
    size = make_request(msg, "QEN", 2, payload, sizeof(payload));
    CHECK(write(fd, msg, size) == (ssize_t)size, "request");
    wire_echo_of(want, msg, ++sequence);
    /* The echo is 100 + 200 = 300 bytes; the read takes 50, and the next one must find the queue
       empty and not the other 250. */
    CHECK(read(fd, got, 50) == 50 && memcmp(got, want, 50) == 0, "short read");
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "rest dropped");

    /* The log: whole messages, oldest first, the last 16. */
    CHECK(value(id, "messages") == sequence, "messages %ld", value(id, "messages"));
    /* Twenty messages overfill a log of 16. Message i carries i payload bytes, so each has its own
       length and a mix-up in the dump cannot go unseen. */
    for (int i = 0; i < 20; i++) {
        size = make_request(msg, "ZAL", (uint32_t)i, payload, (uint32_t)i);
        CHECK(write(fd, msg, size) == (ssize_t)size, "request %d", i);
        sequence++;
        CHECK(read(fd, got, sizeof(got)) > 0, "echo %d", i);
    }
    /* The dump is read back through the handle that asked for it, so control(), which closes its
       handle after the write, cannot be used here. */
    int cfd = open(CONTROL, O_RDWR);
    CHECK(write(cfd, "dump last\n", 10) == 10, "dump");
    char *text = read_control(cfd);
    char *line = text, expect[512];
    int lines = 0;
    /* Of messages 0 to 19 the log keeps the last 16, so the dump must begin with 4. sequence is 31
       after the loop above, which makes the number of message i 31 - 19 + i: 16 for the first line
       and 31 for the last. */
    for (int i = 4; i < 20; i++, lines++) {
        size = make_request(msg, "ZAL", (uint32_t)i, payload, (uint32_t)i);
        int at = snprintf(expect, sizeof(expect), "message %u %zu ", sequence - 19 + i, size);
        for (size_t b = 0; b < size; b++)
            at += snprintf(expect + at, sizeof(expect) - at, "%02x", msg[b]);
        expect[at++] = '\n';
        expect[at] = '\0';
        if (strncmp(line, expect, (size_t)at) != 0) break;
        line += at;
    }
    /* The end of the text right after the sixteenth line shows that nothing older or newer was
       dumped along with them. */
    CHECK(lines == 16 && *line == '\0', "dump: %d lines matched; at: %.60s", lines, line);
    free(text);
    /* The next read from offset 0 is the snapshot again. */
    text = read_control(cfd);
    CHECK(strncmp(text, "wake-on-flush ", 14) == 0, "snapshot after dump: %.40s", text);
    free(text);
    close(cfd);
    close(fd);
}

static void test_refused(void) {
    static uint8_t msg[MAX_MESSAGE + 1];
    uint8_t got[RESPONSE_SIZE];
    /* Each row describes one malformed message. size is what is passed to write, whatever the
       header claims; a NULL name fills the 64-byte name field without a NUL; payload_size goes
       into the header as it stands. In the rows of 98 bytes the payload is 98 - 88 = 10 bytes, so
       11 and 9 both disagree with it. */
    struct {
        const char *what;
        size_t size;
        size_t at; /* a byte to change, 0 for none */
        uint8_t to;
        const char *name;
        uint32_t payload_size;
    } cases[] = {
            {"3 bytes", 3, 0, 0, "ZAL", 0},
            {"cmd_type 0", 76, 0, 0, "ZAL", 0},
            {"cmd_type 3", 76, 0, 3, "ZAL", 0},
            {"registration of 75 bytes", 75, 0, 0, "ZAL", 0},
            {"registration of 77 bytes", 77, 0, 0, "ZAL", 0},
            {"registration, byte after the NUL", 76, 40, 'x', "ZAL", 0},
            {"registration, unknown service", 76, 0, 0, "ZAX", 0},
            {"registration, lower case", 76, 0, 0, "zal", 0},
            {"registration, empty name", 76, 0, 0, "", 0},
            {"registration, no NUL in the name", 76, 0, 0, NULL, 0},
            {"request of 87 bytes", 87, 0, 0, "ZAL", 0},
            {"request, payload_size one more", 98, 0, 0, "QEN", 11},
            {"request, payload_size one less", 98, 0, 0, "QEN", 9},
            {"request over 65539 bytes", MAX_MESSAGE + 1, 0, 0, "QEN", MAX_PAYLOAD + 1},
            {"request, unknown service", 88, 0, 0, "QEM", 0},
            {"request, service with a prefix", 88, 0, 0, "ZALQ", 0},
    };
    size_t count = sizeof(cases) / sizeof(cases[0]);
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();

    for (size_t i = 0; i < count; i++) {
        /* The text in what steers the test and is more than a label: a row starting with "request"
           gets a request header, and one starting with "cmd_type" has its type overwritten below
           by to. Rewording a row can change the message it sends. */
        bool request = strncmp(cases[i].what, "request", 7) == 0;
        memset(msg, 0, sizeof(msg));
        wire_put32(msg, request ? 2 : 1);
        if (cases[i].name != NULL) {
            memcpy(msg + 4, cases[i].name, strlen(cases[i].name));
        } else {
            memset(msg + 4, 'A', 64);
        }
        if (request) wire_put32(msg + 84, cases[i].payload_size);
        if (strncmp(cases[i].what, "cmd_type", 8) == 0) wire_put32(msg, cases[i].to);
        if (cases[i].at != 0) msg[cases[i].at] = cases[i].to;
        errno = 0;
        ssize_t n = write(fd, msg, cases[i].size);
        CHECK(n == -1 && errno == EINVAL, "%s: write gave %zd (%s)", cases[i].what, n,
              strerror(errno));
    }
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "nothing queued");
    /* Each row must be counted as refused, and none as a message, so the checks cover the driver's
       bookkeeping as well as the return value. */
    CHECK(value(id, "refused") == (long)count, "refused %ld", value(id, "refused"));
    CHECK(value(id, "messages") == 0, "messages %ld", value(id, "messages"));

    /* A request's name may carry anything after its NUL; the number is 1. */
    size_t size = make_request(msg, "QEN", 5, NULL, 0);
    /* "QEN" fills bytes 4 to 6 and its NUL is byte 7; the junk covers bytes 8 to 67, the rest of
       the 64-byte field. The same kind of byte in a registration is refused, as the table above
       tests with byte 40. */
    memset(msg + 8, 0x5a, 60);
    CHECK(write(fd, msg, size) == (ssize_t)size, "request with bytes after the NUL");
    CHECK(read(fd, got, sizeof(got)) == ECHO_HEADER, "its echo");
    uint32_t sequence;
    /* The driver's number stands at byte 12 of an echo. It must be 1 because this is the first
       message the file accepted. */
    memcpy(&sequence, got + 12, 4);
    CHECK(sequence == 1, "no number taken by refused messages: %u", sequence);
    close(fd);
}

/* Does nothing on purpose: installing a handler is what makes the signal interrupt a blocked call,
   where the default action of SIGUSR1 would end the process. */
static void on_signal(int sig) {
    (void)sig;
}

static void test_flush_wakes_reader(void) {
    int fd = open_device(0);
    unsigned id = newest_file();
    struct reader r;
    int dup_fd = start_reader_on_dup(&r, fd, id);

    /* Only one of two handles goes, so the reader's file stays open and nothing is queued for it.
       The read can end only because the flush wakes it, and it then returns 0. */
    close(fd);
    CHECK(join_reader(&r, 5000), "reader woken by close of the other handle");
    CHECK(r.result == 0, "read returned %zd", r.result);

    /* Reads block as usual again and get the next response. */
    start_reader(&r, dup_fd);
    CHECK(wait_value(id, "readers-waiting", 1), "reader waiting again");
    /* Gives a leftover wake-up time to show itself. If the close had left a second one behind,
       this read would return 0 at once in place of waiting for the scripted response. */
    sleep_ms(20);
    CHECK(!atomic_load(&r.done), "second read does not return at once");
    CHECK(control("respond %u 0102030405", id) == 0, "respond");
    CHECK(join_reader(&r, 5000) && r.result == 5 && memcmp(r.buf, "\1\2\3\4\5", 5) == 0,
          "scripted response read: %zd", r.result);

    /* A signal interrupts a blocked read. */
    struct sigaction action = {.sa_handler = on_signal};
    sigaction(SIGUSR1, &action, NULL);
    start_reader(&r, dup_fd);
    /* The signal may be sent only once the read is waiting. One that arrived earlier would run the
       handler before the read began, and the read would then block until the join times out. */
    CHECK(wait_value(id, "readers-waiting", 1), "reader waiting");
    pthread_kill(r.thread, SIGUSR1);
    CHECK(join_reader(&r, 5000) && r.result == -1 && r.error == EINTR, "interrupted: %zd",
          r.result);
    CHECK(value(id, "readers-waiting") == 0, "no reader counted");
    close(dup_fd);
}

/*
 * The pattern of a response thread: check the connection's state, then read.
 * The owner clears the state and closes its handle at any moment, also
 * between the thread's check and its read; the thread must end every time.
 */
struct cycle {
    /* Shared by the owner and one thread. running is the state the thread checks before each read,
       and done lets an owner see the end of the thread without joining it, which
       test_signal_close_window needs. */
    int fd;
    atomic_int running;
    unsigned pause_us;
    bool retry_eintr; /* as TEMP_FAILURE_RETRY does */
    atomic_int done;
};

static void *cycle_thread(void *arg) {
    struct cycle *c = arg;
    uint8_t buf[RESPONSE_SIZE];
    while (atomic_load(&c->running)) {
        /* Widens the gap between the check of running and the read. A close that falls into it
           finds no reader waiting, so the driver has to remember the wake-up for the read that
           follows. */
        if (c->pause_us != 0) usleep(c->pause_us);
        /* With retry_eintr the read is repeated without looking at running again, so a wake-up
           used up by the interrupted read would leave the thread waiting for good. */
        while (read(c->fd, buf, sizeof(buf)) < 0 && errno == EINTR && c->retry_eintr) {
        }
    }
    atomic_store(&c->done, 1);
    return NULL;
}

static void test_close_window(void) {
    const char *env = getenv("TARNEL_DRIVER_CYCLES");
    int cycles = env != NULL ? atoi(env) : 1000;
    unsigned seed = (unsigned)time(NULL);
    /* The number of the cycle that hung, counted from 1; 0 means none did. The loop stops at the
       first one, because each costs a five-second wait. */
    int stuck = 0;

    for (int i = 0; i < cycles && stuck == 0; i++) {
        struct cycle c = {.running = 1};
        int fd = open_device(0);
        c.fd = dup(fd);
        /* Half the cycles pause between the check and the read. */
        c.pause_us = i % 2 ? (unsigned)rand_r(&seed) % 300 : 0;
        /* Only the thread field is used, so that join_reader can wait for a thread that
           start_reader did not create. */
        struct reader r = {0};
        pthread_create(&r.thread, NULL, cycle_thread, &c);
        /* Sleeps 0 to 299 microseconds, the same range as the thread's own pause, so over many
           cycles the close lands before, inside and after the gap. */
        usleep((unsigned)rand_r(&seed) % 300);
        atomic_store(&c.running, 0);
        close(fd);
        if (!join_reader(&r, 5000)) {
            stuck = i + 1;
            /* The hang-up ends the stuck read, so the thread can be joined before c, which lives
               on this stack frame, goes away. */
            CHECK(control("hangup last") == 0, "hangup");
            join_reader(&r, 5000);
        }
        /* The reader's handle is closed only after its thread is joined. Closing it earlier would
           be a second flush and could wake a reader that the first close had missed. */
        close(c.fd);
    }
    CHECK(stuck == 0, "a thread was left waiting after the close in cycle %d of %d", stuck, cycles);
}

/*
 * The close window again, with the reader under a stream of signals: a
 * signal and the close arriving together must not lose the close's wake-up,
 * whether the kernel restarts the read (SA_RESTART) or the reader does.
 */
struct signaller {
    pthread_t target;
    atomic_int stop;
};

/* Sends signals as fast as it can. The target's thread id must stay valid all the while, so this
   thread has to be stopped and joined before the target is joined. */
static void *signaller_main(void *arg) {
    struct signaller *s = arg;
    while (!atomic_load(&s->stop)) pthread_kill(s->target, SIGUSR1);
    return NULL;
}

static void test_signal_close_window(void) {
    const char *env = getenv("TARNEL_DRIVER_CYCLES");
    /* The cycles are shared among the three variants: a setting of 3000 runs 1000 of each, and the
       default is 300 each. */
    int cycles = env != NULL ? atoi(env) / 3 : 300;
    unsigned seed = (unsigned)time(NULL);
    static const struct {
        const char *name;
        bool restart;
        bool second_reader; /* both waiting first; the other is not signalled */
    } variants[] = {
            {"SA_RESTART", true, false},
            {"retried on EINTR", false, false},
            {"SA_RESTART, beside another reader", true, true},
    };

    for (size_t v = 0; v < sizeof(variants) / sizeof(variants[0]); v++) {
        struct sigaction action = {.sa_handler = on_signal,
                                   .sa_flags = variants[v].restart ? SA_RESTART : 0};
        sigaction(SIGUSR1, &action, NULL);
        int stuck = 0;
        for (int i = 0; i < cycles && stuck == 0; i++) {
            /* Exactly one side repeats the interrupted read: the kernel when SA_RESTART is set,
               cycle_thread when it is not. */
            struct cycle c = {.running = 1, .retry_eintr = !variants[v].restart};
            int fd = open_device(0);
            c.fd = dup(fd);
            /* Without a second reader done starts as true, so the waits below for both threads
               come down to waiting for the first. */
            struct cycle other = {.fd = c.fd, .running = 1, .done = !variants[v].second_reader};
            pthread_t reader, other_reader;
            unsigned id = newest_file();
            if (variants[v].second_reader) {
                /*
                 * Both wait before the signals start: the signals are then
                 * the signalled reader's only way out of its read and back.
                 */
                pthread_create(&other_reader, NULL, cycle_thread, &other);
                CHECK(wait_value(id, "readers-waiting", 1), "the other reader waits");
            }
            pthread_create(&reader, NULL, cycle_thread, &c);
            if (variants[v].second_reader)
                CHECK(wait_value(id, "readers-waiting", 2), "both readers wait");
            struct signaller s = {.target = reader};
            pthread_t signaller;
            pthread_create(&signaller, NULL, signaller_main, &s);
            usleep((unsigned)rand_r(&seed) % 300);
            /* Both states are cleared before the close. In the other order a reader could be
               woken, still find running set, and go back into a read that no further close would
               end. */
            atomic_store(&c.running, 0);
            atomic_store(&other.running, 0);
            /* One flush has to release every reader of the file: with two of them waiting, both
               must return although only one is being signalled. */
            close(fd);
            /* The signaller stops before the reader is joined. */
            for (int t = 0; t < 25000 && !(atomic_load(&c.done) && atomic_load(&other.done)); t++)
                usleep(200);
            if (!atomic_load(&c.done) || !atomic_load(&other.done)) {
                stuck = i + 1;
                CHECK(control("hangup last") == 0, "hangup");
                for (int t = 0; t < 25000 && !(atomic_load(&c.done) && atomic_load(&other.done));
                     t++)
                    usleep(200);
            }
            /* This order matters: stop the signaller, join it, then join the reader. A thread that
               has ended but is not joined can still be named in pthread_kill; after the join its
               id is no longer valid. */
            atomic_store(&s.stop, 1);
            pthread_join(signaller, NULL);
            pthread_join(reader, NULL);
            if (variants[v].second_reader) pthread_join(other_reader, NULL);
            close(c.fd);
        }
        CHECK(stuck == 0, "%s: a thread was left waiting after the close in cycle %d of %d",
              variants[v].name, stuck, cycles);
    }
}

static void test_wake_on_flush_off(void) {
    uint8_t got[RESPONSE_SIZE];
    /* The switch is for the whole module, not for one file. It is turned on again further down,
       and the reset before each test covers a run that ends early. */
    CHECK(control("wake-on-flush off") == 0, "switch off");
    CHECK(value(0, "wake-on-flush") == 0, "shown off");
    int fd = open_device(0);
    unsigned id = newest_file();
    struct reader r;
    int dup_fd = start_reader_on_dup(&r, fd, id);

    close(fd);
    sleep_ms(100);
    CHECK(!atomic_load(&r.done), "close does not wake the reader");
    /* The close is still counted as a flush; the switch takes away only the wake-up. */
    CHECK(value(id, "flushes") == 1, "flush counted");
    CHECK(control("respond %u aa", id) == 0, "respond");
    CHECK(join_reader(&r, 5000) && r.result == 1, "woken by the response: %zd", r.result);

    /* No token is left either. */
    int third = dup(dup_fd);
    close(third);
    /* F_SETFL acts on the open file that all duplicates share. The next read can then report an
       empty queue with EAGAIN, where a blocking one would hang if the driver behaves as expected. */
    fcntl(dup_fd, F_SETFL, O_NONBLOCK);
    CHECK(read(dup_fd, got, sizeof(got)) == -1 && errno == EAGAIN, "no wake left behind");
    close(dup_fd);

    /* On again: a close with no reader leaves one 0 for the next read. */
    CHECK(control("wake-on-flush on") == 0, "switch on");
    fd = open_device(O_NONBLOCK);
    /* The duplicate is closed while nobody reads, so there is no one to wake and the driver has to
       keep the wake-up. The two reads below show that it is kept and that it serves exactly one
       read. */
    third = dup(fd);
    close(third);
    CHECK(read(fd, got, sizeof(got)) == 0, "token read as 0");
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "token used once");
    close(fd);
}

static void test_nonblock_poll(void) {
    uint8_t msg[128], got[RESPONSE_SIZE];
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();
    struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM};

    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "empty: EAGAIN");
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLOUT | POLLWRNORM), "empty: %#x", p.revents);
    size_t size = make_request(msg, "ZAL", 1, NULL, 0);
    CHECK(write(fd, msg, size) == (ssize_t)size, "request");
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM),
          "queued: %#x", p.revents);
    CHECK(read(fd, got, sizeof(got)) == ECHO_HEADER, "echo");

    /* RWF_NOWAIT on a blocking handle: EAGAIN when empty, else the response. */
    struct iovec iov = {got, sizeof(got)};
    int waiting = open_device(0);
    CHECK(preadv2(waiting, &iov, 1, -1, RWF_NOWAIT) == -1 && errno == EAGAIN, "RWF_NOWAIT: %s",
          strerror(errno));
    CHECK(pwritev2(waiting, &(struct iovec){msg, size}, 1, -1, RWF_NOWAIT) == (ssize_t)size,
          "RWF_NOWAIT write: %s", strerror(errno));
    CHECK(preadv2(waiting, &iov, 1, -1, RWF_NOWAIT) == ECHO_HEADER, "RWF_NOWAIT read: %s",
          strerror(errno));
    close(waiting);

    /* A poll waiting for input wakes for a delayed response. */
    CHECK(control("respond %u 0a0b delay=50", id) == 0, "delayed respond");
    CHECK(value(0, "timers-pending") == 1, "timer pending");
    p.events = POLLIN;
    CHECK(poll(&p, 1, 10000) == 1 && p.revents == POLLIN, "woken: %#x", p.revents);
    CHECK(value(0, "timers-pending") == 0, "timer done");
    CHECK(read(fd, got, sizeof(got)) == 2, "delayed response");

    /* A scripted read result, and the token a close leaves, are readable at once. */
    p.events = POLLIN | POLLOUT;
    CHECK(control("read-return %u 0", id) == 0, "read-return");
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLOUT), "read-return: %#x", p.revents);
    CHECK(read(fd, got, sizeof(got)) == 0, "scripted read of 0");
    CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLOUT, "taken: %#x", p.revents);
    close(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLOUT), "after a close: %#x", p.revents);
    CHECK(read(fd, got, sizeof(got)) == 0, "the close's read of 0");
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "then empty again");

    /* Hang-up: readers wake with 0, writes fail with EIO, poll says POLLHUP. */
    int blocking = open_device(0);
    unsigned other = newest_file();
    struct reader r;
    start_reader(&r, blocking);
    CHECK(wait_value(other, "readers-waiting", 1), "reader waiting");
    CHECK(control("hangup %u", other) == 0, "hangup");
    CHECK(join_reader(&r, 5000) && r.result == 0, "woken with 0: %zd", r.result);
    CHECK(read(blocking, got, sizeof(got)) == 0, "later read 0");
    CHECK(write(blocking, msg, size) == -1 && errno == EIO, "write EIO");
    p.fd = blocking;
    p.events = POLLIN | POLLOUT;
    CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLHUP, "hung up: %#x", p.revents);
    CHECK(value(other, "hungup") == 1 && value(id, "hungup") == 0, "only that file hung up");
    close(blocking);
    close(fd);
}

/*
 * Every event that makes the file readable wakes a poll or select that is
 * waiting for it, well within the bound, not at the end of its timeout.
 */
struct poll_case {
    /* One way to make a file readable, and how the waiter must see it. A command holds one %u for
       the file's id. want is POLLHUP for a hang-up seen by poll but POLLIN for one seen by select,
       which has no separate hang-up set and shows the file as readable. */
    const char *name;
    const char *command; /* a control command on the file, or NULL */
    bool close_dup;      /* close another handle of the file */
    bool write_request;  /* write a request from another handle */
    bool use_select;
    short want;
};

struct poll_cause {
    const struct poll_case *c;
    int fd, dup_fd;
    unsigned id;
};

static void *poll_cause_main(void *arg) {
    struct poll_cause *pc = arg;
    uint8_t msg[128];
    /* Lets the main thread get into its poll or select first. Without the delay the event could
       already be there when the wait starts, and the wake-up itself would go untested. */
    sleep_ms(100);
    if (pc->c->command != NULL) CHECK(control(pc->c->command, pc->id) == 0, "%s", pc->c->command);
    /* In this case the duplicate is closed here, and test_poll_wakes leaves it alone; in the other
       cases that function closes it. */
    if (pc->c->close_dup) close(pc->dup_fd);
    if (pc->c->write_request) {
        size_t size = make_request(msg, "ZAL", 1, NULL, 0);
        CHECK(write(pc->dup_fd, msg, size) == (ssize_t)size, "request");
    }
    return NULL;
}

static long elapsed_ms(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

static void test_poll_wakes(void) {
    static const struct poll_case cases[] = {
            {"a delayed response", "respond %u 01 delay=100", false, false, false, POLLIN},
            {"a response", "respond %u 01", false, false, false, POLLIN},
            {"an echo", NULL, false, true, false, POLLIN},
            {"a close of another handle", NULL, true, false, false, POLLIN},
            {"a close of another handle, select", NULL, true, false, true, POLLIN},
            {"read-return 0", "read-return %u 0", false, false, false, POLLIN},
            {"read-return EIO", "read-return %u 5", false, false, false, POLLIN},
            {"hangup", "hangup %u", false, false, false, POLLHUP},
            {"hangup, select", "hangup %u", false, false, true, POLLIN},
    };
    /* The bound lies well below the timeout on purpose. A wait that missed its wake-up can still
       find the file readable when its timeout runs out, but it then takes about 5000 ms and fails
       the check on the time. */
    const long bound_ms = 2000, timeout_ms = 5000;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const struct poll_case *c = &cases[i];
        int fd = open_device(O_NONBLOCK);
        struct poll_cause pc = {.c = c, .fd = fd, .dup_fd = dup(fd), .id = newest_file()};
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pthread_t cause;
        pthread_create(&cause, NULL, poll_cause_main, &pc);
        short got;
        int ready;
        if (c->use_select) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            struct timeval t = {timeout_ms / 1000, 0};
            ready = select(fd + 1, &readable, NULL, NULL, &t);
            got = ready == 1 && FD_ISSET(fd, &readable) ? POLLIN : 0;
        } else {
            struct pollfd p = {.fd = fd, .events = POLLIN};
            ready = poll(&p, 1, (int)timeout_ms);
            got = p.revents;
        }
        long took = elapsed_ms(&start);
        /* The cause must have ended before the descriptors it uses are closed, and before this
           thread touches failures, which a CHECK in the cause may also change. */
        pthread_join(cause, NULL);
        CHECK(ready == 1 && got == c->want && took < bound_ms,
              "%s: %d ready, events %#x (want %#x), after %ld ms", c->name, ready, got, c->want,
              took);
        if (!c->close_dup) close(pc.dup_fd);
        close(fd);
    }
}

/* A reader that goes on reading, as the library's response thread does. */
struct loop_reader {
    /* running, responses and zeros are atomic because the owner watches them while the thread
       reads. Zeros are counted apart from responses, since a wake-up by a close carries no data. */
    pthread_t thread;
    int fd;
    atomic_int running, responses, zeros;
};

static void *loop_main(void *arg) {
    struct loop_reader *l = arg;
    uint8_t buf[RESPONSE_SIZE];
    while (atomic_load(&l->running)) {
        ssize_t n = read(l->fd, buf, sizeof(buf));
        if (n > 0) atomic_fetch_add(&l->responses, 1);
        if (n == 0) atomic_fetch_add(&l->zeros, 1);
    }
    return NULL;
}

static void test_fork(void) {
    uint8_t msg[128];
    int fd = open_device(0);
    unsigned id = newest_file();
    /* The reader gets a duplicate so that both handles are inherited by each child, which makes
       two flushes per child when it is gone. */
    struct loop_reader l = {.fd = dup(fd), .running = 1};
    pthread_create(&l.thread, NULL, loop_main, &l);
    CHECK(wait_value(id, "readers-waiting", 1), "reader waiting");

    /* One child closes a handle, the other just exits: four flushes. */
    for (int explicit_close = 1; explicit_close >= 0; explicit_close--) {
        /* fork copies only the calling thread, so a child has the two handles but no reader. The
           first child closes fd and drops the duplicate on exit, the second drops both on exit: 2
           + 2 = 4 flushes. */
        pid_t child = fork();
        if (child == 0) {
            if (explicit_close) close(fd);
            _exit(0);
        }
        waitpid(child, NULL, 0);
    }
    CHECK(value(id, "flushes") == 4, "flushes %ld", value(id, "flushes"));
    CHECK(wait_value(id, "readers-waiting", 1), "the parent's reader waits again");
    size_t size = make_request(msg, "QEN", 3, NULL, 0);
    CHECK(write(fd, msg, size) == (ssize_t)size, "the parent still writes");
    for (int i = 0; i < 5000 && atomic_load(&l.responses) == 0; i++) sleep_ms(2);
    /* Exactly one response shows that neither child took the echo, and that wake-ups were not
       mistaken for data. */
    CHECK(atomic_load(&l.responses) == 1, "the parent's reader got the echo");
    CHECK(atomic_load(&l.zeros) >= 1, "the children's closes woke the reader");

    atomic_store(&l.running, 0);
    close(fd);
    pthread_join(l.thread, NULL);
    close(l.fd);
}

static void test_counters(void) {
    uint8_t msg[128], got[RESPONSE_SIZE];
    const long base = value(0, "files-opened");
    int a = open_device(O_NONBLOCK);
    unsigned ida = newest_file();
    int b = open_device(0);
    unsigned idb = newest_file();
    CHECK(idb == ida + 1, "ids in order: %u %u", ida, idb);
    CHECK(value(0, "files-open") == 2 && value(0, "files-opened") == base + 2, "files counted");
    /* An open file's own state is held too. */
    const long idle = value(0, "bytes-held");
    CHECK(idle >= 2 * 512, "two open files hold %ld bytes", idle);

    /*
     * A 101-byte request: 101 bytes logged and a 113-byte echo queued, each
     * held at what its allocation costs, at least its bytes.
     */
    size_t size = make_request(msg, "ZAL", 1, (const uint8_t *)"Hello, tarnel", 13);
    CHECK(write(a, msg, size) == (ssize_t)size, "request");
    const long held = value(0, "bytes-held");
    CHECK(value(0, "responses-held") == 1 && held - idle >= 214, "held: %ld responses, %ld bytes",
          value(0, "responses-held"), held - idle);
    CHECK(value(ida, "bytes") == 101 && value(ida, "queued") == 1, "file counters");
    CHECK(control("log %u off", ida) == 0 && value(0, "bytes-held") - idle >= 113 &&
                  value(0, "bytes-held") <= held - 101,
          "log off frees it: %ld held", value(0, "bytes-held") - idle);
    CHECK(read(a, got, sizeof(got)) == 113 && value(0, "bytes-held") == idle,
          "read frees the echo");

    /* A delayed response holds its timer's state as well as its bytes. */
    CHECK(control("respond %u 44", idb) == 0, "respond");
    const long queued_cost = value(0, "bytes-held") - idle;
    CHECK(read(b, got, sizeof(got)) == 1, "read it");
    CHECK(control("respond %u 44 delay=60000", idb) == 0, "delayed");
    const long delayed_cost = value(0, "bytes-held") - idle;
    CHECK(delayed_cost >= queued_cost + 64, "a delayed byte holds %ld, a queued one %ld",
          delayed_cost, queued_cost);
    close(b);
    b = open_device(0);
    idb = newest_file();
    CHECK(value(0, "bytes-held") == idle, "closing frees it");
    CHECK(value(ida, "reads") == 1, "reads %ld", value(ida, "reads"));

    /* A read into a buffer that faults: EFAULT, the response gone, not counted. */
    void *unmapped = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(write(a, msg, size) == (ssize_t)size, "request");
    CHECK(read(a, unmapped, RESPONSE_SIZE) == -1 && errno == EFAULT, "EFAULT");
    CHECK(value(ida, "reads") == 1 && value(ida, "queued") == 0 && value(0, "bytes-held") == idle,
          "after EFAULT: reads %ld, queued %ld, bytes-held %ld", value(ida, "reads"),
          value(ida, "queued"), value(0, "bytes-held") - idle);
    munmap(unmapped, 4096);

    /* What is still held when the files close: queued, delayed, a reader. */
    CHECK(write(a, msg, size) == (ssize_t)size, "request");
    CHECK(control("respond %u 00112233 delay=60000", ida) == 0, "delayed");
    CHECK(control("respond %u 44 delay=60000", idb) == 0, "delayed");
    CHECK(control("respond %u 55", idb) == 0, "queued");
    CHECK(value(0, "timers-pending") == 2 && value(0, "responses-held") == 4, "held");
    int reader_fd = dup(b);
    struct reader r;
    CHECK(read(reader_fd, got, sizeof(got)) == 1, "queued response");
    start_reader(&r, reader_fd);
    CHECK(wait_value(idb, "readers-waiting", 1), "reader waiting");
    close(a);
    close(b);
    CHECK(join_reader(&r, 5000), "reader woken");
    close(reader_fd);
    CHECK(value(0, "files-open") == 0, "files-open %ld", value(0, "files-open"));
    CHECK(value(0, "responses-held") == 0 && value(0, "bytes-held") == 0 &&
                  value(0, "timers-pending") == 0,
          "all freed: %ld responses, %ld bytes, %ld timers", value(0, "responses-held"),
          value(0, "bytes-held"), value(0, "timers-pending"));
}

/* A vector is one message per writev and one response per readv. */
static void test_vectors(void) {
    static uint8_t msg[MAX_MESSAGE], want[RESPONSE_SIZE], got[RESPONSE_SIZE];
    static const struct {
        const char *what;
        uint32_t payload; /* UINT32_MAX: a registration */
        /* Only the first fixed pieces are listed; the loop below gives what is left of the message
           to one more piece. For "0 + 100 + 0" the message is 88 + 12 = 100 bytes, so the last
           piece is empty too. */
        int fixed;        /* pieces of the sizes given; the rest is the last */
        size_t pieces[2];
    } writes[] = {
            {"registration in 4 + 72", UINT32_MAX, 1, {4}},
            {"request in 88 + 16", 16, 1, {88}},
            {"request in 1 + 87 + 16", 16, 2, {1, 87}},
            {"request of 65539 in 88 + 65451", MAX_PAYLOAD, 1, {88}},
            {"request in 0 + 100 + 0", 12, 2, {0, 100}},
    };
    static uint8_t payload[MAX_PAYLOAD];
    fill_pattern(payload, sizeof(payload), 5);
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();
    uint32_t sequence = 0;
    CHECK(control("echo %u all", id) == 0, "echo all");

    for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
        size_t size = writes[i].payload == UINT32_MAX
                              ? make_registration(msg, "QEN", 5, 6)
                              : make_request(msg, "ZAL", 7, payload, writes[i].payload);
        struct iovec iov[3];
        int n = 0;
        size_t at = 0;
        for (; n < writes[i].fixed; n++) {
            iov[n] = (struct iovec){msg + at, writes[i].pieces[n]};
            at += writes[i].pieces[n];
        }
        iov[n++] = (struct iovec){msg + at, size - at};
        ssize_t written = writev(fd, iov, n);
        CHECK(written == (ssize_t)size, "%s: writev gave %zd (%s)", writes[i].what, written,
              strerror(errno));
        size_t length = wire_echo_of(want, msg, ++sequence);
        ssize_t r = read(fd, got, sizeof(got));
        CHECK(r == (ssize_t)length && memcmp(got, want, length) == 0, "%s: echo %zd of %zu",
              writes[i].what, r, length);
    }
    /* Had the driver treated each piece as a message, this count would be higher than the number
       of writev calls. */
    CHECK(value(id, "messages") == (long)sequence, "one message each: %ld", value(id, "messages"));

    /* readv(4 + 4) takes the first 8 bytes of one response; the next stays queued. */
    size_t size = make_request(msg, "QEN", 9, NULL, 0);
    CHECK(write(fd, msg, size) == (ssize_t)size && write(fd, msg, size) == (ssize_t)size,
          "two requests");
    /* The two requests are the same bytes, so only the number tells their echoes apart: the first
       is expected here and the second, one higher, below. */
    wire_echo_of(want, msg, ++sequence);
    uint8_t a[4], b[4];
    struct iovec halves[] = {{a, 4}, {b, 4}};
    CHECK(readv(fd, halves, 2) == 8 && memcmp(a, want, 4) == 0 && memcmp(b, want + 4, 4) == 0,
          "readv(4 + 4): the first 8 bytes of one response");
    size_t length = wire_echo_of(want, msg, ++sequence);
    CHECK(read(fd, got, sizeof(got)) == (ssize_t)length && memcmp(got, want, length) == 0,
          "the second response is whole");

    /* A 532-byte response over 100 + 432 bytes, in order. */
    size = make_request(msg, "ZAL", 3, payload, 600);
    CHECK(write(fd, msg, size) == (ssize_t)size, "request");
    length = wire_echo_of(want, msg, ++sequence);
    struct iovec split[] = {{got, 100}, {got + 100, RESPONSE_SIZE - 100}};
    CHECK(length == RESPONSE_SIZE && readv(fd, split, 2) == RESPONSE_SIZE &&
                  memcmp(got, want, RESPONSE_SIZE) == 0,
          "readv(100 + 432)");
    /* Under echo all every message was answered, and each was taken by one read or readv, so the
       count of reads equals the count of messages. The short readv counts as one as well. */
    CHECK(value(id, "reads") == (long)sequence, "reads %ld", value(id, "reads"));
    close(fd);
}

/*
 * Wake-ups carry what changed: a response wakes input waiters, not an
 * edge-triggered waiter for output, which the file gave all along; a
 * hang-up reaches both, and every EPOLLEXCLUSIVE waiter. SIGIO, once asked
 * for, comes with a response.
 */
static volatile sig_atomic_t sigio_count;
static void on_sigio(int sig) {
    (void)sig;
    sigio_count++;
}

/* A thread in epoll_wait on an epoll of its own, for up to 2 s. */
struct epoll_waiter {
    pthread_t thread;
    int epoll;
    atomic_int tid, woken;
};

static void *epoll_waiter_main(void *arg) {
    struct epoll_waiter *w = arg;
    struct epoll_event got;
    atomic_store(&w->tid, (int)gettid());
    atomic_store(&w->woken, epoll_wait(w->epoll, &got, 1, 2000) == 1);
    return NULL;
}

/* Whether thread tid of this process sleeps (its only sleep is its wait). */
static bool thread_sleeps(int tid) {
    char path[64], stat[256] = "";
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    FILE *f = fopen(path, "r");
    if (f == NULL) return false;
    bool read_ok = fgets(stat, sizeof(stat), f) != NULL;
    fclose(f);
    char *end = strrchr(stat, ')');
    return read_ok && end != NULL && end[1] == ' ' && end[2] == 'S';
}

/*
 * How many of three EPOLLEXCLUSIVE input waiters on fd, each asleep in
 * epoll_wait of an epoll of its own, the command wakes before their time
 * runs out.
 */
static int exclusive_woken(int fd, const char *command) {
    struct epoll_waiter w[3];
    for (int i = 0; i < 3; i++) {
        struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE};
        w[i].epoll = epoll_create1(EPOLL_CLOEXEC);
        atomic_init(&w[i].tid, 0);
        atomic_init(&w[i].woken, 0);
        CHECK(epoll_ctl(w[i].epoll, EPOLL_CTL_ADD, fd, &ev) == 0, "EPOLLEXCLUSIVE");
        pthread_create(&w[i].thread, NULL, epoll_waiter_main, &w[i]);
    }
    for (int i = 0; i < 3; i++) {
        for (int t = 0; t < 1000 && !thread_sleeps(atomic_load(&w[i].tid)); t++) sleep_ms(1);
    }
    CHECK(control("%s", command) == 0, "%s", command);
    int woken = 0;
    for (int i = 0; i < 3; i++) {
        pthread_join(w[i].thread, NULL);
        woken += atomic_load(&w[i].woken);
        close(w[i].epoll);
    }
    return woken;
}

static void test_poll_keys(void) {
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();
    int out = epoll_create1(EPOLL_CLOEXEC), in = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLOUT | EPOLLET}, got[4];
    CHECK(epoll_ctl(out, EPOLL_CTL_ADD, fd, &ev) == 0, "EPOLLOUT|EPOLLET");
    ev.events = EPOLLIN | EPOLLET;
    CHECK(epoll_ctl(in, EPOLL_CTL_ADD, fd, &ev) == 0, "EPOLLIN|EPOLLET");
    CHECK(epoll_wait(out, got, 4, 0) == 1 && got[0].events == EPOLLOUT, "writable at first");
    CHECK(epoll_wait(in, got, 4, 0) == 0, "nothing to read at first");

    int events = 0, inputs = 0;
    for (int i = 0; i < 100; i++) {
        CHECK(control("respond %u 0a0b", id) == 0, "respond %d", i);
        events += epoll_wait(out, got, 4, 0);
        inputs += epoll_wait(in, got, 4, 0) == 1 && got[0].events == EPOLLIN;
    }
    CHECK(events == 0, "%d output events for 100 responses", events);
    CHECK(inputs == 100, "%d of 100 responses seen by the input waiter", inputs);

    /* fasync: F_SETFL O_ASYNC delivers SIGIO to the owner for a response. */
    struct sigaction sa = {.sa_handler = on_sigio};
    sigaction(SIGIO, &sa, NULL);
    CHECK(fcntl(fd, F_SETOWN, getpid()) == 0 &&
                  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0,
          "O_ASYNC: %s", strerror(errno));
    CHECK(control("respond %u 0a0b", id) == 0, "respond");
    for (int i = 0; i < 1000 && sigio_count == 0; i++) sleep_ms(2);
    CHECK(sigio_count >= 1, "SIGIO for a response: %d", (int)sigio_count);

    /*
     * A close of a duplicate brings SIGIO, as the file's other handle may
     * read its 0; the close of the last handle none, as no one is left.
     */
    int other = open_device(0);
    CHECK(fcntl(other, F_SETOWN, getpid()) == 0 &&
                  fcntl(other, F_SETFL, fcntl(other, F_GETFL) | O_ASYNC) == 0,
          "O_ASYNC: %s", strerror(errno));
    sigio_count = 0;
    close(dup(other));
    for (int i = 0; i < 1000 && sigio_count == 0; i++) sleep_ms(2);
    CHECK(sigio_count == 1, "SIGIO for the close of a duplicate: %d", (int)sigio_count);
    close(other);
    sleep_ms(100);
    CHECK(sigio_count == 1, "SIGIO after the close of the last handle: %d", (int)sigio_count - 1);

    uint8_t buf[RESPONSE_SIZE];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    char command[64];
    snprintf(command, sizeof(command), "respond %u 0a0b", id);
    int woken = exclusive_woken(fd, command);
    CHECK(woken == 1, "a response woke %d of 3 exclusive waiters", woken);
    CHECK(read(fd, buf, sizeof(buf)) == 2, "the response read");
    snprintf(command, sizeof(command), "hangup %u", id);
    woken = exclusive_woken(fd, command);
    CHECK(woken == 3, "a hang-up woke %d of 3 exclusive waiters", woken);
    CHECK(epoll_wait(out, got, 4, 0) == 1 && (got[0].events & EPOLLHUP), "hang-up: %#x",
          got[0].events);
    close(in);
    close(out);
    close(fd);
}

/* The threads of io_uring's workers in this process. */
static int io_workers(void) {
    DIR *dir = opendir("/proc/self/task");
    int count = 0;
    for (struct dirent *e; dir != NULL && (e = readdir(dir)) != NULL;) {
        char path[300], comm[32] = "";
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        if (f == NULL) continue;
        count += fgets(comm, sizeof(comm), f) != NULL && strncmp(comm, "iou-wrk-", 8) == 0;
        fclose(f);
    }
    if (dir != NULL) closedir(dir);
    return count;
}

/* Counts a completion of test_io_uring: its read or write, each right. */
struct uring_tally {
    int reads, right, writes;
};

static bool reap_one(struct io_uring *ring, uint8_t (*bufs)[RESPONSE_SIZE], uint64_t write_tag,
                     size_t write_size, struct uring_tally *t) {
    struct io_uring_cqe *cqe;
    struct __kernel_timespec timeout = {.tv_sec = 5};
    if (io_uring_wait_cqe_timeout(ring, &cqe, &timeout) != 0) return false;
    uint64_t which = io_uring_cqe_get_data64(cqe);
    if (which == write_tag) {
        t->writes += cqe->res == (int)write_size;
    } else {
        t->reads++;
        /* The echo, or a response of one byte. */
        t->right += cqe->res == ECHO_HEADER || (cqe->res == 1 && bufs[which][0] != 0);
    }
    io_uring_cqe_seen(ring, cqe);
    return true;
}

/*
 * io_uring reads on an idle file wait in the ring (polled), not in a worker
 * each blocked in the driver: after the first response no reader waits in
 * the driver, every read completes as responses come, and no worker is
 * left. A write completes as well.
 */
#define URING_READS 64
static void test_io_uring(void) {
    static uint8_t bufs[URING_READS][RESPONSE_SIZE];
    struct io_uring ring;
    int error = io_uring_queue_init(2 * URING_READS, &ring, 0);
    CHECK(error == 0, "io_uring_queue_init: %s", strerror(-error));
    if (error != 0) return;
    int fd = open_device(0);
    unsigned id = newest_file();
    for (int i = 0; i < URING_READS; i++) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, fd, bufs[i], sizeof(bufs[i]), 0);
        io_uring_sqe_set_data64(sqe, (uint64_t)i);
    }
    CHECK(io_uring_submit(&ring) == URING_READS, "64 reads submitted");
    sleep_ms(300);
    CHECK(value(id, "readers-waiting") == 0, "readers waiting in the driver: %ld",
          value(id, "readers-waiting"));
    CHECK(io_workers() == 0, "%d workers", io_workers());

    struct uring_tally t = {0};
    CHECK(control("respond %u 01", id) == 0, "respond");
    CHECK(reap_one(&ring, bufs, URING_READS, 0, &t) && t.right == 1, "the first read completed");
    sleep_ms(300);
    CHECK(value(id, "readers-waiting") == 0, "after a response, readers waiting in the driver: %ld",
          value(id, "readers-waiting"));

    uint8_t msg[128];
    size_t size = make_request(msg, "ZAL", 7, NULL, 0);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
    io_uring_prep_write(sqe, fd, msg, size, 0);
    io_uring_sqe_set_data64(sqe, URING_READS);
    CHECK(io_uring_submit(&ring) == 1, "write submitted");
    for (int i = 2; i < URING_READS; i++) CHECK(control("respond %u %02x", id, i) == 0, "respond");
    while (reap_one(&ring, bufs, URING_READS, size, &t) && t.reads + t.writes < URING_READS + 1) {
    }
    CHECK(t.reads == URING_READS && t.right == URING_READS, "%d of 64 reads completed, %d right",
          t.reads, t.right);
    CHECK(t.writes == 1, "the write completed");
    CHECK(value(id, "readers-waiting") == 0 && value(id, "reads") == URING_READS, "reads %ld",
          value(id, "reads"));
    CHECK(io_workers() == 0, "%d workers left", io_workers());
    io_uring_queue_exit(&ring);
    close(fd);
}

static void test_cap(void) {
    uint8_t msg[128];
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();
    size_t size = make_request(msg, "QEN", 1, NULL, 0);
    /* The limit of 5000 in the loop only ends it should the driver never refuse. Nothing is read,
       so the echoes pile up until the queue is full. */
    int accepted = 0;
    while (accepted < 5000 && write(fd, msg, size) == (ssize_t)size) accepted++;
    CHECK(accepted == 1024 && errno == ENOSPC, "%d accepted, then %s", accepted, strerror(errno));
    CHECK(control("respond %u 00", id) == ENOSPC, "respond refused when full");
    /* The refused write is counted as failed and is not a message. The refused respond command
       adds to neither count. */
    CHECK(value(id, "messages") == 1024 && value(id, "failed") == 1, "counted");
    /* A registration gets no answer, so it is still taken. */
    size = make_registration(msg, "ZAL", 1, 1);
    CHECK(write(fd, msg, size) == (ssize_t)size, "registration");
    close(fd);
    CHECK(value(0, "responses-held") == 0 && value(0, "bytes-held") == 0, "freed");
}

/* ---- the memory bounds, and the node's mode ---- */

#define PARAMETERS "/sys/module/tarnel/parameters/"

/* Returns -1 when the parameter cannot be opened or read, for example while the module is not
   loaded. */
static long parameter(const char *name) {
    char path[128], text[32] = "";
    snprintf(path, sizeof(path), PARAMETERS "%s", name);
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    long result = fgets(text, sizeof(text), f) != NULL ? strtol(text, NULL, 10) : -1;
    fclose(f);
    return result;
}

static bool set_parameter(const char *name, long to) {
    char path[128];
    snprintf(path, sizeof(path), PARAMETERS "%s", name);
    FILE *f = fopen(path, "w");
    if (f == NULL) return false;
    bool ok = fprintf(f, "%ld\n", to) > 0;
    /* fprintf only fills the stdio buffer; the write reaches the kernel in fclose, so a refused
       value shows up there. fclose stands first in the condition so that the stream is closed
       whatever ok is. */
    return fclose(f) == 0 && ok;
}

static void become_nobody(void) {
    if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        fprintf(stderr, "  could not become uid 65534: %s\n", strerror(errno));
        _exit(1);
    }
}

#define BOUND_FILES 8
#define FILE_BOUND (1024 * 1024) /* under 16 of the largest writes: no log eviction */
#define TOTAL_BOUND (6 * 1024 * 1024)
#define UID_BOUND (3 * 1024 * 1024)
#define MEMORY_SLACK (2 * 1024 * 1024) /* the test's own pages, the files' state */

/* MemFree covers the whole machine, so a difference of two readings includes whatever else was
   allocated in between. MEMORY_SLACK leaves room for that. */
static long free_bytes(void) {
    char line[128];
    long kib = -1;
    FILE *f = fopen("/proc/meminfo", "r");
    if (f == NULL) return -1;
    while (fgets(line, sizeof(line), f) != NULL)
        if (sscanf(line, "MemFree: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib * 1024;
}

/* What an unprivileged filler saw, shared with the parent. */
struct filling {
    int fds_opened;
    int accepted[BOUND_FILES];
    int error[BOUND_FILES]; /* of the first refused write */
    int open_error;         /* of an open past the uid's share of files */
};

/* The errno of an open and a write of msg by uid 65533 in a child, 0 if both worked. */
static int third_uid_write(const uint8_t *msg, size_t size) {
    pid_t child = fork();
    if (child == 0) {
        setgroups(0, NULL);
        if (setgid(65533) != 0 || setuid(65533) != 0) _exit(255);
        int fd = open(DEVICE, O_RDWR | O_NONBLOCK);
        _exit(fd < 0 ? errno : write(fd, msg, size) == -1 ? errno : 0);
    }
    int status;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void test_memory_bound(void) {
    static uint8_t msg[MAX_MESSAGE], payload[MAX_PAYLOAD];
    struct stat st;
    CHECK(stat(DEVICE, &st) == 0 && (st.st_mode & 07777) == 0600, "mode %#o",
          (unsigned)st.st_mode & 07777);
    CHECK(parameter("max_file_bytes") == 4L << 20 && parameter("max_total_bytes") == 64L << 20 &&
                  parameter("max_uid_bytes") == 16L << 20 && parameter("max_uid_files") == 4096,
          "defaults: %ld per file, %ld in all, %ld and %ld files per uid",
          parameter("max_file_bytes"), parameter("max_total_bytes"), parameter("max_uid_bytes"),
          parameter("max_uid_files"));

    /*
     * At the defaults a file's log full of the largest messages leaves room
     * for their echoes: a writer whose reader keeps up is never refused.
     */
    int fd = open_device(0);
    size_t size = make_request(msg, "ZAL", 1, payload, MAX_PAYLOAD);
    int taken = 0;
    for (int i = 0; i < 24; i++) {
        uint8_t got[RESPONSE_SIZE];
        taken += write(fd, msg, size) == (ssize_t)size &&
                 read(fd, got, sizeof(got)) == RESPONSE_SIZE;
    }
    CHECK(taken == 24, "%d of 24 of the largest requests taken and answered", taken);
    close(fd);

    /* Another user cannot open the node. */
    pid_t child = fork();
    if (child == 0) {
        become_nobody();
        _exit(open(DEVICE, O_RDWR) == -1 && errno == EACCES ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 65534 opened %s", DEVICE);

    /*
     * Once given the node, it fills files with the largest requests until
     * the bounds (lowered for the test) refuse: ENOSPC for the file's,
     * EDQUOT for its uid's share; one open past its share of files fails
     * with EMFILE. A refused write queues and logs nothing. Root then still
     * has its own share, up to the module's bound (ENOBUFS).
     */
    CHECK(set_parameter("max_file_bytes", FILE_BOUND) &&
                  set_parameter("max_total_bytes", TOTAL_BOUND) &&
                  set_parameter("max_uid_bytes", UID_BOUND) &&
                  set_parameter("max_uid_files", BOUND_FILES) && chmod(DEVICE, 0666) == 0,
          "bounds lowered, node opened to all");
    struct filling *f =
            mmap(NULL, sizeof(*f), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    memset(f, 0, sizeof(*f));
    int done[2], release[2];
    CHECK(pipe(done) == 0 && pipe(release) == 0, "pipes");
    const long free_before = free_bytes();
    child = fork();
    if (child == 0) {
        become_nobody();
        int fds[BOUND_FILES];
        for (int i = 0; i < BOUND_FILES; i++) {
            fds[i] = open(DEVICE, O_RDWR | O_NONBLOCK);
            if (fds[i] < 0) break;
            f->fds_opened++;
            while (write(fds[i], msg, size) == (ssize_t)size) f->accepted[i]++;
            f->error[i] = errno;
        }
        f->open_error = open(DEVICE, O_RDWR) == -1 ? errno : 0;
        char byte = 0;
        (void)!write(done[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte;
    CHECK(read(done[0], &byte, 1) == 1, "the filler is done");
    CHECK(f->fds_opened == BOUND_FILES && f->open_error == EMFILE, "opened %d files, then %s",
          f->fds_opened, strerror(f->open_error));
    const long per_write = MAX_MESSAGE + RESPONSE_SIZE; /* logged, and its echo */
    long held = value(0, "bytes-held"), expected = 0;
    int enospc = 0, edquot = 0;
    unsigned first = newest_file() - BOUND_FILES + 1;
    for (int i = 0; i < f->fds_opened; i++) {
        enospc += f->error[i] == ENOSPC;
        edquot += f->error[i] == EDQUOT;
        expected += f->accepted[i] * per_write;
        CHECK(f->accepted[i] * per_write <= FILE_BOUND, "file %d holds %ld", i,
              f->accepted[i] * per_write);
        CHECK(value(first + i, "messages") == f->accepted[i] &&
                      value(first + i, "queued") == f->accepted[i],
              "file %d: %d accepted, %ld messages, %ld queued", i, f->accepted[i],
              value(first + i, "messages"), value(first + i, "queued"));
    }
    CHECK(enospc >= 1 && edquot >= 1 && enospc + edquot == BOUND_FILES,
          "refusals: %d ENOSPC, %d EDQUOT", enospc, edquot);
    CHECK(held >= expected && held <= UID_BOUND, "held %ld bytes, at least %ld, share %d", held,
          expected, UID_BOUND);

    /*
     * The others' room is full with the filler's share: a third uid's write
     * fails with ENOBUFS (or already its open), well before its own share.
     * With no shares (0) it is taken.
     */
    int third = third_uid_write(msg, size);
    CHECK(third == ENOBUFS, "a third uid's write: %s", strerror(third));
    CHECK(set_parameter("max_uid_bytes", 0), "no shares");
    third = third_uid_write(msg, size);
    CHECK(third == 0, "a third uid's write without shares: %s", strerror(third));
    CHECK(set_parameter("max_uid_bytes", UID_BOUND), "shares again");

    /* Root's share is its own: its files take up to the module's bound. */
    int root_fds[BOUND_FILES], root_opened = 0, root_taken = 0, root_error = 0;
    while (root_error == 0 && root_opened < BOUND_FILES) {
        int rfd = open(DEVICE, O_RDWR | O_NONBLOCK);
        if (rfd < 0) {
            root_error = errno;
            break;
        }
        root_fds[root_opened++] = rfd;
        while (write(rfd, msg, size) == (ssize_t)size) root_taken++;
        if (errno != ENOSPC) root_error = errno;
    }
    CHECK(root_taken >= 8 && root_error == ENOBUFS, "root took %d, then %s", root_taken,
          strerror(root_error));
    held = value(0, "bytes-held");
    CHECK(held <= TOTAL_BOUND, "held %ld bytes, bound %d", held, TOTAL_BOUND);
    /* The bound is of the memory held, not only of the bytes asked for. */
    const long used = free_before - free_bytes();
    CHECK(used <= TOTAL_BOUND + MEMORY_SLACK, "memory used %ld, bound %d", used, TOTAL_BOUND);
    for (int i = 0; i < root_opened; i++) close(root_fds[i]);

    /*
     * And root's share of files: with the others' room set to the 8 files
     * the filler holds, another uid's open fails with ENFILE, root's opens.
     */
    CHECK(set_parameter("max_uid_files", MAX_ID - BOUND_FILES), "others' room of files lowered");
    pid_t other = fork();
    if (other == 0) {
        setgroups(0, NULL);
        if (setgid(65533) != 0 || setuid(65533) != 0) _exit(2);
        _exit(open(DEVICE, O_RDWR) == -1 && errno == ENFILE ? 0 : 1);
    }
    waitpid(other, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "another uid's open: status %d",
          WEXITSTATUS(status));
    int root_fd = open(DEVICE, O_RDWR);
    CHECK(root_fd >= 0, "root's open: %s", strerror(errno));
    close(root_fd);
    CHECK(write(release[1], &byte, 1) == 1, "release");
    waitpid(child, &status, 0);
    CHECK(chmod(DEVICE, 0600) == 0 && set_parameter("max_file_bytes", 4L << 20) &&
                  set_parameter("max_total_bytes", 64L << 20) &&
                  set_parameter("max_uid_bytes", 16L << 20) && set_parameter("max_uid_files", 4096),
          "restored");
    CHECK(wait_value(0, "bytes-held", 0) && value(0, "files-open") == 0, "all freed");
    munmap(f, sizeof(*f));
}

/*
 * Ids go up to 16383 and then on from the lowest free one, past those still
 * in use: opens never run out of them.
 */
static void test_ids(void) {
    /* Stays open for the whole test, so that the search for a free id has at least one in use to
       step over after the wrap. */
    int kept = open_device(0);
    unsigned kept_id = newest_file();
    int fd = open_device(0);
    unsigned next = newest_file();
    CHECK(next == kept_id + 1, "ids in turn: %u, then %u", kept_id, next);
    close(fd);
    fd = open_device(0);
    CHECK(newest_file() == next + 1, "a closed file's id is not the next: %u", newest_file());
    close(fd);
    int failed = 0, error = 0;
    /* Opening and closing MAX_ID times takes as many ids in turn. Counting began above 1, so this
       is certain to pass the highest id and come round again. */
    for (int i = 0; i < MAX_ID; i++) {
        fd = open(DEVICE, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            failed++;
            error = errno;
        }
        close(fd);
    }
    CHECK(failed == 0, "%d of %d opens failed: %s", failed, MAX_ID, strerror(error));
    fd = open_device(0);
    unsigned id = newest_file();
    CHECK(id > 0 && id <= MAX_ID && id != kept_id, "after the wrap: %u (kept %u)", id, kept_id);
    close(fd);
    close(kept);
}

static void test_control(void) {
    uint8_t msg[128], got[RESPONSE_SIZE];
    int fd = open_device(O_NONBLOCK);
    unsigned id = newest_file();
    char big[2 * 4096 + 8];
    memset(big, 'a', sizeof(big));
    big[2 * 4096 + 2] = '\0';

    static const char *const malformed[] = {
            "",
            "\n",
            "bogus",
            "reset now",
            "wake-on-flush",
            "wake-on-flush maybe",
            "respond %u",
            "respond %u abc",
            "respond %u zz",
            "respond %u 00 delay=x",
            "respond %u 00 delay=600001",
            "respond %u 00 later",
            "fail-write %u",
            "fail-write %u 0",
            "fail-write %u -5",
            "fail-write %u 5 x",
            "fail-write %u 512",
            "read-return %u x",
            "echo %u sometimes",
            "log %u maybe",
            "hangup %u now",
            "dump",
            "dump %u 1",
            "respond 0 00",
            "respond x 00",
            "respond %u 00 delay=1 more",
            /* numbers are plain decimal */
            "respond +%u 00",
            "respond 0%u 00",
            "respond %u 00 delay=+5",
            "respond %u 00 delay=05",
            "fail-write %u +5",
            "fail-write %u 05",
            "fail-write %u 5 +1",
            "read-return %u -0",
            "read-return %u 00",
            "read-return %u 0 01",
    };
    for (size_t i = 0; i < sizeof(malformed) / sizeof(malformed[0]); i++) {
        int error = control(malformed[i], id);
        CHECK(error == EINVAL, "\"%s\": %s", malformed[i], strerror(error));
    }
    CHECK(control("respond %u %s", id, big) == EINVAL, "respond of 4097 bytes");
    big[2 * 4096] = '\0';
    CHECK(control("respond %u %s", id, big) == 0, "respond of 4096 bytes");
    CHECK(read(fd, got, sizeof(got)) == RESPONSE_SIZE, "read takes 532 of them");
    static const char *const missing[] = {"respond 99999 00", "dump 99999", "hangup 99999",
                                          "echo 99999 off"};
    for (size_t i = 0; i < sizeof(missing) / sizeof(missing[0]); i++) {
        CHECK(control(missing[i]) == ENOENT, "\"%s\"", missing[i]);
    }

    /* fail-write: the next COUNT writes fail, taking nothing. */
    size_t size = make_request(msg, "ZAL", 1, NULL, 0);
    CHECK(control("fail-write last 5 2") == 0, "fail-write");
    CHECK(write(fd, msg, size) == -1 && errno == EIO, "first fails");
    CHECK(write(fd, msg, 3) == -1 && errno == EIO, "second fails, malformed or not");
    CHECK(write(fd, msg, size) == (ssize_t)size, "third is taken");
    CHECK(read(fd, got, sizeof(got)) == ECHO_HEADER && got[12] == 1, "as number 1");
    CHECK(value(id, "failed") == 2 && value(id, "refused") == 0, "counted as failed");

    /* read-return: 0 or an error, once each; a waiting reader is woken. */
    CHECK(control("read-return %u 71 2", id) == 0, "read-return EPROTO");
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EPROTO, "EPROTO");
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EPROTO, "EPROTO again");
    CHECK(read(fd, got, sizeof(got)) == -1 && errno == EAGAIN, "then as usual");
    int blocking = open(DEVICE, O_RDWR);
    unsigned other = newest_file();
    struct reader r;
    start_reader(&r, blocking);
    CHECK(wait_value(other, "readers-waiting", 1), "reader waiting");
    CHECK(control("read-return last 0") == 0, "read-return 0");
    CHECK(join_reader(&r, 5000) && r.result == 0, "woken with 0: %zd", r.result);
    close(blocking);

    /* Responses come in order of their time; reset leaves queues alone. */
    CHECK(control("respond %u 01 delay=100", id) == 0 && control("respond %u 02", id) == 0,
          "respond");
    CHECK(control("echo %u off", id) == 0 && control("fail-write %u 5 9", id) == 0 &&
                  control("reset") == 0,
          "switches, reset");
    CHECK(value(id, "queued") == 1, "reset keeps the queue");
    CHECK(write(fd, msg, size) == (ssize_t)size, "reset cleared fail-write");
    CHECK(read(fd, got, sizeof(got)) == 1 && got[0] == 2, "immediate first");
    CHECK(read(fd, got, sizeof(got)) == ECHO_HEADER, "reset turned the echo on");
    struct pollfd p = {.fd = fd, .events = POLLIN};
    CHECK(poll(&p, 1, 10000) == 1 && read(fd, got, sizeof(got)) == 1 && got[0] == 1, "delayed");
    close(fd);
    CHECK(control("dump %u", id) == ENOENT, "dump of a closed file");
}

/* ---- module unload and reload ---- */

static int unload(void) {
    /* O_NONBLOCK makes delete_module fail at once with EWOULDBLOCK while the module is in use. The
       raw system call is used since the C library offers no function for it. */
    return syscall(SYS_delete_module, "tarnel", O_NONBLOCK) == 0 ? 0 : errno;
}

/* finit_module loads from an open file. parameters is the text that would follow the module's name
   on a command line, and an empty string leaves every parameter at its default. */
static int load(const char *path, const char *parameters) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = syscall(SYS_finit_module, fd, parameters, 0) == 0 ? 0 : errno;
    close(fd);
    return error;
}

static void test_module_cycles(void) {
    const char *ko = getenv("TARNEL_KO");
    if (ko == NULL || *ko == '\0') {
        skip("TARNEL_KO is not set");
    }
    for (int i = 0; i < 5; i++) {
        int fd = open_device(0);
        unsigned id = newest_file();
        /* The first round may find any id, because earlier tests have opened files; after a reload
           the counting starts anew. */
        CHECK(id == 1 || i == 0, "ids start again at 1 after a reload: %u", id);
        struct reader r;
        int dup_fd = start_reader_on_dup(&r, fd, id);
        /* Leaves a timer with a minute to run when the file closes. If it outlived the file it
           would be counted in timers-pending and, worse, could run after the module's code is
           gone. */
        CHECK(control("respond %u 00 delay=60000", id) == 0, "delayed");
        int error = unload();
        /* The kernel's answer for a module in use. */
        CHECK(error == EWOULDBLOCK, "unload with a file open: %s", strerror(error));
        close(fd);
        CHECK(join_reader(&r, 5000), "reader woken");
        close(dup_fd);
        CHECK(value(0, "responses-held") == 0 && value(0, "bytes-held") == 0 &&
                      value(0, "timers-pending") == 0 && value(0, "files-open") == 0,
              "nothing held before unload");
        CHECK((error = unload()) == 0, "unload: %s", strerror(error));
        CHECK(access(DEVICE, F_OK) != 0, "node gone");
        CHECK((error = load(ko, "")) == 0, "load %s: %s", ko, strerror(error));
        CHECK(value(0, "files-opened") == 0, "counters start at 0");
        /* Stops after a failed round: the module may not be loaded any more, and the next
           open_device would end the test without saying more. */
        if (failures != 0) break;
    }

    /* The parameter sets wake-on-flush at load, and is what reset goes back to. */
    int error = unload();
    CHECK(error == 0 && (error = load(ko, "wake_on_flush=0")) == 0, "reload: %s", strerror(error));
    CHECK(value(0, "wake-on-flush") == 0, "off from the parameter");
    CHECK(control("wake-on-flush on") == 0 && control("reset") == 0, "on, then reset");
    CHECK(value(0, "wake-on-flush") == 0, "reset goes back to the parameter's value");
    /* Leaves the module loaded with default parameters, which other tests count on. */
    CHECK(unload() == 0 && load(ko, "") == 0 && value(0, "wake-on-flush") == 1, "default on");
}

/*
 * ---- the stress: hostile use of both nodes at once ----
 *
 * Threads open, dup, close, write and read the device at random, with
 * random sizes, vectors and faulting buffers, and fork children that use
 * and drop the inherited handles; another process sends random control
 * commands, malformed ones among them, and signals. At the end every file
 * is closed: nothing may be held, and the module must unload. Run with slab
 * debugging (slub_debug=FZPU) so that a use after free shows.
 */
#define STRESS_SLOTS 16
#define STRESS_THREADS 6

struct stress {
    atomic_int slots[STRESS_SLOTS]; /* handles of the device, -1 for none */
    atomic_int stop;
    atomic_long ops, forks, failed_children;
    void *unmapped;
};

static void stress_put(struct stress *st, unsigned slot, int fd) {
    /* The exchange hands the old handle to exactly one thread, so no handle is closed twice
       through the slots. The slot takes over fd; -1, also from a failed open or dup, just empties
       it. */
    int old = atomic_exchange(&st->slots[slot % STRESS_SLOTS], fd);
    if (old >= 0) close(old);
}

static int stress_fd(struct stress *st, unsigned slot) {
    return atomic_load(&st->slots[slot % STRESS_SLOTS]);
}

static const uint8_t stress_payload[MAX_PAYLOAD];

/* A request, a registration or junk, of a random size. */
static size_t stress_message(uint8_t *msg, unsigned *seed) {
    /* One message in eight may have a payload of any size up to the maximum; the rest stay under
       600 bytes, which keeps the operations fast and still covers echoes on both sides of 532
       bytes. */
    unsigned kind = (unsigned)rand_r(seed) % 8;
    uint32_t size = (unsigned)rand_r(seed) % (kind == 0 ? MAX_PAYLOAD + 1 : 600);
    if (kind == 1) return make_registration(msg, "QEN", 1, 2);
    if (kind == 2) {
        /* At most MAX_MESSAGE + 15 bytes, which fits the buffer of MAX_MESSAGE + 16 in
           stress_thread and goes past the driver's limit now and then. */
        size_t junk = (unsigned)rand_r(seed) % (MAX_MESSAGE + 16);
        memset(msg, (int)junk, junk);
        return junk;
    }
    return make_request(msg, kind % 2 ? "QEN" : "ZAL", kind, stress_payload, size);
}

/* A write (out) or read of size bytes at buf: in one piece, or as a vector of two cut at random. */
static void stress_transfer(int fd, bool out, bool vectored, uint8_t *buf, size_t size,
                            unsigned *seed) {
    if (vectored) {
        /* An empty transfer is kept away from the modulo, which would divide by 0. The cut is
           below size, so the first piece may be empty but the second is not when there is anything
           to send. */
        size_t cut = size ? (unsigned)rand_r(seed) % size : 0;
        struct iovec iov[2] = {{buf, cut}, {buf + cut, size - cut}};
        (void)(out ? writev(fd, iov, 2) : readv(fd, iov, 2));
    } else {
        (void)(out ? write(fd, buf, size) : read(fd, buf, size));
    }
}

static void stress_op(struct stress *st, unsigned *seed, uint8_t *buf) {
    unsigned op = (unsigned)rand_r(seed) % 100, slot = (unsigned)rand_r(seed);
    int fd = stress_fd(st, slot);
    if (op < 8) {
        stress_put(st, slot, open(DEVICE, O_RDWR | O_CLOEXEC | (op % 2 ? O_NONBLOCK : 0)));
    } else if (op < 14) {
        stress_put(st, slot, -1);
    } else if (op < 20) {
        if (fd >= 0) stress_put(st, slot + 1 + (unsigned)rand_r(seed) % 3, dup(fd));
    } else if (op < 50) {
        size_t size = stress_message(buf, seed);
        stress_transfer(fd, true, op < 25, op == 49 ? st->unmapped : buf, size, seed);
    } else if (op < 80) {
        size_t size = (unsigned)rand_r(seed) % (RESPONSE_SIZE + 100);
        stress_transfer(fd, false, op < 55, op == 79 ? st->unmapped : buf, size, seed);
    } else if (op < 95) {
        struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT};
        (void)poll(&p, 1, (int)(slot % 5));
    } else if (op < 97) {
        /* A child uses the inherited handles a little and exits holding them. */
        pid_t child = fork();
        if (child == 0) {
            alarm(2);
            for (int i = 0; i < 8; i++) {
                int cfd = stress_fd(st, slot + (unsigned)i);
                if (i % 3 == 0) close(cfd);
                size_t size = make_request(buf, "ZAL", 1, stress_payload, (uint32_t)i);
                /* The device takes a message whole or fails the write. */
                ssize_t written = write(cfd, buf, size);
                if (written >= 0 && (size_t)written != size) {
                    fprintf(stderr, "  a child's write took %zd of %zu bytes\n", written, size);
                    _exit(1);
                }
            }
            _exit(0);
        }
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            atomic_fetch_add(&st->forks, 1);
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                atomic_fetch_add(&st->failed_children, 1);
        }
    } else {
        sleep_ms(1);
    }
    atomic_fetch_add(&st->ops, 1);
}

static void *stress_thread(void *arg) {
    struct stress *st = arg;
    static _Thread_local uint8_t buf[MAX_MESSAGE + 16];
    /* The thread id makes the seeds differ although the threads start within the same second; with
       equal seeds they would all do the same operations. */
    unsigned seed = (unsigned)time(NULL) ^ (unsigned)gettid();
    while (!atomic_load(&st->stop)) stress_op(st, &seed, buf);
    return NULL;
}

/* The other process: random commands and signals until killed. */
static void stress_controller(pid_t target, long max_total) {
    static const char *const commands[] = {
            "respond %s %s",
            "respond %s %s delay=%u",
            "fail-write %s %u %u",
            "read-return %s 0 %u",
            "read-return %s %u 1",
            "echo %s all",
            "echo %s off",
            "echo %s requests",
            "log %s off",
            "log %s on",
            "dump %s",
            "wake-on-flush off",
            "wake-on-flush on",
            "reset",
            "hangup %s",
            "respond %s zz",
            "bogus %s",
    };
    unsigned seed = (unsigned)getpid();
    char hex[2 * 64 + 1], file[16];
    int cfd = open(CONTROL, O_RDWR | O_CLOEXEC);
    for (;;) {
        size_t count = sizeof(commands) / sizeof(commands[0]);
        unsigned pick = (unsigned)rand_r(&seed) % count;
        /* Hang-ups are rare: they end a file for good. */
        if (pick == 14 && rand_r(&seed) % 20 != 0) pick = 0;
        size_t n = 1 + (unsigned)rand_r(&seed) % 64;
        for (size_t i = 0; i < n; i++)
            snprintf(hex + 2 * i, 3, "%02x", (unsigned)rand_r(&seed) & 0xff);
        if (rand_r(&seed) % 2)
            snprintf(file, sizeof(file), "last");
        else
            snprintf(file, sizeof(file), "%u", 1 + (unsigned)rand_r(&seed) % 40);
        char line[256];
        int length = snprintf(line, sizeof(line), commands[pick], file, hex,
                              (unsigned)rand_r(&seed) % 20, (unsigned)rand_r(&seed) % 3);
        if (pick == 2 || pick == 4)
            length = snprintf(line, sizeof(line), commands[pick], file,
                              1 + (unsigned)rand_r(&seed) % 100, (unsigned)rand_r(&seed) % 3);
        if (pick == 3)
            length =
                    snprintf(line, sizeof(line), commands[pick], file, (unsigned)rand_r(&seed) % 3);
        /* The control node takes a line whole or refuses it. */
        ssize_t written = write(cfd, line, (size_t)length);
        if (written >= 0 && written != length) {
            fprintf(stderr, "  control took %zd of %d bytes: %s\n", written, length, line);
            _exit(1);
        }
        if (pick == 10 || rand_r(&seed) % 8 == 0) {
            char *text = read_control(cfd);
            char *at = strstr(text, "bytes-held ");
            if (at != NULL && strtol(at + 11, NULL, 10) > max_total) {
                fprintf(stderr, "  bytes-held over the bound: %.40s\n", at);
                _exit(1);
            }
            free(text);
        }
        kill(target, rand_r(&seed) % 2 ? SIGUSR1 : SIGUSR2);
        usleep((unsigned)rand_r(&seed) % 500);
    }
}

/* Hangs up every open file, which wakes every reader for good. */
static void hang_up_all(void) {
    /* Works from one snapshot, so a file opened after it is missed, and one closed meanwhile makes
       control fail, which is ignored. test_stress therefore calls it repeatedly. */
    char *text = snapshot();
    unsigned id;
    for (char *line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        if (sscanf(line, "file %u ", &id) == 1) control("hangup %u", id);
    }
    free(text);
}

static void test_stress(void) {
    const char *env = getenv("TARNEL_STRESS_SECONDS");
    int seconds = env != NULL ? atoi(env) : 20;
    struct stress st = {.unmapped =
                                mmap(NULL, 1 << 17, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)};
    for (int i = 0; i < STRESS_SLOTS; i++) atomic_init(&st.slots[i], -1);
    struct sigaction restart = {.sa_handler = on_signal, .sa_flags = SA_RESTART};
    struct sigaction plain = {.sa_handler = on_signal};
    sigaction(SIGUSR1, &restart, NULL);
    sigaction(SIGUSR2, &plain, NULL);

    pid_t controller = fork();
    if (controller == 0) stress_controller(getppid(), parameter("max_total_bytes"));
    pthread_t threads[STRESS_THREADS];
    for (int i = 0; i < STRESS_THREADS; i++) pthread_create(&threads[i], NULL, stress_thread, &st);
    sleep_ms(seconds * 1000L);
    struct timespec stopping;
    clock_gettime(CLOCK_MONOTONIC, &stopping);
    kill(controller, SIGKILL);
    int status = 0;
    waitpid(controller, &status, 0);
    /* Killed, not ended by a failed check of its own. */
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "controller: status %#x", status);

    /* Readers may wait with wake-on-flush off: hang-ups end them all. */
    atomic_store(&st.stop, 1);
    CHECK(control("reset") == 0, "reset");
    for (int i = 0; i < STRESS_THREADS; i++) {
        struct timespec deadline;
        for (;;) {
            hang_up_all();
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 1;
            if (pthread_timedjoin_np(threads[i], NULL, &deadline) == 0) break;
        }
    }
    for (int i = 0; i < STRESS_SLOTS; i++) stress_put(&st, (unsigned)i, -1);
    printf("  %ld operations, %ld forks in %d s; stopped in %ld ms\n", atomic_load(&st.ops),
           atomic_load(&st.forks), seconds, elapsed_ms(&stopping));

    CHECK(atomic_load(&st.failed_children) == 0, "%ld forked children failed",
          atomic_load(&st.failed_children));
    CHECK(wait_value(0, "files-open", 0), "files open: %ld", value(0, "files-open"));
    CHECK(value(0, "responses-held") == 0 && value(0, "bytes-held") == 0 &&
                  value(0, "timers-pending") == 0,
          "all freed: %ld responses, %ld bytes, %ld timers", value(0, "responses-held"),
          value(0, "bytes-held"), value(0, "timers-pending"));
    const char *ko = getenv("TARNEL_KO");
    if (ko != NULL && *ko != '\0') {
        int error = unload();
        CHECK(error == 0, "unload after the stress: %s", strerror(error));
        CHECK((error = load(ko, "")) == 0, "load again: %s", strerror(error));
    }
}

/* ---- benchmarks, run only when named; figures on stdout as "# " lines ---- */

static long meminfo_kb(const char *key) {
    FILE *f = fopen("/proc/meminfo", "r");
    char line[128];
    long result = -1;
    size_t n = strlen(key);
    while (f != NULL && fgets(line, sizeof(line), f) != NULL) {
        if (strncmp(line, key, n) == 0 && line[n] == ':') result = strtol(line + n + 1, NULL, 10);
    }
    if (f != NULL) fclose(f);
    return result;
}

static void raise_file_limit(void) {
    struct rlimit limit = {MAX_ID + 256, MAX_ID + 256};
    CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0, "RLIMIT_NOFILE: %s", strerror(errno));
}

/*
 * What the module holds against what the kernel's slab grows by: open files,
 * then delayed one-byte responses on them (the dearest thing to hold per
 * byte asked for). Slab may exceed bytes-held only by a small constant.
 */
#define MEMORY_FILES 128
#define MEMORY_DELAYED 1024
static void bench_memory(void) {
    static int fds[MEMORY_FILES];
    raise_file_limit();
    long slab0 = meminfo_kb("Slab"), held0 = value(0, "bytes-held");
    for (int i = 0; i < MEMORY_FILES; i++) fds[i] = open_device(O_CLOEXEC);
    long slab1 = meminfo_kb("Slab"), held1 = value(0, "bytes-held");
    printf("# memory: %d files: slab +%ld kB, bytes-held +%ld kB (%.2fx)\n", MEMORY_FILES,
           slab1 - slab0, (held1 - held0) / 1024,
           (double)(slab1 - slab0) * 1024 / (double)(held1 - held0));
    unsigned first = newest_file() - MEMORY_FILES + 1;
    int control_fd = open(CONTROL, O_WRONLY | O_CLOEXEC);
    long taken = 0;
    for (int i = 0; i < MEMORY_FILES; i++) {
        char line[64];
        int n = snprintf(line, sizeof(line), "respond %u 01 delay=600000", first + (unsigned)i);
        for (int j = 0; j < MEMORY_DELAYED; j++) taken += write(control_fd, line, (size_t)n) == n;
    }
    close(control_fd);
    long slab2 = meminfo_kb("Slab"), held2 = value(0, "bytes-held");
    printf("# memory: %ld delayed 1-byte responses: slab +%ld kB, bytes-held +%ld kB (%.2fx)\n",
           taken, slab2 - slab1, (held2 - held1) / 1024,
           (double)(slab2 - slab1) * 1024 / (double)(held2 - held1));
    CHECK(taken == MEMORY_FILES * MEMORY_DELAYED, "%ld taken", taken);
    for (int i = 0; i < MEMORY_FILES; i++) close(fds[i]);
    CHECK(wait_value(0, "bytes-held", 0), "all freed");
}

struct stall_load {
    atomic_bool stop;
    const char *command; /* written before each read of the control node; NULL: a snapshot */
    long rounds;
};

static void *stall_load_main(void *arg) {
    struct stall_load *load = arg;
    int fd = open(CONTROL, O_RDWR | O_CLOEXEC);
    while (!atomic_load(&load->stop)) {
        if (load->command != NULL &&
            write(fd, load->command, strlen(load->command)) != (ssize_t)strlen(load->command))
            break;
        free(read_control(fd));
        load->rounds++;
    }
    close(fd);
    return NULL;
}

/* The slowest of count opens and closes of the device, in microseconds. */
static long slowest_open_close_us(int count) {
    long slowest = 0;
    for (int i = 0; i < count; i++) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int fd = open(DEVICE, O_RDWR | O_CLOEXEC);
        close(fd);
        clock_gettime(CLOCK_MONOTONIC, &end);
        long us = (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
        if (us > slowest) slowest = us;
        sleep_ms(1);
    }
    return slowest;
}

static long stall_under(struct stall_load *load) {
    pthread_t thread;
    atomic_store(&load->stop, false);
    load->rounds = 0;
    pthread_create(&thread, NULL, stall_load_main, load);
    sleep_ms(100);
    long slowest = slowest_open_close_us(300);
    atomic_store(&load->stop, true);
    pthread_join(thread, NULL);
    return slowest;
}

/*
 * Another user's open and close while the control node dumps a full log
 * (16 of the largest messages) or snapshots 16001 files in a loop: how much
 * slower its slowest is than when idle.
 */
#define STALL_FILES 16001
static void bench_stall(void) {
    static uint8_t msg[MAX_MESSAGE], payload[MAX_PAYLOAD];
    static int fds[STALL_FILES];
    raise_file_limit();
    long idle = slowest_open_close_us(300);

    int logged = open_device(O_CLOEXEC);
    size_t size = make_request(msg, "ZAL", 1, payload, MAX_PAYLOAD);
    for (int i = 0; i < 16; i++) {
        uint8_t got[RESPONSE_SIZE];
        CHECK(write(logged, msg, size) == (ssize_t)size && read(logged, got, sizeof(got)) > 0,
              "logged %d", i);
    }
    char command[32];
    snprintf(command, sizeof(command), "dump %u", newest_file());
    struct stall_load dump = {.command = command};
    long dumping = stall_under(&dump);
    close(logged);

    int opened = 0;
    while (opened < STALL_FILES && (fds[opened] = open(DEVICE, O_RDWR | O_CLOEXEC)) >= 0) opened++;
    CHECK(opened == STALL_FILES, "%d files opened", opened);
    struct stall_load snap = {.command = NULL};
    long snapping = stall_under(&snap);
    for (int i = 0; i < opened; i++) close(fds[i]);

    printf("# stall: slowest open+close idle %.2f ms; during %ld dumps %.2f ms (%.1fx); "
           "during %ld snapshots of %d files %.2f ms (%.1fx)\n",
           idle / 1e3, dump.rounds, dumping / 1e3, (double)dumping / (double)idle, snap.rounds,
           opened, snapping / 1e3, (double)snapping / (double)idle);
}

/* ---- the runner ---- */

struct test {
    const char *name;
    void (*run)(void);
};

static const struct test tests[] = {
        {"echo", test_echo},
        {"refused", test_refused},
        {"flush_wakes_reader", test_flush_wakes_reader},
        {"close_window", test_close_window},
        {"signal_close_window", test_signal_close_window},
        {"wake_on_flush_off", test_wake_on_flush_off},
        {"nonblock_poll", test_nonblock_poll},
        {"poll_wakes", test_poll_wakes},
        {"poll_keys", test_poll_keys},
        {"io_uring", test_io_uring},
        {"fork", test_fork},
        {"counters", test_counters},
        {"cap", test_cap},
        {"vectors", test_vectors},
        {"memory_bound", test_memory_bound},
        {"control", test_control},
        {"ids", test_ids},
        {"module_cycles", test_module_cycles},
};

/* Run only when named. */
static const struct test requested_tests[] = {
        {"stress", test_stress},
        {"bench_memory", bench_memory},
        {"bench_stall", bench_stall},
};

/* The values index counts in main, so that array needs one element for each of them. */
enum result { PASSED, FAILED, SKIPPED };

/* Runs one test in a child process of its own and prints its KTAP line. */
static enum result run_test(const struct test *test, int number) {
    /* Clears what an earlier test may have left in the driver's switches. A failed reset does not
       stop the run, but the child inherits error and cannot then exit as passed. */
    int error = control("reset");
    if (error != 0) fprintf(stderr, "  reset: %s\n", strerror(error));
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    /* The mapping outlives each child, so the reason of an earlier skip must be wiped or it could
       be taken for this test's. */
    skip_reason[0] = '\0';
    pid_t child = fork();
    if (child == 0) {
        /* The default action of SIGALRM ends the child, waitpid reports the signal, and the result
           stays FAILED. */
        alarm(120); /* a hang fails the test */
        test->run();
        _exit(failures == 0 && error == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    /* Failure is the starting point: a crash, an unexpected status or a signal needs no case of
       its own. */
    enum result result = FAILED;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result = PASSED;
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIP_STATUS && skip_reason[0] != '\0')
        result = SKIPPED;
    if (WIFSIGNALED(status)) fprintf(stderr, "  ended by signal %d\n", WTERMSIG(status));
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    printf("# %s: %.1f s\n", test->name, seconds);
    if (result == SKIPPED)
        printf("ok %d %s # SKIP %s\n", number, test->name, skip_reason);
    else
        printf("%s %d %s\n", result == PASSED ? "ok" : "not ok", number, test->name);
    return result;
}

/* Whether the run includes the test: all of tests[] without a name, else the named one. */
static bool selected(const struct test *test, bool requested, int argc, char **argv) {
    /* A name is looked for in both tables, which is how the stress test is reached; arguments
       after the first are ignored. */
    return argc > 1 ? strcmp(argv[1], test->name) == 0 : !requested;
}

int main(int argc, char **argv) {
    static const struct {
        const struct test *tests;
        size_t count;
        bool requested;
    } lists[] = {
            {tests, sizeof(tests) / sizeof(tests[0]), false},
            {requested_tests, sizeof(requested_tests) / sizeof(requested_tests[0]), true},
    };
    int counts[3] = {0}, planned = 0, number = 0;
    /* Line buffering matters because children leave through _exit, which does not flush stdio:
       into a pipe, the stress test's printed line would otherwise be lost. It also keeps a fork
       from copying text that is still waiting to be written. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Mapped before the first fork and shared, so that what skip writes in a child can be read by
       run_test in the parent. */
    skip_reason =
            mmap(NULL, SKIP_REASON_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (skip_reason == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    for (size_t l = 0; l < sizeof(lists) / sizeof(lists[0]); l++)
        for (size_t i = 0; i < lists[l].count; i++)
            planned += selected(&lists[l].tests[i], lists[l].requested, argc, argv);
    /* The plan line comes before the results, so the selected tests are counted in a pass of their
       own above. */
    printf("KTAP version 1\n1..%d\n", planned);
    for (size_t l = 0; l < sizeof(lists) / sizeof(lists[0]); l++)
        for (size_t i = 0; i < lists[l].count; i++)
            if (selected(&lists[l].tests[i], lists[l].requested, argc, argv))
                counts[run_test(&lists[l].tests[i], ++number)]++;
    printf("# Totals: pass:%d fail:%d skip:%d\n", counts[PASSED], counts[FAILED], counts[SKIPPED]);
    /* A name that matches no test plans 0 and ends with status 1, so a misspelt name does not look
       like a successful run. Skipped tests do not make the run fail. */
    return counts[FAILED] == 0 && planned > 0 ? 0 : 1;
}
