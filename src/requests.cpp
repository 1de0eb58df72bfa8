// SPDX-License-Identifier: Apache-2.0
// Registration and requests: the exported operations that write to the device.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "records.h"

// The refusals that both writes start with, logged as `function`'s: no
// connection yet, or no `argument` (the pointer parameter `argument_name`).
// Call with `lock` held.
static inline int refuse_unready(const char *function, const void *argument,
                                 const char *argument_name) {
    if (tarnel_client.initialized.load(std::memory_order_relaxed) == 0) {
        TARNEL_LOGE_AS(function, "%s: tarnel_client not initialized yet");
        return -EINVAL;
    }
    if (argument == nullptr) {
        TARNEL_LOGE_AS(function, "%s: %s is NULL", argument_name);
        return -EINVAL;
    }
    return 0;
}

extern "C" int tarnel_register(int32_t service_id, uint32_t reg_word, uint8_t reg_byte,
                               int32_t *handle) {
    tarnel_cancel_deferral deferral;
    if (tarnel_refused_in_handler(__func__)) return -EDEADLK;
    tarnel_lock();
    reg_record record;
    memset(&record, 0, sizeof(record));
    int write_error = 0;

    int result = refuse_unready(__func__, handle, "handle");
    if (result != 0) {
        // Refused and logged.
    } else if (tarnel_get_name(service_id, record.name) != 0) {
        TARNEL_LOGE("%s: Could not get service name");
        result = -EINVAL;
    } else {
        record.reg_word = reg_word;
        record.reg_byte = reg_byte;
        int written = tarnel_write_cmd(TARNEL_CMD_REGISTER, &record, sizeof(record));
        if (written < 0) {
            write_error = errno;
            TARNEL_LOGE("%s: Failed to register service %s; error: %d", record.name, write_error);
            result = written;
        } else if (tarnel_get_handle(record.name, handle) != 0) {
            TARNEL_LOGE("%s: Could not get service handle");
            result = -EINVAL;
        }
    }

    pthread_mutex_unlock(&tarnel_client.lock);
    if (write_error != 0) errno = write_error;
    return result;
}

extern "C" int tarnel_send_request(int32_t service_id, const tarnel_request *svc_data) {
    tarnel_cancel_deferral deferral;
    if (tarnel_refused_in_handler(__func__)) return -EDEADLK;
    tarnel_lock();
    int write_error = 0;
    int result = refuse_unready(__func__, svc_data, "svc_data");
    if (result != 0) {
        // Refused and logged.
    } else if (svc_data->payload_size > TARNEL_MAX_PAYLOAD_SIZE) {
        // The record length is a 16-bit count: refuse before anything is
        // allocated or written.
        TARNEL_LOGE("%s: payload_size %u exceeds %u", svc_data->payload_size,
                    TARNEL_MAX_PAYLOAD_SIZE);
        result = -EINVAL;
    } else {
        const uint32_t payload_size = svc_data->payload_size;
        const size_t record_size = sizeof(req_record) + payload_size;
        auto *record = static_cast<req_record *>(malloc(record_size));
        if (record == nullptr) {
            TARNEL_LOGE("%s: malloc failed");
            result = -ENOMEM;
        } else {
            // Zero behind the name, so that no stale heap bytes of the process
            // reach the device.
            memset(record->name, 0, sizeof(record->name));
            if (tarnel_get_name(service_id, record->name) != 0) {
                TARNEL_LOGE("%s: Could not get service name");
                result = -EINVAL;
            } else {
                // From word0 on the record is the caller's request verbatim.
                memcpy(reinterpret_cast<unsigned char *>(record) + offsetof(req_record, word0),
                       svc_data, offsetof(tarnel_request, payload) + payload_size);
                int written = tarnel_write_cmd(TARNEL_CMD_REQUEST, record,
                                               static_cast<uint16_t>(record_size));
                if (written < 0) {
                    write_error = errno;
                    TARNEL_LOGE("%s: Failed to send command 0x%x; error: %d", svc_data->command,
                                write_error);
                    result = written;
                }
            }
            free(record);
        }
    }

    pthread_mutex_unlock(&tarnel_client.lock);
    if (write_error != 0) errno = write_error;
    return result;
}
