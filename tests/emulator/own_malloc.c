// SPDX-License-Identifier: Apache-2.0
// A program with an allocator of its own that reads a file with open() and
// read() on its first use, as allocators that size themselves from /proc do.
// Under the emulator it must start, and use the device.
//
//   tarnel_own_malloc [fork-while-allocating]
//
// With an argument, it forks while another thread holds the allocator's
// lock, as any thread that allocates may: the allocator is not made ready
// for fork, as a sanitizer's is not, so a fork handler that allocates hangs
// the child. The child asks fstat about its inherited handle, as the
// library's own fork handler does, and exits.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static _Alignas(64) unsigned char arena[64 << 20];
static size_t used;
static int ready;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void first_use(void) {
    char text[256];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!read(fd, text, sizeof(text));
        close(fd);
    }
    ready = 1;
}

static void *take(size_t size, size_t alignment) {
    static int starting;
    if (!ready) {
        // As an allocator with a lock around its start-up would deadlock.
        if (starting) {
            static const char message[] = "malloc called again while it starts\n";
            (void)!write(2, message, sizeof(message) - 1);
            abort();
        }
        starting = 1;
        first_use();
        starting = 0;
    }
    pthread_mutex_lock(&lock);
    size_t at = (used + alignment - 1) & ~(alignment - 1);
    if (at + size + sizeof(size_t) > sizeof(arena)) {
        pthread_mutex_unlock(&lock);
        errno = ENOMEM;
        return NULL;
    }
    used = at + size;
    pthread_mutex_unlock(&lock);
    return arena + at;
}

void *malloc(size_t size) {
    return take(size, 16);
}
void free(void *pointer) {
    (void)pointer;
}
void *calloc(size_t count, size_t size) {
    return take(count * size, 16);  // the arena is zero and never reused
}
void *realloc(void *pointer, size_t size) {
    void *moved = take(size, 16);
    if (moved != NULL && pointer != NULL) {
        size_t room = (size_t)(arena + used - (unsigned char *)pointer);
        memmove(moved, pointer, size < room ? size : room);
    }
    return moved;
}
void *memalign(size_t alignment, size_t size) {
    return take(size, alignment < 16 ? 16 : alignment);
}
void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    *out = memalign(alignment, size);
    return *out != NULL ? 0 : ENOMEM;
}

static int held;
static int release;

static void *hold_the_allocator(void *unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    __atomic_store_n(&held, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&release, __ATOMIC_ACQUIRE)) sched_yield();
    pthread_mutex_unlock(&lock);
    return NULL;
}

static int fork_while_allocating(void) {
    int fd = open("/dev/tarnel", O_RDWR);
    if (fd < 0) {
        perror("device");
        return 1;
    }
    pthread_t holder;
    if (pthread_create(&holder, NULL, hold_the_allocator, NULL) != 0) return 1;
    while (!__atomic_load_n(&held, __ATOMIC_ACQUIRE)) sched_yield();
    pid_t pid = fork();
    if (pid == 0) {
        struct stat st;
        _exit(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? 0 : 2);
    }
    // The watchdog: a child that has not exited in 5 s is stuck.
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; pid > 0 && done == 0 && waited_ms < 5000; ++waited_ms) {
        const struct timespec one_ms = {0, 1000000};
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) nanosleep(&one_ms, NULL);
    }
    if (pid > 0 && done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    __atomic_store_n(&release, 1, __ATOMIC_RELEASE);
    pthread_join(holder, NULL);
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (done == 0) {
        fprintf(stderr, "the child hung: a fork handler waited for the allocator's lock\n");
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the child ended with status %d: its handle is no device\n", status);
        return 1;
    }
    close(fd);
    printf("the child came through\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "fork-while-allocating") == 0) return fork_while_allocating();
    unsigned char request[88] = {2, 0, 0, 0, 'Z', 'A', 'L'};
    unsigned char response[532];
    int fd = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    if (fd < 0 || write(fd, request, sizeof(request)) != (ssize_t)sizeof(request) ||
        read(fd, response, sizeof(response)) <= 0) {
        perror("device");
        return 1;
    }
    close(fd);
    printf("started, device answered\n");
    return 0;
}
