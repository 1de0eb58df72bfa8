// SPDX-License-Identifier: Apache-2.0
// Private interface between the files of libtarnel.
#ifndef TARNEL_INTERNAL_H
#define TARNEL_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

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

// What tarnel_init hands to the response thread it starts. tarnel_init fills
// it with `lock` held before pthread_create and keeps holding `lock` until the
// thread has reported, so the thread reads it free of races and learns which
// connection it serves without guessing from state a later connection reuses.
// It is static, not on tarnel_init's stack: the thread may still be leaving
// `mutex` when tarnel_init returns.
struct response_thread_start {
    uint64_t connection;  // the connection the thread serves
    int reader_fd;        // the thread's own handle on that connection's device
    pthread_mutex_t mutex;
    pthread_cond_t reported_cond;
    bool reported;
    int result;  // 0, or -ENOMEM when the thread could not allocate its buffer
};

// What one running response thread holds, on that thread's stack, listed in
// tarnel_client.readers (under start.mutex) so that the child of a fork can
// close the copies of the handles and free the buffers: the threads do not
// exist in the child. `fd` is written by its thread at its start and by that
// child alone after.
struct response_reader {
    int fd;  // -1 once the child of a fork has closed it
    void *buffer;
    pthread_t thread;
    response_reader *next;
};

// The one connection of the process.
//
// Every field is written only with `lock` held, but `readers`, which is under
// `start.mutex`. The response thread reads `initialized` and `connection`
// without the lock, for its check before it takes the lock, and every exported
// call reads `handler_thread` before it takes the lock, so those (and `fd`,
// read under the lock elsewhere) are atomics. Everything else is read under
// the lock.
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
    response_thread_start start;
    response_reader *readers;  // every running response thread's handle; under start.mutex
    std::atomic<pthread_t> handler_thread;  // see tarnel_in_handler()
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

// Service table lookups (service_table.cpp).
int tarnel_get_name(int32_t service_id, char name[SERVICE_NAME_LEN]);
int tarnel_get_handle(const char *name, int32_t *handle);

// Frames `record` behind `cmd_type` and writes it to the device in one write.
// Call with `lock` held. Returns the write's result, or -ENOMEM; errno is left
// as the failed allocation or write set it.
int tarnel_write_cmd(uint32_t cmd_type, const void *record, uint16_t length);

// Closes the device and clears the connection; returns close()'s result.
int tarnel_end_connection_locked(void);

// True while `connection` is the open connection. Read without the lock it is
// only a hint; under the lock it is the answer.
inline bool tarnel_serving(uint64_t connection) {
    return tarnel_client.initialized.load(std::memory_order_acquire) != 0 &&
           tarnel_client.connection.load(std::memory_order_acquire) == connection;
}

#endif  // TARNEL_INTERNAL_H
