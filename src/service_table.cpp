// SPDX-License-Identifier: Apache-2.0
// The built-in table of services and the lookups over it.
#include <errno.h>
#include <string.h>

#include "records.h"
#include "tarnel_wire.h"

// The device's services, as its header lists them: each id with its name.
#define SERVICE_ENTRY(id, name) {id, name},
static const service_entry service_table[] = {TARNEL_WIRE_SERVICES(SERVICE_ENTRY)};
#undef SERVICE_ENTRY

// strlcpy's meaning, which glibc lacks: at most size - 1 characters, then a NUL.
// A plain loop: the names are a few characters long, shorter than the set-up
// of a call to strnlen and one to memcpy.
static void copy_name(char *dst, const char *src, size_t size) {
    size_t length = 0;
    for (; length + 1 < size && src[length] != '\0'; ++length) dst[length] = src[length];
    dst[length] = '\0';
}

int tarnel_get_name(int32_t service_id, char name[SERVICE_NAME_LEN]) {
    for (const service_entry &entry : service_table) {
        if (entry.id == service_id) {
            copy_name(name, entry.name, SERVICE_NAME_LEN);
            return 0;
        }
    }
    TARNEL_LOGE("%s: Invalid service %d", service_id);
    return -EINVAL;
}

int tarnel_get_handle(const char *name, int32_t *handle) {
    for (const service_entry &entry : service_table) {
        if (strcmp(entry.name, name) == 0) {
            *handle = entry.id;
            return 0;
        }
    }
    TARNEL_LOGE("%s: Invalid service %s", name);
    return -EINVAL;
}
