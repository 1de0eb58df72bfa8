// SPDX-License-Identifier: Apache-2.0
// The connection: tarnel_init, tarnel_deinit and the state they share with the
// response thread.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "tarnel_internal.h"

// Constant-initialized: ready before any code of the process runs, and never
// set up again.
tarnel_client_state tarnel_client = {
        {0},
        nullptr,
        {0},
        {},
        PTHREAD_MUTEX_INITIALIZER,
        {0},
        {0, -1, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, 0},
        nullptr,
        {0},
};

// --- fork ---------------------------------------------------------------------
// The child of a fork starts with no connection: it has none of the response
// threads, which alone read the device, and it must not write through the
// parent's handle as if it were its own. The lock and the start mutex are
// taken around the fork so that the child gets them free and the record
// consistent, not half-changed by a thread that does not exist there.
//
// A fork from inside the handler: the forking thread is the response thread
// and holds the lock already, so the lock is left as it is. In the child that
// thread is still inside the handler call, holding the lock: calls from it
// are refused as in the parent, and once the handler returns, the thread finds
// the connection ended and ends; being the child's only thread, the child then
// exits with status 0. Such a child should exec or _exit from the handler.

static void prepare_fork(void) {
    if (!tarnel_in_handler()) pthread_mutex_lock(&tarnel_client.lock);
    pthread_mutex_lock(&tarnel_client.start.mutex);
}

static void release_after_fork(void) {
    pthread_mutex_unlock(&tarnel_client.start.mutex);
    if (!tarnel_in_handler()) pthread_mutex_unlock(&tarnel_client.lock);
}

// In the child, with the lock and the start mutex held by its one thread.
// Closing a copy of a handle leaves the parent's handle open; on a driver the
// close may wake the parent's reader with a read of 0, which it reads past.
static void end_connection_in_child(void) {
    for (response_reader *reader = tarnel_client.readers; reader != nullptr;
         reader = reader->next) {
        // The child holds no copy of a response thread's handle.
        (void)close(reader->fd);
        reader->fd = -1;
        // Nor the buffers of threads that are not here; a thread that forked
        // from its handler is, and still uses its own.
        if (pthread_equal(reader->thread, pthread_self()) == 0) free(reader->buffer);
    }
    tarnel_client.readers = nullptr;
    if (tarnel_client.initialized.load(std::memory_order_relaxed) != 0) {
        // Nobody to tell: a failed close of a copy changes nothing.
        (void)tarnel_end_connection_locked();
    }
    release_after_fork();
}

// At load, so that a fork is covered before the first tarnel_init; the
// library is never unloaded, so the handlers stay valid. pthread_atfork fails
// only for want of memory at load time, which nothing could report.
__attribute__((constructor)) static void register_fork_handlers(void) {
    (void)pthread_atfork(prepare_fork, release_after_fork, end_connection_in_child);
}

// --- the connection ---------------------------------------------------------------

int tarnel_end_connection_locked(void) {
    int result = close(tarnel_client.fd.load(std::memory_order_relaxed));
    tarnel_client.callback = nullptr;
    tarnel_client.fd.store(-1, std::memory_order_relaxed);
    tarnel_client.initialized.store(0, std::memory_order_release);
    return result;
}

// Starts the response thread of `connection` and waits until it has reported
// whether it could set itself up. Returns pthread_create's error number, or 0
// with the thread's own result in *thread_result.
static int start_response_thread_locked(uint64_t connection, int reader_fd, int *thread_result) {
    response_thread_start &start = tarnel_client.start;
    start.connection = connection;
    start.reader_fd = reader_fd;
    start.reported = false;
    start.result = 0;

    pthread_t thread;
    int error = pthread_create(&thread, nullptr, tarnel_response_loop, nullptr);
    if (error != 0) return error;
    tarnel_client.response_thread = thread;

    pthread_mutex_lock(&start.mutex);
    while (!start.reported) pthread_cond_wait(&start.reported_cond, &start.mutex);
    *thread_result = start.result;
    pthread_mutex_unlock(&start.mutex);

    if (*thread_result != 0) {
        // The thread has ended; join it so that nothing of it is left.
        pthread_join(thread, nullptr);
    } else {
        // It ends by itself once its connection has ended.
        pthread_detach(thread);
    }
    return 0;
}

extern "C" int tarnel_init(tarnel_callback callback) {
    if (tarnel_refused_in_handler(__func__)) return -EDEADLK;
    pthread_mutex_lock(&tarnel_client.lock);

    if (tarnel_client.initialized.load(std::memory_order_relaxed) != 0) {
        TARNEL_LOGE("%s: tarnel has already been initialized");
        pthread_mutex_unlock(&tarnel_client.lock);
        return -EINVAL;
    }
    if (callback == nullptr) {
        TARNEL_LOGE("%s: callback is NULL");
        pthread_mutex_unlock(&tarnel_client.lock);
        return -EINVAL;
    }

    tarnel_client.callback = callback;
    // A blocking handle, as the device expects, that no exec'd program inherits.
    int fd = open(TARNEL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    tarnel_client.fd.store(fd, std::memory_order_relaxed);
    if (fd == -1) {
        int error = errno;
        TARNEL_LOGE("%s: open() failed: %d", error);
        tarnel_client.callback = nullptr;
        pthread_mutex_unlock(&tarnel_client.lock);
        return -error;
    }

    int reader_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (reader_fd == -1) {
        int error = errno;
        TARNEL_LOGE("%s: fcntl(F_DUPFD_CLOEXEC) failed: %d", error);
        close(fd);
        tarnel_client.callback = nullptr;
        tarnel_client.fd.store(-1, std::memory_order_relaxed);
        pthread_mutex_unlock(&tarnel_client.lock);
        return -error;
    }

    uint64_t connection = tarnel_client.connection.load(std::memory_order_relaxed) + 1;
    tarnel_client.connection.store(connection, std::memory_order_relaxed);
    tarnel_client.initialized.store(1, std::memory_order_release);

    int thread_result = 0;
    int error = start_response_thread_locked(connection, reader_fd, &thread_result);
    if (error != 0) {
        close(reader_fd);
        TARNEL_LOGE("%s: Failed to start response thread %d", error);
        // This is tarnel_deinit's work, done before the lock is released: once
        // released, another caller may end this connection and open its own,
        // which a later tarnel_deinit here would then end.
        int closed = tarnel_end_connection_locked();
        pthread_mutex_unlock(&tarnel_client.lock);
        if (closed != 0) TARNEL_LOGE_AS("tarnel_deinit", "%s: Failed to close: %d", closed);
        return error;
    }
    if (thread_result != 0) {
        // The thread could not set itself up and has ended: a connection
        // without a reader would never deliver a response, so undo it.
        close(reader_fd);
        int closed = tarnel_end_connection_locked();
        pthread_mutex_unlock(&tarnel_client.lock);
        if (closed != 0) TARNEL_LOGE("%s: Failed to close: %d", closed);
        return thread_result;
    }

    pthread_mutex_unlock(&tarnel_client.lock);
    return 0;
}

extern "C" void tarnel_deinit(void) {
    if (tarnel_refused_in_handler(__func__)) return;
    pthread_mutex_lock(&tarnel_client.lock);
    if (tarnel_client.initialized.load(std::memory_order_relaxed) == 0) {
        TARNEL_LOGE("%s: tarnel_client not initialized yet");
        pthread_mutex_unlock(&tarnel_client.lock);
        return;
    }
    int closed = tarnel_end_connection_locked();
    pthread_mutex_unlock(&tarnel_client.lock);
    if (closed != 0) TARNEL_LOGE("%s: Failed to close: %d", closed);
}
