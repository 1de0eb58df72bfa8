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

static void report_start(int result) {
    response_thread_start &start = tarnel_client.start;
    pthread_mutex_lock(&start.mutex);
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
        callback(buffer);
    } else {
        TARNEL_LOGE_AS("tarnel_response_loop", "%s: callback function is NULL");
    }
    pthread_mutex_unlock(&tarnel_client.lock);
}

extern "C" void *tarnel_response_loop(void * /*arg*/) {
    // tarnel_init holds the lock and waits for report_start(), so these are
    // stable until then.
    const uint64_t connection = tarnel_client.start.connection;
    const int reader_fd = tarnel_client.start.reader_fd;

    raise_priority();

    // Never cleared: each read fills it from the start and the handler is told
    // nothing about the bytes behind the response.
    void *buffer = malloc(RESPONSE_BUF_SIZE);
    if (buffer == nullptr) {
        TARNEL_LOGE("%s: malloc failed");
        report_start(-ENOMEM);
        return nullptr;
    }
    report_start(0);

    while (tarnel_serving(connection) && still_open(connection)) {
        ssize_t count = read(reader_fd, buffer, RESPONSE_BUF_SIZE);
        // Nothing arrived: check the connection and read again.
        if (count <= 0) continue;
        deliver(connection, buffer);
    }

    free(buffer);
    // The duplicate is this thread's alone; nobody waits for its close.
    close(reader_fd);
    return nullptr;
}
