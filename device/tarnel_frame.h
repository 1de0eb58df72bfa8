// SPDX-License-Identifier: Apache-2.0
// The messages that reach /dev/tarnel, as the device sees them.
//
// A message is one write: a 32-bit cmd_type, then one record, every field in
// the host's byte order.
//
//   registration (cmd_type 1), 76 bytes:
//     4  name[64]      NUL-terminated service name, zero after the NUL
//     68 reg_word      u32
//     72 reg_byte      u8
//     73 padding[3]    no meaning
//
//   request (cmd_type 2), 88 + payload_size bytes, at most 65539:
//     4  name[64]      NUL-terminated service name
//     68 word0, 72 word1, 76 word2, 80 command, 84 payload_size (u32 each)
//     88 payload       payload_size bytes
//
// decode_frame() checks a message the way the device does and names the first
// thing wrong with it. It knows nothing of the library that wrote it.
#ifndef TARNEL_DEVICE_TARNEL_FRAME_H
#define TARNEL_DEVICE_TARNEL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tarnel_device {

constexpr uint32_t kCmdRegister = 1;
constexpr uint32_t kCmdRequest = 2;

constexpr size_t kNameSize = 64;
constexpr size_t kRegisterMessageSize = 76;
constexpr size_t kRequestHeaderSize = 88;  // cmd_type and the request record's fixed part
constexpr size_t kMaxMessageSize = 65539;  // 4 + a record of at most 65535 bytes
constexpr size_t kMaxPayloadSize = kMaxMessageSize - kRequestHeaderSize;  // 65451
constexpr size_t kResponseSize = 532;  // the most one read of the device returns

// Message offsets.
constexpr size_t kNameOffset = 4;
constexpr size_t kRegWordOffset = 68;
constexpr size_t kRegByteOffset = 72;
constexpr size_t kWord0Offset = 68;
constexpr size_t kWord1Offset = 72;
constexpr size_t kWord2Offset = 76;
constexpr size_t kCommandOffset = 80;
constexpr size_t kPayloadSizeOffset = 84;
constexpr size_t kPayloadOffset = 88;

// The services behind the device.
struct Service {
    int32_t id;
    const char *name;
};
constexpr Service kServices[] = {{0, "ZAL"}, {1, "QEN"}};

// The service of that name (exact, case-sensitive), or nullptr.
const Service *find_service(const char *name);

struct Frame {
    uint32_t cmd_type = 0;
    const Service *service = nullptr;
    // Registration.
    uint32_t reg_word = 0;
    uint8_t reg_byte = 0;
    // Request.
    uint32_t word0 = 0, word1 = 0, word2 = 0;
    uint32_t command = 0;
    uint32_t payload_size = 0;
    const uint8_t *payload = nullptr;  // points into the decoded message
};

// Decodes one message of `size` bytes. Returns true and fills `frame`, or
// returns false with the reason in `error` (one line, no trailing newline).
bool decode_frame(const void *message, size_t size, Frame *frame, std::string *error);

// Host-order field access.
uint32_t load_u32(const uint8_t *at);
void store_u32(uint8_t *at, uint32_t value);

}  // namespace tarnel_device

#endif  // TARNEL_DEVICE_TARNEL_FRAME_H
