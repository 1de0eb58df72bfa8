/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A caller of the installed libtarnel.so on a machine without /dev/tarnel:
 * every call fails the documented way, and each failure is logged.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <tarnel.h>
#include <unistd.h>

static int failures = 0;

static void expect(const char *what, int actual, int expected) {
    if (actual != expected) {
        printf("%s: %d, expected %d\n", what, actual, expected);
        ++failures;
    }
}

static void on_response(void *response) {
    (void)response;
}

int main(void) {
    if (access("/dev/tarnel", F_OK) == 0) {
        printf("downstream: skipped, this machine has /dev/tarnel\n");
        return 0;
    }

    tarnel_request request = {1, 2, 3, 0x10, 0};
    expect("tarnel_send_request before tarnel_init",
           tarnel_send_request(TARNEL_SERVICE_ZAL, &request), -EINVAL);

    int32_t handle = -7;
    expect("tarnel_register before tarnel_init", tarnel_register(TARNEL_SERVICE_QEN, 0, 0, &handle),
           -EINVAL);
    expect("handle after a failed tarnel_register", handle, -7);

    expect("tarnel_init without /dev/tarnel", tarnel_init(on_response), -ENOENT);
    tarnel_deinit();

    if (failures == 0) printf("downstream: ok\n");
    return failures == 0 ? 0 : 1;
}
