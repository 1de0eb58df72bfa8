// SPDX-License-Identifier: Apache-2.0
// The response thread: reads the device and hands each response to the
// connection's handler.
#include <errno.h>
#include <processgroup/sched_policy.h>
#include <stdlib.h>
#include <sys/resource.h>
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
    pthread_mutex_lock(&start.mutex);
    if (result == 0) {
        reader->next = tarnel_client.readers;
        tarnel_client.readers = reader;
    }
    start.result = result;
    start.reported = true;
    pthread_cond_signal(&start.reported_cond);
    pthread_mutex_unlock(&start.mutex);
}

// Whether `connection` is still open; taken under the lock.
static bool still_open(uint64_t connection) {
    pthread_mutex_lock(&tarnel_client.lock);
    bool open =
            tarnel_client.fd.load(std::memory_order_relaxed) != -1 && tarnel_serving(connection);
    pthread_mutex_unlock(&tarnel_client.lock);
    return open;
}

static void deliver(uint64_t connection, void *buffer) {
    pthread_mutex_lock(&tarnel_client.lock);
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

// Takes the thread off the list, frees its buffer and closes its handle
// (unless the child of a fork, where this thread is the one that forked from
// its handler, has closed it). All under the list's mutex: a fork in between
// would leave the child a handle that nothing closes, or a buffer that the
// child frees a second time.
static void end_reader(response_reader *reader) {
    response_thread_start &start = tarnel_client.start;
    pthread_mutex_lock(&start.mutex);
    for (response_reader **link = &tarnel_client.readers; *link != nullptr; link = &(*link)->next) {
        if (*link == reader) {
            *link = reader->next;
            break;
        }
    }
    free(reader->buffer);
    if (reader->fd != -1) close(reader->fd);
    pthread_mutex_unlock(&start.mutex);
}

extern "C" void *tarnel_response_loop(void * /*arg*/) {
    // tarnel_init holds the lock and waits for report_start(), so these are
    // stable until then.
    const uint64_t connection = tarnel_client.start.connection;
    response_reader reader = {tarnel_client.start.reader_fd, nullptr, pthread_self(), nullptr};

    // Only a name too long fails for the calling thread; the name is for
    // people reading ps, so the thread runs on without it and logs nothing.
    (void)pthread_setname_np(pthread_self(), RESPONSE_THREAD_NAME);
    raise_priority();

    // Never cleared: each read fills it from the start and the handler is told
    // nothing about the bytes behind the response.
    void *buffer = malloc(RESPONSE_BUF_SIZE);
    if (buffer == nullptr) {
        TARNEL_LOGE("%s: malloc failed");
        report_start(-ENOMEM, &reader);
        return nullptr;
    }
    reader.buffer = buffer;
    report_start(0, &reader);

    while (tarnel_serving(connection) && still_open(connection)) {
        ssize_t count = read(reader.fd, buffer, RESPONSE_BUF_SIZE);
        // Nothing arrived: check the connection and read again.
        if (count <= 0) continue;
        deliver(connection, buffer);
    }

    end_reader(&reader);
    return nullptr;
}
