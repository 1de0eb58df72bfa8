/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file tarnel.h
 * @brief libtarnel: client of the services behind the character device
 * /dev/tarnel.
 *
 * A process opens one connection with tarnel_init(), registers with a service
 * and sends it requests, and receives every response through its handler,
 * which the library calls on a response thread of its own. tarnel_deinit()
 * ends the connection; a new one may be opened afterwards.
 *
 * Results are int codes: 0 on success, a negative errno value for most
 * failures. Every failure is also written to the Android log at error
 * priority under the tag "tarnel".
 *
 * @par Threads
 * Every function may be called from any thread but from inside the response
 * handler (see ::tarnel_callback). Calls made on other threads while the
 * handler runs wait until it has returned. A response thread that has read
 * a response and waits for the lock to deliver it goes before every call
 * but the one under way: callers sending in a loop never keep responses from
 * the handler.
 *
 * @par Signals, threads and unloading
 * - No function is async-signal-safe: a signal handler that calls one while
 *   its own thread is inside a tarnel_ call or the response handler waits for
 *   ever for the lock that its thread holds.
 * - The response handler must return: ending the response thread from it
 *   (pthread_exit) leaves the library's lock held, and every later call
 *   waits for ever.
 * - A shared object whose function is the handler must call tarnel_deinit()
 *   before it is unloaded (dlclose): the response thread would otherwise
 *   call into code that is no longer mapped.
 * - The response thread has the process's default thread stack. On glibc
 *   that is RLIMIT_STACK as the process started (or what
 *   pthread_setattr_default_np set); under about 20 KiB the thread's log
 *   lines overflow it. bionic ignores RLIMIT_STACK for threads.
 *
 * @par Processes
 * Every handle the library holds on the device is close-on-exec: a program
 * that the process starts (fork and exec, posix_spawn, system) inherits none.
 * None is ever descriptor 0, 1 or 2, also in a process that has closed its
 * standard streams. A second copy of the library in the process (loaded
 * under another name) has a connection and a response thread of its own.
 *
 * A thread cancelled (pthread_cancel) while it is inside a call, in the
 * device write or waiting for the library's lock, ends at its first
 * cancellation point after the call has returned, never inside it: the call
 * completes and the library's lock is left free.
 * The child of a fork() starts with no connection and no handle on the
 * parent's device, whatever the parent's threads were doing; a fork never
 * waits for them (see tarnel_init()).
 *
 * @par A device that has gone away
 * When reads of the device go on returning nothing at once (0, or an error
 * such as EIO), the response thread waits between them, longer each time up
 * to 100 ms, and logs once per connection, after a second of nothing,
 * "tarnel_response_loop: read returned ret:R errno:E for 1 s, waiting between
 * reads". A single empty read, and a read interrupted by a signal, is read
 * again at once; the first response brings back reading at once. So does a
 * read that waited in the device (2 ms or more) before it returned nothing:
 * the driver wakes a waiting read with 0 whenever a handle of its file is
 * closed, as the child of every fork() does with its copies, and such
 * wake-ups neither slow responses nor log the line. A response
 * that arrives when the device answers again reaches the handler within
 * 100 ms, and tarnel_deinit() ends the thread within 100 ms.
 */
#ifndef TARNEL_H
#define TARNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Marks the functions that libtarnel.so exports (default visibility).
 */
#if defined(__GNUC__)
#define TARNEL_API __attribute__((visibility("default")))
#else
#define TARNEL_API
#endif

/**
 * @brief Size of the response buffer, and byte count of every read of the
 * device.
 */
#define TARNEL_RESPONSE_BUF_SIZE 532

/**
 * @brief Largest payload of one request: the record (84 bytes + payload) must
 * fit a 16-bit length. Larger requests are refused with -EINVAL.
 */
#define TARNEL_MAX_PAYLOAD_SIZE 65451u

/** @brief Service id of the built-in service "ZAL". */
#define TARNEL_SERVICE_ZAL 0
/** @brief Service id of the built-in service "QEN". */
#define TARNEL_SERVICE_QEN 1

/**
 * @brief Response handler, given to tarnel_init().
 *
 * Called on the library's response thread once for every read of the device
 * that returned at least one byte, in the order the device delivered them.
 * The response thread is named "tarnel-response" (as ps -T and
 * /proc/self/task/TID/comm show it) from before its first handler call; the
 * caller's threads keep their names.
 *
 * The library's lock is held during the call: every call of a tarnel_
 * function on another thread waits until the handler has returned. From
 * inside the handler, tarnel_init(), tarnel_register() and
 * tarnel_send_request() return -EDEADLK at once; each logs one line, its own
 * name and ": called from the response handler" ("tarnel_init: called from
 * the response handler", say), and writes nothing to the device.
 * tarnel_deinit() from inside the handler ends the connection there (see
 * tarnel_deinit()).
 *
 * @param response The first byte of a ::TARNEL_RESPONSE_BUF_SIZE (532) byte
 *        buffer. The number of bytes that arrived is not passed (the
 *        response's own layout tells it); bytes behind the response are left
 *        from earlier reads of the connection, zeros where none reached. The
 *        buffer is valid only during the call, is the same buffer on every
 *        call of one connection, and must not be freed. A thread to which the
 *        handler lends it, and which forks meanwhile, reads on in the child
 *        through the same pointer.
 */
typedef void (*tarnel_callback)(void *response);

#if defined(__cplusplus) && defined(__GNUC__)
/* A flexible array member is C99; C++ compilers accept it as an extension. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif
#endif
/**
 * @brief A request: three opaque words, a command code and payload_size bytes
 * of payload stored directly behind the header.
 *
 * Allocate sizeof(tarnel_request) + payload_size bytes. The payload starts at
 * offset 20.
 */
typedef struct tarnel_request {
    uint32_t word0;        /**< @brief First opaque word, passed to the service as is. */
    uint32_t word1;        /**< @brief Second opaque word. */
    uint32_t word2;        /**< @brief Third opaque word. */
    uint32_t command;      /**< @brief Command code of the service. */
    uint32_t payload_size; /**< @brief Bytes in payload, at most ::TARNEL_MAX_PAYLOAD_SIZE. */
    uint8_t payload[];     /**< @brief The payload, payload_size bytes. */
} tarnel_request;
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/**
 * @brief Opens the connection: stores @p callback, opens /dev/tarnel and
 * starts the response thread.
 *
 * One connection per process. The device is opened with
 * O_RDWR | O_CLOEXEC (a blocking handle), and the response thread reads
 * through a close-on-exec duplicate of it.
 *
 * fork(): the child of a process starts with no connection. Right after the
 * fork it holds no handle on the parent's device; tarnel_register() and
 * tarnel_send_request() there return -EINVAL ("not initialized yet") and
 * write nothing, and tarnel_init() there opens the device afresh, its
 * handler receiving the child's own responses. The parent's connection is
 * untouched.
 *
 * A fork never waits for the handler, the device or the log: across fork()
 * the library holds only a short lock of its own that it never keeps while
 * it calls out, so a fork goes ahead at once while another thread is inside
 * a tarnel_ function or a handler call (which may itself wait for a lock
 * that the application's own fork handlers hold). The child gets the
 * library's lock free, whichever thread of the parent held it. A child
 * forked while another thread's tarnel_init() opens the device closes every
 * handle on the device that it inherited, the library being the only user of
 * the device in the process.
 *
 * A fork from inside the handler leaves the forking thread, in the child,
 * inside its handler call: its tarnel_init(), tarnel_register() and
 * tarnel_send_request() return -EDEADLK there as in the parent, and its
 * tarnel_deinit() finds no connection; once the handler returns, that thread
 * ends, and the child with it
 * (status 0, the child having no other thread). Such a child should exec or
 * _exit from the handler.
 *
 * A fork from a signal handler that interrupted a tarnel_ call (or a handler
 * call) on the same thread does not deadlock: the child starts with no
 * connection, as above. The interrupted call is still under way in the
 * child, on a connection that the child no longer has: as POSIX requires of
 * any fork from a multithreaded process, such a child must only exec or
 * _exit, before the signal handler returns.
 *
 * _Fork() and vfork() run no fork handlers: their child still holds the
 * parent's connection and a copy of its handles, and must exec or _exit
 * without calling any tarnel_ function.
 *
 * @param callback The response handler (see ::tarnel_callback); must not be
 *        NULL.
 * @retval 0 The connection is open.
 * @retval -EINVAL A connection is already open (it is left untouched), or
 *         @p callback is NULL; the first is checked first.
 * @retval -EDEADLK Called from inside the response handler; nothing is done.
 * @retval -errno Opening the device failed (-ENOENT when the node is
 *         missing), fstat() of its handle failed (-EACCES where SELinux
 *         withholds getattr: a child of a fork tells the library's handles by
 *         what fstat() shows), or duplicating its handle for the response
 *         thread failed (-EMFILE, say).
 * @retval -ENOMEM The response thread could not allocate its buffer.
 * @retval e>0 The positive error number of pthread_create (EAGAIN, say): the
 *         response thread could not be started.
 * @return After every failure no connection is open (unless one was open
 *         before) and a later call may succeed.
 */
TARNEL_API int tarnel_init(tarnel_callback callback);

/**
 * @brief Ends the connection: closes the device and clears the handler.
 *
 * Once it has returned, the handler of this connection is never called
 * again. It does not wait for the response thread, which ends by itself once
 * its pending read returns; a response arriving after the end is dropped and
 * logged. Because such a thread may still wait in a read, libtarnel.so is
 * linked so that the dynamic loader never unloads it (dlclose leaves it
 * mapped).
 *
 * Calling it without an open connection logs a line and changes nothing.
 *
 * Called from inside the response handler, it ends the connection there and
 * returns at once, logging nothing: the device is closed while the handler
 * still holds the library's lock, the handler is not called again (not even
 * for a response already waiting at the device), and the response thread
 * ends once the handler has returned. The rest of that handler call is still
 * inside the handler: tarnel_init(), tarnel_register() and
 * tarnel_send_request() stay refused with -EDEADLK. A later tarnel_init()
 * from another thread opens a new connection.
 */
TARNEL_API void tarnel_deinit(void);

/**
 * @brief Registers with a service.
 *
 * The checks come in this order: a call from inside the handler, an open
 * connection, @p handle, @p service_id. A NULL @p handle is refused before
 * anything is looked up, allocated or written, with the one line
 * "tarnel_register: handle is NULL".
 *
 * @param service_id The service: ::TARNEL_SERVICE_ZAL or ::TARNEL_SERVICE_QEN.
 * @param reg_word A word passed to the service.
 * @param reg_byte A byte passed to the service.
 * @param[out] handle Where the service's handle (its id) is stored on
 *        success; not written on failure. Must not be NULL.
 * @retval 0 Registered; *@p handle holds the service's handle.
 * @retval -EINVAL No connection is open, @p handle is NULL, or
 *         @p service_id is unknown.
 * @retval -EDEADLK Called from inside the response handler; nothing is
 *         written.
 * @retval -ENOMEM The message could not be allocated.
 * @retval -1 The device write failed. errno then holds the write's errno
 *         (also logged), as for tarnel_send_request().
 */
TARNEL_API int tarnel_register(int32_t service_id, uint32_t reg_word, uint8_t reg_byte,
                               int32_t *handle);

/**
 * @brief Sends one request to a service.
 *
 * The call does not wait for an answer: responses arrive through the
 * handler. The checks come in this order: a call from inside the handler, an
 * open connection, @p svc_data, its payload_size, @p service_id.
 *
 * @param service_id The service: ::TARNEL_SERVICE_ZAL or ::TARNEL_SERVICE_QEN.
 * @param svc_data The request, with payload_size payload bytes behind it.
 *        Only read, and only during the call.
 * @retval 0 Sent (also when the device took fewer bytes than the message
 *         holds).
 * @retval -EINVAL No connection is open, @p svc_data is NULL, payload_size is
 *         above ::TARNEL_MAX_PAYLOAD_SIZE, or @p service_id is unknown.
 * @retval -EDEADLK Called from inside the response handler; nothing is
 *         written.
 * @retval -ENOMEM The request could not be allocated.
 * @retval -1 The device write failed. errno then holds the write's errno
 *         (also logged), so that a caller can tell a full device from a
 *         broken one: ENOSPC or EAGAIN, the device's queue of responses is
 *         full (the driver's holds 1024) and a later call may succeed; EIO
 *         or another, the device is failing. errno is set by this result
 *         alone; after any other it is unspecified.
 */
TARNEL_API int tarnel_send_request(int32_t service_id, const tarnel_request *svc_data);

/**
 * @brief Entry function of the response thread, started by tarnel_init()
 * alone. Never call it directly.
 *
 * @param arg Ignored (tarnel_init() passes NULL).
 * @return NULL, on every way out.
 */
TARNEL_API void *tarnel_response_loop(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* TARNEL_H */
