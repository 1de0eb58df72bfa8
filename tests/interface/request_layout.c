/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Layout of tarnel_request as a C caller built for this target sees it. The
 * library copies the request into the device message verbatim, so every
 * offset is part of the interface. The static assertions are the check; the
 * program prints the layout it was built with and repeats the comparison at
 * run time on the target itself. src/records.h asserts the same offsets for
 * the library's own build; this copy is apart from it on purpose: C, the
 * public header only, the caller's compiler.
 */
#include <stddef.h>
#include <stdio.h>
#include <tarnel.h>

_Static_assert(offsetof(tarnel_request, word0) == 0, "word0 at 0");
_Static_assert(offsetof(tarnel_request, word1) == 4, "word1 at 4");
_Static_assert(offsetof(tarnel_request, word2) == 8, "word2 at 8");
_Static_assert(offsetof(tarnel_request, command) == 12, "command at 12");
_Static_assert(offsetof(tarnel_request, payload_size) == 16, "payload_size at 16");
_Static_assert(offsetof(tarnel_request, payload) == 20, "payload at 20");
_Static_assert(sizeof(tarnel_request) == 20, "no padding behind the header");
_Static_assert(_Alignof(tarnel_request) == 4, "32-bit alignment");
_Static_assert(TARNEL_RESPONSE_BUF_SIZE == 532, "responses are read 532 bytes at a time");
/* A request message is 4 + 84 + payload_size bytes, at most 65539. */
_Static_assert(TARNEL_MAX_PAYLOAD_SIZE == 65539u - 88u, "largest payload");

int main(void) {
    static const struct {
        const char *what;
        size_t actual;
        size_t expected;
    } fields[] = {
            {"offsetof(word0)", offsetof(tarnel_request, word0), 0},
            {"offsetof(word1)", offsetof(tarnel_request, word1), 4},
            {"offsetof(word2)", offsetof(tarnel_request, word2), 8},
            {"offsetof(command)", offsetof(tarnel_request, command), 12},
            {"offsetof(payload_size)", offsetof(tarnel_request, payload_size), 16},
            {"offsetof(payload)", offsetof(tarnel_request, payload), 20},
            {"sizeof(tarnel_request)", sizeof(tarnel_request), 20},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
        int ok = fields[i].actual == fields[i].expected;
        printf("%-24s %2zu%s\n", fields[i].what, fields[i].actual, ok ? "" : "  WRONG");
        failures += !ok;
    }
    return failures == 0 ? 0 : 1;
}
