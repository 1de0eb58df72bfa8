/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The public header on its own, compiled as C and as C++ with warnings as
 * errors. Each declaration is taken with the exact type a caller relies on,
 * so a changed signature fails here as surely as a warning does.
 */
#include <tarnel.h>
#include <tarnel.h> /* the include guard holds */

int (*check_init)(tarnel_callback) = tarnel_init;
void (*check_deinit)(void) = tarnel_deinit;
int (*check_register)(int32_t, uint32_t, uint8_t, int32_t *) = tarnel_register;
int (*check_send_request)(int32_t, const tarnel_request *) = tarnel_send_request;
void *(*check_response_loop)(void *) = tarnel_response_loop;

/* What a caller does with the types and constants. */
unsigned char check_response_copy[TARNEL_RESPONSE_BUF_SIZE];

static void on_response(void *response) {
    const unsigned char *bytes = (const unsigned char *)response;
    check_response_copy[0] = bytes[0];
}
tarnel_callback check_callback = on_response;

int check_request(int32_t service_id, const tarnel_request *request);
int check_request(int32_t service_id, const tarnel_request *request) {
    switch (service_id) {
        case TARNEL_SERVICE_ZAL:
        case TARNEL_SERVICE_QEN:
            break;
        default:
            return -1;
    }
    if (request->payload_size > TARNEL_MAX_PAYLOAD_SIZE) return -1;
    return request->payload_size > 0 ? request->payload[0] : 0;
}
