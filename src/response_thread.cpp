// SPDX-License-Identifier: Apache-2.0
// The response thread: reads the device and hands each response to the
// connection's handler.
#include <errno.h>
#include <linux/futex.h>
#include <processgroup/sched_policy.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "tarnel_internal.h"

// Nice value of the response thread: responses are latency-critical.
static constexpr int RESPONSE_THREAD_NICE = -16;

// What ps -T and /proc/self/task/TID/comm show for the thread. The kernel
// keeps 15 characters of a name and its terminator (TASK_COMM_LEN).
static constexpr size_t THREAD_NAME_SIZE = 16;
static const char RESPONSE_THREAD_NAME[] = "tarnel-response";
static_assert(sizeof(RESPONSE_THREAD_NAME) <= THREAD_NAME_SIZE, "the kernel would cut the name");

static void raise_priority(void) {
    // With PRIO_PROCESS and who 0, Linux sets the calling thread's nice value
    // alone.
    int ret = setpriority(PRIO_PROCESS, 0, RESPONSE_THREAD_NICE);
    if (ret != 0) {
        int error = errno;
        TARNEL_LOGE_AS("tarnel_response_loop", "%s setpriority returned ret:%d errno:%d", ret,
                       error);
        return;
    }
    ret = set_sched_policy(0, SP_FOREGROUND);
    if (ret != 0) {
        int error = errno;
        TARNEL_LOGE_AS("tarnel_response_loop", "%s set_sched_policy returned ret:%d errno:%d", ret,
                       error);
    }
}

// Reports to tarnel_init; with result 0 the thread's handle is listed from
// then on.
static void report_start(int result, response_reader *reader) {
    response_thread_start &start = tarnel_client.start;
    tarnel_record_section section;
    if (result == 0) {
        reader->next = tarnel_client.readers;
        tarnel_client.readers = reader;
        start.reader_fd = -1;
    }
    start.result = result;
    start.reported = true;
    pthread_cond_signal(&start.reported_cond);
}

// Whether `connection` is still open, from the atomics without the lock: the
// check only spares a read of an ended connection. Whatever it finds, the
// thread reads its own handle, and deliver() asks again under the lock.
static bool still_open(uint64_t connection) {
    return tarnel_serving(connection) && tarnel_client.fd.load(std::memory_order_acquire) != -1;
}

static long futex(std::atomic<int> *word, int operation, int value) {
    return syscall(SYS_futex, reinterpret_cast<int *>(word), operation, value, nullptr, nullptr, 0);
}

void tarnel_wait_at_delivery_gate(void) {
    std::atomic<int> &gate = tarnel_client.delivery_gate;
    int state = gate.load(std::memory_order_acquire);
    while (state >= DELIVERY_GATE_THREAD) {
        // Marked as waited for, so that the last thread to get the lock wakes
        // whoever waits.
        if ((state & DELIVERY_GATE_WAITED) != 0 ||
            gate.compare_exchange_weak(state, state | DELIVERY_GATE_WAITED,
                                       std::memory_order_acquire)) {
            (void)futex(&gate, FUTEX_WAIT_PRIVATE, state | DELIVERY_GATE_WAITED);
        }
        state = gate.load(std::memory_order_acquire);
    }
}

// Tries of the lock before lock_for_delivery sleeps on it. While the thread
// is counted in the gate no caller takes the lock anew, so the holder is
// mostly a caller inside its device write and lets go within one write. A
// thread that sleeps on the mutex is woken only by the holder's futex call and
// a switch, which cost more than that write (several times more under
// emulation) and let the device's queue fill meanwhile. The spin is bounded
// (tens of microseconds) for a holder that stays long: a handler, an open.
static constexpr int DELIVERY_LOCK_TRIES = 2000;

static constexpr size_t AFFINITY_WORDS = 16;  // 1024 CPUs, as glibc's cpu_set_t

// The tries for this thread: none where it may run on one CPU only (an
// Android cpuset may have a single core), since the holder it would spin for
// cannot run meanwhile. The CPUs are counted through the system call, which
// needs nothing more from libc.
static int delivery_lock_tries(void) {
    unsigned long mask[AFFINITY_WORDS] = {};
    long size = syscall(SYS_sched_getaffinity, 0, sizeof(mask), mask);
    if (size <= 0) return DELIVERY_LOCK_TRIES;
    int cpus = 0;
    for (long word = 0; word < size / static_cast<long>(sizeof(mask[0])); ++word) {
        cpus += __builtin_popcountl(mask[word]);
    }
    return cpus > 1 ? DELIVERY_LOCK_TRIES : 0;
}

static inline void spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

// Takes `lock` before any caller that asks for it from now on. More than one
// response thread may deliver at once (an ended connection's, with a late
// response, beside the open one's): each is counted in the gate.
static void lock_for_delivery(int lock_tries) {
    std::atomic<int> &gate = tarnel_client.delivery_gate;
    gate.fetch_add(DELIVERY_GATE_THREAD, std::memory_order_seq_cst);
    int tries = 0;
    while (pthread_mutex_trylock(&tarnel_client.lock) != 0) {
        if (++tries >= lock_tries) {
            pthread_mutex_lock(&tarnel_client.lock);
            break;
        }
        spin_pause();
    }
    int left =
            gate.fetch_sub(DELIVERY_GATE_THREAD, std::memory_order_release) - DELIVERY_GATE_THREAD;
    // The last thread through opens the gate and wakes the callers; if
    // another thread has come meanwhile, it does that instead.
    if (left == DELIVERY_GATE_WAITED &&
        gate.compare_exchange_strong(left, DELIVERY_GATE_OPEN, std::memory_order_release)) {
        (void)futex(&gate, FUTEX_WAKE_PRIVATE, INT32_MAX);
    }
}

static void deliver(uint64_t connection, void *buffer, int lock_tries) {
    lock_for_delivery(lock_tries);
    // Only the connection this thread serves gets its bytes; after that
    // connection has ended they are dropped, even if another is open by now.
    tarnel_callback callback = tarnel_serving(connection) ? tarnel_client.callback : nullptr;
    if (callback != nullptr) {
        tarnel_client.handler_thread.store(pthread_self(), std::memory_order_relaxed);
        callback(buffer);
        tarnel_client.handler_thread.store(0, std::memory_order_relaxed);
    } else {
        TARNEL_LOGE_AS("tarnel_response_loop", "%s: callback function is NULL");
    }
    pthread_mutex_unlock(&tarnel_client.lock);
}

// Frees the buffer, closes the thread's handle (unless the child of a fork,
// where this thread is the one that forked from its handler, has closed it)
// and takes the thread off the list. The handle stays listed until it is
// closed, so that the child of a fork meanwhile knows of its copy; the buffer
// is freed inside the section, so that such a child never frees it again.
static void end_reader(response_reader *reader) {
    int fd;
    {
        tarnel_record_section section;
        free(reader->buffer);
        reader->buffer = nullptr;
        fd = reader->fd;
    }
    if (fd != -1) close(fd);
    tarnel_record_section section;
    for (response_reader **link = &tarnel_client.readers; *link != nullptr; link = &(*link)->next) {
        if (*link == reader) {
            *link = reader->next;
            break;
        }
    }
}

// --- reads that return nothing ---------------------------------------------------
// A read returns 0 now and then (the driver wakes a reader when a handle of
// its file is closed, as the child of every fork does) and is read again at
// once. When reads go on returning 0 or failing at once, the device has gone
// away or is failing: the thread waits between reads, longer each time up to
// IDLE_WAIT_CAP_NS, and logs once. A read that waited in the device before it
// returned nothing is a wake-up of a device that works, and starts the count
// afresh. The wait is bounded rather than woken: tarnel_deinit, and a device
// that answers again, are seen within one cap.

// Reads of nothing in a row that are read again at once.
static constexpr unsigned IMMEDIATE_EMPTY_READS = 2;
// A read of nothing that took this long waited in the device. The start of a
// read is known only after a read of nothing (the path of responses takes no
// time stamps); the first read of nothing after a response counts as at once.
static constexpr long WAITED_READ_NS = 2000000;        // 2 ms
static constexpr long FIRST_IDLE_WAIT_NS = 1000000;    // 1 ms
static constexpr long IDLE_WAIT_CAP_NS = 100000000;    // 100 ms
static constexpr long IDLE_LOG_AFTER_NS = 1000000000;  // 1 s
static constexpr long NS_PER_SECOND = 1000000000;
// Doublings of the first wait past the cap (1 ms << 7 > 100 ms).
static constexpr unsigned IDLE_WAIT_DOUBLINGS = 7;
static_assert((FIRST_IDLE_WAIT_NS << IDLE_WAIT_DOUBLINGS) >= IDLE_WAIT_CAP_NS, "never capped");

struct idle_reads {
    unsigned count;         // reads of nothing at once since bytes or a wake-up
    timespec since;         // when the first of them returned
    bool logged;            // the line is written once per connection
    bool read_start_known;  // `read_start` is the start of the next (or current) read
    timespec read_start;
};

static long nanoseconds_between(const timespec &from, const timespec &to) {
    return (to.tv_sec - from.tv_sec) * NS_PER_SECOND + (to.tv_nsec - from.tv_nsec);
}

// After a read that returned `result` (0 or -1, with `error`), which was not
// interrupted by a signal.
static void after_empty_read(idle_reads &idle, ssize_t result, int error) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool waited =
            idle.read_start_known && nanoseconds_between(idle.read_start, now) >= WAITED_READ_NS;
    idle.read_start_known = true;
    idle.read_start = now;
    if (waited) {
        idle.count = 0;
        return;
    }
    if (idle.count == 0) idle.since = now;
    // Counted up to where the wait is capped, so the count never wraps.
    if (idle.count <= IMMEDIATE_EMPTY_READS + IDLE_WAIT_DOUBLINGS) ++idle.count;
    if (idle.count <= IMMEDIATE_EMPTY_READS) return;
    if (!idle.logged && nanoseconds_between(idle.since, now) >= IDLE_LOG_AFTER_NS) {
        idle.logged = true;
        TARNEL_LOGE_AS("tarnel_response_loop",
                       "%s: read returned ret:%d errno:%d for 1 s, waiting between reads",
                       static_cast<int>(result), error);
    }
    unsigned doublings = idle.count - IMMEDIATE_EMPTY_READS - 1;
    long wait =
            doublings >= IDLE_WAIT_DOUBLINGS ? IDLE_WAIT_CAP_NS : FIRST_IDLE_WAIT_NS << doublings;
    if (wait > IDLE_WAIT_CAP_NS) wait = IDLE_WAIT_CAP_NS;
    // Slept to a deadline: a signal that ends the sleep early (an interval
    // timer's, at any rate) must not shorten the wait.
    timespec until = {now.tv_sec, now.tv_nsec + wait};
    if (until.tv_nsec >= NS_PER_SECOND) {
        until.tv_nsec -= NS_PER_SECOND;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &idle.read_start);
}

void *tarnel_response_thread(void * /*arg*/) {
    // tarnel_init holds the lock and waits for report_start(), so these are
    // stable until then.
    const uint64_t connection = tarnel_client.start.connection;
    response_reader reader = {tarnel_client.start.reader_fd, tarnel_client.start.identity, nullptr,
                              pthread_self(), nullptr};

    // Only a name too long fails for the calling thread; the name is for
    // people reading ps, so the thread runs on without it and logs nothing.
    (void)pthread_setname_np(pthread_self(), RESPONSE_THREAD_NAME);
    raise_priority();
    // After the scheduling call, which may move the thread to another cpuset.
    const int lock_tries = delivery_lock_tries();

    // Zeroed once, so that no earlier heap bytes of the process lie behind a
    // first short response; never cleared again: each read fills it from the
    // start and the handler is told nothing about the bytes behind the
    // response.
    void *buffer = calloc(1, RESPONSE_BUF_SIZE);
    if (buffer == nullptr) {
        TARNEL_LOGE_AS("tarnel_response_loop", "%s: malloc failed");
        report_start(-ENOMEM, &reader);
        return nullptr;
    }
    reader.buffer = buffer;
    report_start(0, &reader);

    idle_reads idle = {0, {0, 0}, false, true, {0, 0}};
    clock_gettime(CLOCK_MONOTONIC, &idle.read_start);
    while (still_open(connection)) {
        ssize_t count = read(reader.fd, buffer, RESPONSE_BUF_SIZE);
        if (__builtin_expect(count > 0 ? 1 : 0, 1) != 0) {
            idle.count = 0;
            idle.read_start_known = false;
            deliver(connection, buffer, lock_tries);
            continue;
        }
        // Nothing arrived: check the connection and read again, at once
        // after a signal. An interrupted wait goes on in the next read: its
        // start stays the read's start, or an interval timer's signals would
        // make every wake-up look like a read that returned at once.
        int error = count < 0 ? errno : 0;
        if (error != EINTR) after_empty_read(idle, count, error);
    }

    end_reader(&reader);
    return nullptr;
}

// Exported as the thread's entry function; tarnel_init itself starts
// tarnel_response_thread, which no other copy of the library can take over.
extern "C" void *tarnel_response_loop(void *arg) {
    return tarnel_response_thread(arg);
}
