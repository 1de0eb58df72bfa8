// SPDX-License-Identifier: Apache-2.0
// Programs that reach /dev/tarnel past the C library's open, read and write,
// run under `tarnel emulate` (where the device is a real file) and, for the
// same outcomes, against the driver. Each mode exits 0 when the device
// answered as the driver does, 1 (with the reason) when not.
//
//   fuse_probe raw        openat2 and openat, write and read by syscall()
//   fuse_probe uring      io_uring openat, write and read (liburing)
//   fuse_probe library    libtarnel.so: init, traffic, deinit, fork, cycles
//   fuse_probe message    a request message to ZAL on standard output, in
//                         one write (for the shell's redirections)
//   fuse_probe echo N     reads the echo of that message with sequence N from
//                         standard input, a device handle: as on the driver,
//                         a read may first return 0 for a close of another
//                         descriptor of the file (a program that wrote to it
//                         and ended)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnel_wire.h"

#if defined(PROBE_URING)
#include <liburing.h>
#endif
#if defined(PROBE_LIBRARY)
#include <dirent.h>
#include <pthread.h>

#include "tarnel.h"
#endif

#define COMMAND 0x10
static const uint8_t kPayload[] = {'H', 'e', 'l', 'l', 'o'};

static int failed(const char *what) {
    fprintf(stderr, "fuse_probe: %s (errno %d: %s)\n", what, errno, strerror(errno));
    return 1;
}

static void put32(uint8_t *at, uint32_t value) {
    memcpy(at, &value, sizeof(value));
}

static uint32_t get32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The request to ZAL with COMMAND and kPayload; its size.
static size_t request(uint8_t *out) {
    memset(out, 0, TARNEL_WIRE_PAYLOAD_OFFSET);
    put32(out, TARNEL_WIRE_CMD_REQUEST);
    memcpy(out + TARNEL_WIRE_NAME_OFFSET, "ZAL", 3);
    put32(out + TARNEL_WIRE_WORD0_OFFSET, 1);
    put32(out + TARNEL_WIRE_WORD1_OFFSET, 2);
    put32(out + TARNEL_WIRE_WORD2_OFFSET, 3);
    put32(out + TARNEL_WIRE_COMMAND_OFFSET, COMMAND);
    put32(out + TARNEL_WIRE_PAYLOAD_SIZE_OFFSET, sizeof(kPayload));
    memcpy(out + TARNEL_WIRE_PAYLOAD_OFFSET, kPayload, sizeof(kPayload));
    return TARNEL_WIRE_PAYLOAD_OFFSET + sizeof(kPayload);
}

// Whether `size` bytes at `r` are the echo of request() numbered `sequence`.
static int is_echo(const uint8_t *r, size_t size, uint32_t sequence) {
    const size_t length = TARNEL_WIRE_ECHO_HEADER_SIZE + sizeof(kPayload);
    return size == length && memcmp(r, TARNEL_WIRE_ECHO_MAGIC, 4) == 0 &&
           get32(r + TARNEL_WIRE_ECHO_LENGTH_OFFSET) == length &&
           get32(r + TARNEL_WIRE_ECHO_SEQUENCE_OFFSET) == sequence &&
           strcmp((const char *)r + TARNEL_WIRE_ECHO_NAME_OFFSET, "ZAL") == 0 &&
           get32(r + TARNEL_WIRE_ECHO_WORD2_OFFSET) == 3 &&
           get32(r + TARNEL_WIRE_ECHO_COMMAND_OFFSET) == COMMAND &&
           memcmp(r + TARNEL_WIRE_ECHO_HEADER_SIZE, kPayload, sizeof(kPayload)) == 0;
}

// One request and its echo on `fd`, by system calls, then a malformed
// message, which the device refuses with EINVAL.
static int traffic_by_syscall(int fd, uint32_t sequence) {
    uint8_t message[TARNEL_WIRE_REQUEST_HEADER + sizeof(kPayload)];
    size_t size = request(message);
    if (syscall(SYS_write, fd, message, size) != (long)size) return failed("write of a request");
    uint8_t response[TARNEL_WIRE_RESPONSE_SIZE];
    long got = syscall(SYS_read, fd, response, sizeof(response));
    if (got < 0 || !is_echo(response, (size_t)got, sequence)) return failed("not its echo");
    errno = 0;
    if (syscall(SYS_write, fd, message, size - 1) != -1 || errno != EINVAL) {
        return failed("a short request was not refused with EINVAL");
    }
    return 0;
}

static int run_raw(void) {
    struct open_how how = {.flags = O_RDWR | O_CLOEXEC};
    int fd = (int)syscall(SYS_openat2, AT_FDCWD, "/dev/tarnel", &how, sizeof(how));
    if (fd < 0) return failed("openat2 of /dev/tarnel");
    if (traffic_by_syscall(fd, 1) != 0) return 1;
    // A second open is a file of its own: its messages are numbered from 1.
    int other = (int)syscall(SYS_openat, AT_FDCWD, "/dev/tarnel", O_RDWR | O_CLOEXEC, 0);
    if (other < 0) return failed("openat of /dev/tarnel");
    if (traffic_by_syscall(other, 1) != 0 || traffic_by_syscall(fd, 2) != 0) return 1;
    syscall(SYS_close, other);
    syscall(SYS_close, fd);
    return 0;
}

#if defined(PROBE_URING)
// One submission and its result.
static int uring_call(struct io_uring *ring) {
    struct io_uring_cqe *cqe;
    if (io_uring_submit(ring) != 1 || io_uring_wait_cqe(ring, &cqe) != 0) return -EIO;
    int result = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    return result;
}

static int run_uring(void) {
    struct io_uring ring;
    int error = io_uring_queue_init(4, &ring, 0);
    if (error != 0) {
        fprintf(stderr, "fuse_probe: io_uring unavailable here (%s)\n", strerror(-error));
        return 77;
    }
    io_uring_prep_openat(io_uring_get_sqe(&ring), AT_FDCWD, "/dev/tarnel", O_RDWR, 0);
    int fd = uring_call(&ring);
    if (fd < 0) return failed("io_uring openat of /dev/tarnel");
    uint8_t message[TARNEL_WIRE_REQUEST_HEADER + sizeof(kPayload)];
    size_t size = request(message);
    io_uring_prep_write(io_uring_get_sqe(&ring), fd, message, (unsigned)size, 0);
    if (uring_call(&ring) != (int)size) return failed("io_uring write of a request");
    uint8_t response[TARNEL_WIRE_RESPONSE_SIZE];
    io_uring_prep_read(io_uring_get_sqe(&ring), fd, response, sizeof(response), 0);
    int got = uring_call(&ring);
    if (got < 0 || !is_echo(response, (size_t)got, 1)) return failed("io_uring read: not its echo");
    // A malformed message fails as on the driver, not with a count.
    io_uring_prep_write(io_uring_get_sqe(&ring), fd, message, (unsigned)size - 1, 0);
    if (uring_call(&ring) != -EINVAL)
        return failed("io_uring write of a short request: not EINVAL");
    close(fd);
    io_uring_queue_exit(&ring);
    return 0;
}
#endif

#if defined(PROBE_LIBRARY)
static pthread_mutex_t echoes_lock = PTHREAD_MUTEX_INITIALIZER;
static int echoes;

static void on_response(void *buffer) {
    pthread_mutex_lock(&echoes_lock);
    if (memcmp(buffer, TARNEL_WIRE_ECHO_MAGIC, 4) == 0) ++echoes;
    pthread_mutex_unlock(&echoes_lock);
}

static int echo_count(void) {
    pthread_mutex_lock(&echoes_lock);
    int n = echoes;
    pthread_mutex_unlock(&echoes_lock);
    return n;
}

// A connection: init, a registration and a request, its echo, deinit.
static int connection(void) {
    pthread_mutex_lock(&echoes_lock);
    echoes = 0;
    pthread_mutex_unlock(&echoes_lock);
    if (tarnel_init(on_response) != 0) return failed("tarnel_init");
    int32_t handle = -1;
    if (tarnel_register(0, 7, 1, &handle) != 0 || handle != 0) return failed("tarnel_register");
    uint8_t storage[sizeof(tarnel_request) + sizeof(kPayload)];
    tarnel_request *r = (tarnel_request *)storage;
    memset(r, 0, sizeof(*r));
    r->command = COMMAND;
    r->payload_size = sizeof(kPayload);
    memcpy(r->payload, kPayload, sizeof(kPayload));
    if (tarnel_send_request(0, r) != 0) return failed("tarnel_send_request");
    for (int i = 0; i < 500 && echo_count() == 0; ++i) usleep(10000);
    tarnel_deinit();
    return echo_count() == 1 ? 0 : failed("no echo through the library");
}

static int threads_of_process(void) {
    DIR *dir = opendir("/proc/self/task");
    int n = 0;
    for (struct dirent *e; dir != NULL && (e = readdir(dir)) != NULL;) n += e->d_name[0] != '.';
    if (dir != NULL) closedir(dir);
    return n;
}

static int run_library(void) {
    if (connection() != 0) return 1;
    // A forked child's own connection.
    pid_t pid = fork();
    if (pid == 0) _exit(connection());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return failed("the forked child's connection");
    }
    // Each deinit's close wakes the ended connection's response thread, which
    // then ends: connections do not pile threads up.
    for (int i = 0; i < 50; ++i) {
        if (connection() != 0) return 1;
    }
    usleep(200000);
    int threads = threads_of_process();
    if (threads > 3) {
        fprintf(stderr, "fuse_probe: %d threads after 50 connections\n", threads);
        return 1;
    }
    return 0;
}
#endif

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "raw") == 0) return run_raw();
#if defined(PROBE_URING)
    if (strcmp(mode, "uring") == 0) return run_uring();
#endif
#if defined(PROBE_LIBRARY)
    if (strcmp(mode, "library") == 0) return run_library();
#endif
    if (strcmp(mode, "message") == 0) {
        uint8_t message[TARNEL_WIRE_REQUEST_HEADER + sizeof(kPayload)];
        size_t size = request(message);
        return write(STDOUT_FILENO, message, size) == (ssize_t)size ? 0 : failed("write");
    }
    if (strcmp(mode, "echo") == 0 && argc > 2) {
        uint8_t response[TARNEL_WIRE_RESPONSE_SIZE];
        ssize_t got = 0;
        for (int i = 0; i < 2 && got == 0; ++i)
            got = read(STDIN_FILENO, response, sizeof(response));
        if (got <= 0) return failed("no response");
        return is_echo(response, (size_t)got, (uint32_t)atoi(argv[2])) ? 0 : failed("not the echo");
    }
    fprintf(stderr, "usage: fuse_probe raw|uring|library|message|echo N\n");
    return 2;
}
