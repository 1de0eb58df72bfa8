// SPDX-License-Identifier: Apache-2.0
#include "floor.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace floor_path {
namespace {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int device_fd = -1;

constexpr size_t kNameSize = 64;
constexpr size_t kRequestHeader = 20;  // word0..payload_size of tarnel_request
constexpr size_t kRequestRecord = kNameSize + kRequestHeader;
constexpr size_t kRegisterRecord = 72;
constexpr uint32_t kCmdRegister = 1;
constexpr uint32_t kCmdRequest = 2;

// Names with their NUL, indexed by service id.
const char names[2][4] = {"ZAL", "QEN"};

// Keeps the compiler from treating a buffer as dead or the pair of
// allocations as removable.
inline void escape(const void *p) {
    asm volatile("" : : "r"(p) : "memory");
}

}  // namespace

void set_fd(int fd) {
    device_fd = fd;
}

int send_request(int32_t service_id, const tarnel_request *request) {
    pthread_mutex_lock(&mutex);
    const size_t payload_size = request->payload_size;
    auto *record = static_cast<unsigned char *>(malloc(kRequestRecord + payload_size));
    memcpy(record, names[service_id], sizeof(names[0]));
    memcpy(record + kNameSize, request, kRequestHeader + payload_size);
    escape(record);

    const size_t message_size = sizeof(uint32_t) + kRequestRecord + payload_size;
    auto *message = static_cast<unsigned char *>(malloc(message_size));
    memcpy(message, &kCmdRequest, sizeof(uint32_t));
    memcpy(message + sizeof(uint32_t), record, kRequestRecord + payload_size);
    ssize_t written = write(device_fd, message, message_size);
    free(message);
    free(record);
    pthread_mutex_unlock(&mutex);
    return written < 0 ? -1 : 0;
}

int register_service(int32_t service_id, uint32_t reg_word, uint8_t reg_byte, int32_t *handle) {
    pthread_mutex_lock(&mutex);
    unsigned char record[kRegisterRecord];
    memset(record, 0, sizeof(record));
    memcpy(record, names[service_id], sizeof(names[0]));
    memcpy(record + kNameSize, &reg_word, sizeof(reg_word));
    record[kNameSize + sizeof(reg_word)] = reg_byte;
    escape(record);

    const size_t message_size = sizeof(uint32_t) + kRegisterRecord;
    auto *message = static_cast<unsigned char *>(malloc(message_size));
    memcpy(message, &kCmdRegister, sizeof(uint32_t));
    memcpy(message + sizeof(uint32_t), record, kRegisterRecord);
    ssize_t written = write(device_fd, message, message_size);
    free(message);
    pthread_mutex_unlock(&mutex);
    if (written < 0) return -1;
    *handle = service_id;
    return 0;
}

}  // namespace floor_path
