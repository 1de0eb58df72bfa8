// SPDX-License-Identifier: Apache-2.0
// Private interface between the files of libtarnel.
#ifndef TARNEL_INTERNAL_H
#define TARNEL_INTERNAL_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include "tarnel.h"

#define LOG_TAG "tarnel"
#include <android/log.h>

// Every diagnostic is one error-priority line whose first conversion names the
// reporting function.
#define TARNEL_LOGE(fmt, ...) TARNEL_LOGE_AS(__func__, fmt, ##__VA_ARGS__)
#define TARNEL_LOGE_AS(function, fmt, ...) \
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, fmt, function, ##__VA_ARGS__)

#define TARNEL_DEVICE_PATH "/dev/tarnel"
#define RESPONSE_BUF_SIZE TARNEL_RESPONSE_BUF_SIZE
#define SERVICE_NAME_LEN 64

// Which file a device handle refers to, from fstat() right after the open:
// the child of a fork closes a handle number it finds in the record only if
// it still refers to that file, so a number that the parent closed and another
// open took meanwhile is left alone. Zero when unknown. The fields have the
// types of struct stat's own: bionic's 32-bit struct stat has 64-bit st_dev
// and st_ino, wider than its dev_t and ino_t.
struct device_identity {
    decltype(stat::st_dev) dev;
    decltype(stat::st_ino) ino;
};

// What tarnel_init hands to the response thread it starts. tarnel_init fills
// it with `lock` and `record_mutex` held before pthread_create and keeps
// holding `lock` until the thread has reported, so the thread reads it free of
// races and learns which connection it serves without guessing from state a
// later connection reuses. It is static, not on tarnel_init's stack: the
// thread may still be leaving `record_mutex` when tarnel_init returns.
struct response_thread_start {
    uint64_t connection;  // the connection the thread serves
    int reader_fd;        // the thread's own handle; -1 once the thread has listed it
    device_identity identity;
    pthread_cond_t reported_cond;  // with record_mutex
    bool reported;
    int result;  // 0, or -ENOMEM when the thread could not allocate its buffer
};

// What one running response thread holds, on that thread's stack, listed in
// tarnel_client.readers (under record_mutex) so that the child of a fork can
// close the copies of the handles and free the buffers: the threads do not
// exist in the child. `fd` is -1 once the child of a fork has closed it;
// `buffer` is null once the thread has freed it.
struct response_reader {
    int fd;
    device_identity identity;
    void *buffer;
    pthread_t thread;
    response_reader *next;
};

// The one connection of the process.
//
// Two locks. `lock` is the library-wide lock of the exported calls and the
// handler calls; it is held while the library calls out (the handler, open,
// write, close, the log). `record_mutex` is held only for a few stores or
// loads of the record, with every signal blocked, never while calling out:
// it is the only lock that the fork handlers take, so a fork never waits for
// a handler, the device or the log, nor for a lock that a signal handler's
// own thread holds.
//
// Every field is written with `lock` held (but `readers` and the start
// fields, which the response threads change too, and `delivery_gate`) and
// inside record_mutex, so that the child of a fork finds the record whole. The
// response thread reads `initialized`, `connection` and `fd` without the lock,
// for its check before each read, and every exported call reads
// `handler_thread` and `delivery_gate` before it takes the lock, so those are
// atomics. Everything else is read under the lock or record_mutex.
//
// The lock is handed to the response thread before any caller that asks for
// it later: the thread counts itself in `delivery_gate` before it takes the
// lock and leaves once it holds it, and a caller that finds a thread counted
// there waits until none is before it takes the lock (tarnel_lock()). A plain mutex
// alone lets a caller that has just released it take it again first, for as
// long as it keeps calling: the thread then never delivers and the device's
// queue fills. Callers among themselves take the mutex as it comes.
//
// A handle stays in the record until its close has returned (`closing_fd`
// while tarnel_deinit closes it), so the child of a fork knows every handle
// that it may have inherited. A handle that open() or the duplication has
// just made is not in the record yet: `handle_in_flight` is set from before
// the call until its handle is entered, and the child of a fork meanwhile
// looks through all its descriptors for those on the device.
//
// Isolation of connections: the response thread never reads the device
// through `fd` (it only checks it under the lock). It reads through
// `reader_fd`, its own duplicate of its connection's handle, which it alone
// closes when it ends. Closing `fd` in tarnel_deinit therefore cannot
// free the number the thread is about to read, so a later connection that gets
// the same number back from open() is never read by an old thread. And the
// thread serves only while `connection` still carries its own number: a later
// connection's handler is never called with an old connection's bytes.
struct tarnel_client_state {
    std::atomic<int> fd;
    tarnel_callback callback;
    std::atomic<int> initialized;
    pthread_t response_thread;
    pthread_mutex_t lock;
    std::atomic<uint64_t> connection;  // number of the open (or last) connection; never wraps
    // See tarnel_in_handler(); beside `lock`, which every exported call takes
    // right after reading it.
    std::atomic<pthread_t> handler_thread;
    // A futex word, written without the lock: DELIVERY_GATE_THREAD times the
    // response threads that wait for `lock`, with DELIVERY_GATE_WAITED set
    // while a caller waits for the count to reach 0.
    std::atomic<int> delivery_gate;
    pthread_mutex_t record_mutex;
    device_identity identity;  // of `fd` and `closing_fd`
    int closing_fd;            // the handle tarnel_deinit is closing, or -1
    bool handle_in_flight;     // tarnel_init is making a handle not yet recorded
    response_thread_start start;
    response_reader *readers;  // every running response thread's handle
};

// A declaration only: the definition in client.cpp is constant-initialized.
extern tarnel_client_state tarnel_client;  // NOLINT(bugprone-dynamic-static-initializers)

enum : uint32_t {
    TARNEL_CMD_REGISTER = 1,
    TARNEL_CMD_REQUEST = 2,
};

// The thread inside a handler call, which then holds `lock`, while it calls
// the handler; 0 otherwise (a pthread_t of bionic and glibc is the address of
// the thread's descriptor, never 0). Read without the lock: a thread sees its
// own id there exactly while it is inside the call, since only that thread
// stores its id and it clears it before the call ends; a thread whose
// descriptor is reused was created after the old one cleared the field.
// No TLS: an Android process loads libtarnel.so with dlopen as often as at
// start-up (bionic refuses initial-exec TLS then), and on glibc any other TLS
// model would add the dynamic loader to what the library needs.
inline bool tarnel_in_handler(void) {
    pthread_t inside = tarnel_client.handler_thread.load(std::memory_order_relaxed);
    return inside != 0 && pthread_equal(inside, pthread_self()) != 0;
}

// True, after logging "<function>: called from the response handler", when
// the caller is inside a handler call: its own thread holds `lock`.
inline bool tarnel_refused_in_handler(const char *function) {
    if (__builtin_expect(tarnel_in_handler() ? 1 : 0, 0) == 0) return false;
    TARNEL_LOGE_AS(function, "%s: called from the response handler");
    return true;
}

enum : int {
    DELIVERY_GATE_OPEN = 0,
    DELIVERY_GATE_WAITED = 1,
    DELIVERY_GATE_THREAD = 2,
};

// Waits while the response thread waits for `lock` (response_thread.cpp).
void tarnel_wait_at_delivery_gate(void);

// Takes `lock` for an exported call, after every response thread that waits
// for it: also after one that came while this caller waited for the mutex,
// which the caller then lets go first.
inline void tarnel_lock(void) {
    for (;;) {
        if (__builtin_expect(tarnel_client.delivery_gate.load(std::memory_order_acquire), 0) != 0) {
            tarnel_wait_at_delivery_gate();
        }
        pthread_mutex_lock(&tarnel_client.lock);
        if (__builtin_expect(tarnel_client.delivery_gate.load(std::memory_order_relaxed), 0) <
            DELIVERY_GATE_THREAD) {
            return;
        }
        pthread_mutex_unlock(&tarnel_client.lock);
    }
}

// Holds off a cancellation of the calling thread (pthread_cancel) for the
// whole of an exported call: the open, write, close, log and wait inside are
// cancellation points, where the thread would otherwise be unwound with the
// lock held and every later call would wait for ever. A cancellation
// requested meanwhile takes effect at the caller's next cancellation point
// after the call. bionic has no thread cancellation.
class tarnel_cancel_deferral {
  public:
#if defined(__BIONIC__)
    tarnel_cancel_deferral() {}
#else
    tarnel_cancel_deferral() {
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_);
    }
    ~tarnel_cancel_deferral() {
        int ignored;
        (void)pthread_setcancelstate(saved_, &ignored);
    }
#endif
    tarnel_cancel_deferral(const tarnel_cancel_deferral &) = delete;
    tarnel_cancel_deferral &operator=(const tarnel_cancel_deferral &) = delete;

#if !defined(__BIONIC__)
  private:
    int saved_;
#endif
};

// Service table lookups (service_table.cpp).
int tarnel_get_name(int32_t service_id, char name[SERVICE_NAME_LEN]);
int tarnel_get_handle(const char *name, int32_t *handle);

// The response thread's body, which tarnel_init starts. Hidden, so that the
// address tarnel_init hands to pthread_create is this copy's own: a second
// copy of the library in the process (loaded under another name, with its own
// record) would otherwise have its threads started in the first copy's
// exported tarnel_response_loop, serving the first copy's record.
__attribute__((visibility("hidden"))) void *tarnel_response_thread(void *arg);

// Frames `record` behind `cmd_type` and writes it to the device in one write.
// Call with `lock` held. Returns the write's result, or -ENOMEM; errno is left
// as the failed allocation or write set it.
int tarnel_write_cmd(uint32_t cmd_type, const void *record, uint16_t length);

// Closes the device and clears the connection; returns close()'s result.
// Call with `lock` held.
int tarnel_end_connection_locked(void);

// Holds record_mutex, with every signal of the thread blocked: a signal
// handler that forks must not find it held by its own thread. Only stores and
// loads of the record go inside, and frees of the library's own blocks.
class tarnel_record_section {
  public:
    tarnel_record_section() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
        pthread_mutex_lock(&tarnel_client.record_mutex);
    }
    ~tarnel_record_section() {
        pthread_mutex_unlock(&tarnel_client.record_mutex);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    tarnel_record_section(const tarnel_record_section &) = delete;
    tarnel_record_section &operator=(const tarnel_record_section &) = delete;

  private:
    sigset_t saved_;
};

// True while `connection` is the open connection. Read without the lock it is
// only a hint; under the lock it is the answer.
inline bool tarnel_serving(uint64_t connection) {
    return tarnel_client.initialized.load(std::memory_order_acquire) != 0 &&
           tarnel_client.connection.load(std::memory_order_acquire) == connection;
}

#endif  // TARNEL_INTERNAL_H
