// SPDX-License-Identifier: Apache-2.0
// The messages that reach /dev/tarnel, as the device sees them: their layout
// is in tarnel_wire.h.
//
// decode_frame() checks a message the way the device does and names the first
// thing wrong with it. It knows nothing of the library that wrote it.
#ifndef TARNEL_FRAMES_TARNEL_FRAME_H
#define TARNEL_FRAMES_TARNEL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tarnel_wire.h"

namespace tarnel_frames {

// The services behind the device, each id with its name, as the header lists
// them.
struct Service {
    int32_t id;
    const char *name;
};
#define TARNEL_FRAMES_SERVICE(id, name) Service{id, name},
constexpr Service kServices[] = {TARNEL_WIRE_SERVICES(TARNEL_FRAMES_SERVICE)};
#undef TARNEL_FRAMES_SERVICE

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

}  // namespace tarnel_frames

#endif  // TARNEL_FRAMES_TARNEL_FRAME_H
