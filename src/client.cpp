// SPDX-License-Identifier: Apache-2.0
// The connection: tarnel_init, tarnel_deinit and the state they share with the
// response thread.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tarnel_internal.h"

// Constant-initialized: ready before any code of the process runs, and never
// set up again (but in the child of a fork, where no other thread is left).
tarnel_client_state tarnel_client = {
        {0},
        nullptr,
        {0},
        {},
        PTHREAD_MUTEX_INITIALIZER,
        {0},
        {0},
        {0},
        PTHREAD_MUTEX_INITIALIZER,
        {0, 0},
        -1,
        false,
        {0, -1, {0, 0}, PTHREAD_COND_INITIALIZER, false, 0},
        nullptr,
};

// --- fork ---------------------------------------------------------------------
// The child of a fork starts with no connection: it has none of the response
// threads, which alone read the device, and it must not write through the
// parent's handle as if it were its own.
//
// Only record_mutex is taken around the fork, so that the child finds the
// record whole. The library lock is not: a thread may hold it while it waits
// in the handler, or in the device, for as long as they take, and a handler
// may wait for the application's own lock, which the application's prepare
// handler may hold by then. In the child no thread holds the lock that a
// thread of the parent held, so it is made ready afresh there.
//
// A fork from inside the handler: the forking thread is the response thread
// and holds the lock, and in the child it is still inside the handler call,
// holding it: calls from it are refused as in the parent, and once the
// handler returns, the thread finds the connection ended and ends; being the
// child's only thread, the child then exits with status 0. Such a child
// should exec or _exit from the handler.

static void prepare_fork(void) {
    pthread_mutex_lock(&tarnel_client.record_mutex);
}

static void release_after_fork(void) {
    pthread_mutex_unlock(&tarnel_client.record_mutex);
}

static bool same_file(int fd, const device_identity &identity) {
    struct stat status;
    return fd >= 0 && identity.ino != 0 && fstat(fd, &status) == 0 &&
           status.st_dev == identity.dev && status.st_ino == identity.ino;
}

// In the child: closes its copy of one of the parent's handles. The child is
// single-threaded, so nothing else opens or closes meanwhile.
static void close_copy(int fd, const device_identity &identity) {
    // Nobody to tell: a failed close of a copy changes nothing.
    if (same_file(fd, identity)) (void)close(fd);
}

// Whether `fd` is on the device: for a character device node, any handle of
// that device number, whichever node opened it; else the node's own file. Or
// the file of the recorded handle, for a node that stat() no longer finds.
static bool on_device(int fd, const struct stat *node, const device_identity &recorded) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    if (node != nullptr) {
        bool same = S_ISCHR(node->st_mode)
                            ? S_ISCHR(status.st_mode) && status.st_rdev == node->st_rdev
                            : status.st_dev == node->st_dev && status.st_ino == node->st_ino;
        if (same) return true;
    }
    return recorded.ino != 0 && status.st_dev == recorded.dev && status.st_ino == recorded.ino;
}

// Records of getdents64 have the layout of struct dirent64 (both libcs').
static constexpr size_t DIRECTORY_BUFFER_SIZE = 2048;
static constexpr int DECIMAL_BASE = 10;

// In the child, while tarnel_init was making a handle that is not in the
// record: closes every descriptor on the device. Within the process only the
// library has the device open, and the child has no connection yet, so each
// is a copy of one of the parent's. System calls only, without allocation:
// the fork may have interrupted anything on this thread.
static void close_unrecorded_copies(const device_identity &recorded) {
    struct stat node_status;
    const struct stat *node = stat(TARNEL_DEVICE_PATH, &node_status) == 0 ? &node_status : nullptr;
    int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory == -1) {
        // No /proc: every number up to the limit.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        for (rlim_t fd = 0; fd < limit.rlim_cur && fd <= INT32_MAX; ++fd) {
            if (on_device(static_cast<int>(fd), node, recorded)) (void)close(static_cast<int>(fd));
        }
        return;
    }
    alignas(struct dirent64) char entries[DIRECTORY_BUFFER_SIZE];
    long size;
    // Closing a listed descriptor does not disturb the listing: its position
    // is the descriptor's number.
    while ((size = syscall(SYS_getdents64, directory, entries, sizeof(entries))) > 0) {
        for (long at = 0; at < size;) {
            unsigned short length;
            memcpy(&length, entries + at + offsetof(struct dirent64, d_reclen), sizeof(length));
            const char *name = entries + at + offsetof(struct dirent64, d_name);
            at += length;
            if (*name < '0' || *name > '9') continue;  // "." and ".."
            int fd = 0;
            for (; *name >= '0' && *name <= '9'; ++name) fd = fd * DECIMAL_BASE + (*name - '0');
            if (fd != directory && on_device(fd, node, recorded)) (void)close(fd);
        }
    }
    (void)close(directory);
}

// In the child, with record_mutex held by its one thread. Closing a copy of a
// handle leaves the parent's handle open; on a driver the close may wake the
// parent's reader with a read of 0, which it reads past.
static void end_connection_in_child(void) {
    tarnel_client_state &client = tarnel_client;
    bool forked_in_handler = tarnel_in_handler();
    pthread_t in_handler = client.handler_thread.load(std::memory_order_relaxed);
    for (response_reader *reader = client.readers; reader != nullptr; reader = reader->next) {
        // The child holds no copy of a response thread's handle.
        close_copy(reader->fd, reader->identity);
        reader->fd = -1;
        // Nor the buffers of threads that are not here; a thread that forked
        // from its handler is, and still uses its own. The buffer of a
        // handler call under way stays too: the handler may have lent it to
        // the thread that forked, which reads on through it.
        bool lent = in_handler != 0 && pthread_equal(reader->thread, in_handler) != 0;
        if (pthread_equal(reader->thread, pthread_self()) == 0 && !lent) {
            free(reader->buffer);
            reader->buffer = nullptr;
        }
    }
    client.readers = nullptr;
    if (client.start.reader_fd != -1) {
        // A thread being started, or one that failed to: its handle is not
        // listed.
        close_copy(client.start.reader_fd, client.start.identity);
        client.start.reader_fd = -1;
    }
    close_copy(client.fd.load(std::memory_order_relaxed), client.identity);
    close_copy(client.closing_fd, client.identity);
    client.closing_fd = -1;
    if (client.handle_in_flight) close_unrecorded_copies(client.identity);
    client.handle_in_flight = false;
    client.callback = nullptr;
    client.fd.store(-1, std::memory_order_relaxed);
    client.initialized.store(0, std::memory_order_relaxed);

    pthread_cond_init(&client.start.reported_cond, nullptr);
    if (!forked_in_handler) client.handler_thread.store(0, std::memory_order_relaxed);
    // No response thread here waits for the lock: a gate it raised would
    // stop every call.
    client.delivery_gate.store(DELIVERY_GATE_OPEN, std::memory_order_relaxed);
    release_after_fork();

    // Locks of the parent's threads are not here: a thread that forked from
    // its handler holds `lock` and releases it when the handler returns; any
    // other holder does not exist in the child, so a lock held then is made
    // ready afresh. (After record_mutex, which is taken inside `lock`.)
    if (!forked_in_handler) {
        if (pthread_mutex_trylock(&client.lock) == 0) {
            pthread_mutex_unlock(&client.lock);
        } else {
            pthread_mutex_init(&client.lock, nullptr);
        }
    }
}

// At load, so that a fork is covered before the first tarnel_init; the
// library is never unloaded, so the handlers stay valid. pthread_atfork fails
// only for want of memory at load time, which nothing could report.
__attribute__((constructor)) static void register_fork_handlers(void) {
    (void)pthread_atfork(prepare_fork, release_after_fork, end_connection_in_child);
}

// --- the connection ---------------------------------------------------------------

int tarnel_end_connection_locked(void) {
    int fd = tarnel_client.fd.load(std::memory_order_relaxed);
    {
        tarnel_record_section section;
        tarnel_client.callback = nullptr;
        tarnel_client.closing_fd = fd;
        tarnel_client.fd.store(-1, std::memory_order_relaxed);
        tarnel_client.initialized.store(0, std::memory_order_release);
    }
    int result = close(fd);
    tarnel_record_section section;
    tarnel_client.closing_fd = -1;
    return result;
}

// Starts the response thread of the connection in `start` and waits until it
// has reported whether it could set itself up. Returns pthread_create's error
// number, or 0 with the thread's own result in *thread_result.
static int start_response_thread_locked(int *thread_result) {
    response_thread_start &start = tarnel_client.start;
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, tarnel_response_thread, nullptr);
    if (error != 0) return error;
    {
        tarnel_record_section section;
        tarnel_client.response_thread = thread;
        while (!start.reported) {
            pthread_cond_wait(&start.reported_cond, &tarnel_client.record_mutex);
        }
        *thread_result = start.result;
    }

    if (*thread_result != 0) {
        // The thread has ended; join it so that nothing of it is left.
        pthread_join(thread, nullptr);
    } else {
        // It ends by itself once its connection has ended.
        pthread_detach(thread);
    }
    return 0;
}

// Undoes a connection whose response thread did not start or set itself up;
// `reader_fd` is still the start's. Returns close()'s result for `fd`.
static int undo_connection_locked(int reader_fd) {
    (void)close(reader_fd);
    {
        tarnel_record_section section;
        tarnel_client.start.reader_fd = -1;
    }
    return tarnel_end_connection_locked();
}

// tarnel_deinit from inside the handler, on the thread that holds the lock.
// The line of a failed close is written with the lock held: the handler
// keeps it until it returns.
static void tarnel_deinit_in_handler_locked(void) {
    if (tarnel_client.initialized.load(std::memory_order_relaxed) == 0) {
        TARNEL_LOGE_AS("tarnel_deinit", "%s: tarnel_client not initialized yet");
        return;
    }
    int closed = tarnel_end_connection_locked();
    if (closed != 0) TARNEL_LOGE_AS("tarnel_deinit", "%s: Failed to close: %d", closed);
}

// A tarnel_init whose open gave no handle it keeps: none in the record.
static void forget_handle_in_flight(void) {
    tarnel_record_section section;
    tarnel_client.fd.store(-1, std::memory_order_relaxed);
    tarnel_client.handle_in_flight = false;
}

extern "C" int tarnel_init(tarnel_callback callback) {
    tarnel_cancel_deferral deferral;
    if (tarnel_refused_in_handler(__func__)) return -EDEADLK;
    tarnel_lock();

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

    // A blocking handle, as the device expects, that no exec'd program
    // inherits. Until it and its duplicate are in the record, a fork leaves
    // the child a copy that the record does not list: the mark has the
    // child look for it.
    {
        tarnel_record_section section;
        tarnel_client.handle_in_flight = true;
    }
    int fd = open(TARNEL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        int error = errno;
        forget_handle_in_flight();
        TARNEL_LOGE("%s: open() failed: %d", error);
        pthread_mutex_unlock(&tarnel_client.lock);
        return -error;
    }
    if (fd <= STDERR_FILENO) {
        // The process has closed a standard stream: a handle there would
        // take its place, and the process's printf or read of stdin would
        // reach the device.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int error = errno;
        (void)close(fd);
        if (moved == -1) {
            forget_handle_in_flight();
            TARNEL_LOGE("%s: fcntl(F_DUPFD_CLOEXEC) failed: %d", error);
            pthread_mutex_unlock(&tarnel_client.lock);
            return -error;
        }
        fd = moved;
    }
    // Without the handle's identity a child of a fork could not tell the
    // library's handles from others that took their numbers, and would close
    // none of them: no connection then (SELinux grants getattr on the node).
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error = errno;
        TARNEL_LOGE("%s: fstat() failed: %d", error);
        (void)close(fd);
        {
            tarnel_record_section section;
            tarnel_client.handle_in_flight = false;
        }
        pthread_mutex_unlock(&tarnel_client.lock);
        return -error;
    }
    device_identity identity = {status.st_dev, status.st_ino};
    {
        tarnel_record_section section;
        tarnel_client.callback = callback;
        tarnel_client.fd.store(fd, std::memory_order_relaxed);
        tarnel_client.identity = identity;
    }

    int reader_fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (reader_fd == -1) {
        int error = errno;
        TARNEL_LOGE("%s: fcntl(F_DUPFD_CLOEXEC) failed: %d", error);
        {
            tarnel_record_section section;
            tarnel_client.handle_in_flight = false;
        }
        (void)tarnel_end_connection_locked();
        pthread_mutex_unlock(&tarnel_client.lock);
        return -error;
    }

    {
        tarnel_record_section section;
        uint64_t connection = tarnel_client.connection.load(std::memory_order_relaxed) + 1;
        tarnel_client.connection.store(connection, std::memory_order_relaxed);
        response_thread_start &start = tarnel_client.start;
        start.connection = connection;
        start.reader_fd = reader_fd;
        start.identity = identity;
        tarnel_client.handle_in_flight = false;
        start.reported = false;
        start.result = 0;
        tarnel_client.initialized.store(1, std::memory_order_release);
    }

    int thread_result = 0;
    int error = start_response_thread_locked(&thread_result);
    if (error != 0) {
        TARNEL_LOGE("%s: Failed to start response thread %d", error);
        // This is tarnel_deinit's work, done before the lock is released: once
        // released, another caller may end this connection and open its own,
        // which a later tarnel_deinit here would then end.
        int closed = undo_connection_locked(reader_fd);
        pthread_mutex_unlock(&tarnel_client.lock);
        if (closed != 0) TARNEL_LOGE_AS("tarnel_deinit", "%s: Failed to close: %d", closed);
        return error;
    }
    if (thread_result != 0) {
        // The thread could not set itself up and has ended: a connection
        // without a reader would never deliver a response, so undo it.
        int closed = undo_connection_locked(reader_fd);
        pthread_mutex_unlock(&tarnel_client.lock);
        if (closed != 0) TARNEL_LOGE("%s: Failed to close: %d", closed);
        return thread_result;
    }

    pthread_mutex_unlock(&tarnel_client.lock);
    return 0;
}

extern "C" void tarnel_deinit(void) {
    tarnel_cancel_deferral deferral;
    if (tarnel_in_handler()) {
        // The handler's thread holds the lock: the connection ends here. The
        // response thread, finding it ended once the handler returns, calls
        // no handler again and ends.
        tarnel_deinit_in_handler_locked();
        return;
    }
    tarnel_lock();
    if (tarnel_client.initialized.load(std::memory_order_relaxed) == 0) {
        TARNEL_LOGE("%s: tarnel_client not initialized yet");
        pthread_mutex_unlock(&tarnel_client.lock);
        return;
    }
    int closed = tarnel_end_connection_locked();
    pthread_mutex_unlock(&tarnel_client.lock);
    if (closed != 0) TARNEL_LOGE("%s: Failed to close: %d", closed);
}
