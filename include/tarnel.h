/* SPDX-License-Identifier: Apache-2.0 */
/*
 * libtarnel: client of the services behind the character device /dev/tarnel.
 *
 * A process opens one connection with tarnel_init(), registers with a service
 * and sends it requests, and receives every response through its handler,
 * which the library calls on a response thread of its own. tarnel_deinit()
 * ends the connection; a new one may be opened afterwards.
 *
 * Results are int codes: 0 on success, a negative errno value for most
 * failures. Every failure is also written to the Android log at error
 * priority under the tag "tarnel".
 */
#ifndef TARNEL_H
#define TARNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TARNEL_API __attribute__((visibility("default")))
#else
#define TARNEL_API
#endif

/* Size of the response buffer and byte count of every read of the device. */
#define TARNEL_RESPONSE_BUF_SIZE 532

/* Largest payload of one request: the record (84 bytes + payload) must fit a
 * 16-bit length. Larger requests are refused with -EINVAL. */
#define TARNEL_MAX_PAYLOAD_SIZE 65451u

/* Service ids of the built-in service table. */
#define TARNEL_SERVICE_ZAL 0
#define TARNEL_SERVICE_QEN 1

/*
 * Response handler. Called on the library's response thread once for every
 * read of the device that returned at least one byte, in the order the device
 * delivered them. `response` points to the first byte of a 532-byte buffer;
 * the number of bytes that arrived is not passed (the response's own layout
 * tells it). The buffer is valid only during the call and is the same buffer
 * on every call of one connection. The library's lock is held during the
 * call: the handler must not call any tarnel_ function, or it deadlocks.
 */
typedef void (*tarnel_callback)(void *response);

/*
 * A request: three opaque words, a command code and payload_size bytes of
 * payload stored directly behind the header (allocate
 * sizeof(tarnel_request) + payload_size bytes). The payload starts at
 * offset 20.
 */
#if defined(__cplusplus) && defined(__GNUC__)
/* A flexible array member is C99; C++ compilers accept it as an extension. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif
#endif
typedef struct tarnel_request {
    uint32_t word0;
    uint32_t word1;
    uint32_t word2;
    uint32_t command;
    uint32_t payload_size;
    uint8_t payload[];
} tarnel_request;
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/*
 * Opens the connection: stores `callback`, opens /dev/tarnel and starts the
 * response thread. May be called from any thread except the handler's.
 *
 * Returns 0 when the connection is open, or:
 *   -EINVAL  a connection is already open (it is left untouched), or
 *            `callback` is NULL;
 *   -errno   opening the device failed (-ENOENT when the node is missing),
 *            or duplicating its handle for the response thread failed
 *            (-EMFILE, say);
 *   -ENOMEM  the response thread could not allocate its buffer;
 *   e > 0    the positive error number of pthread_create (EAGAIN, say):
 *            the response thread could not be started.
 * After every failure no connection is open (unless one was open before) and
 * a later call may succeed.
 */
TARNEL_API int tarnel_init(tarnel_callback callback);

/*
 * Ends the connection: closes the device and clears the handler. Once it has
 * returned, the handler of this connection is never called again. It does
 * not wait for the response thread, which ends by itself once its pending
 * read returns; a response arriving after the end is dropped and logged.
 * Because such a thread may still wait in a read, libtarnel.so is linked so
 * that the dynamic loader never unloads it (dlclose leaves it mapped).
 * Calling it without an open connection logs a line and changes nothing.
 */
TARNEL_API void tarnel_deinit(void);

/*
 * Registers with service `service_id` (TARNEL_SERVICE_ZAL or
 * TARNEL_SERVICE_QEN), passing `reg_word` and `reg_byte` to it. On success
 * stores the service's handle (its id) in `*handle`, which must be writable;
 * on failure `*handle` is not written.
 *
 * Returns 0, or:
 *   -EINVAL  no connection is open, or `service_id` is unknown;
 *   -ENOMEM  the message could not be allocated;
 *   -1       the device write failed (its errno is logged).
 */
TARNEL_API int tarnel_register(int32_t service_id, uint32_t reg_word, uint8_t reg_byte,
                               int32_t *handle);

/*
 * Sends one request to service `service_id`. `svc_data` is only read, and
 * only during the call; the payload must hold payload_size bytes. The call
 * does not wait for an answer: responses arrive through the handler.
 *
 * Returns 0 (also when the device took fewer bytes than the message holds),
 * or:
 *   -EINVAL  no connection is open, `svc_data` is NULL, payload_size is above
 *            TARNEL_MAX_PAYLOAD_SIZE, or `service_id` is unknown;
 *   -ENOMEM  the request could not be allocated;
 *   -1       the device write failed (its errno is logged).
 */
TARNEL_API int tarnel_send_request(int32_t service_id, const tarnel_request *svc_data);

/*
 * Entry function of the response thread, started by tarnel_init() alone.
 * Never call it directly.
 */
TARNEL_API void *tarnel_response_loop(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* TARNEL_H */
